// Time sources. Components that wait on wall-clock time (renewal, token
// expiry, back-off) take a TimeSource so tests can drive a fake one instead
// of sleeping.
#pragma once

#include <condition_variable>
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

}  // namespace base
