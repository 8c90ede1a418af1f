// The typed sequence coders over every built-in element kind, checked against
// python3-msgpack as the peer, and the caps of first allocations per element
// kind. The map matrix is in fastpath_matrix_maps*_test.cpp.
#include "codec/fastpath_matrix.h"

namespace codec {
namespace fastpath_matrix {
namespace {

// Every element kind as a sequence (an array) and as a map by slice; an odd
// map by slice fails and writes nothing of its own.
template <class EK>
[[gnu::noinline]] void AddSliceCases(std::vector<MatrixCase>& out) {
  using E = typename EK::T;
  std::string name = EK::kName;
  std::vector<E> v{EK::A_(), EK::B_(), EK::A_()};
  out.push_back({name, std::string("A(3)+") + EK::kPyA + "+" + EK::kPyB + "+" + EK::kPyA, Written(v, Canonical()),
                 Written(v, DefaultHandle()), &Reencode<std::vector<E>>});
  MapBySlice<E> mbs;
  mbs.push_back(EK::B_());
  mbs.push_back(EK::A_());
  out.push_back({name + " map by slice", std::string("M(1)+") + EK::kPyB + "+" + EK::kPyA, Written(mbs, Canonical()),
                 Written(mbs, DefaultHandle()), &Reencode<MapBySlice<E>>});

  MapBySlice<E> odd;
  odd.push_back(EK::A_());
  std::string written;
  Encoder e(&written, DefaultHandle());
  base::Error err = e.Encode(odd);
  ASSERT_TRUE(err) << name;
  EXPECT_EQ(err.Message(), "msgpack encode error: mapBySlice requires even slice length, but got 1");
  EXPECT_EQ(written, "") << name;
  base::Error again = e.Encode(v);
  EXPECT_TRUE(again && again.Message() == err.Message()) << "the failure stays with the encoder";
}

template <class... EK>
void AddSliceCasesOf(std::vector<MatrixCase>& out, std::tuple<EK...>*) {
  (AddSliceCases<EK>(out), ...);
}

TEST(CodecFastPathTest, SequencesOfEveryElementKindMatchThePeer) {
  std::vector<MatrixCase> cases;
  AddSliceCasesOf(cases, static_cast<SliceKinds*>(nullptr));
  ASSERT_EQ(cases.size(), 30u);
  ExpectMatchesThePeer(cases);
}

// The first allocation of a container is capped at 256 KiB of its elements'
// real storage, or MaxInitLen elements; containers opened inside one whose
// first allocation is outstanding share what is left of that budget.
TEST(CodecFastPathTest, FirstAllocationCaps) {
  MsgpackHandle one;
  one.decode.MaxInitLen = 1;
  ForEach<AllKinds>([&](auto k) {
    using E = typename decltype(k)::T;
    Decoder d(std::string_view(""), DefaultHandle());
    {
      Decoder::FirstAlloc first(d, int64_t{1} << 40, KindSize<E>());
      EXPECT_EQ(first.len(), kInitBudgetBytes / static_cast<int64_t>(sizeof(E))) << decltype(k)::kName;
      Decoder::FirstAlloc nested(d, 100, KindSize<E>());
      EXPECT_LE(nested.len() * static_cast<int64_t>(sizeof(E)), kInitBudgetBytes - first.len() * sizeof(E));
    }
    EXPECT_EQ(d.FirstAllocOutstanding(), 0u);
    Decoder::FirstAlloc small(d, 5, KindSize<E>());
    EXPECT_EQ(small.len(), 5);
    Decoder d1(std::string_view(""), one);
    Decoder::FirstAlloc capped(d1, 3, KindSize<E>());
    EXPECT_EQ(capped.len(), 1);
  });
  EXPECT_EQ(KindSize<Value>(), sizeof(Value));
  EXPECT_EQ(KindSize<std::string>(), sizeof(std::string));

  // Announced lengths beyond the caps still decode whole.
  std::vector<std::string> many(20000, "s");
  std::vector<std::string> got;
  ASSERT_FALSE(Unmarshal(MustMarshal(many, DefaultHandle()), got, DefaultHandle()));
  EXPECT_EQ(got.size(), 20000u);
  MsgpackHandle two;
  two.decode.MaxInitLen = 2;
  std::vector<int> five;
  ASSERT_FALSE(Unmarshal(Unhex("950102030405"), five, two));
  EXPECT_EQ(five, (std::vector<int>{1, 2, 3, 4, 5}));
  std::unordered_map<uint16_t, uint8_t> wide;
  std::map<uint16_t, uint8_t> src;
  for (int i = 0; i < 70000; ++i) src[static_cast<uint16_t>(i)] = static_cast<uint8_t>(i);
  ASSERT_FALSE(Unmarshal(MustMarshal(src, DefaultHandle()), wide, DefaultHandle()));
  EXPECT_EQ(wide.size(), src.size());
  // A failure part-way gives the budget back.
  Decoder d(std::string_view("\xdc\xff\xff\x01", 4), DefaultHandle());
  std::vector<int> partial;
  EXPECT_TRUE(d.Decode(partial));
  EXPECT_EQ(d.FirstAllocOutstanding(), 0u);
}

}  // namespace
}  // namespace fastpath_matrix
}  // namespace codec
