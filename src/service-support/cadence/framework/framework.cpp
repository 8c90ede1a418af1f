/*
 * Derives what an activity or workflow needs from its context: a configuration, a logger, a span,
 * a call deadline and an engine error. The configuration travels as a shared read-only pointer and
 * is copied when the running type's own settings are put in. An activity usually starts with
 * TraceActivity, so that the logger and ActivityError later find the span in the returned context.
 * ActivityError then logs, marks the span and converts the error, in that order. Lookups that find
 * no activity, span or engine logger fall back to defaults instead of failing.
 */
#include "service-support/cadence/framework/framework.h"

#include <google/protobuf/util/json_util.h>

#include <chrono>
#include <map>

#include "google/rpc/status.pb.h"
#include "service-support/cadence/framework/internal/specificconfig/specificconfig.h"
#include "service-support/log/sentry/sentry.h"
#include "service-support/log/structlog/structlog.h"
#include "service-support/log/tracelog/tracelog.h"
#include "service-support/log/zapzeftlog/zapzeftlog.h"
#include "service-support/tracing/tracing.h"

namespace servicesupport::framework {
namespace {

inline const base::ContextKey<ConfigPtr> kConfigKey{"config"};

// A null pointer stored under the key counts as no configuration, so callers can dereference the
// result twice.
const ConfigPtr* Stored(const base::Context& ctx) {
  const ConfigPtr* c = ctx.Value(kConfigKey);
  return (c && *c) ? c : nullptr;
}

base::Error NoConfig() {
  return base::StatusErr(base::Code::FailedPrecondition, "context carries no framework configuration");
}

// The stored record is shared between contexts, so the type's settings go into a copy. When
// nothing is stored for the name, the copy's Config is empty; the service-wide value is not kept.
base::Result<ConfigPtr> Specific(const base::Context& values, const ConfigPtr& stored, specificconfig::Kind kind,
                                 const std::string& name) {
  auto spec = specificconfig::FromContext(values, kind, name);
  if (!spec.ok()) return spec.error();
  auto copy = std::make_shared<framework::Config>(*stored);
  copy->Config = std::move(spec).value();
  return ConfigPtr(std::move(copy));
}

// Start-up state: the reasons this framework hands to the engine, and an
// empty table kept for the engine's error registry.
const std::vector<std::string> kReasons = [] {
  // The order given here is the order Reasons() returns. Codes 2, 4, 8 and 14 are not in the list.
  std::vector<std::string> r = ReasonsFromCodes({0, 1, 3, 5, 6, 7, 9, 10, 11, 16, 13, 15, 12});
  r.push_back("cadenceInternal:Generic");
  return r;
}();
const std::map<std::string, std::string> kEmpty;

// Carries the time left over from one clock to the other: a point 30 s ahead of base::Clock
// becomes system time plus 30 s. A point already past stays in the past.
base::SystemTime ToSystem(base::TimePoint t) {
  auto left = t - base::Clock::now();
  return base::SystemTime(std::chrono::system_clock::now()) + std::chrono::duration_cast<base::Duration>(left);
}

// The JSON printer indents by one blank per level; the status detail is
// read with two. Strings hold no raw line breaks, so lines can be re-indented
// one by one.
std::string TwoSpaceIndent(const std::string& json) {
  std::string out;
  // Doubling the leading blanks at most doubles the text, so this reserve suffices.
  out.reserve(json.size() * 2);
  size_t pos = 0;
  while (pos < json.size()) {
    size_t end = json.find('\n', pos);
    if (end == std::string::npos) end = json.size();
    size_t lead = pos;
    while (lead < end && json[lead] == ' ') ++lead;
    // The break goes before a line, not after it, so the printer's final line break is dropped.
    if (!out.empty()) out += '\n';
    out.append(2 * (lead - pos), ' ');
    out.append(json, lead, end - lead);
    pos = end + 1;
  }
  return out;
}

// Trace identifiers are attached before the pairs, so they come first in a log entry.
zeftlog::LoggerIfacePtr Stack(structlog::LoggerPtr base, const tracing::SpanContext& sc,
                              std::vector<zeftlog::Value> pairs) {
  auto l = tracelog::Annotate(sentry::NewLogger(zapzeftlog::NewLogger(std::move(base))), sc);
  return l->WithValues(std::move(pairs));
}

}  // namespace

base::Context WithConfig(const base::Context& ctx, ConfigPtr cfg) { return ctx.WithValue(kConfigKey, std::move(cfg)); }

base::Result<ConfigPtr> ConfigFromContext(const base::Context& ctx) {
  const ConfigPtr* stored = Stored(ctx);
  if (!stored) return NoConfig();
  auto info = cadence::GetActivityInfo(ctx);
  // Outside an activity, or without a type name, the caller gets the shared record itself,
  // service-wide Config included.
  if (!info.ok() || info->ActivityType.empty()) return *stored;
  return Specific(ctx, *stored, specificconfig::Kind::Activity, info->ActivityType);
}

base::Result<ConfigPtr> ConfigFromContext(const cadence::WorkflowContext& ctx) {
  const ConfigPtr* stored = Stored(ctx.Values());
  if (!stored) return NoConfig();
  const std::string& name = ctx.Info().WorkflowType;
  if (name.empty()) return *stored;
  return Specific(ctx.Values(), *stored, specificconfig::Kind::Workflow, name);
}

std::string ReasonFromCode(uint32_t code) {
  // Codes above 16 have no name and are written as numbers: 17 gives "Status:Code(17)". The check
  // also keeps such values out of the enum cast.
  if (code > static_cast<uint32_t>(base::Code::Unauthenticated)) return "Status:Code(" + std::to_string(code) + ")";
  return "Status:" + std::string(base::CodeName(static_cast<base::Code>(code)));
}

std::vector<std::string> ReasonsFromCodes(const std::vector<uint32_t>& codes) {
  std::vector<std::string> out;
  out.reserve(codes.size());
  for (uint32_t c : codes) out.push_back(ReasonFromCode(c));
  return out;
}

const std::vector<std::string>& Reasons() { return kReasons; }

base::Error CadenceError(const base::Error& err) {
  if (!err) return nullptr;
  // Looks through wrapping errors too, so a status inside "calling: ..." is still found.
  auto st = base::As<base::StatusError>(err);
  if (!st) return err;
  google::rpc::Status proto;
  proto.set_code(static_cast<int32_t>(st->code()));
  // The status's own message, also for a status wrapped in other errors (as
  // the tracing status of the same error has it); the wrapping text is in
  // the activity's failure log.
  proto.set_message(st->message());
  for (const base::StatusDetail& d : st->details()) {
    auto* any = proto.add_details();
    any->set_type_url(d.type_url);
    any->set_value(d.value);
  }
  google::protobuf::util::JsonPrintOptions opts;
  opts.add_whitespace = true;
  // Keeps fields with default values in the text, such as an empty details list or domain.
  opts.always_print_primitive_fields = true;
  opts.always_print_enums_as_ints = false;
  opts.preserve_proto_field_names = false;
  MarshaledStatus ms;
  std::string json;
  // Fails when a detail's type URL names a message type unknown to this process, since the JSON
  // form must expand the detail.
  if (!google::protobuf::util::MessageToJsonString(proto, &json, opts).ok()) return err;
  ms.JSON = TwoSpaceIndent(json);
  if (!proto.SerializeToString(&ms.Binary)) return err;
  return cadence::NewCustomError(ReasonFromCode(static_cast<uint32_t>(st->code())), {std::any(std::move(ms))});
}

base::Error ActivityError(const base::Context& ctx, const base::Error& err) {
  // The original error is logged, with its wrapping text, because the conversion below keeps just
  // the status.
  if (err) LoggerFromContext(ctx)->Warn("activity failure", "error", err);
  if (auto span = tracing::FromContext(ctx)) span->SetStatus(tracing::StatusFromErr(err));
  return CadenceError(err);
}

zeftlog::LoggerIfacePtr LoggerFromContext(const cadence::WorkflowContext& ctx) {
  tracing::SpanContext sc = cadence::WorkflowSpanFromContext(ctx.Values()).value_or(tracing::SpanContext{});
  const cadence::WorkflowInfo& info = ctx.Info();
  auto pairs = zeftlog::Values("workflow_attempt", info.Attempt);
  // Tests for presence, not content: a schedule that is set but empty is still logged.
  if (info.CronSchedule) {
    pairs.push_back(zeftlog::MakeValue("workflow_cron_schedule"));
    pairs.push_back(zeftlog::MakeValue(*info.CronSchedule));
  }
  if (info.ParentWorkflowExecution) {
    for (auto& v : zeftlog::Values("parent_workflow_id", info.ParentWorkflowExecution->ID, "parent_workflow_run_id",
                                   info.ParentWorkflowExecution->RunID)) {
      pairs.push_back(std::move(v));
    }
  }
  structlog::LoggerPtr base = ctx.Logger() ? ctx.Logger() : structlog::Global();
  return Stack(std::move(base), sc, std::move(pairs));
}

zeftlog::LoggerIfacePtr LoggerFromContext(const base::Context& ctx) {
  tracing::SpanContext sc;
  if (auto span = tracing::FromContext(ctx)) sc = span->Context();
  auto info = cadence::GetActivityInfo(ctx);
  structlog::LoggerPtr base = cadence::GetActivityLogger(ctx);
  if (!base) base = structlog::Global();
  std::vector<zeftlog::Value> pairs;
  // Outside an activity there is no attempt to report, so the logger gets no pairs.
  if (info.ok()) pairs = zeftlog::Values("activity_attempt", info->Attempt);
  return Stack(std::move(base), sc, std::move(pairs));
}

zeftlog::LoggerIfacePtr LoggerFromContext() { return Stack(structlog::Global(), tracing::SpanContext{}, {}); }

std::pair<base::Context, tracing::SpanPtr> TraceActivity(const base::Context& ctx) {
  if (auto span = tracing::FromContext(ctx)) return {ctx, span};
  auto info = cadence::GetActivityInfo(ctx);
  // Without a workflow span the parent is all zero, which starts a new trace.
  tracing::SpanContext parent = cadence::WorkflowSpanFromContext(ctx).value_or(tracing::SpanContext{});
  if (!info.ok()) return tracing::StartSpanWithRemoteParent(ctx, "activity", parent);
  auto [sctx, span] = tracing::StartSpanWithRemoteParent(ctx, info->ActivityType, parent);
  span->AddAttributes({
      tracing::StringAttribute("cadence.workflow_id", info->WorkflowExecution.ID),
      tracing::StringAttribute("cadence.workflow_run_id", info->WorkflowExecution.RunID),
      tracing::StringAttribute("cadence.activity_id", info->ActivityID),
      tracing::Int64Attribute("cadence.activity_attempt", static_cast<int64_t>(info->Attempt)),
  });
  return {sctx, span};
}

std::optional<base::SystemTime> CallDeadline(const base::Context& ctx) {
  std::optional<base::SystemTime> d;
  if (auto t = ctx.Deadline()) d = ToSystem(*t);
  // A zero activity Deadline means none was set; taken literally it would be the earliest and
  // always win.
  if (auto info = cadence::GetActivityInfo(ctx); info.ok() && info->Deadline != base::SystemTime{}) {
    if (!d || info->Deadline < *d) d = info->Deadline;
  }
  return d;
}

base::DoneRegistration PrepareClientContext(const base::Context& ctx, grpc::ClientContext& cc) {
  if (auto d = CallDeadline(ctx)) {
    // gRPC accepts system_clock time points in that clock's own tick, so the value is cast to it.
    cc.set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d));
  }
  // The callback holds a reference to cc, so it must be unregistered before cc is destroyed.
  return ctx.OnDone([&cc] { cc.TryCancel(); });
}

}  // namespace servicesupport::framework
