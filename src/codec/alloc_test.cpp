// Memory taken while decoding hostile headers: announced lengths must not buy
// storage that the input never fills. Every allocation of this test program
// is counted (live bytes and their peak: testinit/counted_heap.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "testinit/counted_heap.h"

namespace codec {
namespace {

using testinit::heap::PeakDuring;

// n nested array headers, each announcing 65535 elements; the input then ends.
std::string NestedHeaders(int n, std::string_view header) {
  std::string s;
  for (int i = 0; i < n; ++i) s.append(header);
  return s;
}

constexpr int64_t kSlack = 64 * 1024;  // the decoder's own small buffers
// Nested headers: the budget, plus, for each open level, the first small block
// a sequence takes when its first element really arrives.
constexpr int64_t kNestedBound = 1024 * 1024;

TEST(CodecAllocTest, NestedHeadersDoNotAmplifyIntoDynamicValues) {
  // About 1.5 KB of input: 500 array headers (dc ff ff), each announcing 65535
  // elements. Their first allocations share one budget while they are open.
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"array16", NestedHeaders(500, "\xdc\xff\xff")},
      {"array32", NestedHeaders(300, std::string("\xdd\x7f\xff\xff\xff", 5))},
      {"map-of-arrays", [] {
         std::string s;
         for (int i = 0; i < 250; ++i) s.append("\x81\xa1k\xdc\xff\xff");
         return s;
       }()},
      {"bytes-as-numbers", NestedHeaders(400, "\xdc\xff\xff") + "\xdc\xff\xff\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t peak = PeakDuring([&] {
      Value v;
      Decoder d(c.in, DefaultHandle());
      base::Error err = d.Decode(v);
      EXPECT_TRUE(err) << "truncated input must fail";
    });
    EXPECT_LE(peak, kNestedBound) << "peak " << peak << " bytes for " << c.in.size() << " input bytes";
    std::printf("%s: peak %lld bytes for %zu input bytes\n", c.name, static_cast<long long>(peak), c.in.size());

    // The same through a stream.
    struct Src : base::Reader {
      std::string_view in;
      base::Result<size_t> Read(char* p, size_t n) override {
        if (in.empty()) return base::ErrEOF;
        size_t k = std::min(n, in.size());
        std::memcpy(p, in.data(), k);
        in.remove_prefix(k);
        return k;
      }
    } src;
    src.in = c.in;
    peak = PeakDuring([&] {
      Value v;
      Decoder d(&src, DefaultHandle());
      EXPECT_TRUE(d.Decode(v));
    });
    EXPECT_LE(peak, kNestedBound) << "stream: peak " << peak;
  }
}

TEST(CodecAllocTest, NestedTypedSequencesShareTheBudget) {
  std::string in = NestedHeaders(3, "\xdd\x7f\xff\xff\xff");
  int64_t peak = PeakDuring([&] {
    std::vector<std::vector<std::vector<int64_t>>> v;
    EXPECT_TRUE(Unmarshal(in, v, DefaultHandle()));
  });
  EXPECT_LE(peak, kInitBudgetBytes + kSlack);
}

// The first allocation of one announced container is capped by the storage its
// elements really take, not by a nominal size.
template <class E>
void ExpectFirstAllocationCapped(const char* name) {
  SCOPED_TRACE(name);
  std::string in("\xdd\x00\x10\x00\x00", 5);  // 1 Mi elements announced, none sent
  std::vector<E> v;
  int64_t peak = PeakDuring([&] { EXPECT_TRUE(Unmarshal(in, v, DefaultHandle())); });
  EXPECT_LE(peak, kInitBudgetBytes + kSlack) << "sizeof " << sizeof(E);
  EXPECT_GE(peak, kInitBudgetBytes / 2) << "the cap is the whole budget, not less";
}

TEST(CodecAllocTest, FirstAllocationCappedByElementSize) {
  ExpectFirstAllocationCapped<Value>("Value");
  ExpectFirstAllocationCapped<std::string>("string");
  ExpectFirstAllocationCapped<int64_t>("int64");
  ExpectFirstAllocationCapped<uint16_t>("uint16");
  ExpectFirstAllocationCapped<std::vector<Value>>("vector<Value>");
  std::string in("\xdf\x00\x10\x00\x00", 5);
  int64_t peak = PeakDuring([&] {
    std::unordered_map<std::string, Value> m;
    EXPECT_TRUE(Unmarshal(in, m, DefaultHandle()));
  });
  EXPECT_LE(peak, kInitBudgetBytes + kSlack);
}

TEST(CodecAllocTest, RealDataStillDecodesWhole) {
  // Nested containers whose data does arrive grow to their full size.
  std::vector<std::vector<std::string>> want(3, std::vector<std::string>(20000, "x"));
  std::string in;
  Encoder e(&in, DefaultHandle());
  ASSERT_FALSE(e.Encode(want));
  Value v;
  ASSERT_FALSE(Unmarshal(in, v, DefaultHandle()));
  ASSERT_NE(v.array_value(), nullptr);
  ASSERT_EQ(v.array_value()->size(), 3u);
  for (const auto& inner : *v.array_value()) EXPECT_EQ(inner.array_value()->size(), 20000u);
  std::vector<std::vector<std::string>> got;
  ASSERT_FALSE(Unmarshal(in, got, DefaultHandle()));
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace codec
