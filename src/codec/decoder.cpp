/*
 * Decodes MessagePack values from an in-memory view, an unbuffered reader or a buffered reader,
 * with mode_ choosing the source. A decode enters through Run or MustRun, which deal with a nil at
 * the top and then call back into the typed reads. Those look at the current descriptor byte
 * through Bd(), mark it used with Consume(), and fetch the payload through the byte readers.
 * Failures travel as exceptions up to Run, which keeps them in err_, so the decoder does no more
 * work until it is reset. Many reads return views into the input or into scratch members that
 * later reads overwrite, so a view must be used or copied before reading on.
 */
#include "codec/decoder.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "base/stack.h"
#include "codec/codec.h"

namespace codec {

namespace {
constexpr const char* kUnrecognized = "unrecognized descriptor byte";

// Names a descriptor byte for error messages. The ranges cover the whole byte space except 0xc1,
// which is the one value that falls through to "unknown".
const char* MpDesc(uint8_t b) {
  if (b == 0xc0) return "nil";
  if (b == 0xc2) return "false";
  if (b == 0xc3) return "true";
  if (b == 0xca || b == 0xcb) return "float";
  if (b >= 0xcc && b <= 0xcf) return "uint";
  if ((b >= 0xd0 && b <= 0xd3) || b <= 0x7f || b >= 0xe0) return "int";
  if ((b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb)) return "string|bytes";
  if (b >= 0xc4 && b <= 0xc6) return "bytes";
  if ((b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd) return "array";
  if ((b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf) return "map";
  if ((b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8)) return "ext";
  return "unknown";
}
inline unsigned U(uint8_t b) { return b; }
inline bool IsStr(uint8_t b) { return (b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb); }
inline bool IsBin(uint8_t b) { return b >= 0xc4 && b <= 0xc6; }
inline bool IsArray(uint8_t b) { return (b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd; }
inline bool IsMap(uint8_t b) { return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf; }
inline bool IsExt(uint8_t b) { return (b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8); }
// Joins k bytes, most significant first: 01 02 gives (1 << 8) | 2 = 258. k must not exceed 8, or
// the leading bytes are shifted out. The cast to uint8_t keeps bytes of 0x80 and up from being
// sign-extended into the higher bits.
inline uint64_t BE(const char* p, size_t k) {
  uint64_t v = 0;
  for (size_t i = 0; i < k; ++i) v = (v << 8) | static_cast<uint8_t>(p[i]);
  return v;
}
// Writes v in base two by putting each low bit in front of the earlier ones, so 5 gives "101".
// Zero needs its own case because the loop would produce no digits for it.
std::string Binary(uint64_t v) {
  if (v == 0) return "0";
  std::string s;
  while (v) {
    s.insert(s.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  }
  return s;
}
// These errors are returned as they are, so that callers can compare a result with them directly.
// Run wraps the others in a DecodeError.
bool PassesUnchanged(const base::Error& err) {
  return err == base::ErrEOF || err == base::ErrUnexpectedEOF || err == ErrEncoderNotInitialized ||
         err == ErrDecoderNotInitialized;
}
}  // namespace

// err_ starts as not initialized and is cleared only in ResetCommon. A null reader makes Reset
// return early, so the decoder then reports that error from Run instead of reading through a null
// pointer.
Decoder::Decoder(base::Reader* r, MsgpackHandle& h) : h_(&h), err_(ErrDecoderNotInitialized) {
  if (h.decode.InternString) is_ = std::make_unique<std::unordered_set<std::string>>(32);
  Reset(r);
}

Decoder::Decoder(std::string_view in, MsgpackHandle& h) : h_(&h), err_(ErrDecoderNotInitialized) {
  if (h.decode.InternString) is_ = std::make_unique<std::unordered_set<std::string>>(32);
  ResetBytes(in);
}

Decoder::~Decoder() {
  GiveBuffer(pb_);
  pb_ = {};
}

void Decoder::Reset(base::Reader* r) {
  // A null reader leaves the source, the position and any kept error as they were.
  if (!r) return;
  r_ = r;
  n_ = 0;
  l_ = 0;
  ls_ = 0;
  trb_ = false;
  tr_.clear();
  if (h_->decode.ReaderBufferSize > 0) {
    mode_ = Mode::kBuffered;
    scan_ = nullptr;
    bc_ = 0;
    blen_ = 0;
    calls_ = 0;
    // A buffer that is already large enough is kept across resets. Only a smaller one is given
    // back and replaced.
    if (pb_.size < static_cast<size_t>(h_->decode.ReaderBufferSize)) {
      GiveBuffer(pb_);
      pb_ = TakeBuffer(static_cast<size_t>(h_->decode.ReaderBufferSize));
    }
  } else {
    mode_ = Mode::kIO;
    // A reader that also offers ReadByte and UnreadByte does its own one-byte pushback. For others
    // scan_ is null, and l_ and ls_ provide it.
    scan_ = dynamic_cast<ByteScanner*>(r);
  }
  ResetCommon();
}

void Decoder::ResetBytes(std::string_view in) {
  // A view with a null data pointer, such as a default-constructed one, changes nothing. An empty
  // view with a non-null pointer is accepted, and the first read from it ends in ErrEOF.
  if (in.data() == nullptr) return;
  mode_ = Mode::kBytes;
  in_ = in;
  c_ = 0;
  t_ = 0;
  ResetCommon();
}

namespace {

// Stack one level of nesting may take while decoding, with room to spare
// (measured: about 500 bytes a level of arrays or maps of dynamic values and
// 270 of records in optimised builds; under AddressSanitizer 1.7 KiB and
// 2.5 KiB).
constexpr size_t kStackPerLevel = base::kSanitizedFrames ? 4096 : 1536;

}  // namespace

int16_t Decoder::DepthLimit() const {
  // As deep as the handle allows and the calling thread's stack holds.
  const size_t stack = base::StackLevels(kStackPerLevel);
  return static_cast<int16_t>(std::min<size_t>(static_cast<size_t>(h_->MaxDepthOrDefault()), stack));
}

void Decoder::ResetCommon() {
  err_ = nullptr;
  depth_ = 0;
  maxdepth_ = DepthLimit();
  bd_read_ = false;
}

void Decoder::Release() {
  if (mode_ == Mode::kBuffered && bc_ < blen_) return;  // bytes read ahead are never dropped
  GiveBuffer(pb_);
  pb_ = {};
  bc_ = blen_ = 0;
}

// A descriptor byte that is cached but not yet consumed is already counted, since it has been read
// from the source; UncacheRead takes it off again.
int64_t Decoder::NumBytesRead() const {
  return mode_ == Mode::kBytes ? static_cast<int64_t>(c_) : static_cast<int64_t>(n_);
}

// Runs fn and turns anything it throws as Failure or std::exception into a returned error. The
// error stays in err_, so later calls return it at once until a reset succeeds. zero is called
// instead of fn when the stream holds nil.
base::Error Decoder::Run(void (*fn)(Decoder&, void*), void* target, void (*zero)(void*)) {
  if (err_) return err_;
  // A decode from the top counts its depth against the stack of the thread
  // it runs on (a decoder may be made on another).
  if (depth_ == 0) maxdepth_ = DepthLimit();
  base::Error failure;
  try {
    // This sits inside the try because reading the descriptor byte can itself fail, for example at
    // the end of the input.
    if (TryDecodeAsNil()) {
      zero(target);
      return nullptr;
    }
    if (mode_ == Mode::kBuffered) {
      ++calls_;
      fn(*this, target);
      --calls_;
    } else {
      fn(*this, target);
    }
    // A nested Decode (from a self-decoding type) that failed leaves its error.
    return err_;
  } catch (const Failure& f) {
    failure = f.err ? f.err : base::New("unknown failure");
  } catch (const std::exception& ex) {
    failure = base::New(ex.what());
  }
  // Errors that do not pass unchanged are wrapped with the handle's name and the number of bytes
  // read up to the failure.
  if (PassesUnchanged(failure))
    err_ = failure;
  else
    err_ = base::Error(std::make_shared<DecodeError>(std::string(h_->Name()), failure, NumBytesRead()));
  return err_;
}

// The counterpart of Run that catches nothing: failures go on to the caller's own handler. An
// error kept from an earlier decode is raised again before any byte is read.
void Decoder::MustRun(void (*fn)(Decoder&, void*), void* target, void (*zero)(void*)) {
  if (err_) Fail(err_);
  if (TryDecodeAsNil()) {
    zero(target);
    return;
  }
  fn(*this, target);
}

// Decides how many elements may be allocated up front for a stated length n, so that nested
// containers with large false lengths cannot each claim a full allocation. The granted bytes are
// added to first_alloc_, which is shared through the decoder.
int64_t Decoder::FirstAlloc::Take(int64_t n, size_t unit) {
  // The charge of an earlier Take on this object is withdrawn first, so that calling it again does
  // not count the same container twice.
  d_->first_alloc_ -= charged_;
  charged_ = 0;
  int64_t m = InferLen(n, d_->h_->decode.MaxInitLen, unit);
  if (unit == 0 || m <= 0) return len_ = m;
  uint64_t held = d_->first_alloc_;
  // When nothing else is charged, the length from InferLen stands as it is. Otherwise it is cut to
  // what remains of the budget: with 100 bytes left and a unit of 24, at most 100 / 24 = 4
  // elements are granted. The result may be 0.
  if (held > 0) {
    uint64_t left = held < static_cast<uint64_t>(kInitBudgetBytes) ? kInitBudgetBytes - held : 0;
    if (static_cast<uint64_t>(m) > left / unit) m = static_cast<int64_t>(left / unit);
  }
  charged_ = static_cast<uint64_t>(m) * unit;
  d_->first_alloc_ += charged_;
  return len_ = m;
}

// ---------------------------------------------------------------------------
// Readers.
void Decoder::FailEOFBytes() {
  // Moving to the end makes NumBytesRead report the whole input as read when a value is cut short.
  c_ = in_.size();
  Fail(base::ErrEOF);
}

// Reads up to k bytes and may return fewer, so callers loop. A return of 0 with k above 0 comes
// with an error set. ls_ is 0 before the first read, 2 once l_ holds the last byte delivered, and
// 1 when that byte has been unread and is due again.
size_t Decoder::IORead(char* p, size_t k, base::Error* err) {
  *err = nullptr;
  if (k == 0) return 0;
  // A byte that was unread is delivered alone, even if more was asked for, and the reader is not
  // touched.
  if (ls_ == 1) {
    p[0] = static_cast<char>(l_);
    ls_ = 2;
    return 1;
  }
  // An empty read without an error is retried, but not without end: after 100 of them in a row the
  // reader is reported as stuck.
  for (int tries = 0; tries < 100; ++tries) {
    auto r = r_->Read(p, k);
    if (!r.ok()) {
      *err = r.error();
      return 0;
    }
    if (*r > 0) {
      // A reader that claims more than k bytes is cut to k, so that the index below stays inside
      // the caller's buffer.
      size_t got = *r > k ? k : *r;
      l_ = static_cast<uint8_t>(p[got - 1]);
      ls_ = 2;
      return got;
    }
  }
  *err = base::New("multiple Read calls return no data or error");
  return 0;
}

uint8_t Decoder::ReadN1Stream() {
  uint8_t b;
  if (mode_ == Mode::kBuffered) {
    if (bc_ < blen_) {
      b = static_cast<uint8_t>(pb_.data[bc_++]);
      ++n_;
      if (trb_) tr_.push_back(static_cast<char>(b));
      return b;
    }
    char c;
    // BufFill updates n_ and the tracked bytes itself, so this path returns without reaching the
    // counting at the end.
    BufFill(&c, 1);
    return static_cast<uint8_t>(c);
  }
  if (scan_) {
    auto r = scan_->ReadByte();
    if (!r.ok()) Fail(r.error());
    b = *r;
  } else {
    char c;
    base::Error err;
    if (IORead(&c, 1, &err) == 0) Fail(err ? err : base::ErrEOF);
    b = static_cast<uint8_t>(c);
  }
  ++n_;
  if (trb_) tr_.push_back(static_cast<char>(b));
  return b;
}

// Fills p completely or fails. n_ and the tracked bytes are updated only after all k bytes have
// arrived, not for a part that was read before a failure.
void Decoder::ReadFullIO(char* p, size_t k) {
  size_t got = 0;
  while (got < k) {
    base::Error err;
    size_t m;
    if (scan_) {
      auto r = scan_->Read(p + got, k - got);
      if (!r.ok()) {
        err = r.error();
        m = 0;
      } else {
        m = *r > k - got ? k - got : *r;
      }
    } else {
      m = IORead(p + got, k - got, &err);
    }
    got += m;
    if (m == 0 && err) Fail(err);
  }
  n_ += k;
  TrackAppend(p, k);
}

void Decoder::BufFill(char* p, size_t k) {
  // The buffered bytes are used up; p gets k more bytes.
  size_t filled = 0;
  // A request larger than the whole buffer goes straight into p, which saves a copy. The last byte
  // is then stored as an already read one-byte buffer, so that UnreadN1 can still step back by
  // one.
  if (k > pb_.size) {
    size_t got = 0;
    while (got < k) {
      base::Error err;
      size_t m = IORead(p + got, k - got, &err);
      if (m == 0 && err) Fail(err);
      got += m;
    }
    n_ += k;
    pb_.data[0] = p[k - 1];
    blen_ = 1;
    bc_ = 1;
    TrackAppend(p, k);
    return;
  }
  // Each round asks for a full buffer, and what p does not need stays for later reads. With a
  // buffer of 8, k = 5 and reads of 3 and then 8 bytes, the first round copies 3, the second
  // copies 2, and bc_ = 2 leaves 6 bytes ahead.
  while (filled < k) {
    base::Error err;
    size_t m = IORead(pb_.data, pb_.size, &err);
    if (m == 0) Fail(err ? err : base::ErrEOF);
    blen_ = m;
    size_t take = std::min(m, k - filled);
    std::memcpy(p + filled, pb_.data, take);
    bc_ = take;
    filled += take;
  }
  n_ += k;
  TrackAppend(p, k);
}

void Decoder::ReadB(char* p, size_t k) {
  if (k == 0) return;
  switch (mode_) {
    case Mode::kBytes:
      // Comparing with what remains, rather than testing c_ + k, cannot overflow for a huge k,
      // because c_ never passes the end of the input.
      if (k > in_.size() - c_) FailEOFBytes();
      std::memcpy(p, in_.data() + c_, k);
      c_ += k;
      return;
    case Mode::kIO:
      ReadFullIO(p, k);
      return;
    case Mode::kBuffered: {
      size_t have = blen_ - bc_;
      size_t take = std::min(have, k);
      // The part served from the buffer is counted and tracked here, and BufFill does the same for
      // the rest, so each byte is counted once.
      if (take) {
        std::memcpy(p, pb_.data + bc_, take);
        bc_ += take;
        n_ += take;
        TrackAppend(p, take);
      }
      if (take < k) BufFill(p + take, k - take);
      return;
    }
  }
}

// Returns k bytes without copying where it can: from the input, or from the read buffer if all k
// are already there. Otherwise they are gathered in x_ or big_. Outside byte mode the next read
// may overwrite what the view points to.
std::string_view Decoder::ReadX(size_t k) {
  if (k == 0) return {};
  if (mode_ == Mode::kBytes) {
    if (k > in_.size() - c_) FailEOFBytes();
    std::string_view v = in_.substr(c_, k);
    c_ += k;
    return v;
  }
  if (mode_ == Mode::kBuffered && blen_ - bc_ >= k) {
    std::string_view v(pb_.data + bc_, k);
    bc_ += k;
    n_ += k;
    TrackAppend(v.data(), k);
    return v;
  }
  if (k < sizeof x_) {
    ReadB(x_, k);
    return std::string_view(x_, k);
  }
  big_.resize(k);
  ReadB(big_.data(), k);
  return big_;
}

// Puts the last byte back, so that the next read delivers it again. Only one step back is
// supported in the unbuffered mode. The count and the tracked bytes are taken back too, which
// keeps them in line with the position.
void Decoder::UnreadN1() {
  switch (mode_) {
    case Mode::kBytes:
      if (c_ == 0 || in_.empty()) Fail("cannot unread last byte read");
      --c_;
      return;
    case Mode::kIO:
      if (scan_) {
        if (base::Error err = scan_->UnreadByte()) Fail(err);
      } else {
        if (ls_ == 0) Fail("cannot unread - nothing has been read");
        if (ls_ == 1) Fail("cannot unread - last byte has not been read");
        if (ls_ != 2) Fail("cannot unread - reason unknown");
        ls_ = 1;
      }
      --n_;
      if (trb_ && !tr_.empty()) tr_.pop_back();
      return;
    case Mode::kBuffered:
      if (bc_ == 0) Fail("cannot unread - nothing has been read");
      --bc_;
      --n_;
      if (trb_ && !tr_.empty()) tr_.pop_back();
      return;
  }
}

// Starts recording the raw bytes read. In byte mode the start position is enough, as the input
// stays in place; a stream has to copy the bytes into tr_ as they pass.
void Decoder::Track() {
  if (mode_ == Mode::kBytes) {
    t_ = c_;
  } else {
    tr_.clear();
    trb_ = true;
  }
}

// In the stream modes the view points into tr_, which the next Track clears.
std::string_view Decoder::StopTrack() {
  if (mode_ == Mode::kBytes) return in_.substr(t_, c_ - t_);
  trb_ = false;
  return tr_;
}

// Returns a cached descriptor byte to the source, so that the source position is again at the
// start of the value.
void Decoder::UncacheRead() {
  if (bd_read_) {
    UnreadN1();
    bd_read_ = false;
  }
}

// ---------------------------------------------------------------------------
// Format reads.
uint64_t Decoder::ReadBE(size_t k) {
  // k must be at most 8, the size of tmp below and of the result. In byte mode the value is built
  // straight from the input.
  if (mode_ == Mode::kBytes) {
    if (k > in_.size() - c_) FailEOFBytes();
    uint64_t v = BE(in_.data() + c_, k);
    c_ += k;
    return v;
  }
  char tmp[8];
  ReadB(tmp, k);
  return BE(tmp, k);
}

// Reads the length of a container or string whose format is described by the arguments; 0 for
// fix_limit or code8 means that form does not exist. Returns -1 for nil. For an array with
// fix_base 0x90, the byte 0x93 gives 0x93 - 0x90 = 3, while 0xdc takes the length from the next
// two bytes. On an unknown descriptor it fails before consuming it.
int64_t Decoder::ReadContainerLen(uint8_t fix_limit, uint8_t fix_base, uint8_t code8, uint8_t code16,
                                  uint8_t code32) {
  uint8_t b = Bd();
  int64_t n;
  if (b == 0xc0) {
    n = -1;
  } else if (code8 != 0 && b == code8) {
    Consume();
    return static_cast<int64_t>(ReadBE(1));
  } else if (b == code16) {
    Consume();
    return static_cast<int64_t>(ReadBE(2));
  } else if (b == code32) {
    Consume();
    return static_cast<int64_t>(ReadBE(4));
  } else if (fix_limit != 0 && b >= fix_base && b < fix_base + fix_limit) {
    n = b - fix_base;
  } else {
    Failf("cannot read container length: %s: hex: %x, decimal: %d", kUnrecognized, U(b), U(b));
  }
  Consume();
  return n;
}

int64_t Decoder::ReadArrayStart() { return ReadContainerLen(16, 0x90, 0, 0xdc, 0xdd); }
int64_t Decoder::ReadMapStart() { return ReadContainerLen(16, 0x80, 0, 0xde, 0xdf); }

// Returns -1 for nil and -2 for a descriptor that is neither string nor binary. The -2 case leaves
// the descriptor unconsumed, and callers must test for it before using the length.
int64_t Decoder::ReadStrLen() {
  uint8_t b = Bd();
  if (b == 0xc0) {
    Consume();
    return -1;
  }
  if (IsBin(b)) return ReadContainerLen(0, 0, 0xc4, 0xc5, 0xc6);
  if (IsStr(b)) return ReadContainerLen(32, 0xa0, 0xd9, 0xda, 0xdb);
  return -2;
}

// Only looks at the descriptor, so the caller can still read the length afterwards. Strings count
// as bytes unless WriteExt or RawToString is set, the same rule NakedScalar uses.
ValueType Decoder::ContainerType() {
  uint8_t b = Bd();
  if (b == 0xc0) return ValueType::Nil;
  if (IsBin(b)) return ValueType::Bytes;
  if (IsStr(b)) return (h_->WriteExt || h_->decode.RawToString) ? ValueType::String : ValueType::Bytes;
  if (IsArray(b)) return ValueType::Array;
  if (IsMap(b)) return ValueType::Map;
  return ValueType::Unset;
}

bool Decoder::TryDecodeAsNil() {
  if (Bd() == 0xc0) {
    Consume();
    return true;
  }
  return false;
}

bool Decoder::DecodeBool() {
  uint8_t b = Bd();
  bool v;
  // The small integers 0 and 1 are accepted as booleans as well; 2, for instance, fails.
  if (b == 0xc2 || b == 0x00)
    v = false;
  else if (b == 0xc3 || b == 0x01)
    v = true;
  else
    Failf("cannot decode bool: %s: %x/%s", kUnrecognized, U(b), MpDesc(b));
  Consume();
  return v;
}

int64_t Decoder::DecodeInt64() {
  uint8_t b = Bd();
  int64_t v;
  // Small integers are the descriptor byte itself. Read as signed, 0x7f is 127 and 0xff is -1.
  if (b <= 0x7f || b >= 0xe0) {
    Consume();
    return static_cast<int8_t>(b);
  }
  Consume();
  switch (b) {
    case 0xcc: v = static_cast<int64_t>(ReadBE(1)); break;
    case 0xcd: v = static_cast<int64_t>(ReadBE(2)); break;
    case 0xce: v = static_cast<int64_t>(ReadBE(4)); break;
    case 0xcf: v = static_cast<int64_t>(ReadBE(8)); break;
    // The narrow casts restore the sign: a payload of 0xfe is -2 here, whereas the unsigned form
    // 0xcc gives 254.
    case 0xd0: v = static_cast<int8_t>(ReadBE(1)); break;
    case 0xd1: v = static_cast<int16_t>(ReadBE(2)); break;
    case 0xd2: v = static_cast<int32_t>(ReadBE(4)); break;
    case 0xd3: v = static_cast<int64_t>(ReadBE(8)); break;
    default:
      bd_read_ = true;  // a failure leaves the cached byte as it was
      Failf("cannot decode signed integer: %s: %x/%s", kUnrecognized, U(b), MpDesc(b));
  }
  return v;
}

uint64_t Decoder::DecodeUint64() {
  uint8_t b = Bd();
  if (b <= 0x7f) {
    Consume();
    return b;
  }
  // Bytes from 0xe0 up are the small negative integers, such as 0xff for -1, and are refused
  // before being consumed.
  if (b >= 0xe0) Failf("assigning negative signed value: %v, to unsigned type", static_cast<int>(static_cast<int8_t>(b)));
  int64_t sv;
  switch (b) {
    case 0xcc: Consume(); return ReadBE(1);
    case 0xcd: Consume(); return ReadBE(2);
    case 0xce: Consume(); return ReadBE(4);
    case 0xcf: Consume(); return ReadBE(8);
    case 0xd0: Consume(); sv = static_cast<int8_t>(ReadBE(1)); break;
    case 0xd1: Consume(); sv = static_cast<int16_t>(ReadBE(2)); break;
    case 0xd2: Consume(); sv = static_cast<int32_t>(ReadBE(4)); break;
    case 0xd3: Consume(); sv = static_cast<int64_t>(ReadBE(8)); break;
    default: Failf("cannot decode unsigned integer: %s: %x/%s", kUnrecognized, U(b), MpDesc(b));
  }
  // Signed encodings are accepted as long as the value is not negative: 0xd0 0x05 gives 5, and
  // 0xd0 0xff fails as -1.
  if (sv < 0) Failf("assigning negative signed value: %v, to unsigned type", sv);
  return static_cast<uint64_t>(sv);
}

double Decoder::DecodeFloat64() {
  uint8_t b = Bd();
  if (b == 0xca) {
    Consume();
    uint32_t u = static_cast<uint32_t>(ReadBE(4));
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  if (b == 0xcb) {
    Consume();
    uint64_t u = ReadBE(8);
    double f;
    std::memcpy(&f, &u, 8);
    return f;
  }
  // Any other descriptor is tried as an integer, so 0x05 decodes as 5.0 and a non-numeric one
  // fails there.
  return static_cast<double>(DecodeInt64());
}

// The view lasts only until the next read that uses the same scratch. For an empty result it has a
// non-null pointer, so it can be handed to memcpy with a size of 0.
std::string_view Decoder::ReadBytesView(size_t n) {
  if (n == 0) return std::string_view("", 0);
  if (mode_ == Mode::kBytes) return ReadX(n);
  if (n <= sizeof b_) {
    ReadB(b_, n);
    return std::string_view(b_, n);
  }
  ReadChunked(n, big_);  // scratch: its room is reused
  return big_;
}

// dst changes only once all n bytes are read: a failed read leaves it whole.
void Decoder::ReadBytesInto(size_t n, std::string& dst) {
  if (n == 0) {
    dst.clear();
    return;
  }
  if (mode_ == Mode::kBytes) {
    std::string_view v = ReadX(n);
    dst.assign(v.data(), v.size());
    return;
  }
  std::string got;
  ReadChunked(n, got);
  dst.swap(got);
}

// Reads n stream bytes into buf, growing it as bytes arrive, so that a false
// length costs no more than what was sent.
void Decoder::ReadChunked(size_t n, std::string& buf) {
  buf.clear();
  // With the default step, n = 600000 is read as 262144, 262144 and 75712 bytes. If the stream
  // ends early, at most one step too much has been requested.
  size_t chunk = h_->decode.MaxInitLen > 0 ? static_cast<size_t>(h_->decode.MaxInitLen) : 262144;
  while (buf.size() < n) {
    size_t at = buf.size();
    size_t step = std::min(chunk, n - at);
    buf.resize(at + step);
    ReadB(buf.data() + at, step);
  }
}

// A stream cannot jump ahead, so the bytes are read into b_ and dropped. Going through ReadB also
// keeps them in the tracked bytes, which NextValueBytes relies on.
void Decoder::SkipBytes(size_t n) {
  if (mode_ == Mode::kBytes) {
    if (n > in_.size() - c_) FailEOFBytes();
    c_ += n;
    return;
  }
  while (n > 0) {
    size_t step = std::min(n, sizeof b_);
    ReadB(b_, step);
    n -= step;
  }
}

// Gives an empty view for nil, so callers cannot tell nil from an empty string here;
// DecodeBytesInto does tell them apart.
std::string_view Decoder::DecodeStringAsBytes() {
  uint8_t b = Bd();
  if (IsArray(b)) {
    std::string tmp;
    DecodeBytesInto(tmp);
    // The bytes move into a member because the returned view must outlive tmp.
    big_ = std::move(tmp);
    return big_;
  }
  int64_t n = ReadStrLen();
  if (n == -1) return std::string_view("", 0);
  if (n < 0) Failf("invalid byte descriptor for decoding bytes, got: 0x%x", U(b));
  return ReadBytesView(static_cast<size_t>(n));
}

std::string Decoder::DecodeString() {
  std::string s;
  DecodeBytesInto(s);
  return s;
}

// Accepts a string, a binary or an array of small unsigned integers. Returns false only for nil,
// which lets DecodeBytes mark its target as nil rather than empty.
bool Decoder::DecodeBytesInto(std::string& dst) {
  uint8_t b = Bd();
  if (IsArray(b)) {
    int64_t n = ReadArrayStart();
    if (n <= 0) {
      dst.clear();
      return true;
    }
    DepthIncr();
    FirstAlloc first(*this, n, 1);
    std::string got;  // dst changes only once every element is read
    // Only the granted length is reserved, not n, so a false length costs little; the string grows
    // as elements really arrive.
    got.reserve(static_cast<size_t>(first.len()));
    for (int64_t j = 0; j < n; ++j) {
      // A nil element counts as the byte 0. Other elements must fit in 8 bits.
      if (TryDecodeAsNil()) {
        got.push_back(0);
        continue;
      }
      got.push_back(static_cast<char>(CheckUint(DecodeUint64(), 8)));
    }
    dst.swap(got);
    DepthDecr();
    return true;
  }
  int64_t n = ReadStrLen();
  if (n == -1) {
    dst.clear();
    return false;
  }
  if (n < 0) Failf("invalid byte descriptor for decoding bytes, got: 0x%x", U(b));
  ReadBytesInto(static_cast<size_t>(n), dst);
  return true;
}

void Decoder::DecodeBytes(Bytes& dst) {
  if (!DecodeBytesInto(dst.mutable_str())) dst.set_nil();
}

// Copies the shorter of the two lengths. If the stream has fewer than n bytes, the rest of p keeps
// its old content; if it has more, the surplus is read and dropped.
void Decoder::DecodeBytesIntoFixed(char* p, size_t n) {
  std::string_view v = DecodeStringAsBytes();
  std::memcpy(p, v.data(), std::min(n, v.size()));
}

// Consumes the descriptor and any length bytes, and returns the payload length, or -1 for nil. The
// source is then at the type tag, which the caller must read before the payload.
int64_t Decoder::ReadExtLen() {
  uint8_t b = Bd();
  Consume();
  switch (b) {
    case 0xc7: return static_cast<int64_t>(ReadBE(1));
    case 0xc8: return static_cast<int64_t>(ReadBE(2));
    case 0xc9: return static_cast<int64_t>(ReadBE(4));
    case 0xd4: return 1;
    case 0xd5: return 2;
    case 0xd6: return 4;
    case 0xd7: return 8;
    case 0xd8: return 16;
    case 0xc0: return -1;
    default:
      bd_read_ = true;
      Failf("decoding ext bytes: found unexpected byte: %x", U(b));
  }
}

// Decodes into target through ext or, when ext is null, into target as a RawExt that accepts any
// tag. Returns the tag found in the stream.
uint64_t Decoder::DecodeExt(void* target, uint64_t tag, Ext* ext) {
  if (tag > 0xff) Failf("ext: tag must be <= 0xff; got: %v", tag);
  uint8_t b = Bd();
  uint64_t found = 0;
  std::string_view data;
  if (b == 0xc0) {  // callers test for nil first; a nil here leaves the target alone
    Consume();
    return 0;
  }
  // A plain string or binary is taken as the payload too. It carries no tag, so none is compared
  // and the result is 0.
  if (IsBin(b) || IsStr(b)) {
    int64_t n = ReadStrLen();
    data = ReadBytesView(static_cast<size_t>(n));
  } else {
    int64_t n = ReadExtLen();
    uint8_t xtag = ReadN1();
    found = xtag;
    if (ext && xtag != tag) Failf("wrong extension tag - got %s, expecting %v", Binary(xtag), tag);
    data = ReadBytesView(static_cast<size_t>(n));
  }
  if (ext) {
    if (base::Error err = ext->ReadExt(target, data)) Fail(err);
  } else {
    auto* re = static_cast<RawExt*>(target);
    re->Tag = found;
    re->Data.assign(data);
  }
  return found;
}

// The body must be 4, 8 or 12 bytes long, since any other size would be read as 12; callers check
// this first. Four bytes are seconds, and twelve are nanoseconds followed by 64-bit seconds.
Time Decoder::DecodeTimeBody(std::string_view body) {
  int64_t sec;
  int64_t nsec;
  if (body.size() == 4) {
    sec = static_cast<int64_t>(BE(body.data(), 4));
    nsec = 0;
  } else if (body.size() == 8) {
    // Nanoseconds take the upper 30 bits and seconds the lower 34, so a value of (5 << 34) | 7 is
    // 7 s and 5 ns.
    uint64_t v = BE(body.data(), 8);
    nsec = static_cast<int64_t>(v >> 34);
    sec = static_cast<int64_t>(v & ((uint64_t{1} << 34) - 1));
  } else {
    nsec = static_cast<int64_t>(BE(body.data(), 4));
    sec = static_cast<int64_t>(BE(body.data() + 4, 8));
  }
  // The nanosecond field can hold a second or more, which is carried over: 10 s with 2500000000 ns
  // becomes 12 s and 500000000 ns. The carry is checked because sec may already be near the limit
  // of int64_t.
  int64_t carry = nsec / 1000000000;
  if (__builtin_add_overflow(sec, carry, &sec)) Fail("time out of range");
  Time t;
  t.sec = sec;
  t.nsec = nsec % 1000000000;
  return t;
}

Time Decoder::DecodeTime() {
  uint8_t b = Bd();
  size_t n;
  if (b == 0xc0) {
    Consume();
    return Time();
  }
  if (IsBin(b) || IsStr(b)) {
    n = static_cast<size_t>(ReadStrLen());
  } else {
    Consume();
    // For 0xd6 and 0xd7 this byte is the type tag, 0xff for a time. For 0xc7 it is the length, so
    // the tag is a further byte, read only if the length is 12.
    uint8_t b2 = ReadN1();
    if (b == 0xd6 && b2 == 0xff) {
      n = 4;
    } else if (b == 0xd7 && b2 == 0xff) {
      n = 8;
    } else if (b == 0xc7 && b2 == 0x0c && ReadN1() == 0xff) {
      n = 12;
    } else {
      Failf("invalid stream for decoding time as extension: got 0x%x, 0x%x", U(b), U(b2));
    }
  }
  // A string or binary can state any length, so this check also keeps the read within body.
  if (n != 4 && n != 8 && n != 12)
    Failf("invalid length of bytes for decoding time - expecting 4 or 8 or 12, got %d", n);
  char body[12];
  ReadB(body, n);
  return DecodeTimeBody(std::string_view(body, n));
}

// ---------------------------------------------------------------------------
// Values of no declared type.
void Decoder::DecodeValue(Value& v) {
  const DecodeOptions& o = h_->decode;
  // A value that already holds something sets the type to decode into, unless InterfaceReset asks
  // for the type to be chosen from the stream.
  if (!v.is_nil() && !o.InterfaceReset) return DecodeIntoHeld(v);
  uint8_t b = Bd();
  if (IsMap(b)) return NakedMap(v);
  if (IsArray(b)) return NakedArray(v);
  NakedScalar(v);
}

// A dynamic value that holds something is decoded as the kind it holds.
void Decoder::DecodeIntoHeld(Value& v) {
  if (TryDecodeAsNil()) {
    v.ResetToZeroOfKind();
    return;
  }
  switch (v.kind()) {
    case Value::Kind::Int: *v.int_value() = DecodeInt64(); return;
    case Value::Kind::Uint: *v.uint_value() = DecodeUint64(); return;
    case Value::Kind::Float32: *v.float32_value() = static_cast<float>(CheckFloat32(DecodeFloat64())); return;
    case Value::Kind::Float64: *v.float64_value() = DecodeFloat64(); return;
    case Value::Kind::Bool: *v.bool_value() = DecodeBool(); return;
    case Value::Kind::String: *v.string_value() = DecodeString(); return;
    case Value::Kind::Bytes: DecodeBytes(*v.bytes_value()); return;
    case Value::Kind::Array: DecodeSeq(*this, *v.array_value()); return;
    case Value::Kind::Map: DecodeMap(*this, *v.map_value()); return;
    case Value::Kind::Time: *v.time_value() = DecodeTime(); return;
    case Value::Kind::Ext: DecodeExt(v.ext_value(), 0, nullptr); return;
    case Value::Kind::Typed: {
      TypedValue& t = *v.typed_value();
      // A typed value may know its type without having an object yet; one is made before decoding
      // into it.
      if (!t.get()) *v.typed_value() = TypedValue(t.ops(), t.ops()->make());
      t.ops()->decode(*this, v.typed_value()->get());
      return;
    }
    case Value::Kind::Nil: break;
  }
}

// The containers and scalars of DecodeValue are read apart from it, so that
// the frames of nested containers stay small.
// A map or array for an empty dynamic value built as the handle's configured type.
static void NakedTyped(Decoder& d, Value& v, const TypedValue::Ops* ops, bool map) {
  // A configured type of the wrong shape fails before any of the container is read.
  if (map ? !ops->is_map : !ops->is_seq)
    Failf("%s %s is not a %s type", map ? "MapType" : "SliceType", ops->name(), map ? "map" : "slice");
  TypedValue t(ops, ops->make());
  ops->decode(d, t.get());
  v = Value(std::move(t));
}

void Decoder::NakedMap(Value& v) {
  if (h_->decode.MapType) return NakedTyped(*this, v, h_->decode.MapType, true);
  // The map is built aside and moved in when complete, so a failure partway leaves v as it was.
  Value::Map m;
  DecodeMap(*this, m);
  v = Value(std::move(m));
}

void Decoder::NakedArray(Value& v) {
  if (h_->decode.SliceType) return NakedTyped(*this, v, h_->decode.SliceType, false);
  Value::Array a;
  DecodeSeq(*this, a);
  v = Value(std::move(a));
}

void Decoder::NakedScalar(Value& v) {
  const DecodeOptions& o = h_->decode;
  uint8_t b = Bd();
  if (b <= 0x7f || b >= 0xe0) {
    Consume();
    v = Value(static_cast<int64_t>(static_cast<int8_t>(b)));
    return;
  }
  // Binary data becomes text only with RawToString, while WriteExt alone is enough for strings.
  bool as_text = IsStr(b) ? (h_->WriteExt || o.RawToString) : o.RawToString;
  if (IsStr(b) || IsBin(b)) {
    std::string s;
    DecodeBytesInto(s);
    if (as_text)
      v = Value(std::move(s));
    else
      v = Value(Bytes(std::move(s)));
    return;
  }
  switch (b) {
    case 0xc0:
      Consume();
      // A nil leaves an empty value empty. With InterfaceReset, a value that holds something is
      // reset within its kind.
      if (o.InterfaceReset && !v.is_nil()) v.ResetToZeroOfKind();
      return;
    case 0xc2:
    case 0xc3:
      Consume();
      v = Value(b == 0xc3);
      return;
    case 0xca:
    case 0xcb:
      v = Value(DecodeFloat64());
      return;
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      uint64_t u = DecodeUint64();
      if (o.SignedInteger)
        v = Value(static_cast<int64_t>(u));
      else
        v = Value(u);
      return;
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3:
      v = Value(DecodeInt64());
      return;
    default:
      break;
  }
  if (IsExt(b)) {
    int64_t n = ReadExtLen();
    uint8_t tag = ReadN1();
    // The tag byte 0xff is MessagePack's type -1, the timestamp. It is handled before registered
    // extensions, so an entry for that tag is not looked up here.
    if (tag == 0xff) {
      if (n != 4 && n != 8 && n != 12)
        Failf("invalid length of bytes for decoding time - expecting 4 or 8 or 12, got %d", n);
      char body[12];
      ReadB(body, static_cast<size_t>(n));
      v = Value(DecodeTimeBody(std::string_view(body, static_cast<size_t>(n))));
      return;
    }
    if (h_->HasExts()) {
      // An extension registered on the handle decodes as its registered type.
      const ExtEntry* x = h_->FindExtByTag(tag);
      // An entry lacking either the converter or the type operations is passed over, and the value
      // is kept as a RawExt with its tag.
      if (x && x->ext && x->ops) {
        std::string_view data = ReadBytesView(static_cast<size_t>(n));
        TypedValue t(x->ops, x->ops->make());
        if (base::Error err = x->ext->ReadExt(t.get(), data)) Fail(err);
        v = Value(std::move(t));
        return;
      }
    }
    RawExt re;
    re.Tag = tag;
    if (n > 0)
      ReadBytesInto(static_cast<size_t>(n), re.Data.mutable_str());
    else
      re.Data = Bytes::Empty();
    v = Value(std::move(re));
    return;
  }
  Failf("cannot infer value: %s: Ox%x/%d/%s", kUnrecognized, U(b), U(b), MpDesc(b));
}

// Gives the type name of a key that is an array, map, raw extension or typed container, and an
// empty string for other keys.
std::string UnhashableKeyType(const Value& key) {
  switch (key.kind()) {
    case Value::Kind::Array: return "codec::Value::Array";
    case Value::Kind::Map: return "codec::Value::Map";
    case Value::Kind::Ext: return "codec::RawExt";
    case Value::Kind::Typed: {
      const TypedValue::Ops* ops = key.typed_value()->ops();
      return ops && (ops->is_map || ops->is_seq) ? ops->name() : std::string();
    }
    default: return std::string();
  }
}

// NaN is the one floating-point value that differs from itself, so such a key would not be found
// again by comparing for equality.
bool HoldsNaN(const Value& key) {
  if (const double* f = key.float64_value()) return *f != *f;
  if (const float* f = key.float32_value()) return *f != *f;
  return false;
}

// With interning on, is_ keeps one copy of each distinct key. Resets do not clear it, so it grows
// over the decoder's lifetime.
std::string Decoder::KeyString(std::string_view b) {
  if (!is_) return std::string(b);
  auto it = is_->find(std::string(b));
  if (it != is_->end()) return *it;
  return *is_->emplace(b).first;
}

// ---------------------------------------------------------------------------
// Skipping and capture.
void Decoder::Swallow() {
  if (TryDecodeAsNil()) return;
  uint8_t b = Bd();
  if (IsStr(b) || IsBin(b)) {
    SkipBytes(static_cast<size_t>(ReadStrLen()));
    return;
  }
  if (IsArray(b) || IsMap(b)) {
    int64_t n = IsArray(b) ? ReadArrayStart() : ReadMapStart();
    if (n <= 0) return;
    // A map holds a key and a value per entry, so 3 entries mean 6 items. The 64-bit count keeps
    // the doubling from overflowing for a 32-bit length.
    uint64_t items = IsArray(b) ? static_cast<uint64_t>(n) : 2 * static_cast<uint64_t>(n);
    DepthIncr();
    for (uint64_t i = 0; i < items; ++i) Swallow();
    DepthDecr();
    return;
  }
  if (IsExt(b)) {
    int64_t n = ReadExtLen();
    uint8_t tag = ReadN1();
    // A time with a bad length is refused here as well, so skipping a value does not accept what
    // decoding it would reject.
    if (tag == 0xff && n != 4 && n != 8 && n != 12)
      Failf("invalid length of bytes for decoding time - expecting 4 or 8 or 12, got %d", n);
    SkipBytes(static_cast<size_t>(n));
    return;
  }
  if (b <= 0x7f || b >= 0xe0 || b == 0xc2 || b == 0xc3) {
    Consume();
    return;
  }
  size_t k = 0;
  switch (b) {
    case 0xca: k = 4; break;
    case 0xcb: k = 8; break;
    case 0xcc: case 0xd0: k = 1; break;
    case 0xcd: case 0xd1: k = 2; break;
    case 0xce: case 0xd2: k = 4; break;
    case 0xcf: case 0xd3: k = 8; break;
    default: Failf("cannot infer value: %s: Ox%x/%d/%s", kUnrecognized, U(b), U(b), MpDesc(b));
  }
  Consume();
  SkipBytes(k);
}

// Returns the encoded bytes of the next value. The cached descriptor must go back before Track
// starts, or the result would lack its first byte.
std::string_view Decoder::NextValueBytes() {
  UncacheRead();
  Track();
  Swallow();
  return StopTrack();
}

// ---------------------------------------------------------------------------
// Sequences and byte strings into non-byte targets.
void FailBytesIntoNonBytes(const std::string& type_name) {
  Failf("bytes/string in stream must decode into slice/array of bytes, not %v", type_name);
}

// Reads the start of a container that goes into a slice. A map is treated as a flat list of keys
// and values, so 3 entries give a length of 6. Nil counts as neither map nor array and fails, so
// callers must test for it first.
int64_t SliceStart(Decoder& d, bool* is_array) {
  ValueType ct = d.ContainerType();
  if (ct == ValueType::Map) {
    *is_array = false;
    int64_t n = d.ReadMapStart();
    return n < 0 ? n : 2 * n;
  }
  if (ct == ValueType::Array) {
    *is_array = true;
    return d.ReadArrayStart();
  }
  Failf("only encoded map or array can be decoded into a slice (%d)", static_cast<int>(ct));
}

std::unique_ptr<Decoder> NewDecoder(base::Reader* r, MsgpackHandle& h) { return std::make_unique<Decoder>(r, h); }
std::unique_ptr<Decoder> NewDecoderBytes(std::string_view in, MsgpackHandle& h) {
  return std::make_unique<Decoder>(in, h);
}

}  // namespace codec
