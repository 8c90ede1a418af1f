// The gateway's one connection to the broker: the preamble, the zwirlo client
// session over it and one remote procedure call per stream.
//
//     auto c = client::DialOptsContext(ctx, "broker:7224", {dialer, log_writer});
//     err = (*c)->RPC("Session.Handshake", req, &resp);
//     auto stream = (*c)->Accept();   // streams the broker opens
//     (*c)->Close();
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "net/net.h"
#include "rpccodec/rpccodec.h"
#include "zarvo-provider/internal/client/dialer.h"
#include "zwirlo/zwirlo.h"

namespace zarvoprovider::internal::client {

// The first bytes on every broker connection.
inline constexpr std::string_view kPreamble = "ZARVO 1\n";
// Bound on one call (its stream's read and write deadline).
inline constexpr base::Duration kRPCTimeout = std::chrono::seconds(10);

struct DialOpts {
  std::shared_ptr<dialer::Dialer> Dialer;
  // Receives the multiplexer's log lines; absent: standard error.
  std::shared_ptr<base::Writer> LogOutput;
};

// The multiplexer settings of the broker session.
zwirlo::Config SessionConfig(std::shared_ptr<base::Writer> log_output);

class Client final : public net::Listener {
 public:
  Client(std::shared_ptr<net::Conn> conn, zwirlo::SessionPtr session)
      : conn_(std::move(conn)), session_(std::move(session)) {}

  // The next stream the broker opened.
  base::Result<std::shared_ptr<net::Conn>> Accept() override { return session_->Accept(); }
  // A new stream towards the broker.
  base::Result<std::shared_ptr<net::Conn>> Open() { return session_->Open(); }
  net::Addr GetAddr() const override { return session_->LocalAddr(); }
  net::Addr Addr() const { return session_->LocalAddr(); }
  int NumStreams() const { return session_->NumStreams(); }
  // Tells the broker no new streams will come, then closes the session and the
  // connection. Later calls return at once.
  base::Error Close() override;
  bool IsClosed() const { return session_->IsClosed(); }

  // One call on a fresh stream, bounded by kRPCTimeout; the stream is closed afterwards.
  template <class Req, class Resp>
  base::Error RPC(const std::string& service_method, const Req& req, Resp* resp) {
    auto stream = session_->Open();
    if (!stream.ok()) return base::Errorf("failed to open stream: %w", stream.error());
    auto s = *stream;
    s->SetDeadline(std::chrono::steady_clock::now() + kRPCTimeout);
    auto codec = rpccodec::NewCodec(true, true, s);
    codec->SetReadLimits(rpccodec::kBrokerLimits);
    base::Error err = rpccodec::CallWithCodec(*codec, service_method, req, resp);
    s->Close();
    return err;
  }

 private:
  std::shared_ptr<net::Conn> conn_;
  zwirlo::SessionPtr session_;
  std::mutex closed_mu_;
  bool closed_ = false;
};

// Dials with opts.Dialer, writes the preamble, starts the zwirlo client session
// and proves the link with one ping.
base::Result<std::shared_ptr<Client>> DialOptsContext(const base::Context& ctx, const std::string& address,
                                                      const DialOpts& opts);
// The connection set-up after the dial (the connection is closed on failure).
base::Result<std::shared_ptr<Client>> InitClient(std::shared_ptr<net::Conn> conn, const DialOpts& opts);

}  // namespace zarvoprovider::internal::client
