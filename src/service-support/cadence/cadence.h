// The workflow-engine side of the service-support library: the engine
// connection record, the workflow span carried in contexts, and the narrow
// interface through which activity and workflow code reaches the engine.
//
// A worker that runs an activity builds its context with WithActivity: the
// activity's information, its heartbeat recorder and logger, and its
// deadline as the context's deadline. Workflow code gets a WorkflowContext.
// An engine client plugs in by implementing ActivityEnvironment.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "service-support/log/structlog/structlog.h"
#include "service-support/tracing/trace.h"

namespace servicesupport::cadence {

// The connection to the workflow engine. Its host starts and closes it.
struct Cadence {
  std::string Addr;
  std::string ClusterName;
  std::mutex mu;
  std::shared_ptr<void> Dispatcher;  // the engine transport's dispatcher, owned
};

// The workflow's span context, stored by the host for its activities.
base::Context WithWorkflowSpan(const base::Context& ctx, const tracing::SpanContext& sc);
// The workflow span context of ctx, or none.
std::optional<tracing::SpanContext> WorkflowSpanFromContext(const base::Context& ctx);

struct WorkflowExecution {
  std::string ID;
  std::string RunID;
};

struct ActivityInfo {
  cadence::WorkflowExecution WorkflowExecution;
  std::string ActivityID;
  std::string ActivityType;
  std::string TaskList;
  int32_t Attempt = 0;
  base::SystemTime Deadline{};  // zero: none
};

// What the engine offers a running activity.
class ActivityEnvironment {
 public:
  virtual ~ActivityEnvironment() = default;
  virtual void RecordHeartbeat(const std::vector<std::any>& details) = 0;
  virtual structlog::LoggerPtr Logger() = 0;
};

// An activity context: ctx carrying the activity, ending at its deadline.
std::pair<base::Context, base::CancelFunc> WithActivity(const base::Context& ctx, ActivityInfo info,
                                                        std::shared_ptr<ActivityEnvironment> env);
// The activity information of ctx; FailedPrecondition when ctx is not an
// activity context.
base::Result<ActivityInfo> GetActivityInfo(const base::Context& ctx);
// The activity's logger, or null outside an activity.
structlog::LoggerPtr GetActivityLogger(const base::Context& ctx);
// Records a heartbeat; does nothing outside an activity.
void RecordActivityHeartbeat(const base::Context& ctx, const std::vector<std::any>& details = {});

struct WorkflowInfo {
  std::string WorkflowType;
  int32_t Attempt = 0;
  std::optional<std::string> CronSchedule;
  std::optional<WorkflowExecution> ParentWorkflowExecution;
};

// The context workflow code runs with.
class WorkflowContext {
 public:
  WorkflowContext(base::Context values, WorkflowInfo info, structlog::LoggerPtr logger)
      : values_(std::move(values)), info_(std::move(info)), logger_(std::move(logger)) {}
  template <class T>
  const T* Value(const base::ContextKey<T>& key) const {
    return values_.Value(key);
  }
  const base::Context& Values() const { return values_; }
  const WorkflowInfo& Info() const { return info_; }
  const structlog::LoggerPtr& Logger() const { return logger_; }

 private:
  base::Context values_;
  WorkflowInfo info_;
  structlog::LoggerPtr logger_;
};

// An application error for the engine: a reason and details.
class CustomError : public base::ErrorImpl {
 public:
  CustomError(std::string reason, std::vector<std::any> details)
      : reason_(std::move(reason)), details_(std::move(details)) {}
  std::string Message() const override { return reason_; }
  const std::string& Reason() const { return reason_; }
  const std::vector<std::any>& Details() const { return details_; }

 private:
  std::string reason_;
  std::vector<std::any> details_;
};

inline constexpr std::string_view kReservedReasonPrefix = "cadenceInternal:";
// A CustomError; a reason with the engine's reserved prefix gives an
// InvalidArgument error instead.
base::Error NewCustomError(std::string reason, std::vector<std::any> details);

// An activity environment that counts heartbeats and records its log (tests).
class TestActivityEnvironment : public ActivityEnvironment {
 public:
  TestActivityEnvironment() : logger_(std::make_shared<structlog::Recorder>()) {}
  void RecordHeartbeat(const std::vector<std::any>& details) override;
  structlog::LoggerPtr Logger() override { return logger_; }
  int Heartbeats() const;
  std::shared_ptr<structlog::Recorder> Recorder() const { return logger_; }

 private:
  mutable std::mutex mu_;
  int heartbeats_ = 0;
  std::shared_ptr<structlog::Recorder> logger_;
};

}  // namespace servicesupport::cadence
