// Time sources. Components that wait on wall-clock time (renewal, token
// expiry, back-off) take a TimeSource so tests can drive a fake one instead
// of sleeping.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
class BurstLog {
 public:
  // Counts one event; the count to log, or 0 when no line is due.
  int64_t Note() {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch()).count();
    int64_t count = count_.fetch_add(1) + 1;
    int64_t previous = last_ms_.exchange(now);
    int64_t last = last_log_ms_.load();
    bool new_burst = now - previous >= 1000;
    if ((new_burst || now - last >= 10000) && last_log_ms_.compare_exchange_strong(last, now)) {
      count_.fetch_sub(count);
      return count;
    }
    return 0;
  }

 private:
  std::atomic<int64_t> count_{0};
  std::atomic<int64_t> last_ms_{INT64_MIN / 2};
  std::atomic<int64_t> last_log_ms_{INT64_MIN / 2};
};

}  // namespace base
