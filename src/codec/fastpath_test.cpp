// The typed sequence and map coders: byte forms and canonical key orders of
// the cases people meet, null containers, targets that cannot change length,
// the map decoding rules and the failure texts.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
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

// One row of the byte-form table. got holds the raw encoded bytes, made while the row is built,
// and want the expected lowercase hex. want is a bare pointer, so text that isn't a literal has to
// outlive the table.
struct ByteForm {
  const char* name;
  std::string got;
  const char* want;
};

// Each row encodes one container and compares its hex with a fixed expectation. Orders that the
// containers leave open are then checked against both possible results, and at the end the Python
// peer reads three of the forms back.
TEST(CodecFastPathTest, ByteFormsAndCanonicalOrders) {
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  // The two raw handles differ in WriteExt alone, and that decides the form of text: with it "k"
  // is written as c4016b, a byte string with its own length byte, and without it as a16b.
  MsgpackHandle raw_ext;
  raw_ext.encode.StringToRaw = true;
  raw_ext.WriteExt = true;
  MsgpackHandle raw_only;
  raw_only.encode.StringToRaw = true;
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Sixteen elements are the first count that no longer fits the one-byte array header, which ends
  // at 15 (9f). The header becomes dc with a two-byte length, 0010, followed by sixteen 01 bytes.
  std::string sixteen = "dc0010";
  for (int i = 0; i < 16; ++i) sixteen += "01";

  // The element's type picks the integer form, not just its value: 200 as a long is d100c8, as a
  // uint16_t ccc8. Canonical key order follows the key type. Text compares as unsigned bytes, so
  // the key c3a9 comes after z. Signed keys compare by value, so -1 (ff) precedes 0. Dynamic keys
  // compare by their encoded bytes, giving 01, a161, c0, c3, ff. Hashed maps are used in many rows
  // because their own iteration order can't be relied on to give the expected one.
  std::vector<ByteForm> forms = {
      // Sequences.
      {"int", MustMarshal(std::vector<long>{1, -1, 200}, canon), "9301ffd100c8"},
      {"int8", MustMarshal(std::vector<int8_t>{-128}, canon), "91d080"},
      {"uint16", MustMarshal(std::vector<uint16_t>{200}, canon), "91ccc8"},
      {"float32 keeps its form", MustMarshal(std::vector<float>{1.5f}, canon), "91ca3fc00000"},
      {"bools", MustMarshal(std::vector<bool>{true, false}, canon), "92c3c2"},
      {"texts", MustMarshal(std::vector<std::string>{"", "a"}, canon), "92a0a161"},
      {"dynamic", MustMarshal(std::vector<Value>{Value(), Value("x")}, canon), "92c0a178"},
      {"16 elements", MustMarshal(std::vector<int>(16, 1), canon), sixteen.c_str()},
      {"map by slice", MustMarshal(MapBySlice<std::string>{"k", "v"}, canon), "81a16ba176"},
      {"empty map by slice", MustMarshal(MapBySlice<std::string>{}, canon), "80"},
      {"plain text sequence", MustMarshal(std::vector<std::string>{"k", "v"}, canon), "92a16ba176"},
      // Null and empty containers.
      {"null sequence", MustMarshal(std::optional<std::vector<std::string>>{}, canon), "c0"},
      {"empty sequence", MustMarshal(std::optional<std::vector<std::string>>{std::vector<std::string>{}}, canon),
       "90"},
      {"null map", MustMarshal(std::unique_ptr<std::map<std::string, int>>{}, canon), "c0"},
      {"empty map", MustMarshal(std::map<std::string, int>{}, canon), "80"},
      {"empty dynamic-keyed map", MustMarshal(std::map<Value, Value>{}, canon), "80"},
      {"null map by slice", MustMarshal(std::optional<MapBySlice<int>>{}, canon), "c0"},
      // Canonical orders.
      {"text keys", MustMarshal(std::map<std::string, long>{{"b", 1}, {"a", 2}, {"ab", 3}}, canon),
       "83a16102a2616203a16201"},
      {"text keys as bytes",
       MustMarshal(std::unordered_map<std::string, int>{{"\xc3\xa9", 1}, {"z", 2}, {"a", 3}, {"B", 4}}, canon),
       "84a14204a16103a17a02a2c3a901"},
      {"dynamic keys by their bytes",
       MustMarshal(std::map<Value, int>{{Value(int64_t{1}), 1}, {Value(int64_t{-1}), 2}, {Value("a"), 3},
                                        {Value(true), 4}, {Value(), 5}},
                   canon),
       "850101a16103c005c304ff02"},
      {"float64 keys, NaN first",
       MustMarshal(std::unordered_map<double, int>{{2.5, 1}, {nan, 2}, {-1.0, 3}, {inf, 4}}, canon),
       "84cb7ff800000000000002cbbff000000000000003cb400400000000000001cb7ff000000000000004"},
      {"float32 key", MustMarshal(std::map<float, bool>{{0.1f, true}}, canon), "81ca3dcccccdc3"},
      {"float32 key, iteration order", MustMarshal(std::map<float, bool>{{0.1f, true}}, DefaultHandle()),
       "81ca3dcccccdc3"},
      {"float64 key to text", MustMarshal(std::map<double, std::string>{{1.5, "x"}}, canon),
       "81cb3ff8000000000000a178"},
      {"negative zero float64 key", MustMarshal(std::map<double, int>{{-0.0, 1}}, canon), "81cb800000000000000001"},
      {"negative zero float32 key", MustMarshal(std::map<float, int>{{-0.0f, 1}}, canon), "81ca8000000001"},
      {"uint keys unsigned", MustMarshal(std::unordered_map<uint64_t, int>{{~uint64_t{0}, 1}, {1, 2}, {256, 3}}, canon),
       "830102cd010003cfffffffffffffffff01"},
      {"uint8 keys", MustMarshal(std::unordered_map<uint8_t, int>{{255, 1}, {0, 2}, {7, 3}}, canon),
       "8300020703ccff01"},
      {"int keys signed", MustMarshal(std::unordered_map<long, int>{{3, 1}, {-1, 2}, {0, 3}, {-7, 4}}, canon),
       "84f904ff02000303" "01"},
      {"int8 keys", MustMarshal(std::unordered_map<int8_t, int>{{127, 1}, {-128, 2}, {0, 3}, {-1, 4}}, canon),
       "84d08002ff0400037f01"},
      {"int32 -1 stays signed", MustMarshal(std::unordered_map<int32_t, int>{{3, 1}, {-1, 2}, {0, 3}}, canon),
       "83ff0200030301"},
      {"bool keys false first", MustMarshal(std::unordered_map<bool, int>{{true, 1}, {false, 2}}, canon),
       "82c202c301"},
      {"uint8 to bool", MustMarshal(std::unordered_map<uint8_t, bool>{{2, true}, {1, false}}, canon), "8201c202c3"},
      {"uint64 to int", MustMarshal(std::unordered_map<uint64_t, long>{{10, -1}, {2, 5}}, canon), "8202050aff"},
      {"uintptr key 0", MustMarshal(std::map<uintptr_t, bool>{{0, false}, {5, true}}, canon), "8200c205c3"},
      {"handshake capabilities", MustMarshal(std::map<std::string, int64_t>{{"credential-provider", 1}}, canon),
       "81b363726564656e7469616c2d70726f766964657201"},
      {"null dynamic value", MustMarshal(std::map<std::string, Value>{{"a", Value()}}, canon), "81a161c0"},
      {"StringToRaw with WriteExt", MustMarshal(std::map<std::string, std::string>{{"k", ""}}, raw_ext),
       "81c4016bc400"},
      {"StringToRaw alone", MustMarshal(std::map<std::string, std::string>{{"k", ""}}, raw_only), "81a16ba0"},
      // Spans are sequences.
      {"span", [&] {
         // The span only views this array, so the encoding has to happen inside the lambda while
         // the array is alive.
         std::array<int, 3> a{1, 2, 3};
         return MustMarshal(std::span<int>(a), canon);
       }(),
       "93010203"},
  };
  // Comparing hex rather than raw bytes keeps a mismatch readable, and the name tells which row it
  // came from.
  for (const auto& f : forms) EXPECT_EQ(Hex(f.got), f.want) << f.name;

  // A signed and an unsigned 1 stay two keys, in either order.
  std::string ones = Hex(MustMarshal(std::map<Value, int>{{Value(int64_t{1}), 1}, {Value(uint64_t{1}), 2}}, canon));
  // Both keys encode to the single byte 01, so ordering by encoded bytes is a tie. What matters is
  // that neither entry is lost and each keeps its value.
  EXPECT_TRUE(ones == "8201010102" || ones == "8201020101") << ones;

  // Two NaN keys: both entries come first, each with its own value.
  std::unordered_map<double, int> nans{{nan, 1}, {nan, 2}, {0.5, 3}};
  // NaN is unequal to itself, so the hashed map really holds three entries. The two NaN keys have
  // the same eight bytes and nothing ranks one before the other, hence two accepted results; 0.5
  // must follow both.
  std::string got = Hex(MustMarshal(nans, canon));
  EXPECT_TRUE(got == "83cb7ff800000000000001cb7ff800000000000002cb3fe000000000000003" ||
              got == "83cb7ff800000000000002cb7ff800000000000001cb3fe000000000000003")
      << got;

  // The peer agrees with every form above that it can write (its integers take
  // the smallest form by value, so the signed 200 is the exception).
  std::vector<std::string> py = PythonRun(R"PY(
import sys, msgpack
for line in sys.stdin:
    b = bytes.fromhex(line.strip())
    print(repr(msgpack.unpackb(b, raw=True, strict_map_key=False)))
)PY",
                                          {Unhex("9301ffd100c8"), Unhex("83a16102a2616203a16201"),
                                           Unhex("850101a16103c005c304ff02")});
  // The size is asserted before any indexing, since a peer that didn't run would leave fewer
  // lines. The peer's dicts keep insertion order, so their printed form also shows the order of
  // keys on the wire. It reads with raw=True, which is why text appears as b'...'.
  ASSERT_EQ(py.size(), 3u);
  EXPECT_EQ(py[0], "[1, -1, 200]");
  EXPECT_EQ(py[1], "{b'a': 2, b'ab': 3, b'b': 1}");
  // (Python's True equals 1, so the peer folds those two keys.)
  EXPECT_EQ(py[2], "{1: 4, b'a': 3, None: 5, -1: 2}");
}

// Each row decodes a hand-written input into a fresh target and pins the exact error text; an
// empty text means the decode succeeded. Several limits are tested on both sides, such as ccff
// (255) fitting a uint8_t while cd0100 (256) overflows.
TEST(CodecFastPathTest, DecodeFailureTexts) {
  // With this option a surplus element in a fixed-length target is an error. Without it the
  // surplus is skipped, as TargetsThatCannotChangeLength shows.
  MsgpackHandle no_expand;
  no_expand.decode.ErrorIfNoArrayExpand = true;
  // A depth of 1 already refuses a map with one entry, while an empty map passes, so the limit is
  // not applied to a container that has nothing to read.
  MsgpackHandle depth1;
  depth1.decode.MaxDepth = 1;
  // 1e39 is above the float32 maximum of about 3.4e38 but is an ordinary float64, so it is written
  // in full and fails only on narrowing. Infinity, in a later row, narrows without an error.
  std::string big_float = MustMarshal(std::map<std::string, double>{{"a", 1e39}}, DefaultHandle());
  // The rows decode while the array is being built; the loop below only compares. Values are
  // checked after sign extension: d1ff7f is -129, one below the int8_t range, and cd8000 is 32768,
  // one above int16_t. The kind on the wire counts as well as the value, so the float 1.0
  // (ca3f800000) is refused as an integer key. In a fixed array even a surplus nil counts as an
  // element.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"uint8 value", DecodeErrText<std::map<std::string, uint8_t>>(Unhex("81a161cd0100")), "uint64 overflow: 256"},
      {"uint8 value fits", DecodeErrText<std::map<std::string, uint8_t>>(Unhex("81a161ccff")), ""},
      {"int8 value", DecodeErrText<std::map<std::string, int8_t>>(Unhex("81a161d1ff7f")), "int64 overflow: -129"},
      {"int8 value fits", DecodeErrText<std::map<std::string, int8_t>>(Unhex("81a161d080")), ""},
      {"float32 value", DecodeErrText<std::map<std::string, float>>(big_float), "float32 overflow: 1e+39"},
      {"float32 infinity", DecodeErrText<std::map<std::string, float>>(Unhex("81a161cb7ff0000000000000")), ""},
      {"uint8 key", DecodeErrText<std::map<uint8_t, int>>(Unhex("81cd010001")), "uint64 overflow: 256"},
      {"uint16 key", DecodeErrText<std::unordered_map<uint16_t, int>>(Unhex("81ce0001000001")),
       "uint64 overflow: 65536"},
      {"uint32 key", DecodeErrText<std::map<uint32_t, int>>(Unhex("81cf000000010000000001")),
       "uint64 overflow: 4294967296"},
      {"int16 key", DecodeErrText<std::map<int16_t, std::string>>(Unhex("81cd8000c0")), "int64 overflow: 32768"},
      {"int32 key", DecodeErrText<std::map<int32_t, int>>(Unhex("81ce8000000001")), "int64 overflow: 2147483648"},
      {"negative uint key", DecodeErrText<std::map<uint64_t, int>>(Unhex("81ff01")),
       "assigning negative signed value: -1, to unsigned type"},
      {"nil uint key", DecodeErrText<std::map<unsigned long, int>>(Unhex("81c001")),
       "cannot decode unsigned integer: unrecognized descriptor byte: c0/nil"},
      {"nil float key", DecodeErrText<std::map<double, int>>(Unhex("81c001")),
       "cannot decode signed integer: unrecognized descriptor byte: c0/nil"},
      {"float for int key", DecodeErrText<std::map<int64_t, int>>(Unhex("81ca3f80000001")),
       "cannot decode signed integer: unrecognized descriptor byte: ca/float"},
      {"bool value 2", DecodeErrText<std::map<uint64_t, bool>>(Unhex("810102")),
       "cannot decode bool: unrecognized descriptor byte: 2/int"},
      {"text into text sequence", DecodeErrText<std::vector<std::string>>(Unhex("a161")),
       "only encoded map or array can be decoded into a slice (8)"},
      {"number into sequence", DecodeErrText<std::vector<Value>>(Unhex("05")),
       "only encoded map or array can be decoded into a slice (0)"},
      {"bytes from numbers", DecodeErrText<std::vector<uint8_t>>(Unhex("92cd010001")), "uint64 overflow: 256"},
      {"fixed array surplus", DecodeErrText<std::array<int, 3>>(Unhex("9401020304"), no_expand),
       "cannot expand array len during decode from 3 to 4"},
      {"fixed array surplus nil", DecodeErrText<std::array<int, 3>>(Unhex("94010203c0"), no_expand),
       "cannot expand array len during decode from 3 to 4"},
      {"depth", DecodeErrText<std::map<int64_t, int64_t>>(Unhex("810102"), depth1),
       "maximum decoding depth exceeded"},
      {"depth, empty map", DecodeErrText<std::map<int64_t, int64_t>>(Unhex("80"), depth1), ""},
      {"ordered map NaN key", DecodeErrText<std::map<double, int>>(Unhex("81cb7ff800000000000001")),
       "NaN map key cannot be stored in an ordered map: std::map<double, int, std::less<double>, "
       "std::allocator<std::pair<double const, int> > >"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // A span made by default has length zero, so this case supplies its own storage and passes the
  // view in as an existing target. It must then fail just as the fixed array of three does.
  int target[3] = {7, 8, 9};
  std::span<int> view(target);
  EXPECT_EQ(DecodeErrText(Unhex("9401020304"), no_expand, view), "cannot expand array len during decode from 3 to 4");
}

// The targets are reused from step to step, so each expectation also depends on what the earlier
// decodes left there. The order of the steps matters.
TEST(CodecFastPathTest, TargetsThatCannotChangeLength) {
  // Fixed arrays and spans keep their length: missing elements keep their
  // values, surplus ones are skipped.
  std::array<int, 3> a{7, 8, 9};
  // Two elements for three places: 1 and 2 replace 7 and 8, and the 9 stays.
  ASSERT_FALSE(Unmarshal(Unhex("920102"), a, DefaultHandle()));
  EXPECT_EQ(a, (std::array<int, 3>{1, 2, 9}));
  // Four elements for three places: 4, 5 and 6 are stored, and the 7 is read past without an
  // error.
  ASSERT_FALSE(Unmarshal(Unhex("9404050607"), a, DefaultHandle()));
  EXPECT_EQ(a, (std::array<int, 3>{4, 5, 6}));
  // An empty array supplies no elements, so this is the extreme case of missing ones and nothing
  // is cleared.
  ASSERT_FALSE(Unmarshal(Unhex("90"), a, DefaultHandle()));
  EXPECT_EQ(a, (std::array<int, 3>{4, 5, 6}));

  std::vector<std::string> storage{"x", "y", "z"};
  // The view covers two of the three strings. The "z" behind it shows whether a decode writes past
  // the end of the view.
  std::span<std::string> view(storage.data(), 2);
  ASSERT_FALSE(Unmarshal(Unhex("93a161a162a163"), view, DefaultHandle()));
  EXPECT_EQ(storage, (std::vector<std::string>{"a", "b", "z"}));
  // A nil element is present and stores the zero value, so "a" becomes "". The second element is
  // missing altogether, so "b" stays.
  ASSERT_FALSE(Unmarshal(Unhex("91c0"), view, DefaultHandle()));
  EXPECT_EQ(storage, (std::vector<std::string>{"", "b", "z"}));
  // A map decodes into a sequence as alternating keys and values.
  ASSERT_FALSE(Unmarshal(Unhex("81a16ba176"), view, DefaultHandle()));
  EXPECT_EQ(storage, (std::vector<std::string>{"k", "v", "z"}));
  // The ones are a marker: a place the input doesn't reach must still hold 1 afterwards.
  uint8_t bytes[4] = {1, 1, 1, 1};
  std::span<uint8_t> bview(bytes);
  // A byte target also takes text, here the two bytes of "hi", instead of an array of numbers. A
  // text sequence refuses the same kind of input, as DecodeFailureTexts shows.
  ASSERT_FALSE(Unmarshal(Unhex("a26869"), bview, DefaultHandle()));
  EXPECT_EQ(bytes[0], 'h');
  EXPECT_EQ(bytes[2], 1);

  // A stream continues after skipped elements.
  std::string in = Unhex("9401020304") + Unhex("05");
  // Both values must be read through this one decoder, since its position is what is being tested.
  // If the surplus 3 and 4 were left unread, the next decode would return 3 instead of 5.
  Decoder d(in, DefaultHandle());
  std::array<int8_t, 2> two{};
  int next = 0;
  ASSERT_FALSE(d.Decode(two));
  ASSERT_FALSE(d.Decode(next));
  EXPECT_EQ(two, (std::array<int8_t, 2>{1, 2}));
  EXPECT_EQ(next, 5);
}

// Two containers that can be null, each through a different wrapper, beside two that can't. Having
// both in one record shows that null and empty stay apart only where the type can express it.
struct Holder {
  std::optional<std::vector<int>> Opt;
  std::unique_ptr<std::map<std::string, std::string>> Ptr;
  std::vector<int> Plain;
  std::map<std::string, int> PlainMap;
  CODEC_FIELDS(Holder, CODEC_F(Opt), CODEC_F(Ptr), CODEC_F(Plain), CODEC_F(PlainMap))
};

// Encoding is checked first, for null and then for present but empty containers; decoding then
// goes the other way on a filled record. The record's keys come out sorted by name, Opt, Plain,
// PlainMap, Ptr, and not in the order of declaration.
TEST(CodecFastPathTest, NullAndEmptyContainersBothWays) {
  Holder h;
  EXPECT_EQ(Hex(MustMarshal(h, DefaultHandle())),
            "84" "a34f7074c0" "a5506c61696e90" "a8506c61696e4d617080" "a3507472c0");
  // Making the two nullable members present but empty changes just their bytes, from c0 to 90 for
  // the sequence and to 80 for the map.
  h.Opt.emplace();
  h.Ptr = std::make_unique<std::map<std::string, std::string>>();
  EXPECT_EQ(Hex(MustMarshal(h, DefaultHandle())),
            "84" "a34f707490" "a5506c61696e90" "a8506c61696e4d617080" "a350747280");

  // nil clears a nullable container to null and a plain one to empty; an empty
  // stream container makes a nullable one present and empty.
  Holder d;
  // All four members start filled, so that an ignored nil would leave visible contents behind.
  d.Opt = std::vector<int>{1};
  d.Ptr = std::make_unique<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"a", "b"}});
  d.Plain = {1, 2};
  d.PlainMap = {{"x", 1}};
  // The keys arrive as Opt, Ptr, Plain, PlainMap, which is not the encoding order: fields are
  // found by name.
  ASSERT_FALSE(Unmarshal(Unhex("84a34f7074c0a3507472c0a5506c61696ec0a8506c61696e4d6170c0"), d, DefaultHandle()));
  EXPECT_FALSE(d.Opt.has_value());
  EXPECT_EQ(d.Ptr, nullptr);
  EXPECT_TRUE(d.Plain.empty());
  EXPECT_TRUE(d.PlainMap.empty());
  // Both members are null from the step before, so being present now can come only from the empty
  // array (90) and the empty map (80).
  ASSERT_FALSE(Unmarshal(Unhex("82a34f707490a350747280"), d, DefaultHandle()));
  // Presence is asserted, not just expected, because the next line dereferences the member.
  ASSERT_TRUE(d.Opt.has_value());
  EXPECT_TRUE(d.Opt->empty());
  ASSERT_NE(d.Ptr, nullptr);
  EXPECT_TRUE(d.Ptr->empty());

  // As top-level targets, sequence elements and map values.
  std::optional<std::vector<std::string>> top = std::vector<std::string>{"a"};
  // The target holds a value beforehand, so a nil that merely did nothing would be noticed.
  ASSERT_FALSE(Unmarshal(Unhex("c0"), top, DefaultHandle()));
  EXPECT_FALSE(top.has_value());
  std::vector<std::optional<std::vector<int>>> elems;
  // The three elements are nil (c0), an empty array (90) and an array holding 1 (9101), so null,
  // empty and filled occur side by side in one sequence.
  ASSERT_FALSE(Unmarshal(Unhex("93c09091 01"), elems, DefaultHandle()));
  ASSERT_EQ(elems.size(), 3u);
  EXPECT_FALSE(elems[0].has_value());
  EXPECT_TRUE(elems[1].has_value() && elems[1]->empty());
  EXPECT_EQ(elems[2], (std::vector<int>{1}));
  std::map<std::string, std::optional<std::map<std::string, int>>> vals;
  ASSERT_FALSE(Unmarshal(Unhex("82a161c0a16280"), vals, DefaultHandle()));
  EXPECT_FALSE(vals["a"].has_value());
  EXPECT_TRUE(vals["b"].has_value() && vals["b"]->empty());
  // Encoding the map again gives the very bytes it was read from, so the difference between null
  // and empty survives a round trip as a map value too.
  EXPECT_EQ(Hex(MustMarshal(vals, DefaultHandle())), "82a161c0a16280");
}

// These cases cover which keys count as the same, what a repeated key or a nil value does, and
// when a held value is decoded into rather than replaced. Maps are often reused between steps,
// because decoding merges into what a map already holds.
TEST(CodecFastPathTest, MapDecodingRules) {
  // -0 and +0 are one key; the later key and value are kept.
  std::map<double, int> zeros;
  // The first key is -0 and the second +0. They compare equal, so there is one entry.
  ASSERT_FALSE(Unmarshal(Unhex("82cb800000000000000001cb000000000000000002"), zeros, DefaultHandle()));
  ASSERT_EQ(zeros.size(), 1u);
  // Plain assignment to an existing entry of a standard map would keep the old key and its sign. A
  // clear sign bit shows that the key was replaced along with the value.
  EXPECT_FALSE(std::signbit(zeros.begin()->first));
  EXPECT_EQ(zeros.begin()->second, 2);
  std::unordered_map<float, int> zeros32;
  // The same rule in the opposite order, +0 and then -0, in a hashed map with float32 keys. Here
  // the negative sign must survive.
  ASSERT_FALSE(Unmarshal(Unhex("82ca0000000001ca8000000002"), zeros32, DefaultHandle()));
  ASSERT_EQ(zeros32.size(), 1u);
  EXPECT_TRUE(std::signbit(zeros32.begin()->first));
  EXPECT_EQ(zeros32.begin()->second, 2);

  // NaN keys stay distinct, a nil value under one adds an entry.
  std::unordered_map<double, int> nans;
  // This works only in a hashed map; an ordered one reports an error for a NaN key. The fourth
  // entry has a nil value, which is stored as zero and does not overwrite one of the other NaN
  // entries.
  ASSERT_FALSE(Unmarshal(Unhex("84cb7ff800000000000001cb7ff800000000000002cb7ff800000000000003cb7ff8000000000000c0"),
                         nans, DefaultHandle()));
  EXPECT_EQ(nans.size(), 4u);
  // A float32 and a float64 item narrowing to one float32 key are one key.
  std::map<float, int> narrow;
  // 3dcccccd is 0.1 as a float32, and the second key is 0.1 as a float64. They differ as numbers
  // until the second is narrowed, so keys must be compared after conversion to the map's key type.
  ASSERT_FALSE(Unmarshal(Unhex("82ca3dcccccd01cb3fb999999999999a02"), narrow, DefaultHandle()));
  ASSERT_EQ(narrow.size(), 1u);
  EXPECT_EQ(narrow.begin()->second, 2);
  // An integer key is the same key as the float with its value.
  std::map<double, int> ints;
  // The integer 03 and the float64 3.0 both become the key 3.0, so the second value, 2, replaces
  // the first.
  ASSERT_FALSE(Unmarshal(Unhex("8203 01 cb4008000000000000 02"), ints, DefaultHandle()));
  EXPECT_EQ(ints, (std::map<double, int>{{3.0, 2}}));

  // Text and byte-string dynamic keys with the same bytes are one key.
  std::map<Value, int> dyn;
  // a16b is "k" as text and c4016b is "k" as a byte string. The headers differ, but the later
  // value still lands on the same key.
  ASSERT_FALSE(Unmarshal(Unhex("82a16b01c4016b02"), dyn, DefaultHandle()));
  EXPECT_EQ(dyn, (std::map<Value, int>{{Value("k"), 2}}));

  // Later value wins; nil stores the zero value or deletes the key.
  MsgpackHandle del;
  del.decode.DeleteOnNilMapValue = true;
  std::map<std::string, std::string> m{{"a", "old"}, {"b", "keep"}};
  // The stream sets "c" to x and then to y, and gives nil for "a". So "c" ends as y and "a" as the
  // empty string, while "b", which the stream doesn't mention, is kept.
  ASSERT_FALSE(Unmarshal(Unhex("83a163a178a163a179a161c0"), m, DefaultHandle()));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", ""}, {"b", "keep"}, {"c", "y"}}));
  // With the delete option the nil removes "a". The key "d" was never held, and its nil must not
  // create an entry.
  ASSERT_FALSE(Unmarshal(Unhex("82a161c0a164c0"), m, del));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"b", "keep"}, {"c", "y"}}));
  // A bool-keyed stream false, true, false: two entries, false holding the third value.
  std::map<bool, int> bools;
  ASSERT_FALSE(Unmarshal(Unhex("83c201c30200 03"), bools, DefaultHandle()));
  EXPECT_EQ(bools, (std::map<bool, int>{{false, 3}, {true, 2}}));
  // An unsigned value with the top bit set into a signed key keeps its 64 bits.
  std::map<int64_t, int> top;
  // The key is 2 to the power 63, one above the int64_t maximum. It becomes the smallest int64_t
  // and raises no error, unlike narrower signed keys, where 32768 into an int16_t is an overflow.
  ASSERT_FALSE(Unmarshal(Unhex("81cf800000000000000001"), top, DefaultHandle()));
  EXPECT_EQ(top.begin()->first, std::numeric_limits<int64_t>::min());

  // Dynamic values are decoded into what the map holds unless a reset option is set.
  std::map<std::string, Value> held{{"m", Value(Value::Map{{Value("x"), Value(int64_t{1})}})}};
  // The stream holds {"m": {"y": 2}}. The inner map is decoded into the one already held, so "x"
  // stays and "y" is added, which makes two entries.
  ASSERT_FALSE(Unmarshal(Unhex("81a16d81a17902"), held, DefaultHandle()));
  EXPECT_EQ(held["m"].map_value()->size(), 2u);
  MsgpackHandle reset;
  reset.decode.MapValueReset = true;
  // The same bytes with MapValueReset start from an empty value, so "x" and the earlier "y" are
  // gone and one entry is left.
  ASSERT_FALSE(Unmarshal(Unhex("81a16d81a17902"), held, reset));
  EXPECT_EQ(held["m"].map_value()->size(), 1u);
  std::map<uint16_t, Value> typed{{7, Value(int64_t{1})}};
  // The value held under 7 is an integer, and a dynamic value is decoded as the kind it already
  // holds. Text therefore fails here, although a fresh dynamic value would accept it.
  EXPECT_EQ(DecodeErrText(Unhex("8107a178"), DefaultHandle(), typed),
            "cannot decode signed integer: unrecognized descriptor byte: a1/string|bytes");
  MsgpackHandle ireset;
  ireset.decode.InterfaceReset = true;
  // InterfaceReset drops the held integer's kind, so the same input now decodes by its own type.
  // The failed attempt before it left the map usable, with key 7 still there to be replaced.
  ASSERT_FALSE(Unmarshal(Unhex("8107a178"), typed, ireset));
  // With no held kind to follow, text is expected to arrive as a byte-string value under this
  // handle.
  EXPECT_EQ(typed[7], Value(Bytes("x")));
}

}  // namespace
}  // namespace codec
