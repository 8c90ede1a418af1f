/*
 * Checks how MessagePack bytes decode into C++ targets, by comparing values, exact error texts and
 * byte counts. Most tests turn hex into bytes, hand them to Unmarshal with a target and a handle,
 * then look at both the returned error and what the target now holds. Others keep one Decoder over
 * a buffer or a stream and decode several values in turn, so the position left by one call matters
 * to the next. Helpers build nested or one-entry inputs, run Python for independently packed
 * bytes, and turn a thrown Failure into its message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/stack.h"
#include "codec/codec.h"
#include "codec/testing/pypeer.h"
#include "testinit/small_stack.h"
#include "net/net.h"

namespace codec {
// Reaches Decoder's non-public parts for the tests. Each function forwards straight to the
// decoder, so a Failure thrown inside comes out to the caller; Caught turns it into text.
struct DecoderTestPeer {
  static uint8_t ReadN1(Decoder& d) { return d.ReadN1(); }
  static void Unread(Decoder& d) { d.UnreadN1(); }
  static std::string_view ReadX(Decoder& d, size_t k) { return d.ReadX(k); }
  // Compares addresses, not contents: equal bytes held elsewhere give false.
  static bool InScratch(Decoder& d, std::string_view v) { return v.data() == d.x_; }
  // A decoder that has no intern map counts as 0 entries, so a test can't tell an absent map from
  // an empty one.
  static size_t Interned(Decoder& d) { return d.is_ ? d.is_->size() : 0; }
};

namespace {

using testing::Hex;
using testing::PythonRun;
using testing::Unhex;

// Field order is part of what the tests rely on: in array form X takes element 0 and S element 1,
// so 9308a17a05 gives X = 8 and S = "z".
struct Inner {
  int X = 0;
  std::string S;
  CODEC_FIELDS(Inner, CODEC_F(X), CODEC_F(S))
};

// Holds one field for each kind of target, so a single packed map exercises them together. The
// member names are the map keys, spelled as in the Python dict of PythonMadeInputs.
struct Typed {
  int64_t I = 0;
  uint8_t U8 = 0;
  double F = 0;
  float F32 = 0;
  bool B = false;
  std::string Text;
  Bytes Bin;
  std::vector<std::string> List;
  std::map<std::string, std::string> Meta;
  std::unordered_map<std::string, int64_t> Caps;
  std::unique_ptr<Inner> Ptr;
  Inner Nested;
  Time When;
  Value Any;
  CODEC_FIELDS(Typed, CODEC_F(I), CODEC_F(U8), CODEC_F(F), CODEC_F(F32), CODEC_F(B), CODEC_F(Text), CODEC_F(Bin),
               CODEC_F(List), CODEC_F(Meta), CODEC_F(Caps), CODEC_F(Ptr), CODEC_F(Nested), CODEC_F(When),
               CODEC_F(Any))
};

// Packs each Python expression with the msgpack module and returns the bytes in the order given.
// Expressions and results cross the pipe as hex, one per line, so newlines or zero bytes in them
// can't break the line framing. use_bin_type=True keeps str and bytes apart on the wire, which the
// tests on text and binary need.
std::vector<std::string> PyPack(const std::vector<std::string>& exprs) {
  std::vector<std::string> in(exprs.begin(), exprs.end());
  auto hex = PythonRun(R"PY(
import sys, msgpack, datetime
for line in sys.stdin:
    expr = bytes.fromhex(line.strip()).decode()
    print(msgpack.packb(eval(expr), use_bin_type=True, datetime=False).hex())
)PY",
                       in);
  std::vector<std::string> out;
  for (const auto& h : hex) out.push_back(Unhex(h));
  return out;
}

// The first input fills a typed record, the second a dynamic value. 'Unknown' has no field in
// Typed and holds nested containers, so the decoder has to step over a whole subtree to finish.
TEST(DecodeTest, PythonMadeInputs) {
  auto packed = PyPack({
      "{'I': -5, 'U8': 200, 'F': 1.5, 'F32': 0.25, 'B': True, 'Text': 'h\\u00e9', 'Bin': b'\\x00\\x01', "
      "'List': ['a', 'b'], 'Meta': {'k': 'v'}, 'Caps': {'credential-provider': 1}, 'Ptr': {'X': 3, 'S': 's'}, "
      "'Nested': {'X': 4}, 'When': msgpack.Timestamp(1, 500000000), 'Any': [1, -2, 'x', b'y'], 'Unknown': [1,{}]}",
      "[1, -1, 2**64-1, -2**63, 1.5, True, None, 'text', b'bin', {'k': 1, b'b': 2}, msgpack.ExtType(5, b'ab'), "
      "msgpack.Timestamp(-1, 0), msgpack.Timestamp(2**34, 7)]",
  });
  // Both entries are indexed below, so a short result has to end the test here.
  ASSERT_EQ(packed.size(), 2u);
  Typed t;
  ASSERT_TRUE(Unmarshal(packed[0], t, DefaultHandle()).ok());
  EXPECT_EQ(t.I, -5);
  EXPECT_EQ(t.U8, 200);
  EXPECT_EQ(t.F, 1.5);
  EXPECT_EQ(t.F32, 0.25f);
  EXPECT_TRUE(t.B);
  EXPECT_EQ(t.Text, "h\xc3\xa9");
  // The length is given because a plain literal would end at its leading zero byte.
  EXPECT_EQ(t.Bin, Bytes(std::string("\x00\x01", 2)));
  EXPECT_EQ(t.List, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.Meta, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_EQ(t.Caps.at("credential-provider"), 1);
  ASSERT_TRUE(t.Ptr);
  EXPECT_EQ(t.Ptr->X, 3);
  EXPECT_EQ(t.Ptr->S, "s");
  EXPECT_EQ(t.Nested.X, 4);
  EXPECT_EQ(t.When, Time::Unix(1, 500000000));
  // With the default handle both 'x' and b'y' arrive as bytes in a dynamic value, so they print as
  // the lists [120] and [121].
  EXPECT_EQ(t.Any.String(), "[1 -2 [120] [121]]");

  Value v;
  ASSERT_TRUE(Unmarshal(packed[1], v, DefaultHandle()).ok());
  const Value::Array* a = v.array_value();
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 13u);
  EXPECT_EQ(*(*a)[0].int_value(), 1);  // positive fixint reads as signed
  EXPECT_EQ(*(*a)[1].int_value(), -1);
  // 2**64-1 is beyond int64, so it must be held as unsigned, while the 1 above is held as signed.
  EXPECT_EQ(*(*a)[2].uint_value(), UINT64_MAX);
  EXPECT_EQ(*(*a)[3].int_value(), INT64_MIN);
  EXPECT_EQ(*(*a)[4].float64_value(), 1.5);
  EXPECT_EQ(*(*a)[5].bool_value(), true);
  EXPECT_TRUE((*a)[6].is_nil());
  EXPECT_EQ(*(*a)[7].bytes_value(), Bytes("text"));  // str -> bytes with the default handle
  EXPECT_EQ(*(*a)[8].bytes_value(), Bytes("bin"));
  const Value::Map* m = (*a)[9].map_value();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(Value("k")), Value(int64_t{1}));  // str and bin keys become text keys
  EXPECT_EQ(m->at(Value("b")), Value(int64_t{2}));
  EXPECT_EQ(*(*a)[10].ext_value(), (RawExt{5, Bytes("ab")}));
  EXPECT_EQ(*(*a)[11].time_value(), Time::Unix(-1));
  // 2**34 seconds needs 35 bits, one more than the 34-bit seconds of the 8-byte timestamp, so this
  // value travels in the 12-byte form. Negative seconds, as in the element before, need that form
  // too.
  EXPECT_EQ(*(*a)[12].time_value(), Time::Unix(int64_t{1} << 34, 7));

  MsgpackHandle rts;
  // With RawToString both str and bin become strings in a dynamic value, so the difference between
  // them on the wire is lost.
  rts.decode.RawToString = true;
  rts.decode.SignedInteger = true;
  Value v2;
  ASSERT_TRUE(Unmarshal(packed[1], v2, rts).ok());
  EXPECT_EQ(*(*v2.array_value())[7].string_value(), "text");
  EXPECT_EQ(*(*v2.array_value())[8].string_value(), "bin");
  // SignedInteger keeps the 64 bits and reads them as signed: 2**64-1 becomes -1 and no overflow
  // is reported.
  EXPECT_EQ(*(*v2.array_value())[2].int_value(), -1);
}

// Decodes hex into a fresh T and returns the error text. A successful decode gives "<nil>", which
// the table in ErrorTexts uses for the one input that must pass.
template <class T>
std::string DecodeErr(const std::string& hex, MsgpackHandle h = MsgpackHandle()) {
  T target{};
  base::Error err = Unmarshal(Unhex(hex), target, h);
  return err.Message();
}

TEST(DecodeTest, ErrorTexts) {
  MsgpackHandle noexp;
  noexp.decode.ErrorIfNoArrayExpand = true;
  MsgpackHandle nofield;
  nofield.decode.ErrorIfNoField = true;
  struct C {
    std::string got, want;
  };
  // The position counts the bytes used when the failure arose. d100c8 is the 16-bit value 200, too
  // big for int8_t, and fails after all 3 bytes. 9501020304 into three ints fails at 4, after the
  // header and three elements, before the fourth is read, so the missing fifth never matters.
  // 81a17901 fails at 3, after the key "y" and before its value.
  std::vector<C> cases = {
      {DecodeErr<Value>("c1"),
       "msgpack decode error [pos 1]: cannot infer value: unrecognized descriptor byte: Oxc1/193/unknown"},
      {DecodeErr<float>("cb" + Hex([] {
                          // 1e39 is above the largest float, about 3.4e38, but is finite as a
                          // double, so only the narrowing fails.
                          double d = 1e39;
                          uint64_t u;
                          std::memcpy(&u, &d, 8);
                          std::string s(8, 0);
                          // MessagePack stores numbers high byte first, so the loop fills from the
                          // last byte back. This works whatever the byte order of the machine.
                          // With the cb descriptor the input is 9 bytes, hence position 9.
                          for (int i = 7; i >= 0; --i, u >>= 8) s[i] = static_cast<char>(u & 0xff);
                          return s;
                        }())),
       "msgpack decode error [pos 9]: float32 overflow: 1e+39"},
      {DecodeErr<uint64_t>("ff"), "msgpack decode error [pos 1]: assigning negative signed value: -1, to unsigned type"},
      {DecodeErr<uint32_t>("d080"),
       "msgpack decode error [pos 2]: assigning negative signed value: -128, to unsigned type"},
      {DecodeErr<int64_t>("c1"), "msgpack decode error [pos 1]: cannot decode signed integer: unrecognized descriptor "
                                 "byte: c1/unknown"},
      {DecodeErr<double>("a3616263"), "msgpack decode error [pos 1]: cannot decode signed integer: unrecognized "
                                      "descriptor byte: a3/string|bytes"},
      {DecodeErr<uint64_t>("a3616263"), "msgpack decode error [pos 1]: cannot decode unsigned integer: unrecognized "
                                        "descriptor byte: a3/string|bytes"},
      {DecodeErr<bool>("d000"),
       "msgpack decode error [pos 1]: cannot decode bool: unrecognized descriptor byte: d0/int"},
      {DecodeErr<int8_t>("d100c8"), "msgpack decode error [pos 3]: int64 overflow: 200"},
      {DecodeErr<uint16_t>("ce00010000"), "msgpack decode error [pos 5]: uint64 overflow: 65536"},
      {DecodeErr<std::map<std::string, int>>("a3616263"), "msgpack decode error [pos 1]: cannot read container "
                                                          "length: unrecognized descriptor byte: hex: a3, decimal: 163"},
      {DecodeErr<std::vector<int>>("05"), "msgpack decode error [pos 1]: only encoded map or array can be decoded "
                                          "into a slice (0)"},
      {DecodeErr<std::vector<int>>("a161"), "msgpack decode error [pos 1]: only encoded map or array can be decoded "
                                            "into a slice (8)"},
      {DecodeErr<std::vector<Inner>>("a161"), "msgpack decode error [pos 1]: bytes/string in stream must decode into "
                                              "slice/array of bytes, not std::vector<codec::(anonymous namespace)::Inner, "
                                              "std::allocator<codec::(anonymous namespace)::Inner> >"},
      {DecodeErr<Inner>("05"), "msgpack decode error [pos 1]: only encoded map or array can be decoded into a struct"},
      {DecodeErr<std::vector<uint8_t>>("9201cd012c"), "msgpack decode error [pos 5]: uint64 overflow: 300"},
      {DecodeErr<Time>("a50000000000"), "msgpack decode error [pos 1]: invalid length of bytes for decoding time - "
                                        "expecting 4 or 8 or 12, got 5"},
      {DecodeErr<Time>("d40501"),
       "msgpack decode error [pos 2]: invalid stream for decoding time as extension: got 0xd4, 0x5"},
      {DecodeErr<std::array<int, 3>>("9501020304", noexp),
       "msgpack decode error [pos 4]: cannot expand array len during decode from 3 to 4"},
      {DecodeErr<std::array<int, 3>>("94010203c0", noexp),
       "msgpack decode error [pos 4]: cannot expand array len during decode from 3 to 4"},
      {DecodeErr<Inner>("81a17901", nofield),
       "msgpack decode error [pos 3]: no matching struct field found when decoding stream map with key y"},
      {DecodeErr<Inner>("9301a17803", nofield),
       "msgpack decode error [pos 4]: no matching struct field found when decoding stream array at index 2"},
      {DecodeErr<Bytes>("05"), "msgpack decode error [pos 1]: invalid byte descriptor for decoding bytes, got: 0x5"},
      {DecodeErr<RawExt>("d40501"), "<nil>"},
      {DecodeErr<int>(""), "EOF"},
      {DecodeErr<std::string>("a3616"), "EOF"},
  };
  // The index is printed because the compared texts alone don't say which row failed.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].got, cases[i].want) << i;
}

TEST(DecodeTest, DriverEdgeCases) {
  int64_t i = 0;
  // All 64 bits set, in the unsigned format: a signed target takes the bits as they are and gets
  // -1 instead of an overflow error. The unsigned target below gets the full value.
  ASSERT_TRUE(Unmarshal(Unhex("cfffffffffffffffff"), i, DefaultHandle()).ok());
  EXPECT_EQ(i, -1);
  uint64_t u = 0;
  ASSERT_TRUE(Unmarshal(Unhex("cfffffffffffffffff"), u, DefaultHandle()).ok());
  EXPECT_EQ(u, UINT64_MAX);
  bool b = true;
  // The integers 0 and 1 are accepted for a bool. This differs from d000, a zero in the int8
  // format, which ErrorTexts expects to be refused.
  ASSERT_TRUE(Unmarshal(Unhex("00"), b, DefaultHandle()).ok());
  EXPECT_FALSE(b);
  ASSERT_TRUE(Unmarshal(Unhex("01"), b, DefaultHandle()).ok());
  EXPECT_TRUE(b);
  double f = 0;
  ASSERT_TRUE(Unmarshal(Unhex("7f"), f, DefaultHandle()).ok());
  EXPECT_EQ(f, 127.0);
  float inf = 0;
  // Infinity must pass the float range check that refuses 1e39, since a float can represent it.
  ASSERT_TRUE(Unmarshal(Unhex("cb7ff0000000000000"), inf, DefaultHandle()).ok());
  EXPECT_TRUE(std::isinf(inf));
  uint16_t u16 = 0;
  // 65535 is the largest value that fits; ErrorTexts covers 65536, the first that doesn't.
  ASSERT_TRUE(Unmarshal(Unhex("cdffff"), u16, DefaultHandle()).ok());
  EXPECT_EQ(u16, 65535);
  Bytes bs;
  // Bytes may also arrive as an array of small numbers, each element giving one byte.
  ASSERT_TRUE(Unmarshal(Unhex("93010203"), bs, DefaultHandle()).ok());
  EXPECT_EQ(bs, Bytes("\x01\x02\x03"));
  Time t;
  // A 4-byte string is accepted as a time by its length alone, without the timestamp extension
  // header that the next input carries.
  ASSERT_TRUE(Unmarshal(Unhex("a400000000"), t, DefaultHandle()).ok());
  EXPECT_EQ(t, Time::Unix(0));
  ASSERT_TRUE(Unmarshal(Unhex("d6ff00000000"), t, DefaultHandle()).ok());
  EXPECT_EQ(t, Time::Unix(0));
  // Nanoseconds of 1e9 carry into the seconds.
  ASSERT_TRUE(Unmarshal(Unhex("d7ff") + std::string("\xee\x6b\x28\x00\x00\x00\x00\x00", 8), t, DefaultHandle()).ok());
  // The top 30 bits of the payload hold nanoseconds: 0xee6b2800 >> 2 is 1000000000. The 34 bits of
  // seconds are 0, so the carry alone makes the 1.
  EXPECT_EQ(t, Time::Unix(1));
  RawExt re;
  ASSERT_TRUE(Unmarshal(Unhex("d4052a"), re, DefaultHandle()).ok());
  EXPECT_EQ(re, (RawExt{5, Bytes("\x2a")}));
  Value v;
  // An extension of length 0 is valid: the tag 5 is kept and no data bytes follow.
  ASSERT_TRUE(Unmarshal(Unhex("c70005"), v, DefaultHandle()).ok());
  EXPECT_EQ(*v.ext_value(), (RawExt{5, Bytes::Empty()}));
  Value cc;
  ASSERT_TRUE(Unmarshal(Unhex("cc05"), cc, DefaultHandle()).ok());
  // The wire format decides the kind, not the size of the number. 5 in the uint8 format stays
  // unsigned, though a one-byte 05 would read as signed.
  EXPECT_EQ(*cc.uint_value(), 5u);
}

// Each target starts with a non-zero value, so that a nil which merely left it alone would show.
TEST(DecodeTest, NilSetsZero) {
  int i = 5;
  ASSERT_TRUE(Unmarshal(Unhex("c0"), i, DefaultHandle()).ok());
  EXPECT_EQ(i, 0);
  Inner in{3, "x"};
  ASSERT_TRUE(Unmarshal(Unhex("c0"), in, DefaultHandle()).ok());
  EXPECT_EQ(in.X, 0);
  EXPECT_EQ(in.S, "");
  Value v(int64_t{3});
  ASSERT_TRUE(Unmarshal(Unhex("c0"), v, DefaultHandle()).ok());
  EXPECT_TRUE(v.is_nil());
  // Nil releases the object instead of zeroing its fields, so the pointer ends up empty.
  std::unique_ptr<Inner> p = std::make_unique<Inner>();
  ASSERT_TRUE(Unmarshal(Unhex("c0"), p, DefaultHandle()).ok());
  EXPECT_FALSE(p);
  // A field nil sets the field to zero; other fields keep their values.
  Inner in2{3, "x"};
  ASSERT_TRUE(Unmarshal(Unhex("81a158c0"), in2, DefaultHandle()).ok());
  EXPECT_EQ(in2.X, 0);
  EXPECT_EQ(in2.S, "x");
  // A null target: nil is consumed, a value fails.
  std::string nilin = Unhex("c005");
  // One decoder reads both bytes in turn. The nil at byte 1 succeeds even with nowhere to store
  // it; the 05 fails at position 2, after its descriptor is read.
  Decoder d(nilin, DefaultHandle());
  EXPECT_TRUE(d.Decode(static_cast<int*>(nullptr)).ok());
  EXPECT_EQ(d.Decode(static_cast<int*>(nullptr)).Message(),
            "msgpack decode error [pos 2]: cannot decode into value of kind: ptr, type: *int, <nil>");
}

TEST(DecodeTest, RecordsSequencesMaps) {
  // Keys in any order, unknown keys (with nested values) skipped, case matters.
  Inner in;
  // The map is {"S": "a", "X": 1, "x": [1, 2], "s": {...}}. The lower-case keys come last, so a
  // match that ignored case would overwrite the values checked below.
  ASSERT_TRUE(Unmarshal(Unhex("84a153a161a15801a178920102a17381a10102"), in, DefaultHandle()).ok());
  EXPECT_EQ(in.X, 1);
  EXPECT_EQ(in.S, "a");
  // Array form: fewer elements keep the rest; more are skipped.
  Inner in2{0, "keep"};
  ASSERT_TRUE(Unmarshal(Unhex("9107"), in2, DefaultHandle()).ok());
  EXPECT_EQ(in2.X, 7);
  EXPECT_EQ(in2.S, "keep");
  // X becomes 8, S becomes "z" and the trailing 5 has no field to go to.
  ASSERT_TRUE(Unmarshal(Unhex("9308a17a05"), in2, DefaultHandle()).ok());
  EXPECT_EQ(in2.S, "z");
  // Sequences reuse storage; longer input grows.
  std::vector<int> s{1, 2, 3, 4, 5};
  // The address is taken before decoding, so the later check can prove that three elements were
  // written over the old buffer and not into a new one.
  const int* data = s.data();
  ASSERT_TRUE(Unmarshal(Unhex("93070809"), s, DefaultHandle()).ok());
  EXPECT_EQ(s, (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(s.data(), data);
  std::vector<int> small;
  // Ten elements go into room for four, so the vector has to grow during the decode.
  small.reserve(4);
  ASSERT_TRUE(Unmarshal(Unhex("9a0102030405060708090a"), small, DefaultHandle()).ok());
  EXPECT_EQ(small.size(), 10u);
  // An empty array is a present, empty sequence, unlike nil, so the optional must become engaged.
  std::optional<std::vector<int>> nullseq;
  ASSERT_TRUE(Unmarshal(Unhex("90"), nullseq, DefaultHandle()).ok());
  ASSERT_TRUE(nullseq.has_value());
  EXPECT_TRUE(nullseq->empty());
  // A map into a sequence gives keys and values alternately.
  std::vector<Value> alt;
  // Two pairs give four elements, in the order "a", 1, "b", 2.
  ASSERT_TRUE(Unmarshal(Unhex("82a16101a16202"), alt, DefaultHandle()).ok());
  EXPECT_EQ(alt.size(), 4u);
  // Fixed arrays: extra elements skipped; text into byte arrays.
  std::array<int, 3> fa{};
  ASSERT_TRUE(Unmarshal(Unhex("950102030405"), fa, DefaultHandle()).ok());
  EXPECT_EQ(fa, (std::array<int, 3>{1, 2, 3}));
  std::array<uint8_t, 4> ba{9, 9, 9, 9};
  // Two bytes of text fill the first two places and leave the 9s behind them. The next input is
  // longer than the array, and its last two bytes are dropped.
  ASSERT_TRUE(Unmarshal(Unhex("a26162"), ba, DefaultHandle()).ok());
  EXPECT_EQ(ba, (std::array<uint8_t, 4>{'a', 'b', 9, 9}));
  ASSERT_TRUE(Unmarshal(Unhex("a6616263646566"), ba, DefaultHandle()).ok());
  EXPECT_EQ(ba, (std::array<uint8_t, 4>{'a', 'b', 'c', 'd'}));
  // Maps: existing entries stay; nil values store zero or delete.
  std::map<std::string, std::string> m{{"old", "1"}};
  // Adds {"n": "1", "d": nil}: "old" isn't mentioned and stays, and the nil leaves "d" present
  // with an empty string.
  ASSERT_TRUE(Unmarshal(Unhex("82a16ea131a164c0"), m, DefaultHandle()).ok());
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"old", "1"}, {"n", "1"}, {"d", ""}}));
  MsgpackHandle del;
  // With this option the same nil removes the entry instead of storing the zero value.
  del.decode.DeleteOnNilMapValue = true;
  ASSERT_TRUE(Unmarshal(Unhex("81a36f6c64c0"), m, del).ok());
  EXPECT_EQ(m.count("old"), 0u);
  std::optional<std::map<std::string, int>> nm;
  ASSERT_TRUE(Unmarshal(Unhex("80"), nm, DefaultHandle()).ok());
  ASSERT_TRUE(nm.has_value());
  // Existing map values of record type are decoded over.
  std::map<std::string, Inner> mr{{"a", Inner{1, "keep"}}};
  // The input names just X, so S survives only if the decoder works on the stored record and
  // doesn't put a fresh one in its place.
  ASSERT_TRUE(Unmarshal(Unhex("81a16181a15802"), mr, DefaultHandle()).ok());
  EXPECT_EQ(mr["a"].X, 2);
  EXPECT_EQ(mr["a"].S, "keep");
  // A dynamic value holding something decodes as that kind.
  Value held(Value::Map{{Value("k"), Value(int64_t{1})}});
  // The held map gains the key "l" beside "k", giving 2 entries; a value replaced outright would
  // have 1.
  ASSERT_TRUE(Unmarshal(Unhex("81a16c02"), held, DefaultHandle()).ok());
  EXPECT_EQ(held.map_value()->size(), 2u);
}

// A record wider than 256 fields, every field stored into the same member, so
// that any key that wrongly matches a field shows as a changed Hit.
struct Wide {
  // Stays 0 while no key matches, since the maps built by OneEntryMap carry the value 7.
  int64_t Hit = 0;
  static const std::vector<std::string>& Names() {
    static const std::vector<std::string> names = [] {
      std::vector<std::string> out;
      // Counts as spreadsheet columns do: a to z, then aa, ab and so on. For i = 27 the first pass
      // puts in 'b' (27 % 26 = 1), k becomes 27 / 26 - 1 = 0, and the second pass puts 'a' in
      // front: "ab". The last name, for i = 299, is "kn". No two names are equal.
      for (int i = 0; i < 300; ++i) {
        std::string n;
        for (int k = i; ; k = k / 26 - 1) {
          n.insert(n.begin(), static_cast<char>('a' + k % 26));
          if (k < 26) break;
        }
        out.push_back(n);
      }
      return out;
    }();
    return names;
  }
  static std::vector<FieldDesc> codec_fields() {
    // Kept in a static so that a descriptor holding just a view of its tag stays valid after this
    // function returns.
    static const std::vector<std::string> tags = [] {
      std::vector<std::string> out;
      for (const std::string& n : Names()) out.push_back("codec:\"" + n + "\"");
      return out;
    }();
    std::vector<FieldDesc> d;
    for (const std::string& t : tags) d.push_back(Field<&Wide::Hit>("Hit", t));
    return d;
  }
};

// Builds {key: 7} by hand around the encoded key. The key goes through the Encoder so its length
// header is right for any bytes, zero and 0xff included.
std::string OneEntryMap(std::string_view key) {
  std::string k;
  Encoder(&k, DefaultHandle()).MustEncode(std::string(key));
  return "\x81" + k + "\x07";
}

TEST(DecodeTest, WideRecordsMatchWholeNamesOnly) {
  const std::vector<std::string>& names = Wide::Names();
  for (const std::string& n : names) {
    Wide w;
    base::Error err = Unmarshal(OneEntryMap(n), w, DefaultHandle());
    ASSERT_TRUE(err.ok()) << n << ": " << err.Message();
    ASSERT_EQ(w.Hit, 7) << n;
  }
  // Keys made of a field's name with a byte or two beside it name no field.
  int tried = 0;
  // Each name gives 256 * 5 = 1280 altered keys: a byte in front, a byte behind, and three forms
  // with two bytes in front. 300 names make 384000 keys.
  for (const std::string& n : names) {
    std::vector<std::string> keys;
    for (int b = 0; b < 256; ++b) {
      std::string c(1, static_cast<char>(b));
      keys.push_back(c + n);
      keys.push_back(n + c);
      for (char hi : {'\x00', '\x01', '\xff'}) keys.push_back(std::string(1, hi) + c + n);
    }
    for (const std::string& k : keys) {
      // Some altered keys are real names, such as "a" + "b" = "ab", and rightly fill a field, so
      // they are left out.
      if (std::find(names.begin(), names.end(), k) != names.end()) continue;
      Wide w;
      base::Error err = Unmarshal(OneEntryMap(k), w, DefaultHandle());
      ASSERT_TRUE(err.ok()) << Hex(k) << ": " << err.Message();
      ASSERT_EQ(w.Hit, 0) << "key " << Hex(k) << " filled a field";
      ++tried;
    }
  }
  // Guards against a loop that skips nearly everything and passes without testing. The real names
  // left out are a few hundred of the 384000.
  EXPECT_GT(tried, 300 * 1000);
}

TEST(DecodeTest, RawExtDataSurvivesLaterDecodes) {
  std::string data(40, 'q');
  // An extension with tag 9 and 0x28 = 40 bytes of data, followed by the string "abc".
  std::string in = Unhex("c72809") + data + Unhex("a3616263");
  base::StringReader r(in);
  Decoder d(&r, DefaultHandle());
  Value v;
  ASSERT_TRUE(d.Decode(v).ok());
  std::string s;
  ASSERT_TRUE(d.Decode(s).ok());
  EXPECT_EQ(s, "abc");
  // Checked after the second decode on purpose: data that still pointed into space the decoder
  // reuses would have changed by now.
  EXPECT_EQ(v.ext_value()->Data.str(), data);
  EXPECT_EQ(v.ext_value()->Tag, 9u);
}

TEST(DecodeTest, OneValueFromAPipeLeavesTheRest) {
  auto p = net::Pipe();
  ASSERT_TRUE(p.ok());
  auto [a, b] = *p;
  // Both values, 26 bytes in all, are written before anything reads, on this one thread, so the
  // pipe has to hold them. Seq comes before ServiceMethod, the reverse of the field order.
  ASSERT_TRUE(a->Write(Unhex("82a353657101ad536572766963654d6574686f64a178") + Unhex("a3616263")).ok());
  struct Hdr {
    std::string ServiceMethod;
    uint64_t Seq = 0;
    CODEC_FIELDS(Hdr, CODEC_F(ServiceMethod), CODEC_F(Seq))
  } h;
  auto d = NewDecoder(b.get(), DefaultHandle());
  ASSERT_TRUE(d->Decode(h).ok());
  EXPECT_EQ(h.Seq, 1u);
  EXPECT_EQ(h.ServiceMethod, "x");
  // 1 for the map header, 4 + 1 for "Seq" and its value, 14 + 2 for "ServiceMethod" and "x".
  EXPECT_EQ(d->NumBytesRead(), 22);
  char buf[4];
  // Reads from the pipe itself, past the decoder. The four bytes are there only if the decoder
  // asked for no more than its value needed; with read-ahead they would be stuck in its buffer.
  auto n = b->Read(buf, 4);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), Unhex("a3616263"));
}

TEST(DecodeTest, HostileLengthsFailWithEOF) {
  struct C {
    std::string hex;
  };
  // Each header claims about two or four billion bytes or elements, but only a few bytes follow.
  // Decoding must run into the end of input, not trust the count and set aside memory for it.
  std::vector<std::string> inputs = {"dbffffffff616263", "c6ffffffff616263", "ddffffffff010203",
                                     "dfffffffffa161a162", "c9ffffffff05616263", "dd7fffffff9090"};
  for (const auto& h : inputs) {
    std::string in = Unhex(h);
    {
      Value v;
      EXPECT_TRUE(Unmarshal(in, v, DefaultHandle()) == base::ErrEOF) << h;
    }
    {
      base::StringReader r(in);
      Decoder d(&r, DefaultHandle());
      Value v;
      EXPECT_TRUE(d.Decode(v) == base::ErrEOF) << h;
      EXPECT_TRUE(d.Decode(v) == base::ErrEOF) << h;  // sticky
    }
    {
      base::StringReader r(in);
      Decoder d(&r, DefaultHandle());
      // Only failure is asked for here, not EOF, because the inputs mix kinds that fit a sequence
      // with kinds that don't.
      std::vector<std::string> v;
      base::Error err = d.Decode(v);
      EXPECT_TRUE(err) << h;
    }
  }
  std::string s;
  base::StringReader r(Unhex("dbffffffff616263"));
  Decoder d(&r, DefaultHandle());
  EXPECT_TRUE(d.Decode(s) == base::ErrEOF);
}

// No closing bytes are needed, since a MessagePack container gives its count first. Nested(2,
// false) is 91 91 01; with maps each level is {"k": ...}.
std::string Nested(int depth, bool maps) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += maps ? Unhex("81a16b") : Unhex("91");
  s += Unhex("01");
  return s;
}

TEST(DecodeTest, DepthLimit) {
  // Run on a plain thread, as the broker link's tasks do.
  std::thread th([] {
    for (bool maps : {false, true}) {
      Value v;
      // 1023 levels are the most that pass with the default handle; the 1024 below must be
      // refused.
      EXPECT_TRUE(Unmarshal(Nested(1023, maps), v, DefaultHandle()).ok()) << maps;
      std::string back;
      ASSERT_TRUE(Encoder(&back, DefaultHandle()).Encode(v).ok());
      if (!maps) {
        EXPECT_EQ(back, Nested(1023, maps));
      }
      Value w;
      base::Error err = Unmarshal(Nested(1024, maps), w, DefaultHandle());
      EXPECT_NE(err.Message().find("maximum decoding depth exceeded"), std::string::npos) << err.Message();
      // Skipped values count the same.
      Inner in;
      // The outer record is a level too: 1 + 1022 = 1023 passes and 1 + 1023 = 1024 fails. Inner
      // has no field "z", so the nested part is skipped, not stored.
      std::string rec = Unhex("81a17a") + Nested(1022, maps);
      EXPECT_TRUE(Unmarshal(rec, in, DefaultHandle()).ok());
      rec = Unhex("81a17a") + Nested(1023, maps);
      EXPECT_NE(Unmarshal(rec, in, DefaultHandle()).Message().find("maximum decoding depth exceeded"),
                std::string::npos);
    }
    // Empty containers are not counted.
    std::string empties;
    // Each 92 opens an array of two whose first element is the next array, so 3000 levels are open
    // before the first empty array is reached.
    for (int i = 0; i < 3000; ++i) empties += Unhex("92");
    empties += Unhex("90");
    for (int i = 0; i < 3000; ++i) empties += Unhex("90");
    Value e;
    EXPECT_NE(Unmarshal(empties, e, DefaultHandle()).Message().find("maximum decoding depth exceeded"),
              std::string::npos);
    // 0x0bb8 is 3000, so this is one array with 3000 empty arrays side by side, just one counted
    // level deep.
    std::string flat = Unhex("dc0bb8") + std::string(3000, '\x90');
    EXPECT_TRUE(Unmarshal(flat, e, DefaultHandle()).ok());
  });
  th.join();
}

// A raised depth limit holds as deep as the thread's stack allows, and input
// nested past that fails instead of overflowing the stack.
TEST(DecodeTest, RaisedDepthLimitStopsAtTheStack) {
  std::thread th([] {
    MsgpackHandle deep;
    deep.decode.MaxDepth = 32767;
    for (bool maps : {false, true}) {
      Value v;
      // 1500 levels are beyond the default limit, so success shows that the raised one is in
      // force.
      base::Error ok = Unmarshal(Nested(1500, maps), v, deep);
      EXPECT_TRUE(ok.ok()) << maps << ": " << ok.Message();
      Value w;
      // 30000 is below the limit of 32767 set above, so this refusal has to come from the room
      // left on the stack.
      base::Error err = Unmarshal(Nested(30000, maps), w, deep);
      EXPECT_NE(err.Message().find("maximum decoding depth exceeded"), std::string::npos) << err.Message();
    }
  });
  th.join();
}

// Decoding on threads of small stacks stops at the depth the thread's stack
// holds, with the depth error, and never overflows it.
struct Node {
  int V = 0;
  // Each level of input makes one more record through this pointer; a nil ends the chain.
  std::shared_ptr<Node> Next;
  CODEC_FIELDS(Node, CODEC_F(V), CODEC_F(Next))
};

constexpr size_t kSmallStacks[] = {64 << 10, 256 << 10};

// depth containers of one kind around a leaf, as MessagePack bytes.
std::string NestedOf(int depth, const std::string& each, const std::string& leaf = Unhex("01")) {
  std::string s;
  // This nests only if each repeated piece ends where its last value belongs, as 91 or
  // 82a15601a44e657874 does. The next piece then becomes that value.
  for (int i = 0; i < depth; ++i) s += each;
  return s + leaf;
}

// Decoded or refused with the depth error; never a crash.
void ExpectDecodedOrTooDeep(const base::Error& err, const std::string& what) {
  // Success asserts nothing, because how deep a given stack reaches depends on the frame sizes of
  // the build. Any other error fails the test.
  if (err) {
    EXPECT_NE(err.Message().find("maximum decoding depth exceeded"), std::string::npos) << what << ": " << err.Message();
  }
}

TEST(DecodeTest, SmallStacksStopAtTheDepthTheyHold) {
  MsgpackHandle deep;
  deep.decode.MaxDepth = 32767;
  const std::string record = Unhex("82a15601a44e657874");  // {"V": 1, "Next": ...}
  for (size_t stack : kSmallStacks) {
    SCOPED_TRACE(stack);
    // A decoder made on another thread counts against the stack it decodes on.
    Value made_elsewhere_target;
    // A named string, not a temporary, because the decoder below is given a view of it and reads
    // it later on the other thread.
    std::string made_elsewhere_input = NestedOf(100000, Unhex("91"));
    Decoder made_elsewhere(std::string_view(made_elsewhere_input), DefaultHandle());
    testinit::RunOnStack(stack, [&] {
      // Runs with the default limit and with a raised one, so both the count and the stack get to
      // be what stops the decoder.
      for (MsgpackHandle* h : {&DefaultHandle(), &deep}) {
        for (int depth : {1023, 100000}) {
          Value v;
          ExpectDecodedOrTooDeep(Unmarshal(NestedOf(depth, Unhex("91")), v, *h), "arrays");
          ExpectDecodedOrTooDeep(Unmarshal(NestedOf(depth, Unhex("81a16b")), v, *h), "maps");
          // Each step is a map whose key is an array of one element, so the nesting runs through
          // keys instead of values and goes down two levels a step.
          ExpectDecodedOrTooDeep(Unmarshal(NestedOf(depth, Unhex("81") + Unhex("91"), Unhex("0101")), v, *h),
                                 "map keys");
          Node n;
          ExpectDecodedOrTooDeep(Unmarshal(NestedOf(depth, record, Unhex("c0")), n, *h), "records");
          // Skipped, into a record without the field.
          struct Other {
            int V = 0;
            CODEC_FIELDS(Other, CODEC_F(V))
          } other;
          ExpectDecodedOrTooDeep(Unmarshal(Unhex("81a178") + NestedOf(depth, Unhex("91")), other, *h), "skipped");
          // From a stream, byte by byte through the buffered reader.
          const std::string in = NestedOf(depth, Unhex("91"));
          base::StringReader r(in);
          Decoder d(&r, *h);
          Value from_stream;
          ExpectDecodedOrTooDeep(d.Decode(from_stream), "stream");
        }
      }
      ExpectDecodedOrTooDeep(made_elsewhere.Decode(made_elsewhere_target), "decoder made on another thread");
      // What the stack holds easily is decoded (sanitizers' frames are larger).
      const int shallow_depth = base::kSanitizedFrames ? 3 : 8;
      Value shallow;
      EXPECT_TRUE(Unmarshal(NestedOf(shallow_depth, Unhex("91")), shallow, DefaultHandle()).ok());
      Node n;
      EXPECT_TRUE(Unmarshal(NestedOf(shallow_depth, record, Unhex("c0")), n, DefaultHandle()).ok());
    });
  }
}

// A stream without single-byte operations: one-byte give-back rules.
class OneByteAtATime : public base::Reader {
 public:
  explicit OneByteAtATime(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++calls;
    // The end of input is tested before n, so even a read of zero bytes reports EOF there.
    if (pos_ >= s_.size()) return base::ErrEOF;
    if (n == 0) return size_t{0};
    // Hands over one byte however many were asked for, so a caller that wants more has to loop.
    buf[0] = s_[pos_++];
    return size_t{1};
  }
  // Counts calls, failed ones included, so a test can tell whether a byte came from the stream or
  // from the decoder's own memory.
  int calls = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Returns "" when nothing is thrown. The text is the bare message, without the position prefix
// seen in the errors that Decode and Unmarshal return. Exceptions other than Failure pass through.
std::string Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.err.Message();
  }
  return "";
}

// A failed decode reads before it stores: what the target held stays whole,
// from a byte buffer and from a stream alike.
TEST(DecodeTest, FailedDecodeLeavesHeldValues) {
  // Gives a distinct text when the value no longer holds bytes, so a change of kind doesn't look
  // like empty data.
  auto held_bytes = [](const Value& v) -> std::string {
    const Bytes* b = v.bytes_value();
    return b ? std::string(b->view()) : "<not bytes>";
  };
  for (bool stream : {false, true}) {
    auto decode = [&](const std::string& in, auto& target) -> base::Error {
      if (!stream) return Unmarshal(in, target, DefaultHandle());
      OneByteAtATime r(in);
      Decoder d(&r, DefaultHandle());
      return d.Decode(target);
    };
    std::map<std::string, Value> m{{"k", Value(Bytes("abc"))}};
    // The string announces 3 bytes and has 1. The entry "k" is already found by then, so storing
    // before reading would damage "abc".
    EXPECT_EQ(decode(Unhex("81a16ba361"), m).Message(), "EOF") << stream;
    EXPECT_EQ(held_bytes(m["k"]), "abc") << stream;
    std::vector<Value> v{Value(Bytes("abc"))};
    EXPECT_EQ(decode(Unhex("91a361"), v).Message(), "EOF") << stream;
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(held_bytes(v[0]), "abc") << stream;
    Bytes b("abc");
    // Two of three numbers arrive, so writing them straight into the target would leave 01 02 at
    // its front.
    EXPECT_FALSE(decode(Unhex("930102"), b).ok()) << stream;  // bytes from numbers, one missing
    EXPECT_EQ(b.view(), "abc") << stream;
    std::string text = "abc";
    EXPECT_EQ(decode(Unhex("a56162"), text).Message(), "EOF") << stream;
    EXPECT_EQ(text, "abc") << stream;
  }
}

// Keys +0 and -0 are one key: the later one replaces the stored key, but only
// once its value is stored.
TEST(DecodeTest, EqualFloatKeysChangeWithTheirValue) {
  // Both inputs hold +0 with the value 1, then -0. Here the second value is true, which an int
  // refuses; in the other input it is 2.
  const std::string zero_then_minus_bad = Unhex("82cb000000000000000001cb8000000000000000c3");
  const std::string zero_then_minus = Unhex("82cb000000000000000001cb800000000000000002");
  auto check = [&](auto m) {
    EXPECT_FALSE(Unmarshal(zero_then_minus_bad, m, DefaultHandle()).ok());
    ASSERT_EQ(m.size(), 1u);
    // The two zeros compare equal, so the sign bit is the only way to see which key is stored. The
    // failed second entry must change neither key nor value.
    EXPECT_FALSE(std::signbit(m.begin()->first));
    EXPECT_EQ(m.begin()->second, 1);
    m.clear();
    ASSERT_TRUE(Unmarshal(zero_then_minus, m, DefaultHandle()).ok());
    ASSERT_EQ(m.size(), 1u);
    EXPECT_TRUE(std::signbit(m.begin()->first));
    EXPECT_EQ(m.begin()->second, 2);
  };
  check(std::map<double, int>{});
  check(std::unordered_map<double, int>{});
  // With values decoded into in place, the same.
  std::map<double, Value> mv;
  // The second value is an array whose string announces 3 bytes and has none, so it fails after
  // the key -0 is read and must leave +0 stored.
  EXPECT_FALSE(Unmarshal(Unhex("82cb000000000000000091a1" "61cb800000000000000091a3"), mv, DefaultHandle()).ok());
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_FALSE(std::signbit(mv.begin()->first));
  // The key from the earlier call is replaced too, once ["b"] has been stored under it.
  ASSERT_TRUE(Unmarshal(Unhex("81cb800000000000000091a162"), mv, DefaultHandle()).ok());
  ASSERT_EQ(mv.size(), 1u);
  EXPECT_TRUE(std::signbit(mv.begin()->first));
}

TEST(DecodeTest, Readers) {
  OneByteAtATime r("abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ");
  Decoder d(&r, DefaultHandle());
  EXPECT_EQ(DecoderTestPeer::ReadN1(d), 'a');
  DecoderTestPeer::Unread(d);
  // Only one byte can be given back; a second try without a read between throws.
  EXPECT_EQ(Caught([&] { DecoderTestPeer::Unread(d); }), "cannot unread - last byte has not been read");
  int calls = r.calls;
  EXPECT_EQ(DecoderTestPeer::ReadN1(d), 'a');
  EXPECT_EQ(r.calls, calls);  // the given-back byte came without a stream read
  // 31 bytes still fit the scratch space, so the view points there. It is compared before the next
  // ReadX, which may reuse that space.
  auto x31 = DecoderTestPeer::ReadX(d, 31);
  EXPECT_TRUE(DecoderTestPeer::InScratch(d, x31));
  EXPECT_EQ(x31, "bcdefghijklmnopqrstuvwxyz012345");
  auto x12 = DecoderTestPeer::ReadX(d, 12);
  EXPECT_EQ(x12, "6789ABCDEFGH");

  Decoder db(std::string_view("abc"), DefaultHandle());
  EXPECT_EQ(Caught([&] { DecoderTestPeer::Unread(db); }), "cannot unread last byte read");
  EXPECT_EQ(Caught([&] { DecoderTestPeer::ReadX(db, 4); }), "EOF");
  // The failed read of 4 bytes uses up the 3 that were there, and they count as read.
  EXPECT_EQ(db.NumBytesRead(), 3);

  // Buffered reader: values across buffer refills, long strings past the buffer.
  MsgpackHandle bh;
  // The 100 short strings take 600 bytes, so the 5000-byte one starts inside the first 1024 and
  // runs far past them. The slow source also makes each refill arrive a byte at a time.
  bh.decode.ReaderBufferSize = 1024;
  std::string in;
  std::string big(5000, 'b');
  for (int i = 0; i < 100; ++i) in += Unhex("a568656c6c6f");
  in += Unhex("da1388") + big;
  in += Unhex("07");
  OneByteAtATime slow(in);
  base::StringReader fast(in);
  for (base::Reader* src : std::initializer_list<base::Reader*>{&slow, &fast}) {
    Decoder bd(src, bh);
    std::string s;
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(bd.Decode(s).ok());
      ASSERT_EQ(s, "hello");
    }
    ASSERT_TRUE(bd.Decode(s).ok());
    EXPECT_EQ(s, big);
    int x = 0;
    ASSERT_TRUE(bd.Decode(x).ok());
    EXPECT_EQ(x, 7);
    EXPECT_TRUE(bd.Decode(x) == base::ErrEOF);
    // 600 + 3 + 5000 + 1 = 5604: bytes are counted as values use them, and the failed read at the
    // end adds none.
    EXPECT_EQ(bd.NumBytesRead(), static_cast<int64_t>(in.size()));
  }
}

TEST(DecodeTest, RawCapturesOneValue) {
  std::string in = Unhex("92a161c0") + Unhex("05");
  // Mode 0 reads from a buffer and mode 1 from a stream. The stream can't be sliced afterwards, so
  // the bytes must be kept while they are read.
  for (int mode = 0; mode < 2; ++mode) {
    base::StringReader r(in);
    std::unique_ptr<Decoder> d = mode == 0 ? std::make_unique<Decoder>(std::string_view(in), DefaultHandle())
                                           : std::make_unique<Decoder>(&r, DefaultHandle());
    Raw raw;
    ASSERT_TRUE(d->Decode(raw).ok());
    // The raw bytes of ["a", nil] and no more: the 05 behind them must be left for the next
    // decode.
    EXPECT_EQ(Hex(raw.str()), "92a161c0");
    int x = 0;
    ASSERT_TRUE(d->Decode(x).ok());
    EXPECT_EQ(x, 5);
  }
}

TEST(DecodeTest, StickyAndMustDecode) {
  // The cast picks the reader constructor. A null reader is reported by Decode as an error, and
  // Reset then makes the same decoder usable.
  Decoder d(static_cast<base::Reader*>(nullptr), DefaultHandle());
  int x = 0;
  EXPECT_TRUE(d.Decode(x) == ErrDecoderNotInitialized);
  base::StringReader r(Unhex("a16105"));
  d.Reset(&r);
  EXPECT_EQ(Caught([&] { d.MustDecode(x); }),
            "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes");
  // Not sticky: the next decode reads on from where the failure left the stream.
  std::string s;
  ASSERT_TRUE(d.Decode(s).ok());
  // The failed integer decode gave its descriptor a1 back. Had it been lost, the next byte 61
  // would have been read as the number 97.
  EXPECT_EQ(s, "a");
  ASSERT_TRUE(d.Decode(x).ok());
  EXPECT_EQ(x, 5);
}

struct NestedDecodes {
  int a = 0;
  std::string b;
  void CodecEncodeSelf(Encoder&) const {}
  // Drops both results, so a failure can reach the outer caller only through what the decoder
  // itself remembers.
  void CodecDecodeSelf(Decoder& d) {
    (void)d.Decode(a);
    (void)d.Decode(b);
  }
};

TEST(DecodeTest, FailedNestedDecodeFailsTheOuterOne) {
  NestedDecodes n;
  // Decoding a fails on the text and leaves it unread, where b could take it. The outer call must
  // still return the first error.
  EXPECT_EQ(Unmarshal(Unhex("a16101"), n, DefaultHandle()).Message(),
            "msgpack decode error [pos 1]: cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes");
  NestedDecodes ok;
  ASSERT_TRUE(Unmarshal(Unhex("05a178"), ok, DefaultHandle()).ok());
  EXPECT_EQ(ok.a, 5);
  EXPECT_EQ(ok.b, "x");
}

TEST(DecodeTest, InternedKeysAndMapsOfValues) {
  MsgpackHandle h;
  h.decode.InternString = true;
  std::map<std::string, Value> m;
  // One key comes as str and the other as bin, and both must land in the map as text.
  ASSERT_TRUE(Unmarshal(Unhex("82a16101c4016202"), m, h).ok());
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(m["b"], Value(int64_t{2}));

  // Only byte-string keys of dynamic-keyed maps go through the intern map;
  // text-keyed maps and keys that arrive as text never do.
  MsgpackHandle as_text = h;
  as_text.decode.RawToString = true;
  std::vector<std::string> in = PyPack({"{'a': 1, b'b': 2}", "{'a': {b'b': 2}, b'c': {'d': 3}}"});
  ASSERT_EQ(in.size(), 2u);
  struct Case {
    const char* name;
    // The case refers to its input and handle without copying them, so both must outlive the
    // table.
    const std::string& in;
    MsgpackHandle& h;
    std::function<base::Error(Decoder&)> decode;
    // Expected intern entries. For {'a': {b'b': 2}, b'c': {'d': 3}}, a text-keyed outer map leaves
    // just the inner keys b and d, so 2; a fully dynamic value interns a, b, c and d, so 4.
    size_t interned;
  } cases[] = {
      {"text keys", in[0], h, [](Decoder& d) { std::map<std::string, int> t; return d.Decode(t); }, 0},
      {"hashed text keys", in[0], h, [](Decoder& d) { std::unordered_map<std::string, Value> t; return d.Decode(t); },
       0},
      {"text-keyed maps of dynamic maps", in[1], h,
       [](Decoder& d) { std::map<std::string, Value> t; return d.Decode(t); }, 2},
      {"dynamic keys", in[0], h, [](Decoder& d) { std::map<Value, int> t; return d.Decode(t); }, 2},
      {"dynamic value", in[1], h, [](Decoder& d) { Value t; return d.Decode(t); }, 4},
      {"dynamic keys read as text", in[0], as_text, [](Decoder& d) { std::map<Value, int> t; return d.Decode(t); },
       0},
  };
  for (const auto& c : cases) {
    // A new decoder for each case, so that the count starts from nothing.
    Decoder d(c.in, c.h);
    ASSERT_TRUE(c.decode(d).ok()) << c.name;
    EXPECT_EQ(DecoderTestPeer::Interned(d), c.interned) << c.name;
  }
}

}  // namespace
}  // namespace codec
