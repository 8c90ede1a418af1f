/*
 * Hands out one shared gRPC channel per service name and dials it on first use. A lookup first
 * reads the map under a shared lock; on a miss, or when the cached channel has shut down, it goes
 * on to Init, which takes the lock exclusively, checks the map again and only then dials.
 * Requests, creations and failures are counted on the way, and one span covers the whole lookup.
 * The tag keys, measures and views are built during static initialisation.
 */
#include "service-support/service/broker/broker.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "service-support/tracing/tracing.h"

namespace servicesupport::broker {
namespace {

// Runs during static initialisation, where no caller could handle an error, so a rejected key name
// ends the process with status 2.
metrics::TagKey StartupKey(const char* name) {
  auto k = metrics::TagKey::New(name);
  if (!k.ok()) {
    std::fprintf(stderr, "broker: tag key %s: %s\n", name, k.error().Message().c_str());
    std::exit(2);
  }
  return *k;
}

// Records 1 on m with target_service and the extra changes; an invalid tag
// value drops the measurement silently.
void Count(const base::Context& ctx, const std::string& name, const metrics::MeasurePtr& m,
           std::vector<metrics::Mutator> extra = {}) {
  std::vector<metrics::Mutator> changes;
  changes.reserve(1 + extra.size());
  changes.push_back(metrics::Upsert(KeyTargetService, name));
  for (auto& e : extra) changes.push_back(std::move(e));
  (void)metrics::RecordWithTags(ctx, changes, {m->M(1)});
}

}  // namespace

// The keys must stay above the startup call to Views(): variables in one file are initialised in
// order of definition, and the views use these keys.
const metrics::TagKey KeyTargetService = StartupKey("target_service");
const metrics::TagKey KeyPreviousConnection = StartupKey("previous_connection");
const metrics::TagKey KeyConnectionType = StartupKey("connection_type");

const metrics::MeasurePtr& ConnectionsCreated() {
  // A function-local static is made on first use, so the measure is ready whichever static
  // initialiser asks first.
  static const auto m = metrics::Int64Measure("connections_created", "The number of connections created", "1");
  return m;
}
const metrics::MeasurePtr& ConnectionsRequested() {
  static const auto m =
      metrics::Int64Measure("connections_requested", "The number of connections requested from the broker", "1");
  return m;
}
const metrics::MeasurePtr& ConnectionCreationsFailed() {
  static const auto m = metrics::Int64Measure("connection_creations_failed",
                                              "The number of connection creations that failed", "1");
  return m;
}
const metrics::MeasurePtr& PelluxConnections() {
  static const auto m =
      metrics::Int64Measure("pellux_connections", "The number of broker connections resolved by pellux", "1");
  return m;
}

const std::vector<metrics::View>& Views() {
  static const std::vector<metrics::View> views{
      {"service/broker/connections/created", "The number of connections created by the broker",
       {KeyTargetService, KeyPreviousConnection}, ConnectionsCreated(), metrics::Count()},
      {"service/broker/connections/requested", "The number of connections requested from the broker",
       {KeyTargetService}, ConnectionsRequested(), metrics::Count()},
      {"service/broker/connections/failed", "The number of connection creations that failed", {KeyTargetService},
       ConnectionCreationsFailed(), metrics::Count()},
      {"service/broker/provider/pellux/connections", "The number of connections resolved by pellux",
       {KeyTargetService, KeyConnectionType}, PelluxConnections(), metrics::Count()},
  };
  return views;
}

namespace {
// The measures and views exist from the start.
const bool kMetricsMade = (Views(), true);
}  // namespace

std::string StateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE:
      return "idle";
    case GRPC_CHANNEL_CONNECTING:
      return "connecting";
    case GRPC_CHANNEL_READY:
      return "ready";
    case GRPC_CHANNEL_TRANSIENT_FAILURE:
      return "transient_failure";
    case GRPC_CHANNEL_SHUTDOWN:
      return "shutdown";
  }
  return "invalid_state";
}

Broker::Broker(std::shared_ptr<Provider> provider) : provider_(std::move(provider)) {}

grpc_connectivity_state Broker::State(grpc::Channel& ch) const {
  // Passing false only reads the state; true would make an idle channel start connecting.
  return state_ ? state_(ch) : ch.GetState(false);
}

base::Result<Conn> Broker::Get(const base::Context& ctx, const std::string& name) {
  auto [sctx, span] = tracing::StartSpan(ctx, kGetSpanName);
  // Ends the span on every return path. It runs after SetStatus below, which matters because an
  // ended span ignores a new status.
  struct Ender {
    tracing::SpanPtr s;
    ~Ender() { s->End(); }
  } ender{span};
  span->AddAttributes({tracing::StringAttribute("broker.service_name", name)});
  Count(sctx, name, ConnectionsRequested());

  std::shared_ptr<grpc::Channel> cached;
  {
    // Only the pointer is copied under the lock; the copy keeps the channel alive if another
    // thread replaces the entry before its state is read.
    std::shared_lock<std::shared_mutex> l(lock_);
    auto it = connections_.find(name);
    if (it != connections_.end()) cached = it->second;
  }
  if (cached && State(*cached) != GRPC_CHANNEL_SHUTDOWN) return Conn(std::move(cached));

  auto dialled = Init(sctx, name);
  if (!dialled.ok()) {
    // Counts each way Init can fail: no provider, a done context, a dial error or a null channel.
    Count(sctx, name, ConnectionCreationsFailed());
    span->SetStatus(tracing::StatusFromErr(dialled.error()));
    return dialled.error();
  }
  return Conn(std::move(dialled).value());
}

base::Result<std::shared_ptr<grpc::Channel>> Broker::Init(const base::Context& ctx, const std::string& name) {
  // Held through the dial, so when eight threads want one new name, the first dials and the other
  // seven find its channel. Gets of other names wait meanwhile too.
  std::unique_lock<std::shared_mutex> l(lock_);
  std::string previous = "none";
  auto it = connections_.find(name);
  if (it != connections_.end() && it->second) {
    grpc_connectivity_state st = State(*it->second);
    // Another caller may have dialled between the lookup in Get and this lock.
    if (st != GRPC_CHANNEL_SHUTDOWN) return it->second;
    previous = StateName(st);
  }
  if (!provider_) return base::StatusErr(base::Code::FailedPrecondition, "connection broker has no provider");
  // Checked after the cache, so a done context can still get a live cached channel but starts no
  // dial.
  if (ctx.Done()) return ctx.Err();
  auto dialled = provider_->DialService(ctx, name);
  if (!dialled.ok()) return dialled.error();
  if (!*dialled) return base::Errorf("dialing service %q: provider returned no connection", name);
  // Stored only after a successful dial, so after a failure the next Get dials again.
  connections_[name] = *dialled;
  Count(ctx, name, ConnectionsCreated(), {metrics::Upsert(KeyPreviousConnection, previous)});
  return std::move(dialled).value();
}

}  // namespace servicesupport::broker
