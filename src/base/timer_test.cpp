#include "base/timer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

// Records which timers fired, and when.
struct Fired {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, TimePoint>> at;

  std::function<void()> Mark(int n) {
    return [this, n] {
      std::lock_guard<std::mutex> l(mu);
      at.emplace_back(n, Clock::now());
      cv.notify_all();
    };
  }
  // Waits for `count` firings in all (gives up after 5 s).
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 5s, [&] { return at.size() >= count; });
  }
};

TEST(TimerService, FiresInOrderOfDueTime) {
  TimerService svc;
  Fired f;
  const TimePoint t0 = Clock::now();
  svc.Schedule(t0 + 60ms, f.Mark(3));
  svc.Schedule(t0 + 20ms, f.Mark(1));
  svc.Schedule(t0 + 40ms, f.Mark(2));
  ASSERT_TRUE(f.WaitFor(3));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.at[i].first, static_cast<int>(i) + 1);
    EXPECT_GE(f.at[i].second, t0 + (20ms * (i + 1)));
  }
}

// A timer due soon fires on time whatever the thread is doing: sleeping
// until a later timer, lingering after its last timer, or waiting for good
// after a quiet second. (A timer left for the thread to find on its own
// would fire a second or more late.)
TEST(TimerService, ATimerDueSoonIsNeverLeftForLater) {
  TimerService svc;
  Fired f;
  auto on_time = [&](int n) {
    const TimePoint t0 = Clock::now();
    svc.Schedule(t0 + 10ms, f.Mark(n));
    if (!f.WaitFor(static_cast<size_t>(n))) return false;
    return f.at.back().second - t0 < 500ms;
  };
  // Sleeping until a timer 10 s away.
  uint64_t far = svc.Schedule(Clock::now() + 10s, f.Mark(100));
  EXPECT_TRUE(on_time(1));
  EXPECT_TRUE(svc.Cancel(far));
  // Lingering: its last timer has just fired or gone.
  EXPECT_TRUE(on_time(2));
  EXPECT_TRUE(on_time(3));
  // Waiting for good.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(on_time(4));
}

TEST(TimerService, CancelledTimersNeverFire) {
  TimerService svc;
  Fired f;
  uint64_t a = svc.Schedule(Clock::now() + 30ms, f.Mark(1));
  uint64_t b = svc.Schedule(Clock::now() + 10ms, f.Mark(2));
  EXPECT_TRUE(svc.Cancel(a));
  EXPECT_FALSE(svc.Cancel(a));
  ASSERT_TRUE(f.WaitFor(1));
  std::this_thread::sleep_for(60ms);
  std::lock_guard<std::mutex> l(f.mu);
  ASSERT_EQ(f.at.size(), 1u);
  EXPECT_EQ(f.at[0].first, 2);
  EXPECT_FALSE(svc.Cancel(b));  // already fired
}

}  // namespace
}  // namespace base
