// Time sources. Components that wait on wall-clock time (renewal, token
// expiry, back-off) take a TimeSource so tests can drive a fake one instead
// of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "base/fmt.h"

namespace base {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual SystemTime Now() const = 0;
  // Waits d; false when ctx ended first.
  virtual bool Sleep(const Context& ctx, Duration d) const = 0;
  // The real clock (shared, stateless).
  static std::shared_ptr<const TimeSource> Real();
};

// A clock that moves only when told. Sleepers wake when Advance passes their
// wake time or their context ends.
class FakeTimeSource : public TimeSource {
 public:
  explicit FakeTimeSource(SystemTime start = SystemTime(std::chrono::seconds(1700000000)));
  SystemTime Now() const override;
  bool Sleep(const Context& ctx, Duration d) const override;
  void Advance(Duration d);
  void Set(SystemTime t);
  // Number of goroutine-like sleepers currently waiting.
  int Sleepers() const;
  // Blocks until at least n sleepers wait (or the timeout passes); true on success.
  bool WaitForSleepers(int n, Duration timeout = std::chrono::seconds(10)) const;
  // Durations of every Sleep call so far, in call order.
  std::vector<Duration> SleepLog() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SystemTime now_;
  mutable int sleepers_ = 0;
  mutable std::vector<Duration> log_;
};

// One log line per burst of events less than a second apart, repeated at
// most every 10 s while the burst goes on, with the count since the last line:
// a flood of refusals or drops costs a few lines, not one each.
//
// Given a closing line, the last line of every burst says how many of its
// events came after the line before it: a second after the burst's last
// event (and when the BurstLog goes), closing gets that count, unless every
// event was in a line already. It runs on the process's timer thread, which
// writes the closing lines of every BurstLog one after another (at the end,
// on the destroying thread); it writes its line and returns, and must stay
// usable until then: let it hold what it writes to, not refer to its owner.
// Events of different kinds (reasons) each take a BurstLog of their own, so
// that every line counts one kind.
class BurstLog {
 public:
  BurstLog() : st_(std::make_shared<State>()) {}
  explicit BurstLog(std::function<void(int64_t)> closing);
  ~BurstLog();
  BurstLog(const BurstLog&) = delete;
  BurstLog& operator=(const BurstLog&) = delete;

  // Counts one event; the count to log, or 0 when no line is due.
  int64_t Note();

 private:
  struct State {
    std::atomic<int64_t> count{0};
    std::atomic<int64_t> last_ms{INT64_MIN / 2};
    std::atomic<int64_t> last_log_ms{INT64_MIN / 2};
    std::function<void(int64_t)> closing;
    std::mutex mu;           // guards timer and armed
    uint64_t timer = 0;
    bool armed = false;
  };
  static int64_t NowMs();
  // Arms the timer for a second after the last event (under mu).
  static void ArmLocked(const std::shared_ptr<State>& st, int64_t at_ms);
  static void Due(const std::shared_ptr<State>& st);
  std::shared_ptr<State> st_;
};

}  // namespace base
