/*
 * Checks codec behaviour beyond plain round trips: hooks for unknown fields, cycles, streams read
 * byte by byte, extension precedence, overflow checks and use from several threads. Tests marshal
 * small local types and compare exact MessagePack bytes in hex, or what a Python peer reads from
 * them, and decode hand-written hex back. Failures are compared by message, which for decoding
 * includes the byte position reached. Tests that need an option set it on a handle of their own
 * and leave the shared DefaultHandle alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>

#include "codec/codec.h"
#include "codec/testing/pypeer.h"

namespace codec {
namespace {

using testing::Hex;
using testing::PythonDecode;
using testing::Unhex;

// Carries both unknown-field hooks. Decoding passes each unmatched key to CodecMissingField, which
// records it and accepts only "ok"; encoding adds the entries of CodecMissingFields after the
// declared fields.
struct Extra {
  int A = 1;
  std::map<std::string, Value> seen;
  std::map<std::string, Value> extra{{"", Value(1)}, {"z", Value("zz")}};
  bool CodecMissingField(const std::string& name, const Value& v) {
    seen[name] = v;
    return name == "ok";
  }
  std::map<std::string, Value> CodecMissingFields() const { return extra; }
  CODEC_FIELDS(Extra, CODEC_F(A))
};

TEST(FeaturesTest, MissingFieldHooks) {
  auto b = Marshal(Extra(), DefaultHandle());
  ASSERT_TRUE(b.ok());
  // The extra entry with the empty key is dropped by the encoder, so only A and z are written.
  EXPECT_EQ(PythonDecode({*b})[0], "{b'A': 1, b'z': b'zz'}");
  MsgpackHandle h;
  h.decode.ErrorIfNoField = true;
  Extra e;
  // The bytes are a map of two: k to 7, then ok to 8. The hook refuses k, and the message gives
  // position 4 because the map header, the two key bytes and the value 7 were read before the hook
  // was asked.
  EXPECT_EQ(Unmarshal(Unhex("82a16b07a26f6b08"), e, h).Message(),
            "msgpack decode error [pos 4]: no matching struct field found when decoding stream map with key: k ");
  Extra e2;
  ASSERT_TRUE(Unmarshal(Unhex("82a26f6b08a14102"), e2, h).ok());
  EXPECT_EQ(e2.A, 2);
  EXPECT_EQ(e2.seen.at("ok"), Value(int64_t{8}));
}

TEST(FeaturesTest, MapBySliceAndDurations) {
  // A flat list of alternating keys and values that is written as a map, so its length has to be
  // even.
  MapBySlice<Value> even{Value("a"), Value(1), Value("b"), Value(2)};
  auto b = Marshal(even, DefaultHandle());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(PythonDecode({*b})[0], "{b'a': 1, b'b': 2}");
  MapBySlice<int> odd{1, 2, 3};
  std::string out;
  EXPECT_EQ(Encoder(&out, DefaultHandle()).Encode(odd).Message(),
            "msgpack encode error: mapBySlice requires even slice length, but got 3");
  MapBySlice<Value> back;
  ASSERT_TRUE(Unmarshal(*b, back, DefaultHandle()).ok());
  EXPECT_EQ(back.size(), 4u);

  struct Disconnect {
    bool NoRetry = false;
    std::chrono::nanoseconds Backoff{0};
    std::string Reason;
    CODEC_FIELDS(Disconnect, CODEC_F(NoRetry), CODEC_F(Backoff), CODEC_F(Reason))
  } d{true, std::chrono::seconds(-5), "bye"};
  auto db = Marshal(d, DefaultHandle());
  ASSERT_TRUE(db.ok());
  // A duration travels as its count of nanoseconds, sign included: -5 s is -5000000000. The keys
  // come out in name order, not in the order of declaration.
  EXPECT_EQ(PythonDecode({*db})[0], "{b'Backoff': -5000000000, b'NoRetry': True, b'Reason': b'bye'}");
  Disconnect d2;
  ASSERT_TRUE(Unmarshal(*db, d2, DefaultHandle()).ok());
  EXPECT_EQ(d2.Backoff, std::chrono::seconds(-5));
  EXPECT_TRUE(d2.NoRetry);

  struct Empty {
    CODEC_FIELDS(Empty)
  };
  EXPECT_EQ(Hex(*Marshal(Empty(), DefaultHandle())), "80");
  Empty e;
  EXPECT_TRUE(Unmarshal(Unhex("81a17801"), e, DefaultHandle()).ok());
}

struct Node {
  int V = 0;
  std::shared_ptr<Node> Next;
  CODEC_FIELDS(Node, CODEC_F(V), CODEC_F(Next))
};

TEST(FeaturesTest, CircularReferences) {
  auto a = std::make_shared<Node>();
  // The node owns itself through this link. The reset at the end of the test breaks the cycle, as
  // the reference count would otherwise never reach zero.
  a->Next = a;
  MsgpackHandle h;
  h.encode.CheckCircularRef = true;
  std::string out;
  base::Error err = Encoder(&out, h).Encode(a);
  EXPECT_EQ(err.Message().rfind("msgpack encode error: circular reference found: # ", 0), 0u) << err.Message();
  // Side by side is fine.
  struct Pair {
    std::shared_ptr<Node> A, B;
    CODEC_FIELDS(Pair, CODEC_F(A), CODEC_F(B))
  };
  auto leaf = std::make_shared<Node>();
  EXPECT_TRUE(Encoder(&out, h).Encode(Pair{leaf, leaf}).ok());
  // Without the check an endless value is cut off by the depth bound.
  std::thread th([&] {
    std::string o2;
    EXPECT_EQ(Encoder(&o2, DefaultHandle()).Encode(a).Message(), "msgpack encode error: maximum encoding depth exceeded");
  });
  th.join();
  a->Next.reset();
}

// An in-memory stream that also offers single-byte reads with undo. pos shows how much the decoder
// has really taken, and the two counters show which way it asked.
class Scanner : public ByteScanner {
 public:
  explicit Scanner(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    if (pos_ >= s_.size()) return base::ErrEOF;
    size_t k = std::min(n, s_.size() - pos_);
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Result<uint8_t> ReadByte() override {
    ++bytes;
    if (pos_ >= s_.size()) return base::ErrEOF;
    return static_cast<uint8_t>(s_[pos_++]);
  }
  base::Error UnreadByte() override {
    if (pos_ == 0) return base::New("nothing to unread");
    --pos_;
    return nullptr;
  }
  size_t pos() const { return pos_; }
  int reads = 0, bytes = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
};

TEST(FeaturesTest, StreamsWithTheirOwnByteReads) {
  // An array of two, the string abc and the 16-bit number 256, takes 1 + 4 + 3 = 8 bytes. The true
  // that follows must still be in the stream for the second Decode.
  Scanner sc(Unhex("92a3616263cd0100") + Unhex("c3"));
  Decoder d(&sc, DefaultHandle());
  Raw r;
  ASSERT_TRUE(d.Decode(r).ok());
  EXPECT_EQ(Hex(r.str()), "92a3616263cd0100");
  EXPECT_EQ(sc.pos(), 8u);  // nothing beyond the value was taken
  EXPECT_GT(sc.bytes, 0);
  bool b = false;
  ASSERT_TRUE(d.Decode(b).ok());
  EXPECT_TRUE(b);
}

struct SelfAndExt {
  int v = 0;
  void CodecEncodeSelf(Encoder& e) const { e.EncodeStringEnc("self"); }
  void CodecDecodeSelf(Decoder& d) { v = static_cast<int>(d.DecodeString().size()); }
};
struct HalfMarshaler {
  int X = 4;
  base::Result<std::string> MarshalBinary() const { return std::string("bin"); }
  CODEC_FIELDS(HalfMarshaler, CODEC_F(X))
};

TEST(FeaturesTest, HookOrder) {
  MsgpackHandle h;
  h.WriteExt = true;
  class Tag9 : public Ext {
   public:
    base::Result<Bytes> WriteExt(const void*) override { return Bytes("x"); }
    base::Error ReadExt(void*, std::string_view) override { return nullptr; }
  };
  ASSERT_TRUE(h.SetExt<std::unique_ptr<SelfAndExt>>(9, std::make_shared<Tag9>()).ok());
  ASSERT_TRUE(h.SetExt<SelfAndExt>(10, std::make_shared<Tag9>()).ok());  // replaces the tag
  ASSERT_NE(h.FindExt(TypeId<SelfAndExt>()), nullptr);
  EXPECT_EQ(h.FindExt(TypeId<SelfAndExt>())->tag, 10u);
  EXPECT_EQ(Hex(*Marshal(SelfAndExt(), h)), "a473656c66");
  EXPECT_EQ(Hex(*Marshal(SelfAndExt(), DefaultHandle())), "a473656c66");  // Selfer wins over the extension
  EXPECT_EQ(Hex(*Marshal(HalfMarshaler(), DefaultHandle())), "81a15804");  // half a marshaler pair is ignored
  // A tag registered without an extension fails both ways.
  MsgpackHandle bare;
  ASSERT_TRUE(bare.AddExt<HalfMarshaler>(3, nullptr, nullptr).ok());
  std::string out;
  EXPECT_EQ(Encoder(&out, bare).Encode(HalfMarshaler()).Message(),
            "msgpack encode error: no extension registered for the tag 3");
  HalfMarshaler hm;
  EXPECT_EQ(Unmarshal(Unhex("d40301"), hm, bare).Message(),
            "msgpack decode error [pos 1]: no extension registered for the tag 3");
  // Canonical durations sort as numbers.
  MsgpackHandle canon;
  canon.encode.Canonical = true;
  struct DurHash {
    size_t operator()(std::chrono::nanoseconds d) const { return std::hash<int64_t>()(d.count()); }
  };
  std::unordered_map<std::chrono::nanoseconds, int, DurHash> durs;
  durs[std::chrono::nanoseconds(200)] = 1;
  durs[std::chrono::nanoseconds(-1)] = 2;
  // -1 is ff and 200 is d1 00c8, so sorting the encoded bytes would put 200 first; sorted as
  // numbers, -1 leads.
  EXPECT_EQ(Hex(*Marshal(durs, canon)), "82ff02d100c801");
  // A dynamic value that holds something decodes as that kind.
  Value held(std::string("x"));
  ASSERT_TRUE(Unmarshal(Unhex("a3616263"), held, DefaultHandle()).ok());
  EXPECT_EQ(*held.string_value(), "abc");
  Value num(int64_t{1});
  // The value holds an integer, so the decoder expects one and refuses the string header a3.
  EXPECT_EQ(Unmarshal(Unhex("a3616263"), num, DefaultHandle()).Message(),
            "msgpack decode error [pos 1]: cannot decode signed integer: unrecognized descriptor byte: a3/string|bytes");
  MsgpackHandle reset;
  reset.decode.InterfaceReset = true;
  ASSERT_TRUE(Unmarshal(Unhex("a3616263"), num, reset).ok());
  EXPECT_EQ(*num.bytes_value(), Bytes("abc"));
}

TEST(FeaturesTest, CStrings) {
  const char* p = "ab";
  EXPECT_EQ(Hex(*Marshal(p, DefaultHandle())), "a26162");
  EXPECT_EQ(Hex(*Marshal("ab", DefaultHandle())), "a26162");
  EXPECT_EQ(Hex(*Marshal(std::string_view("ab"), DefaultHandle())), "a26162");
  const char* null = nullptr;
  EXPECT_EQ(Hex(*Marshal(null, DefaultHandle())), "c0");
}

TEST(FeaturesTest, TimesAndEnums) {
  enum class Level : uint8_t { Info = 3 };
  auto lb = Marshal(Level::Info, DefaultHandle());
  EXPECT_EQ(Hex(*lb), "03");
  Level l{};
  ASSERT_TRUE(Unmarshal(Unhex("03"), l, DefaultHandle()).ok());
  EXPECT_EQ(l, Level::Info);
  base::SystemTime t{std::chrono::nanoseconds(1500000000)};
  // 1.5 s in the 64-bit timestamp form: the upper 30 bits hold the nanoseconds, the lower 34 the
  // seconds. 500000000 shifted left by two is 77359400 in hex, and 00000001 follows for the one
  // second.
  EXPECT_EQ(Hex(*Marshal(t, DefaultHandle())), "a87735940000000001");
  base::SystemTime back;
  ASSERT_TRUE(Unmarshal(Unhex("a87735940000000001"), back, DefaultHandle()).ok());
  EXPECT_EQ(back, t);
  // Points in time that the system clock cannot hold fail cleanly.
  EXPECT_EQ(Unmarshal(Unhex("ac00000000") + std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8), back,
                      DefaultHandle())
                .Message()
                .rfind("msgpack decode error [pos 13]: time out of range", 0),
            0u);
  EXPECT_EQ(Time::Unix(1, 500000000).String(), "1970-01-01T00:00:01.500000000Z");
  EXPECT_EQ(Time().String(), "0001-01-01T00:00:00Z");
}

TEST(FeaturesTest, Helpers) {
  struct G {
    int64_t c, u, n, want;
  };
  for (G g : std::vector<G>{{0, 1, 0, 0},
                            {1, 1, 0, 16},
                            {10, 1, 0, 32},
                            {1000, 8, 0, 1792},
                            {5000, 1, 100, 8896},
                            {20000, 1, 0, 25024},
                            {2000, 24, 0, 2560}})
    EXPECT_EQ(GrowCap(g.c, g.u, g.n), g.want) << g.c;
  // Returns the message of the Failure that fn throws, or an empty string when it returns
  // normally, so "" below means the value was accepted.
  auto fails = [](auto fn) {
    try {
      fn();
    } catch (const Failure& f) {
      return f.err.Message();
    }
    return std::string();
  };
  EXPECT_EQ(fails([] { CheckUint(256, 8); }), "uint64 overflow: 256");
  EXPECT_EQ(fails([] { CheckUint(255, 8); }), "");
  EXPECT_EQ(fails([] { CheckInt(-129, 8); }), "int64 overflow: -129");
  EXPECT_EQ(fails([] { CheckInt(-128, 8); }), "");
  EXPECT_EQ(fails([] { CheckInt(INT64_MIN, 64); }), "");
  EXPECT_EQ(fails([] { CheckFloat32(3.4028234663852886e38); }), "");
  EXPECT_EQ(fails([] { CheckFloat32(HUGE_VAL); }), "");
  EXPECT_EQ(fails([] { CheckFloat32(4e38); }), "float32 overflow: 4e+38");
  // With no limit given, a length is cut to 256 KiB worth of elements: 262144 / 16 = 16384. For
  // 128-byte elements that would be 2048, yet the expected result is 4096, so small quotients are
  // raised. An explicit limit of 100 is taken as it is.
  EXPECT_EQ(InferLen(1 << 30, 0, 16), 16384);
  EXPECT_EQ(InferLen(1 << 30, 0, 32), 8192);
  EXPECT_EQ(InferLen(1 << 30, 0, 128), 4096);
  EXPECT_EQ(InferLen(1 << 30, 100, 128), 100);
  // Buffers come in fixed sizes: 1025 is rounded up to 2048, 1 gets 1024, and 100000 gets just
  // 65536. A caller must therefore go by b.size and not by what it asked for.
  for (auto [want, size] : std::vector<std::pair<size_t, size_t>>{{100000, 65536}, {1025, 2048}, {1, 1024}}) {
    PooledBuffer b = TakeBuffer(want);
    EXPECT_EQ(b.size, size);
    GiveBuffer(b);
  }
}

TEST(FeaturesTest, ManyThreadsShareOneHandle) {
  // Local to this test, so no earlier test can have used the type: the threads meet it for the
  // first time together.
  struct Fresh {
    std::string Name;
    std::map<std::string, std::string> Meta;
    CODEC_FIELDS(Fresh, CODEC_F(Name), CODEC_F(Meta))
  };
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // i is captured by value because the loop changes it while the threads run; ok is shared
    // between them and therefore atomic.
    ts.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) {
        Fresh f{"n" + std::to_string(i), {{"k", std::to_string(j)}}};
        auto b = Marshal(f, DefaultHandle());
        Fresh g;
        if (b.ok() && Unmarshal(*b, g, DefaultHandle()).ok() && g.Name == f.Name && g.Meta == f.Meta) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1600);
}

TEST(FeaturesTest, LargeWritesAndBufferSizes) {
  class Collect : public base::Writer {
   public:
    base::Result<size_t> Write(std::string_view d) override {
      sizes.push_back(d.size());
      got.append(d);
      return d.size();
    }
    std::vector<size_t> sizes;
    std::string got;
  } w;
  MsgpackHandle h;
  h.encode.WriterBufferSize = 100000;
  Encoder e(&w, h);
  std::string big(200000, 'x');
  ASSERT_TRUE(e.Encode(big).ok());
  // The request for 100000 bytes is held to 65536, the same upper size that TakeBuffer gives.
  EXPECT_EQ(w.sizes[0], 65536u);
  // 200000 does not fit a 16-bit length, so the header is one type byte and four length bytes.
  EXPECT_EQ(w.got.size(), big.size() + 5);
  std::string back;
  ASSERT_TRUE(Unmarshal(w.got, back, DefaultHandle()).ok());
  EXPECT_EQ(back, big);
}

}  // namespace
}  // namespace codec
