/*
 * Runs a background thread that records activity heartbeats until it is stopped. Go fills in
 * default options, reads the activity's deadline and starts Loop on a context derived from the
 * activity's. The returned function shares ownership of a Task, whose Stop cancels that context
 * and joins the thread.
 */
#include "service-support/cadence/heartbeat/heartbeat.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "service-support/cadence/cadence.h"

namespace servicesupport::heartbeat {
namespace {

void Loop(base::Context activity, base::Context stop, Options opts, std::optional<base::SystemTime> deadline) {
  for (;;) {
    base::Duration wait = opts.interval;
    bool last = false;
    if (deadline) {
      base::Duration left = std::chrono::duration_cast<base::Duration>(*deadline - opts.clock->Now());
      if (left <= base::Duration::zero()) return;
      // With 59 s to the deadline and a 3 s interval, 2 s are left after the 19th beat, so the
      // last sleep is 2 s.
      if (left <= wait) {
        wait = left;
        last = true;
      }
    }
    if (!opts.clock->Sleep(stop, wait)) return;
    if (last) return;  // the deadline came first: no heartbeat past it
    cadence::RecordActivityHeartbeat(activity);
  }
}

// Owned by the stop function: stopping (or dropping it) ends the task and
// waits for it.
class Task {
 public:
  Task(base::CancelFunc cancel, std::thread t) : cancel_(std::move(cancel)), t_(std::move(t)) {}
  ~Task() { Stop(); }
  void Stop() {
    // A concurrent second stop waits here until the first has joined, then finds the thread no
    // longer joinable.
    std::lock_guard<std::mutex> l(mu_);
    cancel_();
    if (t_.joinable()) {
      // A thread cannot join itself, so a stop made on the heartbeat thread detaches it.
      if (t_.get_id() == std::this_thread::get_id()) {
        t_.detach();
      } else {
        t_.join();
      }
    }
  }

 private:
  std::mutex mu_;
  base::CancelFunc cancel_;
  std::thread t_;
};

}  // namespace

base::Result<StopFunc> Go(const base::Context& ctx, Options opts) {
  if (!opts.clock) opts.clock = base::TimeSource::Real();
  if (opts.interval <= base::Duration::zero()) opts.interval = std::chrono::seconds(3);
  std::optional<base::SystemTime> deadline;
  if (auto info = cadence::GetActivityInfo(ctx); info.ok() && info->Deadline != base::SystemTime{}) {
    deadline = info->Deadline;
  }
  auto [stop_ctx, cancel] = base::WithCancel(ctx);
  std::thread t;
  try {
    t = std::thread(Loop, ctx, stop_ctx, opts, deadline);
  } catch (const std::system_error& e) {
    cancel();
    return base::StatusErr(base::Code::ResourceExhausted, std::string("starting the heartbeat task: ") + e.what());
  }
  auto task = std::make_shared<Task>(cancel, std::move(t));
  return StopFunc([task] { task->Stop(); });
}

}  // namespace servicesupport::heartbeat
