/*
 * Checks the MessagePack encoder by comparing its output with hand-written hex and, in many cases,
 * with what python3-msgpack reads from the same bytes. Most values go through EncValue, which
 * marshals them with a handle; tests of errors, stream writes or reuse build an Encoder directly
 * over a string or a small base::Writer. The record types declare their fields with CODEC_FIELDS
 * and sit near the tests that pin their tag, embedding and depth rules. Tests that need options
 * set them on handles of their own, so DefaultHandle() keeps its settings for the others. Failed
 * encodes are checked by exact message, because the text is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/stack.h"
#include "codec/codec.h"
#include "codec/testing/pypeer.h"
#include "testinit/small_stack.h"

namespace codec {
namespace {

using testing::Hex;
using testing::PythonDecode;
using testing::Unhex;

// ServiceMethod is declared first, yet the expected bytes start with Seq: a record is written as a
// map whose keys are sorted by name, so reordering these declarations does not change the output.
struct RequestHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  CODEC_FIELDS(RequestHeader, CODEC_F(ServiceMethod), CODEC_F(Seq))
};

struct ResponseHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  // Has no omitempty, so an empty text is still written: the key is followed by a0 and the map
  // keeps three entries.
  std::string Error;
  CODEC_FIELDS(ResponseHeader, CODEC_F(ServiceMethod), CODEC_F(Seq), CODEC_F(Error))
};

// A location link that writes itself as JSON bytes.
struct Link {
  std::string ID;
  // The encoder writes the returned text as a byte string. For ID "x" it is the ten bytes
  // {"id":"x"}, so the header is a0 + 10 = aa.
  base::Result<std::string> MarshalBinary() const { return std::string("{\"id\":\"" + ID + "\"}"); }
  base::Error UnmarshalBinary(std::string_view b) {
    ID = std::string(b);
    return nullptr;
  }
};

struct HandshakeRequest {
  std::string Service;
  std::string ServiceVersion;
  std::string ServiceID;
  std::string AccessToken;
  // A null reference here and an empty optional below are written as nil (c0) rather than left
  // out, so the map head stays 87 whatever is set.
  std::shared_ptr<Link> Resource;
  std::optional<std::map<std::string, int64_t>> Capabilities;
  std::optional<std::map<std::string, std::string>> Meta;
  CODEC_FIELDS(HandshakeRequest, CODEC_F(Service), CODEC_F(ServiceVersion), CODEC_F(ServiceID), CODEC_F(AccessToken),
               CODEC_F(Resource), CODEC_F(Capabilities), CODEC_F(Meta))
};

// Takes the handle by value, so a call cannot alter the caller's options. A failed encode is
// recorded as a test failure and gives an empty string, so the test goes on; a test that needs the
// error message must use an Encoder itself.
template <class T>
std::string EncValue(const T& v, MsgpackHandle h = MsgpackHandle()) {
  auto r = Marshal(v, h);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : "";
}

struct Golden {
  std::string name;
  // Holds the encoder's output, computed while the table is built; hex and py are the expectations
  // it is compared with.
  std::string bytes;
  std::string hex;
  std::string py;  // python3-msgpack's reading of the bytes
};

TEST(EncodeTest, GoldenBytesReadByPython) {
  MsgpackHandle we;
  we.WriteExt = true;
  // 32 bytes is one more than the one-byte text header can announce (bf stands for 31). This is
  // where WriteExt shows: the header is d9 20 with it and da 0020 without it.
  std::string s32(32, 'x');
  // Signed and unsigned inputs take different codes for the same number: signed 128 does not fit
  // d0, which ends at 127, and becomes d1 0080, while unsigned 128 becomes cc 80. For the time
  // 1.5s, the nanoseconds are shifted left by two bits, so 500000000 gives 77359400, followed by
  // the seconds 00000001.
  std::vector<Golden> cases = {
      {"signed 0", EncValue(int64_t{0}), "00", "0"},
      {"signed 127", EncValue(int64_t{127}), "7f", "127"},
      {"signed -1", EncValue(int64_t{-1}), "ff", "-1"},
      {"signed -32", EncValue(int32_t{-32}), "e0", "-32"},
      {"signed -33", EncValue(int8_t{-33}), "d0df", "-33"},
      {"signed 128", EncValue(int64_t{128}), "d10080", "128"},
      {"signed 200", EncValue(int16_t{200}), "d100c8", "200"},
      {"signed -129", EncValue(int64_t{-129}), "d1ff7f", "-129"},
      {"signed 32768", EncValue(int64_t{32768}), "d200008000", "32768"},
      {"signed -32769", EncValue(int64_t{-32769}), "d2ffff7fff", "-32769"},
      {"signed 2^31", EncValue(int64_t{2147483648LL}), "d30000000080000000", "2147483648"},
      {"unsigned 127", EncValue(uint64_t{127}), "7f", "127"},
      {"unsigned 128", EncValue(uint64_t{128}), "cc80", "128"},
      {"unsigned 256", EncValue(uint16_t{256}), "cd0100", "256"},
      {"unsigned 65536", EncValue(uint32_t{65536}), "ce00010000", "65536"},
      {"unsigned 2^32", EncValue(uint64_t{4294967296ULL}), "cf0000000100000000", "4294967296"},
      {"float32 1", EncValue(1.0f), "ca3f800000", "1.0"},
      {"float64 1", EncValue(1.0), "cb3ff0000000000000", "1.0"},
      {"bool", EncValue(true), "c3", "True"},
      {"empty text", EncValue(std::string()), "a0", "b''"},
      {"text 31", EncValue(std::string(31, 'a')), "bf" + Hex(std::string(31, 'a')), "b'" + std::string(31, 'a') + "'"},
      {"text 32", EncValue(s32), "da0020" + Hex(s32), "b'" + s32 + "'"},
      {"text 32 WriteExt", EncValue(s32, we), "d920" + Hex(s32), "b'" + s32 + "'"},
      {"bytes 5", EncValue(Bytes("hello")), "a568656c6c6f", "b'hello'"},
      {"absent bytes", EncValue(Bytes()), "c0", "None"},
      {"empty bytes", EncValue(Bytes::Empty()), "a0", "b''"},
      {"empty bytes WriteExt", EncValue(Bytes::Empty(), we), "c400", "b''"},
      {"byte vector", EncValue(std::vector<uint8_t>{1, 2}), "a20102", "b'\\x01\\x02'"},
      {"array 0", EncValue(std::vector<int>{}), "90", "[]"},
      {"array 3", EncValue(std::vector<int>{1, -1, 300}), "9301ffd1012c", "[1, -1, 300]"},
      {"absent sequence", EncValue(std::optional<std::vector<int>>()), "c0", "None"},
      {"map Seq 1", EncValue(std::map<std::string, uint64_t>{{"Seq", 1}}), "81a353657101", "{b'Seq': 1}"},
      {"zero time", EncValue(Time()), "c0", "None"},
      {"time epoch", EncValue(Time::Unix(0)), "a400000000", "b'\\x00\\x00\\x00\\x00'"},
      {"time 1.5s", EncValue(Time::Unix(1, 500000000)), "a87735940000000001",
       "b'w5\\x94\\x00\\x00\\x00\\x00\\x01'"},
      {"time 1.5s WriteExt", EncValue(Time::Unix(1, 500000000), we), "d7ff7735940000000001",
       "Timestamp(seconds=1, nanoseconds=500000000)"},
      {"time -1s", EncValue(Time::Unix(-1)), "ac00000000ffffffffffffffff",
       "b'\\x00\\x00\\x00\\x00\\xff\\xff\\xff\\xff\\xff\\xff\\xff\\xff'"},
      {"time -1s WriteExt", EncValue(Time::Unix(-1), we), "c70cff00000000ffffffffffffffff",
       "Timestamp(seconds=-1, nanoseconds=0)"},
      {"time epoch WriteExt", EncValue(Time::Unix(0), we), "d6ff00000000", "Timestamp(seconds=0, nanoseconds=0)"},
      {"raw ext", EncValue(RawExt{5, Bytes("\x01\x02")}), "d5050102", "ExtType(code=5, data=b'\\x01\\x02')"},
      {"raw ext empty", EncValue(RawExt{5, Bytes()}), "c70005", "ExtType(code=5, data=b'')"},
      {"null reference", EncValue(std::unique_ptr<int>()), "c0", "None"},
      {"reference", EncValue(std::make_unique<int>(7)), "07", "7"},
      {"dynamic map", EncValue(Value(Value::Map{{Value("a"), Value(Value::Array{Value(1), Value(nullptr)})}})),
       "81a1619201c0", "{b'a': [1, None]}"},
  };
  std::vector<std::string> in;
  for (const auto& c : cases) in.push_back(c.bytes);
  // The whole table goes to Python in one call, and the results are matched to the cases by index.
  auto py = PythonDecode(in);
  // Must stop the test on a mismatch, because the loop below indexes py by the positions in cases.
  ASSERT_EQ(py.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Hex(cases[i].bytes), cases[i].hex) << cases[i].name;
    EXPECT_EQ(py[i], cases[i].py) << cases[i].name;
  }
}

TEST(EncodeTest, HandleOptions) {
  MsgpackHandle nf;
  // Small integers then get a code byte of their own: 5 is written as d0 05 or cc 05 instead of
  // 05, and -1 as d0 ff.
  nf.NoFixedNum = true;
  MsgpackHandle piu;
  // Signed values that are not negative then use the unsigned codes: 200 gives cc c8 instead of d1
  // 00c8, and 70000 (hex 11170) gives ce 00011170. Negative values keep their signed form.
  piu.PositiveIntUnsigned = true;
  MsgpackHandle we;
  we.WriteExt = true;
  struct C {
    // got holds raw bytes and want holds hex. Long inputs are cut down to their header, since the
    // body is only filler.
    std::string got, want;
  };
  std::vector<C> cases = {
      {EncValue(int64_t{5}, nf), "d005"},
      {EncValue(int64_t{-1}, nf), "d0ff"},
      {EncValue(uint64_t{5}, nf), "cc05"},
      {EncValue(int64_t{200}, piu), "ccc8"},
      {EncValue(int64_t{70000}, piu), "ce00011170"},
      {EncValue(int64_t{-1}, piu), "ff"},
      {EncValue(std::string(255, 'a'), we).substr(0, 2), "d9ff"},
      {EncValue(std::string(256, 'a'), we).substr(0, 3), "da0100"},
      {EncValue(Bytes(std::string(300, 'a')), we).substr(0, 3), "c5012c"},
      {EncValue(RawExt{5, Bytes("\x01\x02\x03")}, we), "c70305010203"},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Hex(cases[i].got), cases[i].want) << i;
  // Containers and long texts.
  EXPECT_EQ(Hex(EncValue(std::vector<int>(15)).substr(0, 1)), "9f");
  // 16 elements no longer fit the four length bits of the one-byte header, which ends at 9f for
  // 15, so a 16-bit length follows dc.
  EXPECT_EQ(Hex(EncValue(std::vector<int>(16)).substr(0, 3)), "dc0010");
  // 65536 is one past the largest 16-bit length, which forces the 32-bit form; the text below
  // crosses the same limit.
  EXPECT_EQ(Hex(EncValue(std::vector<int>(65536)).substr(0, 5)), "dd00010000");
  EXPECT_EQ(Hex(EncValue(std::string(65536, 'a')).substr(0, 5)), "db00010000");
  // The two maps lie on either side of the one-byte map header's limit: 15 entries give 8f, 16
  // give de 0010.
  std::map<int, int> m15, m16;
  for (int i = 0; i < 15; ++i) m15[i] = i;
  for (int i = 0; i < 16; ++i) m16[i] = i;
  EXPECT_EQ(Hex(EncValue(m15).substr(0, 1)), "8f");
  EXPECT_EQ(Hex(EncValue(m16).substr(0, 3)), "de0010");
  EXPECT_EQ(Hex(EncValue(std::map<int, int>{})), "80");
}

TEST(EncodeTest, RpcHeadersAndHandshake) {
  RequestHeader req{"Session.Handshake", 1};
  std::string b = EncValue(req);
  // 1 byte of map head, 4 for the key Seq, 1 for its value, 14 for the key ServiceMethod, and 1 +
  // 17 for the method name make 38.
  EXPECT_EQ(b.size(), 38u);
  EXPECT_EQ(Hex(b), "82a353657101ad536572766963654d6574686f64b1" + Hex("Session.Handshake"));

  ResponseHeader resp{"Provider.Connect", 5, ""};
  EXPECT_EQ(Hex(EncValue(resp)), "83a54572726f72a0a353657105ad536572766963654d6574686f64b0" + Hex("Provider.Connect"));

  HandshakeRequest hs;
  hs.Service = "tresk-secrets-gateway";
  hs.ServiceVersion = "0.0.1";
  hs.AccessToken = "tok";
  hs.Capabilities = std::map<std::string, int64_t>{{"credential-provider", 1}};
  std::string h = EncValue(hs);
  // The 14 bytes are the map head, the key's header, the 11 letters of AccessToken and the header
  // of the 3-byte value. The cut is made on raw bytes, before Hex doubles the length.
  EXPECT_EQ(Hex(h.substr(0, 14)), "87ab" + Hex("AccessToken") + "a3");
  std::string caps = "ac" + Hex("Capabilities") + "81b3" + Hex("credential-provider") + "01";
  EXPECT_NE(Hex(h).find(caps), std::string::npos);
  // Both fields are unset. Their keys are neighbours in sorted order, so one search covers the two
  // nil values.
  EXPECT_NE(Hex(h).find("a4" + Hex("Meta") + "c0a8" + Hex("Resource") + "c0"), std::string::npos);
  std::string tail = "a9" + Hex("ServiceID") + "a0ae" + Hex("ServiceVersion") + "a5" + Hex("0.0.1");
  // Compares from the end, which also shows that nothing follows ServiceVersion, the last key in
  // sorted order.
  EXPECT_EQ(Hex(h).substr(Hex(h).size() - tail.size()), tail);

  hs.Resource = std::make_shared<Link>(Link{"x"});
  h = EncValue(hs);
  EXPECT_NE(Hex(h).find("a8" + Hex("Resource") + "aa" + Hex("{\"id\":\"x\"}")), std::string::npos);
  auto py = PythonDecode({h});
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py[0],
            "{b'AccessToken': b'tok', b'Capabilities': {b'credential-provider': 1}, b'Meta': None, b'Resource': "
            "b'{\"id\":\"x\"}', b'Service': b'tresk-secrets-gateway', b'ServiceID': b'', b'ServiceVersion': "
            "b'0.0.1'}");
}

// ---- struct-tag rules ----
struct Inner {
  // Inner and Inner2 share the name Y on purpose, so that embedding both makes the names collide
  // in Embeds and EqualDepth.
  int X = 0;
  int Y = 0;
  CODEC_FIELDS(Inner, CODEC_F(X), CODEC_F(Y))
};
struct Inner2 {
  int Y = 0;
  int Z = 0;
  CODEC_FIELDS(Inner2, CODEC_F(Y), CODEC_F(Z))
};
struct Tagged {
  // A codec name wins over a json name, so this field is written as "a". An empty codec tag, as on
  // B, falls back to the json name "jb". On C the codec tag has options but no name, so the
  // field's own name is used and not "jc".
  int A = 1;
  int B = 2;
  int C = 3;
  // A codec tag of exactly "-" leaves the field out. On E the tag "-,omitempty" is different: the
  // option after the comma makes "-" the field's name.
  int D = 4;
  int E = 5;
  int F = 6;
  // Left out although it has a codec name: the name in the record starts with a lower-case letter,
  // which makes the field unexported.
  int hidden = 7;
  std::string G;
  // Zero but still written, unlike the empty G, because only omitempty drops empty values.
  int H = 0;
  CODEC_FIELDS(Tagged, CODEC_FT(A, "codec:\"a\" json:\"ja\""), CODEC_FT(B, "codec:\"\" json:\"jb\""),
               CODEC_FT(C, "codec:\",omitempty\" json:\"jc\""), CODEC_FT(D, "codec:\"-\" json:\"jd\""),
               CODEC_FT(E, "json:\"-,omitempty\""), CODEC_FT(F, "json:\"f,omitempty\""),
               CODEC_FT(hidden, "codec:\"hidden\""), CODEC_FT(G, "codec:\"g,omitempty\""), CODEC_F(H))
};
struct Embeds {
  int Y = 9;  // depth 1 wins over Inner.Y
  Inner in;   // unexported embedded record: inlined
  // Second.Y is hidden by the outer Y just as in.Y is, so this record adds only Z to the output.
  Inner2 Second;
  CODEC_FIELDS(Embeds, CODEC_F(Y), CODEC_EMBED(in, "Inner"), CODEC_EMBED(Second, "Inner2"))
};
// Neither Y is nearer to the outer record, so neither hides the other. Both are written, and the
// map head counts four entries with the key Y twice.
struct EqualDepth {
  Inner A;
  Inner2 B;
  CODEC_FIELDS(EqualDepth, CODEC_EMBED(A, "Inner"), CODEC_EMBED(B, "Inner2"))
};
// The name in I's tag turns the embedded record into an ordinary field holding a nested map. P has
// no tag, so its fields are inlined, and a null P still writes X and Y, each with nil.
struct NamedEmbed {
  Inner I;
  std::unique_ptr<Inner> P;
  CODEC_FIELDS(NamedEmbed, CODEC_EMBED(I, "Inner", "codec:\"inner\""), CODEC_EMBED(P, "Inner"))
};
// With toarray a field is known by its position alone, so the order is that of CODEC_FIELDS, B
// before A, and the empty S keeps its slot as nil despite omitempty.
struct ArrayRec {
  int B = 1;
  int A = 2;
  std::vector<int> S;
  CODEC_FIELDS(ArrayRec, CODEC_OPTIONS("codec:\",toarray,omitempty\""), CODEC_F(B), CODEC_F(A), CODEC_F(S))
};
// With the int option the field names are parsed as numbers and written as integer keys, so "1"
// becomes the byte 01 and not a text.
struct IntKeys {
  std::string One;
  std::string Two;
  CODEC_FIELDS(IntKeys, CODEC_OPTIONS("codec:\",int\""), CODEC_FT(One, "codec:\"1\""), CODEC_FT(Two, "codec:\"2\""))
};
// X cannot be parsed as an integer key, so encoding this record has to fail.
struct BadIntKeys {
  std::string X;
  CODEC_FIELDS(BadIntKeys, CODEC_OPTIONS("codec:\",int\""), CODEC_F(X))
};

TEST(EncodeTest, TagRules) {
  struct C {
    std::string name;
    std::string got;
    std::string py;
  };
  Embeds em;
  em.in.X = 1;
  em.in.Y = 2;
  em.Second.Z = 3;
  EqualDepth eq;
  eq.A.Y = 1;
  eq.B.Y = 2;
  NamedEmbed ne;
  ne.I.X = 4;
  // The checks after the table reach the equal-depth case as cases[2], so a new case must not be
  // inserted before it.
  std::vector<C> cases = {
      {"codec over json, '-', omitempty", EncValue(Tagged()),
       "{b'-': 5, b'C': 3, b'H': 0, b'a': 1, b'f': 6, b'jb': 2}"},
      {"depth 1 wins; unexported embedded record inlined", EncValue(em),
       "{b'X': 1, b'Y': 9, b'Z': 3}"},
      {"equal depth: both written under one name", EncValue(eq), "{b'X': 0, b'Y': 1, b'Y': 2, b'Z': 0}"},
      {"tagged embedded record is one field; null embedded reference is nil", EncValue(ne),
       "{b'X': None, b'Y': None, b'inner': {b'X': 4, b'Y': 0}}"},
      {"toarray in source order, omitempty slots", EncValue(ArrayRec()), "[1, 2, None]"},
      {"int keys", EncValue(IntKeys{"a", "b"}), "{1: b'a', 2: b'b'}"},
  };
  // Python keeps the last of duplicate keys; check those bytes directly.
  EXPECT_EQ(Hex(cases[2].got), "84a15800a15901a15902a15a00");
  // The table's expectation lists both Y entries, which a Python dict cannot hold. It is replaced
  // by the surviving value, 2, before the common comparison.
  cases[2].py = "{b'X': 0, b'Y': 2, b'Z': 0}";
  std::vector<std::string> in;
  for (const auto& c : cases) in.push_back(c.got);
  auto py = PythonDecode(in);
  ASSERT_EQ(py.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(py[i], cases[i].py) << cases[i].name;

  std::string out;
  // Uses an Encoder directly because the failure is expected; EncValue would report it as a test
  // failure and drop the message.
  Encoder e(&out, DefaultHandle());
  base::Error err = e.Encode(BadIntKeys{"x"});
  EXPECT_EQ(err.Message(), "msgpack encode error: strconv.ParseInt: parsing \"X\": invalid syntax");
}

// Embedding depth: 13 levels of embedded records are fine, 14 fail.
template <int N>
struct Deep {
  // Each N adds one embedding around the next smaller record, down to Deep<0>, which holds the
  // only real field. All levels are inlined, so Deep<13> encodes as the single entry V: 3.
  Deep<N - 1> D;
  CODEC_FIELDS(Deep, CODEC_EMBED(D, "Deep"))
};
template <>
struct Deep<0> {
  int V = 3;
  CODEC_FIELDS(Deep, CODEC_F(V))
};

TEST(EncodeTest, EmbeddingDepth) {
  EXPECT_EQ(Hex(EncValue(Deep<13>())), "81a15603");
  std::string out;
  Encoder e(&out, DefaultHandle());
  EXPECT_EQ(e.Encode(Deep<14>()).Message(),
            "msgpack encode error: codec: only supports up to 13 depth of embedding - type has 14 depth");
}

// Embeds itself through a reference, so collecting its fields by following embedded types has to
// stop by itself even though the type never ends.
struct SelfRef {
  int A = 1;
  std::unique_ptr<SelfRef> Next;
  CODEC_FIELDS(SelfRef, CODEC_F(A), CODEC_EMBED(Next, "SelfRef"))
};

TEST(EncodeTest, SelfEmbeddingKeepsShallowestFields) {
  // Looks at the collected field list directly, because the encoded bytes would not show which
  // path was chosen for A.
  const RecordInfo& ri = RecordInfoOf<SelfRef>();
  ASSERT_TRUE(ri.err.ok()) << ri.err.Message();
  ASSERT_EQ(ri.sort.size(), 1u);
  EXPECT_EQ(ri.sort[0]->enc_name, "A");
  // One step means that A is reached directly and not through Next, which offers an A of its own
  // one level deeper.
  EXPECT_EQ(ri.sort[0]->path.size(), 1u);
  EXPECT_EQ(ri.IndexForEncName("A"), 0);
  // Lookup is exact: an empty name, an unknown name and a name in the other letter case each give
  // -1.
  EXPECT_EQ(ri.IndexForEncName(""), -1);
  EXPECT_EQ(ri.IndexForEncName("B"), -1);
  EXPECT_EQ(ri.IndexForEncName("a"), -1);
}

TEST(EncodeTest, OmitemptyRules) {
  struct Rec {
    // Stays in the output under both handles, even with three zeros in it: a fixed array with
    // elements does not count as empty.
    std::array<int, 3> Arr{};
    std::vector<int> Slice;
    // Negative zero counts as empty and is left out, although its bits are not all zero.
    double NegZero = -0.0;
    // Not null, but it points to a record of zeros. The plain check looks only at the reference
    // and writes it; RecursiveEmptyCheck looks inside and leaves it out.
    std::unique_ptr<Inner> Ptr = std::make_unique<Inner>();
    Time When;
    CODEC_FIELDS(Rec, CODEC_FT(Arr, "codec:\",omitempty\""), CODEC_FT(Slice, "codec:\",omitempty\""),
                 CODEC_FT(NegZero, "codec:\",omitempty\""), CODEC_FT(Ptr, "codec:\",omitempty\""),
                 CODEC_FT(When, "codec:\",omitempty\""))
  };
  EXPECT_EQ(PythonDecode({EncValue(Rec())})[0], "{b'Arr': [0, 0, 0], b'Ptr': {b'X': 0, b'Y': 0}}");
  MsgpackHandle rec;
  rec.encode.RecursiveEmptyCheck = true;
  EXPECT_EQ(PythonDecode({EncValue(Rec(), rec)})[0], "{b'Arr': [0, 0, 0]}");
}

TEST(EncodeTest, CanonicalOrder) {
  MsgpackHandle h;
  h.encode.Canonical = true;
  // Integer keys sort by value: -1, 2, 10. Sorting by encoded byte would put -1 last, as its byte
  // is ff.
  std::unordered_map<int64_t, int> ints{{10, 0}, {-1, 0}, {2, 0}};
  EXPECT_EQ(Hex(EncValue(ints, h)), "83ff0002000a00");
  // Texts sort by byte value, so "B" comes before "a", and a prefix such as "a" before the longer
  // "ab".
  std::unordered_map<std::string, int> texts{{"b", 1}, {"ab", 2}, {"a", 3}, {"B", 4}};
  EXPECT_EQ(PythonDecode({EncValue(texts, h)})[0], "{b'B': 4, b'a': 3, b'ab': 2, b'b': 1}");
  EXPECT_EQ(Hex(EncValue(texts, h)).substr(0, 10), "84a142" "04a1");
  std::unordered_map<double, int> floats{{2.5, 1}, {std::nan(""), 2}, {-1, 3}, {0, 4}};
  std::string fb = EncValue(floats, h);
  // Only the code byte of the first key is compared, which leaves the exact bits of the NaN open.
  EXPECT_EQ(fb[1], static_cast<char>(0xcb));
  // Offset 11 skips the map head (1 byte), the first key (9) and its value (1). Since -1 is the
  // smallest real number in the map, finding it second means that NaN came first.
  EXPECT_EQ(Hex(fb.substr(11, 9)), "cbbff0000000000000");  // NaN first, then -1
  // 2^63 would be negative if compared as a signed number and would sort before 1, so this pins
  // the unsigned comparison.
  std::unordered_map<uint64_t, int> uints{{1ULL << 63, 1}, {1, 2}};
  EXPECT_EQ(Hex(EncValue(uints, h)), "820102cf800000000000000001");
  std::unordered_map<bool, int> bools{{true, 1}, {false, 2}};
  EXPECT_EQ(Hex(EncValue(bools, h)), "82c202c301");
  // Dynamic keys sort by their encoded bytes.
  Value::Map dyn{{Value("b"), Value(1)}, {Value(int64_t{300}), Value(2)}, {Value(int64_t{1}), Value(3)}};
  // The keys start with 01, a1 and d1, so the text "b" lands between the integers 1 and 300.
  EXPECT_EQ(Hex(EncValue(Value(dyn), h)), "830103a16201d1012c02");
}

// A writer that takes fewer bytes than offered and reports no error.
class ShortWriter : public base::Writer {
 public:
  // Halves each offer: "hello" encodes to 6 bytes, of which 3 are taken. The short count is the
  // only sign of trouble, so the encoder has to notice it without help from the writer.
  base::Result<size_t> Write(std::string_view data) override {
    ++calls;
    got.append(data.substr(0, data.size() / 2));
    return data.size() / 2;
  }
  int calls = 0;
  std::string got;
};

// Keeps the size of each Write call beside the collected bytes, so tests can check how output is
// split as well as what it contains.
class CollectWriter : public base::Writer {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    writes.push_back(data.size());
    got.append(data);
    return data.size();
  }
  std::vector<size_t> writes;
  std::string got;
};

TEST(EncodeTest, ShortWriteIsStickyUntilReset) {
  ShortWriter w;
  Encoder e(&w, DefaultHandle());
  base::Error err = e.Encode(std::string("hello"));
  EXPECT_EQ(err.Message(), "msgpack encode error: short write");
  // The sentinel must still be found behind the "msgpack encode error" prefix, so that callers can
  // test for the cause without comparing text.
  EXPECT_TRUE(base::Is(err, base::ErrShortWrite));
  int calls = w.calls;
  EXPECT_EQ(e.Encode(1).Message(), "msgpack encode error: short write");
  EXPECT_EQ(w.calls, calls);  // nothing written while the error sticks
  CollectWriter c;
  // Clears the error and also drops what the failed encode left behind: only the byte 01 reaches
  // the new writer.
  e.Reset(&c);
  EXPECT_TRUE(e.Encode(1).ok());
  EXPECT_EQ(Hex(c.got), "01");
}

TEST(EncodeTest, StreamBuffering) {
  CollectWriter w;
  Encoder e(&w, DefaultHandle());
  std::string big(5000, 'z');
  ASSERT_TRUE(e.Encode(big).ok());
  EXPECT_EQ(w.got, Unhex("da1388") + big);
  for (size_t n : w.writes) EXPECT_LE(n, 1024u);
  // The 3-byte header and 5000 bytes of text make 5003 bytes: four full chunks of 1024 and a last
  // one of 907.
  EXPECT_EQ(w.writes.size(), 5u);

  MsgpackHandle h;
  h.encode.WriterBufferSize = 1500;
  CollectWriter w2;
  Encoder e2(&w2, h);
  ASSERT_TRUE(e2.Encode(big).ok());
  // The first write is larger than the 1500 asked for, so WriterBufferSize is not the exact chunk
  // size.
  EXPECT_EQ(w2.writes[0], 2048u);

  // An encoder over a string overwrites what the string held.
  std::string out = "previous content";
  Encoder eb(&out, DefaultHandle());
  ASSERT_TRUE(eb.Encode(1).ok());
  EXPECT_EQ(Hex(out), "01");
  // A second Encode on the same encoder appends; the earlier content of the string is dropped only
  // once.
  ASSERT_TRUE(eb.Encode(2).ok());
  EXPECT_EQ(Hex(out), "0102");
}

// Writes two values with no array header around them, so the output is 01 02. Both go through
// MustEncode, which continues the running encode instead of ending one of its own.
struct Selfish {
  int a = 1, b = 2;
  void CodecEncodeSelf(Encoder& e) const {
    e.MustEncode(a);
    e.MustEncode(b);
  }
  void CodecDecodeSelf(Decoder& d) {
    d.MustDecode(a);
    d.MustDecode(b);
  }
};

struct NestedEncodes {
  void CodecEncodeSelf(Encoder& e) const {
    // Announces two elements, so a failure after this point leaves an array head without its
    // content.
    e.WriteArrayStart(2);
    // The result is kept for the test, while the two calls that follow ignore theirs. They write
    // nothing because the encoder already holds this error.
    nested_err = e.Encode(Raw(Bytes("\x01")));  // fails: Raw values are off
    (void)e.Encode(1);
    (void)e.Encode(2);
  }
  void CodecDecodeSelf(Decoder&) {}
  // Mutable because CodecEncodeSelf is const but has to record the nested result.
  mutable base::Error nested_err;
};

TEST(EncodeTest, NestedEncodeHandsOverPendingBytes) {
  CollectWriter w;
  Encoder e(&w, DefaultHandle());
  NestedEncodes n;
  // The nested failure sticks: the later parts are not written and the outer
  // Encode reports the failure instead of a truncated success.
  EXPECT_EQ(e.Encode(n).Message(), "msgpack encode error: Raw values cannot be encoded: [1]");
  // The nested and the outer call report the same text with a single prefix, so the error is not
  // wrapped again on its way out.
  EXPECT_EQ(n.nested_err.Message(), "msgpack encode error: Raw values cannot be encoded: [1]");
  // The array head reached the writer although the encode failed, so a stream can hold part of a
  // value after an error.
  EXPECT_EQ(Hex(w.got), "92");
  struct Parts {
    void CodecEncodeSelf(Encoder& e) const {
      e.WriteArrayStart(2);
      (void)e.Encode(1);
      (void)e.Encode(2);
    }
    void CodecDecodeSelf(Decoder&) {}
  };
  CollectWriter w2;
  Encoder e2(&w2, DefaultHandle());
  ASSERT_TRUE(e2.Encode(Parts()).ok());
  EXPECT_EQ(Hex(w2.got), "920102");
  EXPECT_EQ(w2.writes.size(), 2u);  // each nested Encode hands its bytes over
}

// The counterpart of the Parts case above: parts written with MustEncode stay in the buffer until
// the outer Encode ends, giving one write instead of one per part.
TEST(EncodeTest, SelferPartsFlushOnce) {
  CollectWriter w;
  Encoder e(&w, DefaultHandle());
  ASSERT_TRUE(e.Encode(Selfish()).ok());
  EXPECT_EQ(w.writes.size(), 1u);
  EXPECT_EQ(Hex(w.got), "0102");
}

TEST(EncodeTest, FailuresAndNotInitialized) {
  // The cast selects the stream constructor; a bare nullptr would fit the one taking a string
  // pointer as well.
  Encoder e(static_cast<base::Writer*>(nullptr), DefaultHandle());
  EXPECT_TRUE(e.Encode(1) == ErrEncoderNotInitialized);
  std::string out;
  Encoder eb(&out, DefaultHandle());
  EXPECT_EQ(eb.Encode(Raw(Bytes("\x01\x02"))).Message(), "msgpack encode error: Raw values cannot be encoded: [1 2]");
  MsgpackHandle raw;
  // With Raw on, the bytes are copied to the output as they are, without a header of their own.
  raw.encode.Raw = true;
  std::string out2;
  Encoder er(&out2, raw);
  ASSERT_TRUE(er.Encode(Raw(Bytes("\x92\x01\x02"))).ok());
  EXPECT_EQ(Hex(out2), "920102");
}

// The pure virtual method makes the class abstract, which SetExt must refuse both for the class
// itself and for a smart pointer to it.
struct AbstractShape {
  virtual ~AbstractShape() = default;
  virtual int Sides() const = 0;
};

TEST(EncodeTest, Extensions) {
  struct Point {
    int X = 0, Y = 0;
    CODEC_FIELDS(Point, CODEC_F(X), CODEC_F(Y))
  };
  MsgpackHandle h;
  ASSERT_TRUE(h.AddExt<Point>(
                   7,
                   [](const Point& p) -> base::Result<Bytes> {
                     // Stores each coordinate in a single byte, so Point{1, 2} becomes the payload
                     // 01 02.
                     return Bytes(std::string{static_cast<char>(p.X), static_cast<char>(p.Y)});
                   },
                   [](Point& p, std::string_view b) -> base::Error {
                     // The length must be checked before b[0] and b[1] are read, as the payload
                     // comes from the input.
                     if (b.size() != 2) return base::New("bad point");
                     p.X = b[0];
                     p.Y = b[1];
                     return nullptr;
                   })
                  .ok());
  // The expected text contains the type name as libstdc++ spells it, so this check depends on the
  // standard library in use.
  EXPECT_EQ(h.SetExt<std::string>(1, nullptr).Message(),
            "codec.Handle.SetExt: Takes named type, not a pointer or interface: std::__cxx11::basic_string<char, "
            "std::char_traits<char>, std::allocator<char> >");
  EXPECT_TRUE(h.SetExt<Time>(1, nullptr).ok());
  // An abstract class is an interface, however it is referred to.
  for (const base::Error& err : {h.SetExt<AbstractShape>(1, nullptr), h.SetExt<std::unique_ptr<AbstractShape>>(1, nullptr),
                                 h.SetExt<std::shared_ptr<AbstractShape>>(1, nullptr)}) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test; the type name after it is checked separately.
    EXPECT_EQ(err.Message().rfind("codec.Handle.SetExt: Takes named type, not a pointer or interface: ", 0), 0u)
        << err.Message();
    EXPECT_NE(err.Message().find("AbstractShape"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(Hex(EncValue(Point{1, 2}, h)), "a20102");  // without WriteExt the tag is not written
  h.WriteExt = true;
  std::string b = EncValue(Point{1, 2}, h);
  EXPECT_EQ(Hex(b), "d5070102");
  Point p;
  ASSERT_TRUE(Unmarshal(b, p, h).ok());
  EXPECT_EQ(p.X, 1);
  EXPECT_EQ(p.Y, 2);
  // The mismatch is found at position 2, right after the code d5 and the tag byte 08, before the
  // payload is used.
  base::Error err = Unmarshal(Unhex("d5080102"), p, h);
  EXPECT_EQ(err.Message(), "msgpack decode error [pos 2]: wrong extension tag - got 1000, expecting 7");
}

// One depth count for the whole encode: a value nested through map keys counts
// its levels as one nested through values or arrays does, also when Canonical
// pre-encodes every key on its own.
enum class Route { Keys, Values, Arrays, KeysInArrays };
// Builds from the inside out: starting from the integer 1, each pass wraps the value once more.
// KeysInArrays alternates, with a map key on even passes and an array on odd ones.
Value NestedValue(Route route, int levels) {
  Value v(int64_t{1});
  for (int i = 0; i < levels; ++i) {
    bool array = route == Route::Arrays || (route == Route::KeysInArrays && i % 2 == 1);
    if (array) {
      v = Value(Value::Array{std::move(v)});
    } else if (route == Route::Values) {
      v = Value(Value::Map{{Value(int64_t{0}), std::move(v)}});
    } else {
      Value::Map m;
      // emplace moves the key in, where a braced list would copy it; this keeps the 20000-level
      // case from copying the whole chain at each level.
      m.emplace(std::move(v), Value(int64_t{0}));
      v = Value(std::move(m));
    }
  }
  return v;
}

// 2048 levels must encode and 2049 must fail by whichever route they nest. If the count started
// again for each separately encoded key, the 20000-level case would recurse far beyond the limit.
TEST(EncodeTest, OneDepthCountThroughCanonicalKeys) {
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  struct Case {
    const char* name;
    Route route;
    int levels;
    bool canonical;
    const char* want;  // the error, or "" for a value that encodes
  } cases[] = {
      {"keys, 2048 levels", Route::Keys, 2048, false, ""},
      {"keys, 2049 levels", Route::Keys, 2049, false, "msgpack encode error: maximum encoding depth exceeded"},
      {"keys, canonical, 2048 levels", Route::Keys, 2048, true, ""},
      {"keys, canonical, 2049 levels", Route::Keys, 2049, true,
       "msgpack encode error: maximum encoding depth exceeded"},
      {"keys, canonical, 20000 levels", Route::Keys, 20000, true,
       "msgpack encode error: maximum encoding depth exceeded"},
      {"keys in arrays, canonical, 2048 levels", Route::KeysInArrays, 2048, true, ""},
      {"keys in arrays, canonical, 2049 levels", Route::KeysInArrays, 2049, true,
       "msgpack encode error: maximum encoding depth exceeded"},
      {"values, canonical, 2048 levels", Route::Values, 2048, true, ""},
      {"values, canonical, 2049 levels", Route::Values, 2049, true,
       "msgpack encode error: maximum encoding depth exceeded"},
      {"arrays, canonical, 2049 levels", Route::Arrays, 2049, true,
       "msgpack encode error: maximum encoding depth exceeded"},
  };
  // On a plain thread, as the broker link's tasks encode.
  std::thread th([&] {
    for (const auto& c : cases) {
      Value v = NestedValue(c.route, c.levels);
      std::string out;
      Encoder e(&out, c.canonical ? canon : DefaultHandle());
      base::Error err = e.Encode(v);
      EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
      if (!err) {
        // One entry per map: both orders write the same bytes.
        EXPECT_TRUE(out == EncValue(v)) << c.name;
        // The encoder is ready for the next value.
        EXPECT_TRUE(e.Encode(NestedValue(c.route, 3)).ok()) << c.name;
      }
      // Released level by level: a deep value's destructors would recurse as deep.
      while (!v.is_nil()) {
        // The child is moved out before the parent is overwritten, so each destructor sees a
        // single level. At the innermost integer neither branch applies, inner stays nil and the
        // loop ends.
        Value inner;
        if (Value::Array* a = v.array_value()) {
          inner = std::move(a->front());
        } else if (Value::Map* m = v.map_value()) {
          // Keys are const while they are in a map; taking the node out gives a key that can be
          // moved from.
          auto node = m->extract(m->begin());
          inner = c.route == Route::Values ? std::move(node.mapped()) : std::move(node.key());
        }
        v = std::move(inner);
      }
    }
  });
  // The thread uses cases and canon by reference, so it must end before they go out of scope.
  th.join();
  // Keys that encode alike at a small depth: python3-msgpack reads the canonical bytes.
  Value::Map shallow{{Value(Value::Array{Value(int64_t{2})}), Value(int64_t{1})},
                     {Value(Value::Array{Value(int64_t{1})}), Value(int64_t{2})}};
  // Inserted with [2] first, yet written as [1]: 2 and then [2]: 1, so container keys are sorted
  // by their encoded bytes too.
  EXPECT_EQ(Hex(EncValue(Value(shallow), canon)), "8291010291020" "1");
  // The keys are arrays, which Python would read as lists and could not use in a dict;
  // use_list=False makes them tuples, and strict_map_key=False admits keys that are neither text
  // nor bytes.
  std::vector<std::string> py = testing::PythonRun(R"PY(
import sys, msgpack
for line in sys.stdin:
    print(msgpack.unpackb(bytes.fromhex(line.strip()), strict_map_key=False, use_list=False))
)PY",
                                                   {EncValue(Value(shallow), canon)});
  ASSERT_EQ(py.size(), 1u);
  EXPECT_EQ(py[0], "{(1,): 2, (2,): 1}");
}

// Encoding on threads of small stacks stops at the depth the thread's
// stack holds, with the depth error, and never overflows it.
struct Node {
  int V = 0;
  std::shared_ptr<Node> Next;
  CODEC_FIELDS(Node, CODEC_F(V), CODEC_F(Next))
};
// A chain that is empty all the way down, its references left out when empty.
struct EmptyNode {
  // With both fields empty at each link, deciding whether Next may be left out means following the
  // chain to its end, so the emptiness check recurses even where nothing is written.
  std::vector<int> Items;
  std::shared_ptr<EmptyNode> Next;
  CODEC_FIELDS(EmptyNode, CODEC_FT(Items, "codec:\",omitempty\""), CODEC_FT(Next, "codec:\",omitempty\""))
};

TEST(EncodeTest, SmallStacksStopAtTheDepthTheyHold) {
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  // A chain of records, made (and freed: its destructors recurse) on this thread.
  auto chain = std::make_shared<Node>();
  {
    Node* n = chain.get();
    // 3000 links exceed the ordinary limit of 2048 levels, so this chain is too deep whatever the
    // stack size.
    for (int i = 0; i < 3000; ++i) n = (n->Next = std::make_shared<Node>()).get();
  }
  MsgpackHandle recursive_empty;
  recursive_empty.encode.RecursiveEmptyCheck = true;
  EmptyNode empty_chain;
  {
    EmptyNode* n = &empty_chain;
    for (int i = 0; i < 3000; ++i) n = (n->Next = std::make_shared<EmptyNode>()).get();
  }
  std::vector<Value> values;  // made here once: NestedValue copies each level
  for (Route route : {Route::Arrays, Route::Values, Route::Keys}) {
    // 1134 levels are within the ordinary limit, so only the stack can stop them; 2049 are one too
    // many on any thread.
    for (int levels : {1134, 2049}) values.push_back(NestedValue(route, levels));
  }
  const int shallow = base::kSanitizedFrames ? 3 : 8;  // sanitizers' frames are larger
  for (size_t stack : {size_t{64} << 10, size_t{256} << 10}) {
    SCOPED_TRACE(stack);
    testinit::RunOnStack(stack, [&] {
      // Success and the depth error are both accepted, since how deep a stack reaches depends on
      // the build. What must not happen is a different error or an overflow.
      for (const Value& v : values) {
        for (MsgpackHandle* h : {&DefaultHandle(), &canon}) {
          std::string out;
          base::Error err = Encoder(&out, *h).Encode(v);
          if (err) {
            EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded");
          }
        }
      }
      for (Route route : {Route::Arrays, Route::Values, Route::Keys}) {
        std::string out;
        // Shallow values have to encode even on the 64 KiB stack; without this, an encoder that
        // refused everything would pass the loop above.
        EXPECT_TRUE(Encoder(&out, canon).Encode(NestedValue(route, shallow)).ok());
      }
      std::string out;
      base::Error err = Encoder(&out, DefaultHandle()).Encode(chain);
      if (err) {
        EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded");
      }
      // The recursive emptiness check of omitempty walks as deep.
      err = Encoder(&out, recursive_empty).Encode(empty_chain);
      if (err) {
        EXPECT_EQ(err.Message(), "msgpack encode error: maximum encoding depth exceeded");
      }
    });
  }
}

}  // namespace
}  // namespace codec
