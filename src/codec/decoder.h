// The MessagePack decoder: input readers (in-memory bytes, an unbuffered
// stream with one-byte give-back, a read-ahead buffered stream), the format's
// read operations with their one cached descriptor byte, skipping, capture of a
// value's raw bytes, and the nesting-depth limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/io.h"
#include "codec/encoder.h"
#include "codec/handle.h"
#include "codec/types.h"

namespace codec {

// A stream that serves single bytes itself and can give the last one back (a
// read buffer over a connection). The decoder then reads single bytes from it
// directly instead of one stream read per byte.
class ByteScanner : public base::Reader {
 public:
  virtual base::Result<uint8_t> ReadByte() = 0;
  virtual base::Error UnreadByte() = 0;
};

class Decoder {
 public:
  // A decoder over a stream: with ReaderBufferSize 0 it never reads a byte past
  // the value it decodes. A null stream leaves it "Decoder not initialized".
  Decoder(base::Reader* r, MsgpackHandle& h);
  // A decoder over an in-memory buffer, which must outlive the decodes.
  Decoder(std::string_view in, MsgpackHandle& h);
  Decoder(std::string&& in, MsgpackHandle& h) = delete;  // the buffer must outlive the decoder
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  void Reset(base::Reader* r);
  void ResetBytes(std::string_view in);
  void ResetBytes(std::string&& in) = delete;

  // Reads one value into the target. A nil in the stream sets the target to its
  // zero value. A failure becomes the sticky error; the end of the input is
  // returned as base::ErrEOF unchanged.
  template <class T>
  base::Error Decode(T& target);
  // A null target: a nil in the stream is consumed, anything else fails.
  template <class T>
  base::Error Decode(T* target);
  // As Decode, but failures are raised (a Failure) and not kept.
  template <class T>
  void MustDecode(T& target);
  int64_t NumBytesRead() const;
  void Release();

  const MsgpackHandle& handle() const { return *h_; }
  const DecodeOptions& opts() const { return h_->decode; }

  // ---- format read operations ----
  bool CheckBreak() const { return false; }
  ValueType ContainerType();
  bool TryDecodeAsNil();
  bool DecodeBool();
  int64_t DecodeInt64();
  uint64_t DecodeUint64();
  double DecodeFloat64();
  std::string DecodeString();
  // A view valid until the next read (into the input, the scratch or the decoder's storage).
  std::string_view DecodeStringAsBytes();
  // Reads a byte string (str, bin, or an array of small integers); nil gives a nil Bytes.
  void DecodeBytes(Bytes& dst);
  // Reads into dst (which keeps its storage); returns false for nil.
  bool DecodeBytesInto(std::string& dst);
  // An extension for the registered ext (tag must match), or, with ext null, a RawExt at target.
  uint64_t DecodeExt(void* target, uint64_t tag, Ext* ext);
  Time DecodeTime();
  int64_t ReadArrayStart();
  int64_t ReadMapStart();
  void ReadArrayElem() {}
  void ReadArrayEnd() {}
  void ReadMapElemKey() {}
  void ReadMapElemValue() {}
  void ReadMapEnd() {}

  // ---- decoder operations ----
  // Skips one value.
  void Swallow();
  // Reads one value and returns its encoded bytes (valid until the next capture).
  std::string_view NextValueBytes();
  // A value of no declared type (kInterface/kInterfaceNaked).
  void DecodeValue(Value& v);
  void DepthIncr() {
    if (++depth_ >= maxdepth_) Fail("maximum decoding depth exceeded");
  }
  void DepthDecr() { --depth_; }
  // The deepest nesting a decode from here may take: the handle's limit, or
  // less when the calling thread's stack holds less.
  int16_t DepthLimit() const;
  // Text for a dynamic map key that arrived as a byte string (through the
  // intern table when InternString is set).
  std::string KeyString(std::string_view b);
  base::Error Run(void (*fn)(Decoder&, void*), void* target, void (*zero)(void*));
  void MustRun(void (*fn)(Decoder&, void*), void* target, void (*zero)(void*));
  // A byte string in the stream into a fixed byte array (first min(len, n) bytes).
  void DecodeBytesIntoFixed(char* p, size_t n);

  // The first allocation of a container announced with n elements of `unit`
  // bytes each, taken before any element arrives. It is capped by InferLen,
  // and the first allocations of containers that are still open share one
  // budget of kInitBudgetBytes: a container opened inside another whose first
  // allocation is outstanding gets at most what is left of it (possibly
  // nothing, and then grows only as its elements really arrive). So nested
  // headers announcing huge lengths cost a bounded amount before their data
  // comes. The charge is given back when the guard ends, also on failure.
  class FirstAlloc {
   public:
    FirstAlloc(Decoder& d) : d_(&d) {}  // NOLINT: nothing charged yet
    FirstAlloc(Decoder& d, int64_t n, size_t unit) : d_(&d) { Take(n, unit); }
    ~FirstAlloc() { d_->first_alloc_ -= charged_; }
    FirstAlloc(const FirstAlloc&) = delete;
    FirstAlloc& operator=(const FirstAlloc&) = delete;
    // Charges the first allocation for n elements of unit bytes; the element count.
    int64_t Take(int64_t n, size_t unit);
    int64_t len() const { return len_; }

   private:
    Decoder* d_;
    int64_t len_ = 0;
    uint64_t charged_ = 0;
  };
  // Bytes of first allocations held by the containers being decoded.
  uint64_t FirstAllocOutstanding() const { return first_alloc_; }

  // ---- reader switch ----
  uint8_t ReadN1() {
    if (mode_ == Mode::kBytes) {
      if (c_ >= in_.size()) FailEOFBytes();
      return static_cast<uint8_t>(in_[c_++]);
    }
    return ReadN1Stream();
  }
  // The next k bytes (a view, valid until the next read).
  std::string_view ReadX(size_t k);
  void ReadB(char* p, size_t k);
  void UnreadN1();

 private:
  enum class Mode : uint8_t { kBytes, kIO, kBuffered };
  friend struct DecoderTestPeer;

  void ResetCommon();
  [[gnu::noinline]] void DecodeIntoHeld(Value& v);
  [[gnu::noinline]] void NakedMap(Value& v);
  [[gnu::noinline]] void NakedArray(Value& v);
  [[gnu::noinline]] void NakedScalar(Value& v);
  [[noreturn]] void FailEOFBytes();
  uint8_t ReadN1Stream();
  void ReadFullIO(char* p, size_t k);  // io reader: from the stream (or pending byte)
  size_t IORead(char* p, size_t k, base::Error* err);
  void IOUnread();
  void BufFill(char* p, size_t k);
  void Track();
  std::string_view StopTrack();
  void TrackAppend(const char* p, size_t k) {
    if (trb_) tr_.append(p, k);
  }
  uint8_t Bd() {
    if (!bd_read_) {
      bd_ = ReadN1();
      bd_read_ = true;
    }
    return bd_;
  }
  void Consume() { bd_read_ = false; }
  void UncacheRead();
  int64_t ReadContainerLen(uint8_t fix_limit, uint8_t fix_base, uint8_t code8, uint8_t code16, uint8_t code32);
  int64_t ReadStrLen();  // str or bin header of the cached byte, -1 for nil; fails otherwise
  int64_t ReadExtLen();
  uint64_t ReadBE(size_t k);
  // Reads n bytes as a view; streams of more than 64 bytes go to big_, in pieces.
  std::string_view ReadBytesView(size_t n);
  // Reads n bytes into dst, growing it in pieces of at most one chunk.
  void ReadBytesInto(size_t n, std::string& dst);
  void ReadChunked(size_t n, std::string& buf);
  void SkipBytes(size_t n);
  Time DecodeTimeBody(std::string_view b);

  MsgpackHandle* h_;
  base::Error err_;
  Mode mode_ = Mode::kBytes;
  // bytes reader
  std::string_view in_;
  size_t c_ = 0;
  size_t t_ = 0;
  // stream readers
  base::Reader* r_ = nullptr;
  ByteScanner* scan_ = nullptr;  // stream's own single-byte operations
  uint64_t n_ = 0;               // bytes consumed
  uint8_t l_ = 0;                // io reader: last byte delivered
  uint8_t ls_ = 0;               // 0 nothing read, 1 a given-back byte pending, 2 may give back
  bool trb_ = false;
  std::string tr_;
  char x_[32];
  // buffered reader
  PooledBuffer pb_;
  size_t bc_ = 0;    // next unread byte
  size_t blen_ = 0;  // valid bytes
  uint16_t calls_ = 0;
  // driver state
  uint8_t bd_ = 0;
  bool bd_read_ = false;
  // decoder state
  int16_t depth_ = 0;
  int16_t maxdepth_ = 1024;
  uint64_t first_alloc_ = 0;
  char b_[64];
  std::string big_;
  std::unique_ptr<std::unordered_set<std::string>> is_;
};

std::unique_ptr<Decoder> NewDecoder(base::Reader* r, MsgpackHandle& h);
// The buffer must outlive the decoder.
std::unique_ptr<Decoder> NewDecoderBytes(std::string_view in, MsgpackHandle& h);

// Decodes one value from an in-memory buffer with the handle.
template <class T>
base::Error Unmarshal(std::string_view data, T& target, MsgpackHandle& h);

}  // namespace codec
