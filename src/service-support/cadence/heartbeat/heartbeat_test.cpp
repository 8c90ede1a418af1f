#include "service-support/cadence/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <thread>

#include "service-support/cadence/cadence.h"

namespace servicesupport::heartbeat {
namespace {

using namespace std::chrono_literals;

// Waits until cond holds (the heartbeat task runs on its own thread).
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return cond();
}

struct Fixture {
  // Starts at the real time, so the context's own deadline (on the real
  // clock) is the same moment and far enough away for the test.
  std::shared_ptr<base::FakeTimeSource> clock =
      std::make_shared<base::FakeTimeSource>(base::SystemTime(std::chrono::system_clock::now()));
  std::shared_ptr<cadence::TestActivityEnvironment> env = std::make_shared<cadence::TestActivityEnvironment>();
  base::Context ctx;
  base::CancelFunc cancel;

  explicit Fixture(std::optional<base::Duration> deadline_in = std::nullopt) {
    cadence::ActivityInfo info;
    info.ActivityType = "Act";
    if (deadline_in) info.Deadline = clock->Now() + *deadline_in;
    std::tie(ctx, cancel) = cadence::WithActivity(base::Context(), info, env);
  }
  // Moves the fake clock by d once the task sleeps, and waits for it to
  // sleep again or end.
  void Step(base::Duration d) {
    ASSERT_TRUE(clock->WaitForSleepers(1));
    clock->Advance(d);
  }
};

TEST(HeartbeatTest, BeatsEveryIntervalAndStopsAtReturn) {
  Fixture f;
  auto stop = Go(f.ctx, {.interval = 3s, .clock = f.clock});
  ASSERT_TRUE(stop.ok());
  f.Step(3s);
  ASSERT_TRUE(Eventually([&] { return f.env->Heartbeats() == 1 && f.clock->Sleepers() == 1; }));
  f.Step(3s);
  ASSERT_TRUE(Eventually([&] { return f.env->Heartbeats() == 2 && f.clock->Sleepers() == 1; }));
  f.Step(1s);  // 7 s in all
  (*stop)();
  EXPECT_EQ(f.env->Heartbeats(), 2);
  EXPECT_EQ(f.clock->Sleepers(), 0);
  f.clock->Advance(1h);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.env->Heartbeats(), 2);
  (*stop)();  // a second stop does nothing
  auto log = f.clock->SleepLog();
  ASSERT_GE(log.size(), 3u);
  for (auto d : log) EXPECT_EQ(d, 3s);
}

TEST(HeartbeatTest, StopBeforeTheFirstIntervalRecordsNone) {
  Fixture f;
  auto stop = Go(f.ctx, {.clock = f.clock});
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.clock->Advance(2999ms);
  (*stop)();
  EXPECT_EQ(f.env->Heartbeats(), 0);
  EXPECT_EQ(f.clock->SleepLog().front(), 3s);  // the default interval
}

TEST(HeartbeatTest, StopsAtTheActivityDeadline) {
  Fixture f(59s);
  auto stop = Go(f.ctx, {.interval = 3s, .clock = f.clock});
  ASSERT_TRUE(stop.ok());
  for (int i = 1; i <= 19; ++i) {
    f.Step(3s);
    ASSERT_TRUE(Eventually([&] { return f.env->Heartbeats() == i && f.clock->Sleepers() == 1; }));
  }
  // Two seconds are left: the task sleeps only that long and then ends
  // without a heartbeat at the deadline.
  f.Step(1s);
  ASSERT_TRUE(Eventually([&] { return f.env->Heartbeats() == 19 && f.clock->Sleepers() == 1; }));
  f.Step(1s);
  ASSERT_TRUE(Eventually([&] { return f.clock->Sleepers() == 0; }));
  f.clock->Advance(1h);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.env->Heartbeats(), 19);
  EXPECT_EQ(f.clock->SleepLog().back(), 2s);
  (*stop)();
}

TEST(HeartbeatTest, DeadlineAlreadyPassedStartsNothing) {
  Fixture f(-1s);
  auto stop = Go(f.ctx, {.clock = f.clock});
  ASSERT_TRUE(stop.ok());
  (*stop)();
  EXPECT_TRUE(f.clock->SleepLog().empty());
  EXPECT_EQ(f.env->Heartbeats(), 0);
}

TEST(HeartbeatTest, EndsWithTheActivityContext) {
  Fixture f;
  auto stop = Go(f.ctx, {.clock = f.clock});
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE(f.clock->WaitForSleepers(1));
  f.cancel();
  ASSERT_TRUE(Eventually([&] { return f.clock->Sleepers() == 0; }));
  EXPECT_EQ(f.env->Heartbeats(), 0);
  (*stop)();
}

TEST(HeartbeatTest, DroppingTheStopFunctionStopsTheTask) {
  Fixture f;
  {
    auto stop = Go(f.ctx, {.clock = f.clock});
    ASSERT_TRUE(stop.ok());
    ASSERT_TRUE(f.clock->WaitForSleepers(1));
  }
  EXPECT_EQ(f.clock->Sleepers(), 0);
}

TEST(HeartbeatTest, RealClock) {
  Fixture f;
  auto stop = Go(f.ctx, {.interval = 5ms, .clock = nullptr});  // the real clock
  ASSERT_TRUE(stop.ok());
  ASSERT_TRUE(Eventually([&] { return f.env->Heartbeats() >= 2; }));
  (*stop)();
  int n = f.env->Heartbeats();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.env->Heartbeats(), n);
}

}  // namespace
}  // namespace servicesupport::heartbeat
