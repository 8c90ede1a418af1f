/*
 * Carries workflow spans and activity records inside contexts, under keys private to this file.
 * WithActivity stores the record that the activity functions later look up; without it they return
 * an error, a null logger or do nothing. Custom errors and the test environment's heartbeat count
 * are also handled here.
 */
#include "service-support/cadence/cadence.h"

#include <chrono>

namespace servicesupport::cadence {
namespace {

inline const base::ContextKey<tracing::SpanContext> kWorkflowSpanKey{"ctxKeyWorkflowSpan"};

struct Activity {
  ActivityInfo info;
  std::shared_ptr<ActivityEnvironment> env;
};
inline const base::ContextKey<Activity> kActivityKey{"cadence.activity"};

}  // namespace

base::Context WithWorkflowSpan(const base::Context& ctx, const tracing::SpanContext& sc) {
  return ctx.WithValue(kWorkflowSpanKey, sc);
}

std::optional<tracing::SpanContext> WorkflowSpanFromContext(const base::Context& ctx) {
  const tracing::SpanContext* sc = ctx.Value(kWorkflowSpanKey);
  if (!sc) return std::nullopt;
  return *sc;
}

std::pair<base::Context, base::CancelFunc> WithActivity(const base::Context& ctx, ActivityInfo info,
                                                        std::shared_ptr<ActivityEnvironment> env) {
  // Copies info instead of moving it, because its Deadline is read below.
  base::Context with = ctx.WithValue(kActivityKey, Activity{info, std::move(env)});
  if (info.Deadline == base::SystemTime{}) return base::WithCancel(with);
  // Deadline is system time but the context runs on base::Clock, so the time left is carried over:
  // 30 seconds left becomes Clock::now() plus 30. A past deadline gives a negative rest and has
  // already expired.
  auto left = info.Deadline - base::SystemTime(std::chrono::system_clock::now());
  return base::WithDeadline(with, base::Clock::now() + std::chrono::duration_cast<base::Duration>(left));
}

base::Result<ActivityInfo> GetActivityInfo(const base::Context& ctx) {
  const Activity* a = ctx.Value(kActivityKey);
  if (!a) return base::StatusErr(base::Code::FailedPrecondition, "context is not an activity context");
  return a->info;
}

structlog::LoggerPtr GetActivityLogger(const base::Context& ctx) {
  const Activity* a = ctx.Value(kActivityKey);
  // Also null when the activity was stored without an environment.
  return a && a->env ? a->env->Logger() : nullptr;
}

void RecordActivityHeartbeat(const base::Context& ctx, const std::vector<std::any>& details) {
  const Activity* a = ctx.Value(kActivityKey);
  if (a && a->env) a->env->RecordHeartbeat(details);
}

base::Error NewCustomError(std::string reason, std::vector<std::any> details) {
  // Searching only at position 0 makes this a prefix test: the prefix later in the reason is
  // accepted.
  if (reason.rfind(kReservedReasonPrefix, 0) == 0) {
    return base::StatusErr(base::Code::InvalidArgument,
                           base::Sprintf("custom error reason %q uses the engine's reserved prefix", reason));
  }
  return base::Error(std::make_shared<const CustomError>(std::move(reason), std::move(details)));
}

void TestActivityEnvironment::RecordHeartbeat(const std::vector<std::any>&) {
  // The lock keeps concurrent heartbeats from losing counts.
  std::lock_guard<std::mutex> l(mu_);
  ++heartbeats_;
}

int TestActivityEnvironment::Heartbeats() const {
  std::lock_guard<std::mutex> l(mu_);
  return heartbeats_;
}

}  // namespace servicesupport::cadence
