// Dynamic values holding declared types: extensions registered on the handle,
// the configured map and sequence types, and implementations of interfaces.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/testing/pypeer.h"

namespace codec {
namespace {

using testing::Hex;
using testing::PythonRun;
using testing::Unhex;

// Has operator< but no operator==. The copy test relies on this ordering both for comparing values
// that hold points and for using them as map keys.
struct Point {
  int X = 0;
  CODEC_FIELDS(Point, CODEC_F(X))
  friend bool operator<(const Point& a, const Point& b) { return a.X < b.X; }
};

MsgpackHandle PointHandle() {
  MsgpackHandle h;
  // The payload is X cut to one byte, so only -128 to 127 survive a round trip.
  base::Error err = h.AddExt<Point>(
      5, [](const Point& p) -> base::Result<Bytes> { return Bytes(std::string(1, static_cast<char>(p.X))); },
      [](Point& p, std::string_view b) -> base::Error {
        if (b.size() != 1) return base::New("point: want 1 byte, got " + std::to_string(b.size()));
        // The signed cast carries the sign: payload ff becomes -1, where an unsigned reading would
        // give 255.
        p.X = static_cast<signed char>(b[0]);
        return nullptr;
      });
  // An Error tests true on failure, so the ASSERT_FALSE(Unmarshal(...)) lines below mean that
  // decoding succeeded.
  EXPECT_FALSE(err);
  return h;
}

// PythonRun sends the expression as a hex line, so quotes and backslashes in it need no shell
// escaping; the script unhexes it, evaluates it and prints the packed bytes as hex.
std::string PyPack(const std::string& expr) {
  auto out = PythonRun(R"PY(
import sys, msgpack
from msgpack import ExtType
for line in sys.stdin:
    print(msgpack.packb(eval(bytes.fromhex(line.strip()).decode()), use_bin_type=True).hex())
)PY",
                       {expr});
  // ASSERT_EQ can't be used in a function that returns a value, so a failed run is recorded here
  // and gives an empty string instead of reading out[0].
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? "" : Unhex(out[0]);
}

TEST(CodecTypedValueTest, RegisteredExtensionsDecodeAsTheirType) {
  MsgpackHandle h = PointHandle();
  std::string in = PyPack("[ExtType(5, b'\\x07'), ExtType(6, b'ab'), {'p': ExtType(5, b'\\xff')}]");
  ASSERT_FALSE(in.empty());
  Value v;
  ASSERT_FALSE(Unmarshal(in, v, h));
  const Value::Array& a = *v.array_value();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_NE(a[0].as<Point>(), nullptr) << a[0].String();
  EXPECT_EQ(a[0].as<Point>()->X, 7);
  ASSERT_NE(a[1].ext_value(), nullptr) << "an unregistered tag stays a RawExt";
  EXPECT_EQ(a[1].ext_value()->Tag, 6u);
  const Value& inner = a[2].map_value()->at(Value("p"));
  ASSERT_NE(inner.as<Point>(), nullptr);
  EXPECT_EQ(inner.as<Point>()->X, -1);
  EXPECT_EQ(inner.String(), "{codec::(anonymous namespace)::Point}");

  // Written again through the extension: the same bytes.
  MsgpackHandle out = PointHandle();
  out.WriteExt = true;
  auto again = Marshal(v, out);
  ASSERT_TRUE(again.ok());
  // Matches only if the Point goes out under tag 5 and the raw extension keeps its tag 6.
  EXPECT_EQ(Hex(*again), Hex(in));

  // Without the registration the same bytes stay raw extensions.
  Value raw;
  ASSERT_FALSE(Unmarshal(in, raw, DefaultHandle()));
  EXPECT_NE((*raw.array_value())[0].ext_value(), nullptr);

  // The extension's failure fails the decode.
  Value bad;
  // Packs to the four bytes d5 05 61 62. The position in the error is 4 because the payload has
  // been consumed by the time the extension refuses it.
  base::Error err = Unmarshal(PyPack("ExtType(5, b'ab')"), bad, h);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "msgpack decode error [pos 4]: point: want 1 byte, got 2");
}

TEST(CodecTypedValueTest, TypedValuesCopyDeeplyAndDecodeInPlace) {
  MsgpackHandle h = PointHandle();
  Value v;
  // d4 is a one-byte extension, 05 the tag and 07 the payload, so X is 7.
  ASSERT_FALSE(Unmarshal(Unhex("d40507"), v, h));
  Value copy = v;
  ASSERT_NE(copy.typed_value(), nullptr);
  // If the copy shared its object with v, this write would turn v's X into 9 as well.
  copy.typed_value()->as<Point>()->X = 9;
  EXPECT_EQ(v.as<Point>()->X, 7);
  EXPECT_NE(copy, v);
  Value same = v;
  EXPECT_EQ(same, v) << "ordered types compare by content";
  // The keys hold 7, 9 and 7; the third equals the first and is dropped, leaving two.
  std::map<Value, int> keys{{v, 1}, {copy, 2}, {same, 3}};
  EXPECT_EQ(keys.size(), 2u);

  // A dynamic value that holds a point decodes the next point into it.
  ASSERT_FALSE(Unmarshal(Unhex("d40503"), copy, h));
  EXPECT_EQ(copy.as<Point>()->X, 3);
}

TEST(CodecTypedValueTest, ConfiguredMapAndSliceTypes) {
  MsgpackHandle h;
  // Both settings apply wherever a dynamic value is filled. The elements here are dynamic too, so
  // the array under b and the map inside it also take the configured types.
  h.decode.MapType = TypeOf<std::map<std::string, Value>>();
  h.decode.SliceType = TypeOf<std::vector<Value>>();
  std::string in = PyPack("{'a': 1, 'b': [1, {'c': 'd'}]}");
  Value v;
  ASSERT_FALSE(Unmarshal(in, v, h));
  using M = std::map<std::string, Value>;
  const M* m = v.as<M>();
  ASSERT_NE(m, nullptr) << v.String();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("a"), Value(int64_t{1}));
  const auto* seq = m->at("b").as<std::vector<Value>>();
  ASSERT_NE(seq, nullptr);
  ASSERT_EQ(seq->size(), 2u);
  ASSERT_NE((*seq)[1].as<M>(), nullptr) << "nested maps take the configured type too";
  auto again = Marshal(v, h);
  ASSERT_TRUE(again.ok());
  // The bytes can match because std::map writes a before b, the order Python used, and strings
  // this short have the same header in the raw and str forms.
  EXPECT_EQ(Hex(*again), Hex(in));

  MsgpackHandle ints;
  ints.decode.SliceType = TypeOf<std::vector<int64_t>>();
  // Drops the map held from the first half, so that the array starts from an empty value.
  v = Value();
  ASSERT_FALSE(Unmarshal(Unhex("93010203"), v, ints));
  ASSERT_NE(v.as<std::vector<int64_t>>(), nullptr);
  EXPECT_EQ(*v.as<std::vector<int64_t>>(), (std::vector<int64_t>{1, 2, 3}));
  Value bad;
  // Two strings meet int64_t elements: the decode fails rather than falling back to dynamic
  // elements.
  base::Error err = Unmarshal(Unhex("92a178a179"), bad, ints);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("cannot decode signed integer"), std::string::npos) << err.Message();

  MsgpackHandle wrong;
  wrong.decode.MapType = TypeOf<std::vector<int>>();
  // 80 is an empty map, so the mismatch is reported from the header alone, with no entry to
  // decode.
  err = Unmarshal(Unhex("80"), bad, wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "msgpack decode error [pos 1]: MapType std::vector<int, std::allocator<int> > is not a map type");
}

// Abstract, so a decoder can't create one by itself and needs a concrete type registered on the
// handle. The virtual destructor lets unique_ptr<Shape> delete the implementations.
struct Shape {
  virtual ~Shape() = default;
  virtual void CodecEncodeSelf(Encoder& e) const = 0;
  virtual void CodecDecodeSelf(Decoder& d) = 0;
  virtual int64_t Size() const = 0;
};
struct Circle : Shape {
  int64_t r = 0;
  void CodecEncodeSelf(Encoder& e) const override { e.EncodeInt(r); }
  void CodecDecodeSelf(Decoder& d) override { r = d.DecodeInt64(); }
  int64_t Size() const override { return r; }
};
// Doubles what it reads, so the size tells which implementation decoded the input: 4 gives 8 here
// and 4 in Circle.
struct Square : Shape {
  int64_t side = 0;
  void CodecEncodeSelf(Encoder& e) const override { e.EncodeInt(side); }
  void CodecDecodeSelf(Decoder& d) override { side = d.DecodeInt64() * 2; }
  int64_t Size() const override { return side; }
};
struct Drawing {
  std::unique_ptr<Shape> Main;
  std::vector<std::shared_ptr<Shape>> More;
  CODEC_FIELDS(Drawing, CODEC_F(Main), CODEC_F(More))
};

TEST(CodecTypedValueTest, InterfaceImplementations) {
  std::string in = PyPack("{'Main': 4, 'More': [1, None, 2]}");
  Drawing d;
  base::Error err = Unmarshal(in, d, DefaultHandle());
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("no implementation registered"), std::string::npos) << err.Message();

  MsgpackHandle h;
  // The extra parentheses keep the macro from splitting its argument at the template's comma.
  ASSERT_FALSE((h.Intf2Impl<Shape, Circle>()));
  Drawing got;
  ASSERT_FALSE(Unmarshal(in, got, h));
  ASSERT_NE(got.Main, nullptr);
  EXPECT_EQ(got.Main->Size(), 4);
  ASSERT_EQ(got.More.size(), 3u);
  EXPECT_EQ(got.More[0]->Size(), 1);
  // The nil keeps its place in the sequence as a null reference, so 2 stays at index 2.
  EXPECT_EQ(got.More[1], nullptr);
  EXPECT_EQ(got.More[2]->Size(), 2);
  auto again = Marshal(got, h);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Hex(*again), Hex(in));

  // Registering again replaces the implementation; a present object is decoded into.
  ASSERT_FALSE((h.Intf2Impl<Shape, Square>()));
  Drawing sq;
  ASSERT_FALSE(Unmarshal(in, sq, h));
  EXPECT_EQ(sq.Main->Size(), 8);
  // Main still holds a Circle from the earlier decode, and it stays one although Square is now
  // registered: the registration matters when an object has to be created.
  ASSERT_FALSE(Unmarshal(in, got, h));
  EXPECT_NE(dynamic_cast<Circle*>(got.Main.get()), nullptr);
  ASSERT_FALSE(h.Intf2ImplClear<Shape>());
  Drawing none;
  // A fresh Drawing has a null Main, so with the registration cleared there is nothing to create
  // and the decode fails again.
  EXPECT_TRUE(Unmarshal(in, none, h));
}

}  // namespace
}  // namespace codec
