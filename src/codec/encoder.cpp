/*
 * Turns scalars, container headers, extensions and times into MessagePack bytes and delivers them
 * to a string or a stream. Run is the entry that turns a thrown Failure into the kept err_, while
 * MustRun lets it escape; both go through MustEncodeCore, which counts nesting in calls_ so that
 * only the outermost encode opens and closes the destination. The write operations copy into the
 * window buf_[n_, cap_), and WriteSlow takes over when the window is full, growing the string or
 * flushing the stream. A destination has to be set by a reset before Run accepts a value.
 */
#include "codec/encoder.h"

#include <algorithm>
#include <exception>

#include "base/stack.h"
#include "codec/codec.h"

namespace codec {

namespace {
// Writes the low k bytes of v with the most significant first and drops the rest: v = 0x1234 with
// k = 2 gives 12 34. Negative integers rely on this, since their two's complement form is simply
// cut to the width.
inline void PutBE(char* p, uint64_t v, int k) {
  for (int i = k - 1; i >= 0; --i) {
    p[i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}
}  // namespace

// With a null destination the reset returns early, so err_ keeps ErrEncoderNotInitialized and Run
// returns that instead of encoding.
Encoder::Encoder(base::Writer* w, MsgpackHandle& h) : h_(&h), err_(ErrEncoderNotInitialized) { Reset(w); }

Encoder::Encoder(std::string* out, MsgpackHandle& h) : h_(&h), err_(ErrEncoderNotInitialized) { ResetBytes(out); }

Encoder::~Encoder() { Release(); }

void Encoder::Reset(base::Writer* w) {
  if (!w) return;
  bytes_ = false;
  w_ = w;
  have_stream_ = true;
  // Bytes still pending for the previous stream are dropped here, not flushed.
  n_ = 0;
  calls_ = 0;
  int64_t ws = h_->encode.WriterBufferSize;
  sz_ = ws < 1 ? 1024 : static_cast<size_t>(ws);
  if (cap_ < sz_ || !buf_) TakeBuf();
  ResetCommon();
}

void Encoder::ResetBytes(std::string* out) {
  if (!out) return;
  // Must run before bytes_ becomes true: Release does nothing in bytes mode, so the pooled buffer
  // would never be given back.
  if (!bytes_) Release();
  out->clear();
  if (out->capacity() < 1024) out->reserve(1024);
  out_ = out;
  bytes_ = true;
  buf_ = nullptr;
  cap_ = n_ = 0;
  calls_ = 0;
  ResetCommon();
}

// A string destination is written in place: while an encode runs the string
// is sized to its capacity and n_ counts the bytes written; at the end of the
// outermost encode it is cut back to them.
void Encoder::OpenBytes() {
  // Starting at the current size is what makes successive encodes append.
  n_ = out_->size();
  size_t cap = out_->capacity();
  // Guarantees at least 64 free bytes at the start: size 1000 with capacity 1024 opens a window of
  // 1064.
  if (cap < n_ + 64) cap = n_ + 64;
  out_->resize(cap);
  buf_ = out_->data();
  cap_ = out_->size();
}

void Encoder::SyncBytes() {
  out_->resize(n_);
  buf_ = nullptr;
  cap_ = 0;
}

void Encoder::Grow(size_t k) {
  if (!bytes_) return FlushOrFail();
  // Doubling keeps repeated small writes cheap; a large one sets the size itself. With cap_ 1024,
  // n_ 1000 and k 5000, doubling gives 2048, which is too little, so the string becomes 6000
  // bytes.
  size_t want = cap_ * 2;
  if (want < n_ + k) want = n_ + k;
  if (want < 1024) want = 1024;
  out_->resize(want);
  buf_ = out_->data();
  cap_ = out_->size();
}

void Encoder::ResetCommon() {
  err_ = nullptr;
  depth_ = 0;
  ci_.clear();
}

void Encoder::TakeBuf() {
  Release();
  PooledBuffer b = TakeBuffer(sz_);
  buf_ = b.data;
  cap_ = b.size;
}

void Encoder::Release() {
  // In bytes mode buf_ points into the caller's string, which must not reach the pool.
  if (bytes_) return;
  if (buf_) GiveBuffer({buf_, cap_});
  buf_ = nullptr;
  cap_ = 0;
}

// Offers the pending bytes to the stream and keeps what it did not take. If 60 of 100 bytes are
// accepted, the other 40 move to the front, n_ becomes 40 and the result is ErrShortWrite unless
// the stream gave its own error. A null result therefore means the buffer is empty.
base::Error Encoder::FlushErr() {
  if (n_ == 0) return nullptr;
  auto r = w_->Write(std::string_view(buf_, n_));
  size_t k = r.ok() ? *r : 0;
  if (k > n_) k = n_;
  base::Error err = r.error();
  size_t rest = n_ - k;
  if (rest > 0 && !err) err = base::ErrShortWrite;
  if (k > 0 && rest > 0) std::memmove(buf_, buf_ + k, rest);
  n_ = rest;
  return err;
}

void Encoder::FlushOrFail() {
  if (base::Error err = FlushErr()) Fail(err);
  // A stream that took nothing but reported no error is already a short write.
}

void Encoder::WriteSlow(const char* p, size_t k) {
  if (bytes_) {
    if (calls_ == 0) {  // a write outside an encode goes straight to the string
      out_->append(p, k);
      return;
    }
    Grow(k);
    std::memcpy(buf_ + n_, p, k);
    n_ += k;
    return;
  }
  // Fills the buffer to the brim before each flush. With cap_ 1024, n_ 1000 and k 3000 it copies
  // 24, 1024 and 1024 bytes, flushing after each, and leaves 928 buffered. A failed flush throws
  // out of the loop.
  while (k > cap_ - n_) {
    size_t room = cap_ - n_;
    if (room) std::memcpy(buf_ + n_, p, room);
    n_ += room;
    p += room;
    k -= room;
    FlushOrFail();
  }
  if (k) std::memcpy(buf_ + n_, p, k);
  n_ += k;
}

base::Error Encoder::EndErr() {
  if (bytes_) return nullptr;  // the appender writes straight into the caller's string
  if (n_ > 0) return FlushErr();
  return nullptr;
}

namespace {
// Errors that Run stores as they are, so callers can compare against them; the others get wrapped
// in an EncodeError carrying the handle's name.
bool PassesUnchanged(const base::Error& err) {
  return err == base::ErrEOF || err == base::ErrUnexpectedEOF || err == ErrEncoderNotInitialized ||
         err == ErrDecoderNotInitialized;
}
}  // namespace

void Encoder::MustEncodeCore(void (*fn)(Encoder&, const void*), const void* v) {
  if (bytes_) {
    if (calls_ == 0) OpenBytes();
    ++calls_;
    try {
      fn(*this, v);
    } catch (...) {
      // Undoes the count on the way out, so the outermost level still cuts the string back to the
      // bytes written.
      --calls_;
      if (calls_ == 0) SyncBytes();
      throw;
    }
    --calls_;
    if (calls_ == 0) SyncBytes();
    return;
  }
  // The previous outermost encode gives the buffer back unless ExplicitRelease is set, so a new
  // one may be needed.
  if (!buf_) TakeBuf();
  ++calls_;
  fn(*this, v);
  --calls_;
  if (calls_ == 0) {
    // Flushing has to come before Release, which discards the buffer together with its contents.
    if (base::Error err = EndErr()) Fail(err);
    if (!h_->ExplicitRelease) Release();
  }
}

namespace {

// Stack one level of nesting may take while encoding, with room to spare
// (measured in optimised builds: 80 bytes a level of arrays of dynamic
// values, about 220 of maps, 140 of records, 580 of maps in canonical order
// whose keys nest; under AddressSanitizer 500, 1.8 KiB, 1.2 KiB and 3 KiB).
constexpr size_t kStackPerLevel = base::kSanitizedFrames ? 3584 : 1536;

}  // namespace

base::Error Encoder::Run(void (*fn)(Encoder&, const void*), const void* v) {
  if (err_) return err_;
  // An encode from the top counts its depth against the stack of the thread
  // it runs on.
  if (calls_ == 0) {
    // At 1536 bytes a level, the full 2048 levels take 3 MiB of stack, and 7 MiB at the
    // sanitizer's 3584. A nested Encode keeps the limit set by the outermost one.
    max_depth_ = static_cast<int>(std::min<size_t>(kMaxEncodeDepth, base::StackLevels(kStackPerLevel)));
  }
  const uint16_t outer_calls = calls_;  // above 0 for an Encode nested in a self-encoding type
  const int outer_depth = depth_;
  base::Error failure;
  try {
    MustEncodeCore(fn, v);
    // A nested Encode hands what is pending to the stream.
    if (!bytes_ && calls_ > 0) {
      if (base::Error err = EndErr()) Fail(err);
    }
    if (calls_ == 0) depth_ = 0;
    // A nested Encode that failed leaves its error: the value written around it
    // is incomplete, so the outer Encode fails too.
    return err_;
  } catch (const Failure& f) {
    // The fallback keeps failure non-null; a null err_ would read as success.
    failure = f.err ? f.err : base::New("unknown failure");
  } catch (const std::exception& ex) {
    failure = base::New(ex.what());
  }
  // A throw skips the matching decrements of calls_ and depth_, so both return to their values at
  // entry and an enclosing encode can carry on counting.
  calls_ = outer_calls;
  depth_ = outer_depth;
  if (outer_calls == 0) {
    // Hand over what was buffered so far, however the encode ended.
    if (bytes_) {
      if (buf_) SyncBytes();
    } else if (buf_) {
      (void)EndErr();
    }
    depth_ = 0;
    // Records left by a throw never reached CircularRemove; a stale address would look like a
    // cycle in a later encode.
    ci_.clear();
  }
  if (PassesUnchanged(failure))
    err_ = failure;
  else
    err_ = base::Error(std::make_shared<EncodeError>(std::string(h_->Name()), failure));
  return err_;
}

void Encoder::MustRun(void (*fn)(Encoder&, const void*), const void* v) {
  if (err_) Fail(err_);
  MustEncodeCore(fn, v);
}

// ---- writes ----
void Encoder::EncodeIntSlow(int64_t v) {
  // Non-negative values switch to the unsigned forms here: 200 becomes cc c8 instead of the signed
  // d1 00 c8.
  if (h_->PositiveIntUnsigned && v >= 0) return EncodeUint(static_cast<uint64_t>(v));
  char b[9];
  if (v >= -32 && v <= 127) {
    if (h_->NoFixedNum) {
      b[0] = static_cast<char>(0xd0);
      b[1] = static_cast<char>(v);
      return WriteB(b, 2);
    }
    // The low byte is the whole encoding: 5 is 05 and -1 is ff.
    return WriteN1(static_cast<uint8_t>(v));
  }
  // Only negatives are left for this form, because -32 to 127 returned above: -100 gives d0 9c.
  if (v >= -128 && v < -32) {
    b[0] = static_cast<char>(0xd0);
    b[1] = static_cast<char>(v);
    return WriteB(b, 2);
  }
  if (v >= -32768 && v <= 32767) {
    b[0] = static_cast<char>(0xd1);
    PutBE(b + 1, static_cast<uint64_t>(v), 2);
    return WriteB(b, 3);
  }
  if (v >= -2147483648LL && v <= 2147483647LL) {
    b[0] = static_cast<char>(0xd2);
    PutBE(b + 1, static_cast<uint64_t>(v), 4);
    return WriteB(b, 5);
  }
  b[0] = static_cast<char>(0xd3);
  PutBE(b + 1, static_cast<uint64_t>(v), 8);
  WriteB(b, 9);
}

// Picks the shortest unsigned form that holds v: 200 is cc c8, 70000 is ce 00 01 11 70.
void Encoder::EncodeUintSlow(uint64_t v) {
  char b[9];
  if (v <= 127) {
    if (h_->NoFixedNum) {
      b[0] = static_cast<char>(0xcc);
      b[1] = static_cast<char>(v);
      return WriteB(b, 2);
    }
    return WriteN1(static_cast<uint8_t>(v));
  }
  if (v <= 0xff) {
    b[0] = static_cast<char>(0xcc);
    b[1] = static_cast<char>(v);
    return WriteB(b, 2);
  }
  if (v <= 0xffff) {
    b[0] = static_cast<char>(0xcd);
    PutBE(b + 1, v, 2);
    return WriteB(b, 3);
  }
  if (v <= 0xffffffffULL) {
    b[0] = static_cast<char>(0xce);
    PutBE(b + 1, v, 4);
    return WriteB(b, 5);
  }
  b[0] = static_cast<char>(0xcf);
  PutBE(b + 1, v, 8);
  WriteB(b, 9);
}

void Encoder::EncodeFloat32(float f) {
  uint32_t u;
  // Copies the bit pattern without converting the value: 1.5 is 3fc00000, written as ca 3f c0 00
  // 00.
  std::memcpy(&u, &f, 4);
  char b[5];
  b[0] = static_cast<char>(0xca);
  PutBE(b + 1, u, 4);
  WriteB(b, 5);
}

void Encoder::EncodeFloat64(double f) {
  uint64_t u;
  std::memcpy(&u, &f, 8);
  char b[9];
  b[0] = static_cast<char>(0xcb);
  PutBE(b + 1, u, 8);
  WriteB(b, 9);
}

// Picks the shortest header for length n among the forms a family has; a zero fix_limit or code8
// says that form does not exist. Length 40 is d9 28 with an 8-bit code and da 00 28 without one.
// fix_limit is exclusive, which keeps n within the bits fix_base leaves clear: 0xa0 | 31 is bf.
void Encoder::WriteHeader(uint8_t fix_limit, uint8_t fix_base, uint8_t code8, uint8_t code16, uint8_t code32,
                          uint64_t n) {
  char b[5];
  if (fix_limit != 0 && n < fix_limit) return WriteN1(static_cast<uint8_t>(fix_base | n));
  if (code8 != 0 && n < 256) {
    b[0] = static_cast<char>(code8);
    b[1] = static_cast<char>(n);
    return WriteB(b, 2);
  }
  if (n < 65536) {
    b[0] = static_cast<char>(code16);
    PutBE(b + 1, n, 2);
    return WriteB(b, 3);
  }
  if (n > 0xffffffffULL) Failf("length %d does not fit a MessagePack header", n);
  b[0] = static_cast<char>(code32);
  PutBE(b + 1, n, 4);
  WriteB(b, 5);
}

// Header forms: legacy raw a0/-/da/db, str a0/d9/da/db, bin -/c4/c5/c6,
// array 90/-/dc/dd, map 80/-/de/df.
void Encoder::EncodeStringEncSlow(std::string_view s) {
  if (h_->WriteExt)
    WriteHeader(32, 0xa0, 0xd9, 0xda, 0xdb, s.size());
  else
    WriteHeader(32, 0xa0, 0, 0xda, 0xdb, s.size());
  WriteB(s.data(), s.size());
}

// A present but empty view still gets a header, c4 00 or a0; only the Bytes overload writes nil.
void Encoder::EncodeStringBytesRaw(std::string_view b) {
  if (h_->WriteExt)
    WriteHeader(0, 0x00, 0xc4, 0xc5, 0xc6, b.size());
  else
    WriteHeader(32, 0xa0, 0, 0xda, 0xdb, b.size());
  WriteB(b.data(), b.size());
}

void Encoder::EncodeString(uint8_t char_encoding, std::string_view s) {
  if (char_encoding == 255 && h_->WriteExt)
    WriteHeader(0, 0x00, 0xc4, 0xc5, 0xc6, s.size());
  else
    WriteHeader(32, 0xa0, 0, 0xda, 0xdb, s.size());
  WriteB(s.data(), s.size());
}

void Encoder::EncodeStringBytes(uint8_t char_encoding, const Bytes& b) {
  if (b.nil()) return EncodeNil();
  EncodeString(char_encoding, b.view());
}

// Fifteen elements fit the one-byte header 9f; sixteen need dc 00 10.
void Encoder::WriteArrayStart(size_t n) { WriteHeader(16, 0x90, 0, 0xdc, 0xdd, n); }
void Encoder::WriteMapStart(size_t n) { WriteHeader(16, 0x80, 0, 0xde, 0xdf, n); }

// Lengths 1, 2, 4, 8 and 16 have codes of their own and carry no length field; others, zero
// included, put the length before the tag. With tag 5, length 4 gives d6 05 and length 3 gives c7
// 03 05.
void Encoder::WriteExtPreamble(uint8_t tag, uint64_t n) {
  char b[6];
  switch (n) {
    case 1: b[0] = static_cast<char>(0xd4); break;
    case 2: b[0] = static_cast<char>(0xd5); break;
    case 4: b[0] = static_cast<char>(0xd6); break;
    case 8: b[0] = static_cast<char>(0xd7); break;
    case 16: b[0] = static_cast<char>(0xd8); break;
    default:
      if (n < 256) {
        b[0] = static_cast<char>(0xc7);
        b[1] = static_cast<char>(n);
        b[2] = static_cast<char>(tag);
        return WriteB(b, 3);
      }
      if (n < 65536) {
        b[0] = static_cast<char>(0xc8);
        PutBE(b + 1, n, 2);
        b[3] = static_cast<char>(tag);
        return WriteB(b, 4);
      }
      if (n > 0xffffffffULL) Failf("length %d does not fit a MessagePack header", n);
      b[0] = static_cast<char>(0xc9);
      PutBE(b + 1, n, 4);
      b[5] = static_cast<char>(tag);
      return WriteB(b, 6);
  }
  b[1] = static_cast<char>(tag);
  WriteB(b, 2);
}

void Encoder::EncodeExt(const void* value, uint64_t tag, Ext* ext) {
  if (!ext) Failf("no extension registered for the tag %v", tag);
  auto r = ext->WriteExt(value);
  if (!r.ok()) Fail(r.error());
  // bs refers into r, so r has to outlive the writes below.
  const Bytes& bs = *r;
  if (bs.nil()) return EncodeNil();
  if (h_->WriteExt) {
    WriteExtPreamble(static_cast<uint8_t>(tag & 0xff), bs.size());
    WriteB(bs.data(), bs.size());
  } else {
    // The tag is not written in this form; the payload goes out as a plain byte string.
    EncodeStringBytesRaw(bs.view());
  }
}

void Encoder::EncodeRawExt(const RawExt& re) {
  WriteExtPreamble(static_cast<uint8_t>(re.Tag & 0xff), re.Data.size());
  WriteB(re.Data.data(), re.Data.size());
}

// Chooses the shortest of three timestamp bodies: 4 bytes of seconds, 8 bytes with nanoseconds
// above 34 bits of seconds, or 12 bytes with the two apart for negative or larger seconds. One
// second exactly is d6 ff 00 00 00 01; without WriteExt the same body follows a raw string header.
void Encoder::EncodeTime(const Time& t) {
  if (t.IsZero()) return EncodeNil();
  char body[12];
  size_t n;
  uint64_t s = static_cast<uint64_t>(t.sec);
  if (t.sec >= 0 && s < (uint64_t{1} << 34)) {
    uint64_t d64 = (static_cast<uint64_t>(t.nsec) << 34) | s;
    // True only when nsec is zero and the seconds fit 32 bits, as any nanosecond sets a bit from
    // 34 up.
    if (d64 < (uint64_t{1} << 32)) {
      PutBE(body, d64, 4);
      n = 4;
    } else {
      PutBE(body, d64, 8);
      n = 8;
    }
  } else {
    PutBE(body, static_cast<uint64_t>(t.nsec), 4);
    PutBE(body + 4, s, 8);
    n = 12;
  }
  if (h_->WriteExt)
    WriteExtPreamble(0xff, n);
  else
    WriteHeader(32, 0xa0, 0, 0xda, 0xdb, n);
  WriteB(body, n);
}

void Encoder::RawBytes(const Raw& r) {
  if (!h_->encode.Raw) Failf("Raw values cannot be encoded: %v", r.String());
  Asis(r.view());
}

// Returns true when addr is already being encoded further out, and then adds nothing. A caller
// should call CircularRemove only after a false result, or it would remove the outer record's
// entry.
bool Encoder::CircularAdd(const void* addr) {
  for (const void* a : ci_)
    if (a == addr) return true;
  ci_.push_back(addr);
  return false;
}

void Encoder::CircularRemove(const void* addr) {
  // Searches from the end because the innermost record was added last.
  for (size_t i = ci_.size(); i-- > 0;) {
    if (ci_[i] == addr) {
      ci_.erase(ci_.begin() + static_cast<long>(i));
      return;
    }
  }
}

std::unique_ptr<Encoder> NewEncoder(base::Writer* w, MsgpackHandle& h) { return std::make_unique<Encoder>(w, h); }
std::unique_ptr<Encoder> NewEncoderBytes(std::string* out, MsgpackHandle& h) {
  return std::make_unique<Encoder>(out, h);
}

// ---- canonical order ----
std::vector<size_t> OrderByBytes(std::string_view all, const std::vector<std::pair<size_t, size_t>>& spans) {
  std::vector<size_t> idx(spans.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return all.substr(spans[a].first, spans[a].second) < all.substr(spans[b].first, spans[b].second);
  });
  return idx;
}

// Explicitly instantiates SortCanonical for the listed key kinds, which requires its template
// definition to be visible through the includes.
#define CODEC_SORT(K) template void SortCanonical<K>(std::vector<KeyRef<K>>&);
CODEC_BUILTIN_KEY_KINDS(CODEC_SORT)
#undef CODEC_SORT

}  // namespace codec
