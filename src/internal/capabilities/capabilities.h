// Serving capabilities that the broker link hands over as network streams.
//
//  - CapabilityListener: what gives a capability's listener (the broker link
//    implements it; ListenerFromFunc adapts any function).
//  - GetMetadataFromContext: the lifecycle call metadata (provider_type,
//    secret_id, version_id) of a request context.
//  - GRPCServer: a gRPC server served over TLS on any net::Listener. Each
//    accepted connection is a TLS session terminated here with OpenSSL
//    (memory BIOs, so no SSL call ever blocks) whose plaintext reaches the
//    gRPC server through a socketpair (gRPC takes connections only as
//    descriptors). Where the connection pushes what it receives (broker
//    streams), the receiving thread decrypts and hands over the plaintext
//    itself. gRPC's replies come back through the socketpair and are
//    encrypted and sent by the server's reply threads, which a connection
//    holds only while it has replies to send. ALPN "h2" is always offered.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "internal/capabilities/places.h"
#include "net/net.h"
#include "tlsconfig/tlsconfig.h"
#include "zeftlog/zeftlog.h"

namespace internal::capabilities {

class ReplyPool;

// Gives the listener of a named capability.
class CapabilityListener {
 public:
  virtual ~CapabilityListener() = default;
  virtual base::Result<std::shared_ptr<net::Listener>> Listen(const std::string& capability) = 0;
};
std::shared_ptr<CapabilityListener> ListenerFromFunc(
    std::function<base::Result<std::shared_ptr<net::Listener>>(const std::string&)> f);

struct Metadata {
  std::string SecretID;
  std::string VersionID;
  std::string ProviderType;
};

// Reads the call metadata of a request context. Failures are InvalidArgument
// status errors: "no metadata provided", "did not get exactly one value for
// provider_type", "more than one value given for secret_id", "more than one
// value given for version_id". Absent ids are empty.
base::Result<Metadata> GetMetadataFromContext(const base::Context& ctx);

// Turns off the lock-order tracking of the mutexes gRPC locks with
// (abseil's), for the whole process. The distribution builds abseil with its
// debugging checks, so every mutex taken while another is held is recorded
// in one process-wide graph behind a single spin lock (several per cent of a
// busy server's processor time, and a point where all of gRPC's threads
// meet), and a suspected lock-order cycle aborts the process. A program that
// serves calls calls this first thing; tests keep the checks.
void TurnOffMutexDeadlockDetection();

// Refuses a GRPC_POLL_STRATEGY with which gRPC would end the process when
// it starts: a list (comma-separated, tried in order) that names no polling
// engine gRPC has ("epoll1", "poll", "all"), or names "none" before any of
// them (an engine that aborts at its first wait). gRPC skips names it does
// not know, so a list with a usable engine in it passes.
base::Error CheckGRPCEnvironment();

// The threads the capability server's synchronous services may use in all
// (gRPC's resource quota): every place's calls at once and the polling
// threads; kMaxServerThreadsWithoutLimit without a limit on the places.
inline constexpr int kMaxServerThreadsWithoutLimit = 1024;
int MaxServerThreads(int max_connections);

// Returned by Serve on a server that was stopped.
extern const base::Error ErrServerStopped;  // "grpc: the server has been stopped"

struct GRPCServerOptions {
  // Time allowed for a TLS handshake to complete.
  std::chrono::milliseconds HandshakeTimeout{10000};
  // How long GracefulStop lets running calls finish before cancelling them.
  std::chrono::milliseconds StopGrace{5000};
  // Called when the grace period ends with calls still running (cancel the
  // handlers' contexts here).
  std::function<void()> OnGraceExpired;
  // Connections served at once (0: no limit). When all are taken, one that
  // may give its place away gives it to the new one, the one that has gone
  // longest without a call first: one that has sent nothing, one whose
  // calls have ended with nothing pending, one that has not delivered a
  // whole request (TLS handshake, HTTP/2 preface, a call gRPC serves)
  // within StallLimit of its acceptance or its last work (a call begun, a
  // whole message either way, a call ended), one whose replies the peer has
  // not taken for StallLimit, and one whose calls all wait for the peer
  // with no work for StallLimit. A call gRPC is running keeps its
  // connection's place (see places.h); without a connection that may give
  // way, the new one is closed. The connection giving way is ended at once
  // (a broker stream is reset). Both are logged once per burst, and each
  // connection giving way at debug level. Each connection costs a thread
  // for its TLS handshake (and for its reads, where the connection cannot
  // push what it receives), a reply thread only while it has replies to
  // send (the server's reply threads are in four sets, each serving a share
  // of the connections with at most one more thread than those sending at
  // once, and one when none is), and each of its calls to a synchronous
  // service one more thread (kMaxCallsPerConnection at once,
  // MaxServerThreads in all).
  int MaxConnections = 256;
  std::chrono::milliseconds StallLimit{2000};
};

class GRPCServer {
 public:
  // Builds the gRPC server from the builder (services and options already
  // registered; no listening ports). TLS settings: cfg, with ALPN "h2".
  static base::Result<std::unique_ptr<GRPCServer>> New(grpc::ServerBuilder* builder, tlsconfig::ServerConfig cfg,
                                                       zeftlog::LoggerPtr logger, GRPCServerOptions opts = {});
  ~GRPCServer();

  // Accepts connections from l and serves them until GracefulStop (then
  // returns no error) or until Accept fails (returns that error). Returns
  // ErrServerStopped at once after GracefulStop.
  base::Error Serve(std::shared_ptr<net::Listener> l);

  // Stops accepting (the listener is closed), lets running calls finish
  // (cancelling them after the grace period) and waits for every connection
  // to end. Later calls do nothing.
  void GracefulStop();

  grpc::Server* server() { return server_.get(); }

  // One connection being served (defined with the server's code).
  struct Conn;

 private:
  explicit GRPCServer(GRPCServerOptions opts);
  // Serves a connection up to its handshake and hands its replies to the
  // reply threads (true; the connection ends when they and this thread are
  // done with it), or gives it up (false).
  bool ServeConn(std::shared_ptr<Conn> c);
  // The connection's end: it leaves its place and the server.
  void Finish(const std::shared_ptr<Conn>& c);
  // Ends the I/O of a connection that gave its place away, and logs it.
  void GiveWay(const std::shared_ptr<Conn>& c, const Places::Decision& d);

  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<SSL_CTX> ssl_ctx_;
  // The threads that carry the connections' replies, in sets that each
  // serve a share of the connections.
  std::vector<std::shared_ptr<ReplyPool>> replies_;
  zeftlog::LoggerPtr logger_;
  const GRPCServerOptions opts_;
  const std::shared_ptr<Places> places_;
  // Refusals and connections that gave way (silent, idle, stalled), each
  // logged once per burst.
  base::BurstLog refusals_, yields_[3];

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::set<std::shared_ptr<net::Listener>> listeners_;
  std::set<std::shared_ptr<Conn>> conns_;
  int serving_ = 0;  // connections accepted and not yet ended
  std::atomic<uint64_t> accepted_{0};  // connections accepted, for the log
};

}  // namespace internal::capabilities
