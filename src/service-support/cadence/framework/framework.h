// What workflow-activity functions lean on inside a worker: the framework
// configuration in their context, their tracing span, their logger, and the
// conversion of failures into workflow-engine errors.
//
//     auto [actx, span] = framework::TraceActivity(ctx);
//     struct End { tracing::SpanPtr s; ~End() { s->End(); } } end{span};
//     ASSIGN_OR_RETURN(auto stop, heartbeat::Go(actx));
//     ASSIGN_OR_RETURN(auto cfg, framework::ConfigFromContext(actx));
//     ASSIGN_OR_RETURN(auto conn, cfg->Broker->Get(actx, "tresk-secrets"));
//     grpc::ClientContext cc;
//     auto reg = framework::PrepareClientContext(actx, cc);
//     ... call ...
//     stop();
//     return framework::ActivityError(actx, err);
#pragma once

#include <grpcpp/client_context.h>

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service-support/cadence/cadence.h"
#include "service-support/cadence/framework/activity.h"
#include "service-support/cadence/framework/transit.h"
#include "service-support/service/broker/broker.h"
#include "service-support/tracing/trace.h"
#include "zeftlog/iface/iface.h"

namespace servicesupport::framework {

// The framework configuration a worker places in every workflow and activity
// context. Read-only once placed; shared by every context of the worker.
struct Config {
  std::shared_ptr<broker::Broker> Broker;  // the only member activities read
  zeftlog::LoggerIfacePtr Logger;
  std::shared_ptr<void> Tresk;  // client of the secrets product's API
  std::shared_ptr<void> Plovy;  // client of the workload-scheduler product's API
  std::shared_ptr<transit::Encryptor> TransitEncryptor;
  std::shared_ptr<void> CadenceClient;  // the workflow engine's client
  std::shared_ptr<cadence::Cadence> CadenceRaw;
  base::Context ShutdownCh;                 // done when the service shuts down; never ended here
  std::shared_ptr<void> ZARVOConsumer;      // the broker-service consumer
  std::string ServiceName;
  std::any Config;  // the service's own configuration, or that of the running type
  bool Dev = false;
  bool Test = false;
};
using ConfigPtr = std::shared_ptr<const framework::Config>;

// ctx carrying cfg under the configuration key.
base::Context WithConfig(const base::Context& ctx, ConfigPtr cfg);

// The configuration of ctx, with its Config member replaced by what is stored
// for the running activity (or workflow) type. A context without one fails
// with FailedPrecondition.
base::Result<ConfigPtr> ConfigFromContext(const base::Context& ctx);
base::Result<ConfigPtr> ConfigFromContext(const cadence::WorkflowContext& ctx);

// The one detail of every engine error made by CadenceError: the status in
// its JSON mapping and in its wire form.
struct MarshaledStatus {
  std::string JSON;
  std::string Binary;
};

// "Status:" and the code's name ("Status:NotFound").
std::string ReasonFromCode(uint32_t code);
std::vector<std::string> ReasonsFromCodes(const std::vector<uint32_t>& codes);
// The engine error reasons this framework produces, made at start.
const std::vector<std::string>& Reasons();

// An RPC status error becomes an engine CustomError with reason
// ReasonFromCode(code) and one MarshaledStatus detail; any other error, or a
// status that cannot be encoded, is returned unchanged.
base::Error CadenceError(const base::Error& err);

// Logs a failure at warning level ("activity failure"), marks the context's
// span with the error's status (also for no error), and returns CadenceError.
base::Error ActivityError(const base::Context& ctx, const base::Error& err);

// A logger for the context: the engine's logger, with trace identifiers and
// the attempt ("workflow_attempt" and more for workflows, "activity_attempt"
// for activities); failures logged at error level are also reported.
zeftlog::LoggerIfacePtr LoggerFromContext(const cadence::WorkflowContext& ctx);
zeftlog::LoggerIfacePtr LoggerFromContext(const base::Context& ctx);
// For anything else: the process-wide structured logger.
zeftlog::LoggerIfacePtr LoggerFromContext();

// Opens the activity's span under the workflow's span (or in a new trace),
// unless ctx already carries a span. The caller ends the span.
std::pair<base::Context, tracing::SpanPtr> TraceActivity(const base::Context& ctx);

// The deadline a client call made for ctx must meet: the earlier of ctx's
// deadline and the deadline of ctx's activity; none when neither has one.
std::optional<base::SystemTime> CallDeadline(const base::Context& ctx);
// Gives cc the call deadline of ctx and cancels the call when ctx ends. Keep
// the registration alive for the call (declare it after cc).
[[nodiscard]] base::DoneRegistration PrepareClientContext(const base::Context& ctx, grpc::ClientContext& cc);

}  // namespace servicesupport::framework
