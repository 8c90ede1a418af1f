// What decoding leaves behind: dynamic map keys that cannot be keys, NaN
// keys, sequences decoded into new or reused storage, and the state of the
// target after a failure. Inputs are written by python3-msgpack.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"
#include "codec/fastpath_matrix.h"
#include "codec/testing/pypeer.h"

namespace codec {
namespace {

using testing::Hex;
using testing::PythonRun;
using testing::Unhex;

using fastpath_matrix::DecodeErrText;
using fastpath_matrix::MustMarshal;

// What a decode leaves behind, as its error text and the target's canonical
// bytes afterwards. The target is made fresh for each case.
template <class T>
std::function<std::string(const std::string&)> Into(std::function<T()> make, MsgpackHandle& h = DefaultHandle()) {
  return [make, &h](const std::string& in) {
    T target = make();
    std::string err = DecodeErrText(in, h, target);
    return err + " | " + Hex(MustMarshal(target, fastpath_matrix::Canonical()));
  };
}
template <class T>
std::function<std::string(const std::string&)> Into(MsgpackHandle& h = DefaultHandle()) {
  return Into<T>([] { return T{}; }, h);
}

struct Rec {
  int X = 0;
  std::string S;
  CODEC_FIELDS(Rec, CODEC_F(X), CODEC_F(S))
};

// Inputs written by python3-msgpack (p: str as raw, pb: str and bytes apart,
// ps: floats as float32, M(n): a bare map header), decoded into typed targets.
TEST(CodecFastPathTest, DynamicKeysSliceReuseAndStateAfterFailure) {
  MsgpackHandle elem_reset;
  elem_reset.decode.SliceElementReset = true;
  MsgpackHandle one;
  one.decode.MaxInitLen = 1;
  const std::string unhashable_list = "hash of unhashable type codec::Value::Array";
  const std::string unhashable_map = "hash of unhashable type codec::Value::Map";
  const std::string nan_twice =
      "NaN map key cannot be stored twice in an ordered map: std::map<codec::Value, int, std::less<codec::Value>, "
      "std::allocator<std::pair<codec::Value const, int> > >";
  using ValueInts = std::map<Value, int>;
  using ValueValues = std::map<Value, Value>;
  using Texts = std::map<std::string, Value>;
  struct Case {
    const char* name;
    const char* py;
    std::function<std::string(const std::string&)> run;
    std::string want;
  } cases[] = {
      // Dynamic keys: a list or a map cannot be a key.
      {"list key", "M(1)+p([1])+p(5)", Into<ValueInts>(), unhashable_list + " | 80"},
      {"map key", "M(1)+p({1: 1})+p(5)", Into<ValueInts>(), unhashable_map + " | 80"},
      {"list key, nil value", "M(1)+p([1])+p(None)", Into<ValueInts>(), unhashable_list + " | 80"},
      {"list key after a good entry", "M(2)+p(1)+p(2)+p([1])+p(5)", Into<ValueInts>(), unhashable_list + " | 810102"},
      // The value is read before the store, and after the reuse lookup of dynamic values.
      {"list key, bad value", "M(1)+p([1])+b'\\xc1'", Into<ValueInts>(),
       "cannot decode signed integer: unrecognized descriptor byte: c1/unknown | 80"},
      {"list key, dynamic values", "M(1)+p([1])+b'\\xc1'", Into<ValueValues>(), unhashable_list + " | 80"},
      {"list key in a nested dynamic map", "M(1)+p('a')+M(1)+p([1])+p(2)", Into<Texts>(), unhashable_list + " | 80"},
      {"extension key", "M(1)+p(msgpack.ExtType(5, b'ab'))+p(1)", Into<ValueInts>(),
       "hash of unhashable type codec::RawExt | 80"},
      {"time key", "M(1)+p(msgpack.Timestamp(1))+p(1)", Into<ValueInts>(), "| 81a40000000101"},
      {"text and byte keys are one key", "M(2)+pb('k')+p(1)+pb(b'k')+p(2)", Into<ValueInts>(), "| 81a16b02"},
      {"list elements stay elements", "p([[1], {1: 2}])", Into<std::vector<Value>>(), "| 929101810102"},
      // NaN keys: an ordered map holds one; a second would merge with it.
      {"one NaN key", "M(1)+p(float('nan'))+p(1)", Into<ValueInts>(), "| 81cb7ff800000000000001"},
      {"two NaN keys", "M(2)+p(float('nan'))+p(1)+p(float('nan'))+p(2)", Into<ValueInts>(),
       nan_twice + " | 81cb7ff800000000000001"},
      {"two float32 NaN keys", "M(2)+ps(float('nan'))+p(1)+ps(float('nan'))+p(2)", Into<ValueInts>(),
       nan_twice + " | 81cb7ff800000000000001"},
      // Slices: new storage starts from zero elements, reused storage is decoded into.
      {"new storage for dynamic elements", "p(['a', 'b'])",
       Into<std::vector<Value>>([] { return std::vector<Value>{Value(int64_t{1})}; }), "| 92a161a162"},
      {"new storage for map-by-slice elements", "p({'a': 'b'})",
       Into<MapBySlice<Value>>([] { return MapBySlice<Value>{Value(int64_t{1})}; }), "| 81a161a162"},
      {"reused storage is decoded into", "p(['a'])",
       Into<std::vector<Value>>([] { return std::vector<Value>{Value(int64_t{1}), Value(int64_t{2})}; }),
       "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes | 920102"},
      {"SliceElementReset is not read", "p(['a'])",
       Into<std::vector<Value>>([] { return std::vector<Value>{Value(int64_t{1})}; }, elem_reset),
       "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes | 9101"},
      {"SliceElementReset, fixed array", "p(['a'])",
       Into<std::array<Value, 1>>([] { return std::array<Value, 1>{Value(int64_t{1})}; }, elem_reset),
       "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes | 9101"},
      {"records carry over into new storage", "p([{'S': 'b'}, {'X': 2}])",
       Into<std::vector<Rec>>([] { return std::vector<Rec>{Rec{1, "a"}}; }), "| 9282a153a162a1580182a153a0a15802"},
      {"records kept after a failure in new storage", "p([{'S': 'b'}, {'X': 'x'}])",
       Into<std::vector<Rec>>([] { return std::vector<Rec>{Rec{1, "a"}}; }),
       "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes | 9182a153a161a15801"},
      {"capped first storage within the capacity", "p([1, 2, 3])",
       Into<std::vector<Value>>([] {
         std::vector<Value> v{Value("x")};
         v.reserve(2);
         return v;
       }, one),
       "invalid byte descriptor for decoding bytes, got: 0x1 | 91a178"},
      // After a failure: a slice keeps its length, a null container stays null,
      // an entry whose value failed is not stored.
      {"truncated into a full slice", "p([1, 2, 3])[:-1]",
       Into<std::vector<int>>([] { return std::vector<int>{9, 9}; }), "EOF | 920909"},
      {"truncated into a slice with room", "p([1, 2, 3])[:-1]",
       Into<std::vector<int>>([] {
         std::vector<int> v{9, 9};
         v.reserve(4);
         return v;
       }),
       "EOF | 920102"},
      {"truncated, fewer elements than held", "p([1, 2])[:-1]",
       Into<std::vector<int>>([] { return std::vector<int>{9, 9, 9}; }), "EOF | 93010909"},
      {"truncated into a null slice", "p([1, 2, 3])[:-1]", Into<std::optional<std::vector<int>>>(), "EOF | c0"},
      {"truncated into a null map", "p({'a': 1, 'b': 2})[:-1]", Into<std::optional<std::map<std::string, int>>>(),
       "EOF | c0"},
      {"bad value into a null map", "M(1)+p('a')+b'\\xc1'",
       Into<std::optional<std::map<std::string, Value>>>(),
       "cannot infer value: unrecognized descriptor byte: Oxc1/193/unknown | c0"},
      {"bad dynamic value, new key", "M(1)+p('a')+b'\\xc1'", Into<Texts>(),
       "cannot infer value: unrecognized descriptor byte: Oxc1/193/unknown | 80"},
      {"bad dynamic value, held key keeps its value", "M(1)+p('a')+p('x')",
       Into<Texts>([] { return Texts{{"a", Value(int64_t{1})}}; }),
       "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes | 81a16101"},
      {"entries before the failure stay", "M(2)+p('a')+p(1)+p('b')+b'\\xc1'", Into<Texts>(),
       "cannot infer value: unrecognized descriptor byte: Oxc1/193/unknown | 81a16101"},
      {"truncated dynamic array under a key", "M(1)+p('a')+p([1, 2])[:-1]", Into<Texts>(), "EOF | 80"},
  };
  std::vector<std::string> exprs;
  for (const auto& c : cases) exprs.push_back(c.py);
  std::vector<std::string> in = PythonRun(R"PY(
import sys, msgpack
def p(x): return msgpack.packb(x, use_bin_type=False)
def pb(x): return msgpack.packb(x, use_bin_type=True)
def ps(x): return msgpack.packb(x, use_single_float=True)
def M(n): return msgpack.Packer().pack_map_header(n)
for line in sys.stdin:
    print(eval(bytes.fromhex(line.strip()).decode()).hex())
)PY",
                                          exprs);
  ASSERT_EQ(in.size(), exprs.size()) << "python3-msgpack peer did not answer";
  for (size_t i = 0; i < in.size(); ++i) {
    std::string got = cases[i].run(Unhex(in[i]));
    if (got.rfind(" | ", 0) == 0) got = got.substr(1);
    EXPECT_EQ(got, cases[i].want) << cases[i].name << " (input " << in[i] << ")";
  }

  // A null reference to a container is set only once the container has decoded whole.
  std::unique_ptr<std::map<std::string, int>> ptr;
  EXPECT_EQ(DecodeErrText(Unhex("82a16101a162"), DefaultHandle(), ptr), "EOF");
  EXPECT_EQ(ptr, nullptr);
  std::shared_ptr<std::vector<std::string>> shared;
  EXPECT_EQ(DecodeErrText(Unhex("92a161c1"), DefaultHandle(), shared),
            "invalid byte descriptor for decoding bytes, got: 0xc1");
  EXPECT_EQ(shared, nullptr);
  ASSERT_FALSE(Unmarshal(Unhex("92a161a162"), shared, DefaultHandle()));
  EXPECT_EQ(*shared, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace codec
