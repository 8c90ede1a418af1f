/*
 * Runs one fuzz input through a series of decoder set-ups. The first byte is a set of option bits
 * for the handle and the rest is the MessagePack stream. Each block starts a new Decoder at the
 * beginning of that same stream, with another target type or source. Results are not compared: an
 * error just ends its block, and values decoded through All are encoded again to drive the encoder
 * too.
 */
#include "codec/fuzz/fuzz_body.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"

namespace codec::fuzz {
namespace {

struct Inner {
  int8_t I8 = 0;
  uint16_t U16 = 0;
  float F = 0;
  std::string S;
  CODEC_FIELDS(Inner, CODEC_F(I8), CODEC_F(U16), CODEC_F(F), CODEC_FT(S, "codec:\"s,omitempty\""))
};

struct Point {
  int X = 0;
  CODEC_FIELDS(Point, CODEC_F(X))
};

// Puts members of many kinds into one record, so that a single input can reach containers,
// references, extension values, dynamic values and an embedded record.
struct Header {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  bool Authenticated = false;
  Time Expiry;
  int64_t Backoff = 0;
  Bytes Resource;
  std::optional<std::map<std::string, std::string>> Meta;
  std::unordered_map<std::string, int64_t> Capabilities;
  std::vector<Inner> List;
  std::array<uint8_t, 4> Fixed{};
  std::array<int32_t, 2> Pair{};
  std::unique_ptr<Inner> Ptr;
  Inner Embedded;
  Value Any;
  std::map<Value, Value> Dyn;
  std::vector<std::vector<double>> Matrix;
  RawExt Ext;
  Point Pt;
  MapBySlice<Value> Pairs;
  CODEC_FIELDS(Header, CODEC_F(ServiceMethod), CODEC_F(Seq), CODEC_F(Error), CODEC_F(Authenticated),
               CODEC_F(Expiry), CODEC_F(Backoff), CODEC_F(Resource), CODEC_F(Meta), CODEC_F(Capabilities),
               CODEC_F(List), CODEC_F(Fixed), CODEC_F(Pair), CODEC_F(Ptr), CODEC_EMBED(Embedded, "Inner"),
               CODEC_F(Any), CODEC_F(Dyn), CODEC_F(Matrix), CODEC_F(Ext), CODEC_F(Pt), CODEC_F(Pairs))
};

// The toarray option makes the encoder write an array; the decoder takes either form.
struct ArrayForm {
  int A = 0;
  std::string B;
  CODEC_FIELDS(ArrayForm, CODEC_OPTIONS("codec:\",toarray\""), CODEC_F(A), CODEC_F(B))
};

// Hands out the input in pieces of at most chunk_ bytes, so that values are split across reads. It
// borrows the memory, and chunk_ must be at least 1: with 0 a read would return nothing and never
// advance.
class ChunkReader : public base::Reader {
 public:
  ChunkReader(const uint8_t* d, size_t n, size_t chunk) : d_(d), n_(n), chunk_(chunk) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= n_) return base::ErrEOF;
    size_t k = std::min({n, chunk_, n_ - pos_});
    std::memcpy(buf, d_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Decodes up to four values in a row, each into a new T, and stops at the first error, which
// includes the end of the input.
template <class T>
void All(Decoder& d) {
  for (int i = 0; i < 4; ++i) {
    T t{};
    if (d.Decode(t)) return;
    // Whatever decoded must encode again.
    std::string out;
    Encoder e(&out, const_cast<MsgpackHandle&>(d.handle()));
    (void)e.Encode(t);
  }
}

}  // namespace

void DecodeOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Example: 0x23 sets bits 1, 2 and 32, giving WriteExt, RawToString together with the Point
  // extension, and a depth limit of 40. Bits 2 and 8 each drive two settings, so those come only
  // in combination.
  uint8_t sel = data[0];
  MsgpackHandle h;
  h.WriteExt = sel & 1;
  h.decode.RawToString = sel & 2;
  h.decode.SignedInteger = sel & 4;
  h.decode.ErrorIfNoField = sel & 8;
  h.decode.InternString = sel & 16;
  h.decode.MaxDepth = (sel & 32) ? 40 : 0;
  h.decode.MaxInitLen = (sel & 64) ? 3 : 0;
  h.encode.Canonical = sel & 128;
  if (sel & 2) {
    (void)h.AddExt<Point>(
        7, [](const Point& p) -> base::Result<Bytes> { return Bytes(std::string(1, static_cast<char>(p.X))); },
        [](Point& p, std::string_view b) -> base::Error {
          if (b.size() != 1) return base::New("bad point");
          // The byte is read as signed, so ff gives -1, and the encoding function writes -1 as ff
          // again.
          p.X = static_cast<signed char>(b[0]);
          return nullptr;
        });
  }
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    Decoder d(in, h);
    All<Header>(d);
  }
  {
    Decoder d(in, h);
    All<Value>(d);
  }
  {
    Decoder d(in, h);
    All<ArrayForm>(d);
  }
  {
    // Records decoded over what the previous one left: held sequences, maps
    // and references are decoded into, and keep their state after a failure.
    Decoder d(in, h);
    Header t;
    for (int i = 0; i < 4; ++i) {
      if (d.Decode(t)) break;
      std::string out;
      Encoder e(&out, h);
      (void)e.Encode(t);
    }
  }
  {
    Decoder d(in, h);
    All<std::vector<Value>>(d);
  }
  {
    Decoder d(in, h);
    for (int i = 0; i < 4; ++i) {
      Raw r;
      if (d.Decode(r)) break;
    }
  }
  {
    // The chunk is 1 to 7 bytes, so it is never 0.
    ChunkReader r(data + 1, size - 1, (sel % 7) + 1);
    // The buffer size goes into a copy because the block below uses h without it.
    MsgpackHandle hb = h;
    hb.decode.ReaderBufferSize = (sel & 8) ? 16 : 0;
    Decoder d(&r, hb);
    All<Header>(d);
  }
  {
    ChunkReader r(data + 1, size - 1, 3);
    Decoder d(&r, h);
    All<Value>(d);
  }
}

void DecodeValueOne(const uint8_t* data, size_t size) {
  if (size == 0) return;
  uint8_t sel = data[0];
  MsgpackHandle h;
  h.WriteExt = sel & 1;
  h.decode.RawToString = sel & 2;
  h.decode.SignedInteger = sel & 4;
  h.decode.InterfaceReset = sel & 8;
  h.decode.MapValueReset = sel & 16;
  h.decode.MaxInitLen = (sel & 32) ? 2 : 0;
  h.encode.Canonical = sel & 64;
  // Each bit also has a setting of its own above, so the declared container types always come with
  // MapValueReset and a MaxInitLen of 2.
  if ((sel & 0x30) == 0x30) {
    h.decode.MapType = TypeOf<std::map<std::string, Value>>();
    h.decode.SliceType = TypeOf<std::vector<Value>>();
  }
  if (sel & 128) {
    (void)h.AddExt<Point>(
        5, [](const Point& p) -> base::Result<Bytes> { return Bytes(std::string(1, static_cast<char>(p.X))); },
        [](Point& p, std::string_view b) -> base::Error {
          if (b.size() != 1) return base::New("bad point");
          p.X = static_cast<signed char>(b[0]);
          return nullptr;
        });
  }
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    Decoder d(in, h);
    All<Value>(d);
  }
  {
    // Values decoded over what the previous one left.
    Decoder d(in, h);
    Value v;
    for (int i = 0; i < 4; ++i)
      if (d.Decode(v)) break;
  }
  {
    ChunkReader r(data + 1, size - 1, (sel % 5) + 1);
    MsgpackHandle hb = h;
    hb.decode.ReaderBufferSize = (sel & 2) ? 32 : 0;
    Decoder d(&r, hb);
    All<Value>(d);
  }
}

}  // namespace codec::fuzz
