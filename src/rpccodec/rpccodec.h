// Remote procedure calls over one byte stream as MessagePack values: every
// message is a header record followed by a body value, with no framing beyond
// the values themselves.
//
//     auto codec = rpccodec::NewCodec(true, true, stream);    // outbound call
//     base::Error err = rpccodec::CallWithCodec(*codec, "Session.Handshake", req, &resp);
//
//     rpccodec::Server server;                                 // inbound calls
//     server.Register<ConnectRequest, ConnectResponse>("Provider.Connect", fn);
//     auto sc = rpccodec::NewCodec(false, false, stream);      // reads no byte past a request
//     err = server.ServeRequest(*sc);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "codec/codec.h"
#include "net/net.h"

namespace rpccodec {

struct RequestHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  CODEC_FIELDS(RequestHeader, CODEC_F(ServiceMethod), CODEC_F(Seq))
};

struct ResponseHeader {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  CODEC_FIELDS(ResponseHeader, CODEC_F(ServiceMethod), CODEC_F(Seq), CODEC_F(Error))
};

// The body of a reply that carries no record (written as an empty map).
using EmptyBody = std::map<std::string, std::string>;

// The next number of the process-wide call counter (the first call gets 1).
uint64_t NextSeq();

namespace detail {
// Read-ahead buffer over a connection.
class BufReader final : public base::Reader {
 public:
  BufReader(std::shared_ptr<net::Conn> c, size_t size) : c_(std::move(c)), buf_(size, '\0') {}
  base::Result<size_t> Read(char* p, size_t n) override;

 private:
  std::shared_ptr<net::Conn> c_;
  std::string buf_;
  size_t r_ = 0, w_ = 0;
};
// Collects writes until Flush (or until the buffer is full).
class BufWriter final : public base::Writer {
 public:
  BufWriter(std::shared_ptr<net::Conn> c, size_t size) : c_(std::move(c)), size_(size) {}
  base::Result<size_t> Write(std::string_view p) override;
  base::Error Flush();

 private:
  std::shared_ptr<net::Conn> c_;
  size_t size_;
  std::string buf_;
  base::Error err_;
};
}  // namespace detail

// Bounds on what one incoming message may hold, for peers that are not
// trusted to be sane. A zero field leaves that bound off.
struct Limits {
  size_t MaxHeaderBytes = 0;  // encoded size of one header
  size_t MaxBodyBytes = 0;    // encoded size of one body
  size_t MaxItems = 0;        // array elements and map entries declared in one value, all levels together
};

// Limits for messages from the platform's broker: a few short names, a small
// metadata map and a log message.
inline constexpr Limits kBrokerLimits{4096, 65536, 4096};

// One per stream. The codec closes the stream only through Close.
class MsgpackCodec {
 public:
  MsgpackCodec(bool buffered_read, bool buffered_write, std::shared_ptr<net::Conn> conn,
               codec::MsgpackHandle& handle);
  MsgpackCodec(const MsgpackCodec&) = delete;
  MsgpackCodec& operator=(const MsgpackCodec&) = delete;

  // Client side.
  template <class Body>
  base::Error WriteRequest(const RequestHeader& h, const Body& body) {
    return Write(h, body);
  }
  base::Error ReadResponseHeader(ResponseHeader& h) { return Read(&h, true); }
  // A null target skips the body.
  template <class Body>
  base::Error ReadResponseBody(Body* body) {
    return Read(body, false);
  }

  // Server side.
  base::Error ReadRequestHeader(RequestHeader& h) { return Read(&h, true); }
  template <class Body>
  base::Error ReadRequestBody(Body* body) {
    return Read(body, false);
  }
  template <class Body>
  base::Error WriteResponse(const ResponseHeader& h, const Body& body) {
    return Write(h, body);
  }

  // With limits set, each incoming header and body is read whole (and checked
  // as it arrives: a declared length or count beyond the limit fails before
  // anything of that size is allocated) and then decoded from memory.
  void SetReadLimits(const Limits& limits) { limits_ = limits; }

  base::Error Close();
  bool closed() const { return closed_; }
  const std::shared_ptr<net::Conn>& conn() const { return conn_; }

 private:
  template <class Header, class Body>
  base::Error Write(const Header& h, const Body& body) {
    std::lock_guard<std::mutex> l(write_mu_);
    if (closed_) return base::ErrEOF;
    if (auto err = enc_->Encode(h)) return FailWrite(err);
    if (auto err = enc_->Encode(body)) return FailWrite(err);
    if (buf_w_) {
      if (auto err = buf_w_->Flush()) return FailWrite(err);
    }
    return {};
  }
  template <class T>
  base::Error Read(T* target, bool header) {
    if (closed_) return base::ErrEOF;
    codec::Decoder* dec = dec_.get();
    if (limits_.MaxHeaderBytes || limits_.MaxBodyBytes || limits_.MaxItems) {
      if (auto err = ReadBounded(header ? limits_.MaxHeaderBytes : limits_.MaxBodyBytes, header)) return err;
      mem_dec_->ResetBytes(raw_);
      dec = mem_dec_.get();
    }
    if (target) return dec->Decode(*target);
    codec::Value skip;
    return dec->Decode(skip);
  }
  // Reads the bytes of exactly one value into raw_, within the limits.
  base::Error ReadBounded(size_t max_bytes, bool header);
  // A message that could not be written whole leaves the stream unusable: the
  // peer would read a torn message, so the stream is closed.
  base::Error FailWrite(base::Error err);

  std::atomic<bool> closed_{false};
  std::shared_ptr<net::Conn> conn_;
  std::unique_ptr<detail::BufReader> buf_r_;
  std::unique_ptr<detail::BufWriter> buf_w_;
  std::unique_ptr<codec::Encoder> enc_;
  std::unique_ptr<codec::Decoder> dec_;
  std::unique_ptr<codec::Decoder> mem_dec_;
  base::Reader* reader_ = nullptr;
  Limits limits_;
  std::string raw_;
  std::mutex write_mu_;
  std::once_flag close_once_;
  base::Error close_err_;
};

// The process-wide handle of the framing (every option at its default).
codec::MsgpackHandle& Handle();

std::unique_ptr<MsgpackCodec> NewCodecFromHandle(bool buffered_read, bool buffered_write,
                                                 std::shared_ptr<net::Conn> conn, codec::MsgpackHandle& handle);
std::unique_ptr<MsgpackCodec> NewCodec(bool buffered_read, bool buffered_write, std::shared_ptr<net::Conn> conn);

// The error of a reply that carried an error text.
class ServerError : public base::ErrorImpl {
 public:
  explicit ServerError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// One complete call: the request, then the reply's header and body.
template <class Req, class Resp>
base::Error CallWithCodec(MsgpackCodec& c, const std::string& service_method, const Req& req, Resp* resp);

base::Error ReplyError(MsgpackCodec& c, std::string text);  // internal: reads the skipped body

template <class Req, class Resp>
base::Error CallWithCodec(MsgpackCodec& c, const std::string& service_method, const Req& req, Resp* resp) {
  RequestHeader h{service_method, NextSeq()};
  if (auto err = c.WriteRequest(h, req)) return err;
  ResponseHeader rh;
  if (auto err = c.ReadResponseHeader(rh)) return err;
  if (!rh.Error.empty()) return ReplyError(c, std::move(rh.Error));
  return c.ReadResponseBody(resp);
}

// The server side: methods registered by full name ("Service.Method"), one
// request served per ServeRequest.
class Server {
 public:
  using Handler = std::function<base::Error(MsgpackCodec&, const RequestHeader&)>;

  template <class Req, class Resp>
  void Register(const std::string& service_method, std::function<base::Error(const Req&, Resp*)> fn) {
    auto dot = service_method.rfind('.');
    services_[service_method.substr(0, dot)][service_method.substr(dot + 1)] =
        [fn = std::move(fn)](MsgpackCodec& c, const RequestHeader& h) -> base::Error {
      Req req{};
      if (auto err = c.ReadRequestBody(&req)) {
        c.WriteResponse(ResponseHeader{h.ServiceMethod, h.Seq, err.Message()}, EmptyBody{});
        return err;
      }
      Resp resp{};
      auto merr = fn(req, &resp);
      if (merr)
        c.WriteResponse(ResponseHeader{h.ServiceMethod, h.Seq, merr.Message()}, EmptyBody{});
      else
        c.WriteResponse(ResponseHeader{h.ServiceMethod, h.Seq, ""}, resp);
      return {};
    };
  }

  // Reads one request, runs its method and writes the reply. End of stream is
  // returned unchanged; a request that names no known method is answered with
  // an error reply and also ends serving.
  base::Error ServeRequest(MsgpackCodec& c);

 private:
  std::map<std::string, std::map<std::string, Handler>> services_;
};

}  // namespace rpccodec
