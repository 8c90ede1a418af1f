#include "rpccodec/rpccodec.h"

#include <cstring>

#include "errorlist/errorlist.h"

namespace rpccodec {

namespace {
constexpr size_t kBufSize = 4096;
std::atomic<uint64_t> g_seq{0};
}  // namespace

uint64_t NextSeq() { return g_seq.fetch_add(1, std::memory_order_relaxed) + 1; }

codec::MsgpackHandle& Handle() {
  static codec::MsgpackHandle* h = new codec::MsgpackHandle();
  return *h;
}

namespace detail {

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
}

base::Error MsgpackCodec::FailWrite(base::Error err) {
  // Called with write_mu_ held; Close takes no lock of its own.
  Close();
  return err;
}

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
    c.ReadRequestBody<codec::Value>(nullptr);
    c.WriteResponse(ResponseHeader{h.ServiceMethod, h.Seq, text}, EmptyBody{});
    return base::New(text);
  }
  return (*handler)(c, h);
}

}  // namespace rpccodec
