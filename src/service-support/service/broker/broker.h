// The connection broker: one gRPC client channel per internal service name,
// dialled on first use through a Provider and shared by every caller while
// it lives.
//
//     broker::Broker b(provider);
//     ASSIGN_OR_RETURN(broker::Conn conn, b.Get(ctx, "tresk-secrets"));
//     SecretService::Stub stub(conn.Channel());
//
// A cached channel is replaced only once it has reached the Shutdown state;
// channels that are connecting, idle or failing transiently are handed out
// as they are (gRPC reconnects them by itself). Concurrent first Gets of one
// name dial once.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service-support/metrics/stats.h"

namespace servicesupport::broker {

// Dials and resolves internal services by name.
class Provider {
 public:
  virtual ~Provider() = default;
  // A new client channel to the named service; never null on success.
  virtual base::Result<std::shared_ptr<grpc::Channel>> DialService(const base::Context& ctx,
                                                                   const std::string& name) = 0;
  // The service's network address (the broker itself does not ask).
  virtual base::Result<std::string> LookupService(const base::Context& ctx, const std::string& name) = 0;
};

// A channel handed out by the broker. Closing it leaves the cached channel
// open for the next caller.
class Conn {
 public:
  Conn() = default;
  explicit Conn(std::shared_ptr<grpc::Channel> ch) : ch_(std::move(ch)) {}
  // The channel, for generated stubs and generic calls.
  const std::shared_ptr<grpc::Channel>& Channel() const { return ch_; }
  // Shutdown for a Conn that carries no channel.
  grpc_connectivity_state GetState(bool try_to_connect) const {
    return ch_ ? ch_->GetState(try_to_connect) : GRPC_CHANNEL_SHUTDOWN;
  }
  // Does nothing; always no error.
  base::Error Close() { return nullptr; }

 private:
  std::shared_ptr<grpc::Channel> ch_;
};

class Broker {
 public:
  explicit Broker(std::shared_ptr<Provider> provider);
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // The cached channel of the service, dialled when there is none or the
  // cached one has shut down. A failed dial returns the Provider's error.
  base::Result<Conn> Get(const base::Context& ctx, const std::string& name);

  // Replaces how a channel's state is read (tests).
  using StateFunc = std::function<grpc_connectivity_state(grpc::Channel&)>;
  void SetStateFuncForTest(StateFunc f) { state_ = std::move(f); }

 private:
  base::Result<std::shared_ptr<grpc::Channel>> Init(const base::Context& ctx, const std::string& name);
  grpc_connectivity_state State(grpc::Channel& ch) const;

  std::shared_ptr<Provider> provider_;
  std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<grpc::Channel>> connections_;  // guarded by lock_
  StateFunc state_;
};

// The name of a connectivity state in lower case ("idle", "connecting",
// "ready", "transient_failure", "shutdown").
std::string StateName(grpc_connectivity_state s);

// Metrics of the broker.
extern const metrics::TagKey KeyTargetService;       // "target_service"
extern const metrics::TagKey KeyPreviousConnection;  // "previous_connection"
extern const metrics::TagKey KeyConnectionType;      // "connection_type"
const metrics::MeasurePtr& ConnectionsCreated();     // "connections_created"
const metrics::MeasurePtr& ConnectionsRequested();   // "connections_requested"
const metrics::MeasurePtr& ConnectionCreationsFailed();  // "connection_creations_failed"
const metrics::MeasurePtr& PelluxConnections();      // "pellux_connections"
// The four count views, in registration order.
const std::vector<metrics::View>& Views();

// The span name of Get.
inline constexpr const char* kGetSpanName = "broker.(*Broker).Get";

}  // namespace servicesupport::broker
