// The MessagePack encoder: destinations and buffering, the sticky error, and
// the format's write operations (one call per scalar and per container header).
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "codec/handle.h"
#include "codec/types.h"

namespace codec {

// Process-wide buffers of 1024 to 65536 bytes (seven size classes) for the
// buffered stream writer and reader.
struct PooledBuffer {
  char* data = nullptr;
  size_t size = 0;  // the class size
};
PooledBuffer TakeBuffer(size_t want);  // the smallest class holding want; above 32768: 65536
void GiveBuffer(PooledBuffer b);

class Encoder {
 public:
  // An encoder writing to a stream through a buffer (NewEncoder).
  Encoder(base::Writer* w, MsgpackHandle& h);
  // An encoder writing into the string (NewEncoderBytes): each Encode appends,
  // starting from an emptied string.
  Encoder(std::string* out, MsgpackHandle& h);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Re-target; a null destination changes nothing. Clears the sticky error.
  void Reset(base::Writer* w);
  void ResetBytes(std::string* out);

  // Writes one complete value and flushes. A failure becomes the sticky error,
  // returned by every later Encode until a reset.
  template <class T>
  base::Error Encode(const T& v);
  // As Encode, but a failure is raised (a Failure) and not kept: for self-coding
  // types that write their parts through the encoder.
  template <class T>
  void MustEncode(const T& v);
  // Gives the pooled buffer back (only needed with ExplicitRelease).
  void Release();

  const MsgpackHandle& handle() const { return *h_; }
  const EncodeOptions& opts() const { return h_->encode; }

  // ---- format write operations ----
  void EncodeNil() { WriteN1(0xc0); }
  void EncodeBool(bool b) { WriteN1(b ? 0xc3 : 0xc2); }
  void EncodeInt(int64_t v) {
    if (v >= -32 && v <= 127 && !h_->NoFixedNum && !(h_->PositiveIntUnsigned && v >= 0) && n_ < cap_) {
      buf_[n_++] = static_cast<char>(v);
      return;
    }
    EncodeIntSlow(v);
  }
  void EncodeUint(uint64_t v) {
    if (v <= 127 && !h_->NoFixedNum && n_ < cap_) {
      buf_[n_++] = static_cast<char>(v);
      return;
    }
    EncodeUintSlow(v);
  }
  void EncodeFloat32(float f);
  void EncodeFloat64(double f);
  // Text (UTF-8): str family with WriteExt, else the legacy raw family.
  void EncodeStringEnc(std::string_view s) {
    if (s.size() < 32 && cap_ - n_ > s.size()) {
      buf_[n_] = static_cast<char>(0xa0 | s.size());
      if (!s.empty()) std::memcpy(buf_ + n_ + 1, s.data(), s.size());
      n_ += s.size() + 1;
      return;
    }
    EncodeStringEncSlow(s);
  }
  // Byte string: c0 when nil; bin family with WriteExt, else legacy raw.
  void EncodeStringBytesRaw(const Bytes& b) {
    if (b.nil()) return EncodeNil();
    EncodeStringBytesRaw(b.view());
  }
  void EncodeStringBytesRaw(std::string_view present);
  // charEncoding 255 means raw bytes; other codes are text.
  void EncodeString(uint8_t char_encoding, std::string_view s);
  void EncodeStringBytes(uint8_t char_encoding, const Bytes& b);
  void EncodeExt(const void* value, uint64_t tag, Ext* ext);
  void EncodeRawExt(const RawExt& re);
  void EncodeTime(const Time& t);
  void WriteArrayStart(size_t n);
  void WriteMapStart(size_t n);
  void WriteArrayElem() {}
  void WriteArrayEnd() {}
  void WriteMapElemKey() {}
  void WriteMapElemValue() {}
  void WriteMapEnd() {}
  // Already-encoded bytes, verbatim.
  void Asis(std::string_view b) { WriteB(b.data(), b.size()); }

  // ---- internal helpers used by the value encoders ----
  void RawBytes(const Raw& r);  // Raw values: only with the Raw option
  void DepthIncr() {
    if (++depth_ > max_depth_) Fail("maximum encoding depth exceeded");
  }
  void DepthDecr() { --depth_; }
  // A secondary encoder (the canonical order's pre-encoding of dynamic keys)
  // continues the depth count of the encode it serves: one count for the
  // whole encode, however its parts are written.
  void ContinueDepthOf(const Encoder& outer) {
    depth_ = outer.depth_;
    max_depth_ = outer.max_depth_;
  }
  // Circular-reference check for records reached through a reference.
  bool CircularAdd(const void* addr);
  void CircularRemove(const void* addr);
  base::Error Run(void (*fn)(Encoder&, const void*), const void* v);
  void MustRun(void (*fn)(Encoder&, const void*), const void* v);

  // The deepest nesting an encode writes, at most: less when the encoding
  // thread's stack holds less.
  static constexpr int kMaxEncodeDepth = 2048;

  // Writer switch: both destinations write into the window buf_[n_, cap_);
  // a string destination grows, a stream destination is flushed.
  void WriteN1(uint8_t b) {
    if (n_ == cap_) {
      char c = static_cast<char>(b);
      return WriteSlow(&c, 1);
    }
    buf_[n_++] = static_cast<char>(b);
  }
  void WriteB(const char* p, size_t k) {
    if (k > cap_ - n_) return WriteSlow(p, k);
    if (k) std::memcpy(buf_ + n_, p, k);
    n_ += k;
  }
  // The bytes written so far into a string destination (valid until the next write).
  std::string_view Written() const { return std::string_view(buf_, n_); }

 private:
  void ResetCommon();
  void EncodeIntSlow(int64_t v);
  void EncodeUintSlow(uint64_t v);
  void EncodeStringEncSlow(std::string_view s);
  void WriteSlow(const char* p, size_t k);
  void Grow(size_t k);
  void OpenBytes();
  void SyncBytes();
  void FlushOrFail();
  base::Error FlushErr();
  base::Error EndErr();
  void WriteHeader(uint8_t fix_limit, uint8_t fix_base, uint8_t code8, uint8_t code16, uint8_t code32, uint64_t n);
  void WriteExtPreamble(uint8_t tag, uint64_t n);
  void TakeBuf();
  void MustEncodeCore(void (*fn)(Encoder&, const void*), const void* v);

  MsgpackHandle* h_;
  base::Error err_;
  // Destination: bytes mode appends to *out_; stream mode buffers for *w_.
  bool bytes_ = true;
  std::string* out_ = nullptr;
  base::Writer* w_ = nullptr;
  bool have_stream_ = false;
  char* buf_ = nullptr;
  size_t cap_ = 0;
  size_t n_ = 0;
  size_t sz_ = 1024;
  uint16_t calls_ = 0;
  int depth_ = 0;
  int max_depth_ = kMaxEncodeDepth;  // for the encode under way
  std::vector<const void*> ci_;
};

std::unique_ptr<Encoder> NewEncoder(base::Writer* w, MsgpackHandle& h);
std::unique_ptr<Encoder> NewEncoderBytes(std::string* out, MsgpackHandle& h);

// Encodes one value into a fresh byte string with the handle.
template <class T>
base::Result<std::string> Marshal(const T& v, MsgpackHandle& h);

}  // namespace codec
