#include "base/timer.h"

#include "base/clock.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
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


// The lines of a BurstLog: what Note asked to write, and the closing lines.
struct BurstLines {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> noted, closing;
  std::function<void(int64_t)> Closing() {
    return [this](int64_t n) {
      std::lock_guard<std::mutex> l(mu);
      closing.push_back(n);
      cv.notify_all();
    };
  }
  void Note(BurstLog& b) {
    if (int64_t n = b.Note()) {
      std::lock_guard<std::mutex> l(mu);
      noted.push_back(n);
    }
  }
  bool WaitClosing(size_t count, Duration limit = 5s) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, limit, [&] { return closing.size() >= count; });
  }
  int64_t Sum() {
    std::lock_guard<std::mutex> l(mu);
    int64_t s = 0;
    for (int64_t n : noted) s += n;
    for (int64_t n : closing) s += n;
    return s;
  }
};

// A burst costs its first line and, a second after its last event, one line
// with the count of the rest: every event is in exactly one line.
TEST(BurstLog, TheLastLineOfABurstSaysHowManyCameAfterTheFirst) {
  BurstLines lines;
  BurstLog b(lines.Closing());
  for (int i = 0; i < 100000; ++i) lines.Note(b);
  ASSERT_TRUE(lines.WaitClosing(1));
  EXPECT_EQ(lines.noted, std::vector<int64_t>{1});
  EXPECT_EQ(lines.closing, std::vector<int64_t>{99999});
  // A burst that goes on past a second keeps its closing line for its end.
  auto start = Clock::now();
  while (Clock::now() - start < 1500ms) {
    lines.Note(b);
    std::this_thread::sleep_for(20ms);
  }
  auto last = Clock::now();
  ASSERT_TRUE(lines.WaitClosing(2));
  EXPECT_GE(Clock::now() - last, 900ms);
  EXPECT_EQ(lines.noted.size(), 2u);
  EXPECT_GT(lines.closing[1], 50);
  // A lone event is its own line, with nothing after it.
  std::this_thread::sleep_for(1100ms);
  lines.Note(b);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(lines.noted.size(), 3u);
  EXPECT_EQ(lines.noted.back(), 1);
  EXPECT_EQ(lines.closing.size(), 2u);
}

TEST(BurstLog, EventsFromManyThreadsAreEachCountedOnce) {
  BurstLines lines;
  {
    BurstLog b(lines.Closing());
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) lines.Note(b);
      });
    for (auto& t : ts) t.join();
    // Going, the log says at once what no line has said yet.
  }
  EXPECT_EQ(lines.Sum(), 8 * 20000);
  EXPECT_LE(lines.noted.size() + lines.closing.size(), 3u);
}

// The closing lines of many bursts ending together are written one after
// another from one thread, not each from a thread started for it.
TEST(BurstLog, ClosingLinesOfManyBurstsComeFromOneThread) {
  constexpr int kKinds = 50;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> writers;
  int written = 0, writing = 0, most_at_once = 0;
  std::vector<std::unique_ptr<BurstLog>> logs;
  for (int i = 0; i < kKinds; ++i) {
    logs.push_back(std::make_unique<BurstLog>([&](int64_t n) {
      {
        std::lock_guard<std::mutex> l(mu);
        writers.insert(std::this_thread::get_id());
        most_at_once = std::max(most_at_once, ++writing);
      }
      std::this_thread::sleep_for(5ms);  // a line that takes its time
      std::lock_guard<std::mutex> l(mu);
      --writing;
      written += static_cast<int>(n);
      cv.notify_all();
    }));
  }
  for (auto& b : logs) {
    EXPECT_EQ(b->Note(), 1);
    EXPECT_EQ(b->Note(), 0);
  }
  std::unique_lock<std::mutex> l(mu);
  ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return written == kKinds; })) << written;
  EXPECT_EQ(writers.size(), 1u);
  EXPECT_EQ(most_at_once, 1);
  l.unlock();
  logs.clear();
}

// Without a closing line, a burst's count shows at the next due line, as it
// always did.
TEST(BurstLog, WithoutAClosingLineTheCountWaitsForTheNextBurst) {
  BurstLog b;
  EXPECT_EQ(b.Note(), 1);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.Note(), 0);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(b.Note(), 11);
}

}  // namespace
}  // namespace base
