/*
 * Carries MessagePack calls over a connection: a client writes a header and a body and reads the
 * same pair back, while a server reads a request, looks up its handler by name and lets that
 * handler answer. Outgoing values pass through the encoder and an optional write buffer. Incoming
 * ones stream through a decoder or, once limits are set, are first gathered in raw_ and decoded
 * from there. Header and body must be read in that order and each to its end, since nothing else
 * marks where the next message begins.
 */
#include "rpccodec/rpccodec.h"

#include <algorithm>
#include <cstring>

#include "base/fmt.h"
#include "errorlist/errorlist.h"

namespace rpccodec {

namespace {
constexpr size_t kBufSize = 4096;
std::atomic<uint64_t> g_seq{0};
}  // namespace

// Relaxed order is enough: callers need distinct numbers, and no other memory is published through
// the counter.
uint64_t NextSeq() { return g_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

// The handle is never deleted, so codecs still alive during static destruction can go on using it.
codec::MsgpackHandle& Handle() {
  static codec::MsgpackHandle* h = new codec::MsgpackHandle();
  return *h;
}

namespace detail {

// Serves what is buffered first and refills at most once, so it may return fewer than n bytes;
// callers that need them all loop, as base::ReadFull does. With the buffer empty, a request of at
// least its size goes straight to the connection and saves a copy.
base::Result<size_t> BufReader::Read(char* p, size_t n) {
  if (n == 0) return size_t{0};
  if (r_ == w_) {
    if (n >= buf_.size()) return c_->Read(p, n);
    r_ = w_ = 0;
    auto got = c_->Read(buf_.data(), buf_.size());
    if (!got.ok()) return got.error();
    w_ = *got;
  }
  size_t k = std::min(n, w_ - r_);
  std::memcpy(p, buf_.data() + r_, k);
  r_ += k;
  return k;
}

// Appends before checking the size, so the buffer can outgrow size_ by one write. A success only
// means the bytes were taken; a connection error may first show in a later Flush.
base::Result<size_t> BufWriter::Write(std::string_view p) {
  if (err_) return err_;
  buf_.append(p);
  if (buf_.size() >= size_) {
    if (auto err = Flush()) return err;
  }
  return p.size();
}

base::Error BufWriter::Flush() {
  if (err_) return err_;
  if (buf_.empty()) return {};
  auto r = c_->Write(buf_);
  // The bytes are dropped even when the write failed. The error is kept in err_, and later calls
  // return it instead of sending data after a gap.
  buf_.clear();
  if (!r.ok()) err_ = r.error();
  return err_;
}

}  // namespace detail

MsgpackCodec::MsgpackCodec(bool buffered_read, bool buffered_write, std::shared_ptr<net::Conn> conn,
                           codec::MsgpackHandle& handle)
    : conn_(std::move(conn)) {
  base::Reader* r = conn_.get();
  base::Writer* w = conn_.get();
  if (buffered_read) {
    buf_r_ = std::make_unique<detail::BufReader>(conn_, kBufSize);
    r = buf_r_.get();
  }
  if (buffered_write) {
    buf_w_ = std::make_unique<detail::BufWriter>(conn_, kBufSize);
    w = buf_w_.get();
  }
  enc_ = std::make_unique<codec::Encoder>(w, handle);
  dec_ = std::make_unique<codec::Decoder>(r, handle);
  mem_dec_ = std::make_unique<codec::Decoder>(std::string_view(), handle);
  // ReadBounded must read through the same reader as dec_; going to conn_ directly would miss
  // bytes already held in buf_r_.
  reader_ = r;
}

// Finds the end of one value without decoding it, using a count of outstanding values instead of
// recursion, so deep nesting costs no stack. For 82 a1 61 01 a1 62 02, pending goes from 1 to 0,
// the map adds 4, and its two keys and two numbers bring it back to 0.
base::Error MsgpackCodec::ReadBounded(size_t max_bytes, bool header) {
  const char* what = header ? "header" : "body";
  raw_.clear();
  // Appends n more bytes of the value; the end of the stream before the
  // first byte is a clean end, anywhere else a torn message.
  auto take = [&](size_t n) -> base::Error {
    // Written as a subtraction so that a huge n cannot overflow a sum. It cannot wrap either, as
    // this check keeps raw_ within max_bytes.
    if (max_bytes != 0 && n > max_bytes - raw_.size()) {
      return base::New(base::Sprintf("rpc: message %s larger than %d bytes", what, max_bytes));
    }
    // In steps, so that memory follows the bytes that really arrive.
    while (n > 0) {
      size_t at = raw_.size();
      size_t k = std::min<size_t>(n, 65536);
      raw_.resize(at + k);
      base::Error err = base::ReadFull(*reader_, raw_.data() + at, k);
      if (err) {
        raw_.resize(at);
        if (at != 0 && base::Is(err, base::ErrEOF)) return base::ErrUnexpectedEOF;
        return err;
      }
      n -= k;
    }
    return {};
  };
  auto be = [&](size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(raw_[at + i]);
    return v;
  };
  uint64_t pending = 1;  // values still to read
  uint64_t items = 0;
  while (pending > 0) {
    --pending;
    size_t at = raw_.size();
    if (auto err = take(1)) return err;
    const uint8_t b = static_cast<uint8_t>(raw_[at]);
    uint64_t payload = 0;  // bytes that follow the header
    uint64_t count = 0;    // values that follow
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) {
      // fixint, nil, bool
    } else if (b >= 0x80 && b <= 0x8f) {
      // A map entry is a key and a value, so 0x82 announces four values.
      count = 2 * (b & 0x0f);
    } else if (b >= 0x90 && b <= 0x9f) {
      count = b & 0x0f;
    } else if (b >= 0xa0 && b <= 0xbf) {
      payload = b & 0x1f;
    } else if (b == 0xc1) {
      return base::New(base::Sprintf("rpc: invalid byte 0xc1 in message %s", what));
    } else {
      // Codes with a length or fixed-size payload.
      size_t len_bytes = 0, fixed = 0, ext = 0;
      switch (b) {
        case 0xc4: case 0xd9: len_bytes = 1; break;               // bin8, str8
        case 0xc5: case 0xda: len_bytes = 2; break;               // bin16, str16
        case 0xc6: case 0xdb: len_bytes = 4; break;               // bin32, str32
        case 0xc7: len_bytes = 1; ext = 1; break;                 // ext8
        case 0xc8: len_bytes = 2; ext = 1; break;                 // ext16
        case 0xc9: len_bytes = 4; ext = 1; break;                 // ext32
        case 0xca: fixed = 4; break;                              // float32
        case 0xcb: fixed = 8; break;                              // float64
        case 0xcc: case 0xd0: fixed = 1; break;                   // (u)int8
        case 0xcd: case 0xd1: fixed = 2; break;                   // (u)int16
        case 0xce: case 0xd2: fixed = 4; break;                   // (u)int32
        case 0xcf: case 0xd3: fixed = 8; break;                   // (u)int64
        case 0xd4: fixed = 2; break;                              // fixext1
        case 0xd5: fixed = 3; break;                              // fixext2
        case 0xd6: fixed = 5; break;                              // fixext4
        case 0xd7: fixed = 9; break;                              // fixext8
        case 0xd8: fixed = 17; break;                             // fixext16
        case 0xdc: case 0xde: len_bytes = 2; break;               // array16, map16
        case 0xdd: case 0xdf: len_bytes = 4; break;               // array32, map32
        default: break;
      }
      if (fixed) {
        // For the fixext codes the fixed size includes the type byte: fixext4 is 1 + 4 = 5.
        payload = fixed;
      } else {
        size_t lat = raw_.size();
        if (auto err = take(len_bytes)) return err;
        uint64_t n = be(lat, len_bytes);
        if (b == 0xdc || b == 0xdd) {
          count = n;
        } else if (b == 0xde || b == 0xdf) {
          count = 2 * n;
        } else {
          // The sum is 64 bits wide, so an ext32 length of 0xffffffff gives 4294967296 and does
          // not wrap to zero.
          payload = n + ext;  // ext: the type byte
        }
      }
    }
    if (count > 0) {
      // Maps count by entry here, although count holds keys and values. This check comes before
      // the byte check, so a count beyond both bounds is reported as too many items.
      items += (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf ? count / 2 : count;
      if (limits_.MaxItems != 0 && items > limits_.MaxItems) {
        return base::New(base::Sprintf("rpc: message %s declares more than %d items", what, limits_.MaxItems));
      }
      // Every value takes at least one byte.
      if (max_bytes != 0 && count > max_bytes - raw_.size()) {
        return base::New(base::Sprintf("rpc: message %s larger than %d bytes", what, max_bytes));
      }
      pending += count;
    }
    if (payload > 0) {
      if (max_bytes != 0 && payload > max_bytes - raw_.size()) {
        return base::New(base::Sprintf("rpc: message %s larger than %d bytes", what, max_bytes));
      }
      if (auto err = take(static_cast<size_t>(payload))) return err;
    }
  }
  return {};
}

base::Error MsgpackCodec::FailWrite(base::Error err) {
  // Called with write_mu_ held; Close takes no lock of its own.
  Close();
  return err;
}

// Only the call that really closes gets the connection's error; later ones get success. closed_ is
// set before the connection closes, so reads and writes that start from then on return ErrEOF.
base::Error MsgpackCodec::Close() {
  bool first = false;
  std::call_once(close_once_, [&] {
    first = true;
    closed_ = true;
    close_err_ = conn_->Close();
  });
  return first ? close_err_ : base::Error{};
}

std::unique_ptr<MsgpackCodec> NewCodecFromHandle(bool buffered_read, bool buffered_write,
                                                 std::shared_ptr<net::Conn> conn, codec::MsgpackHandle& handle) {
  return std::make_unique<MsgpackCodec>(buffered_read, buffered_write, std::move(conn), handle);
}

std::unique_ptr<MsgpackCodec> NewCodec(bool buffered_read, bool buffered_write, std::shared_ptr<net::Conn> conn) {
  return NewCodecFromHandle(buffered_read, buffered_write, std::move(conn), Handle());
}

// The body is read even though the call failed, or the next reply's header would be sought in the
// middle of it. If that read fails too, both messages are joined into one ServerError.
base::Error ReplyError(MsgpackCodec& c, std::string text) {
  base::Error server(std::make_shared<ServerError>(text));
  if (auto err = c.ReadResponseBody<codec::Value>(nullptr)) {
    auto list = errorlist::Append(server, err);
    return base::Error(std::make_shared<ServerError>(list->Message()));
  }
  return server;
}

base::Error Server::ServeRequest(MsgpackCodec& c) {
  RequestHeader h;
  if (auto err = c.ReadRequestHeader(h)) {
    if (base::Is(err, base::ErrEOF) || base::Is(err, base::ErrUnexpectedEOF)) return err;
    return base::Wrap("rpc: server cannot decode request: " + err.Message(), err);
  }
  std::string text;
  const Handler* handler = nullptr;
  // Splits at the last dot, as Register does, so "a.b.C" is method "C" of service "a.b". The two
  // must stay alike or registered names are not found.
  auto dot = h.ServiceMethod.rfind('.');
  if (dot == std::string::npos) {
    text = "rpc: service/method request ill-formed: " + h.ServiceMethod;
  } else {
    auto s = services_.find(h.ServiceMethod.substr(0, dot));
    if (s == services_.end()) {
      text = "rpc: can't find service " + h.ServiceMethod;
    } else {
      auto m = s->second.find(h.ServiceMethod.substr(dot + 1));
      if (m == s->second.end())
        text = "rpc: can't find method " + h.ServiceMethod;
      else
        handler = &m->second;
    }
  }
  if (!handler) {
    // The unwanted body is consumed before the error reply goes out, which leaves the stream at
    // the start of the next request.
    c.ReadRequestBody<codec::Value>(nullptr);
    c.WriteResponse(ResponseHeader{h.ServiceMethod, h.Seq, text}, EmptyBody{});
    return base::New(text);
  }
  return (*handler)(c, h);
}

}  // namespace rpccodec
