#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNum{"num"};

TEST(Context, ValuesShadowAndStayImmutable) {
  Context root;
  Context a = root.WithValue(kName, std::string("a"));
  Context b = a.WithValue(kName, std::string("b")).WithValue(kNum, 7);
  EXPECT_EQ(root.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "a");
  EXPECT_EQ(*b.Value(kName), "b");
  EXPECT_EQ(*b.Value(kNum), 7);
  EXPECT_EQ(a.Value(kNum), nullptr);
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent.WithValue(kNum, 1));
  std::atomic<int> fired{0};
  auto reg = child.OnDone([&] { fired++; });
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(fired.load(), 1);
  auto [child2, c2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done());
  EXPECT_TRUE(Is(child2.Err(), ErrCanceled));
  EXPECT_EQ(*child.Value(kNum), 1);
  (void)c2;
}

TEST(Context, WithoutCancelKeepsValuesNotTheEnd) {
  auto [parent, cancel] = WithTimeout(Context().WithValue(kName, std::string("req")), 1h);
  cancel();
  Context detached = WithoutCancel(parent);
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kName), "req");
  auto [bounded, cancel2] = WithTimeout(detached, 20ms);
  EXPECT_FALSE(bounded.SleepFor(10s));
  EXPECT_TRUE(Is(bounded.Err(), ErrDeadlineExceeded));
  cancel2();
}

TEST(Context, DeadlineEndsSleepAndFiresCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnDone([&] { fired = true; });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.SleepFor(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  // Callbacks run on the timer thread, in no fixed order with woken sleepers.
  for (int i = 0; i < 500 && !fired.load(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(fired.load());
  cancel();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));  // first cause sticks
}

TEST(Context, CancelCauseAndDoneRegistrationRelease) {
  auto [ctx, cancel] = WithCancelCause(Context());
  bool fired = false;
  {
    auto reg = ctx.OnDone([&] { fired = true; });
  }
  Error why = New("why");
  cancel(why);
  EXPECT_FALSE(fired);  // released before the cancel
  EXPECT_EQ(ctx.Err(), why);
  bool late = false;
  auto reg2 = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);  // already done: runs at once
}

// Releasing a registration whose callback is running waits for it: what the
// callback touches can be destroyed as soon as Release returns.
TEST(Context, ReleaseWaitsForARunningCallback) {
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> started{false};
    auto finished = std::make_unique<std::atomic<bool>>(false);
    std::atomic<bool>* finished_ptr = finished.get();
    DoneRegistration reg = ctx.OnDone([&started, finished_ptr] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *finished_ptr = true;
    });
    std::thread canceller([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    reg.Release();
    EXPECT_TRUE(finished->load());
    finished.reset();  // the callback is done with it
    canceller.join();
  }
  // What the callback holds is gone too by then: a capture whose destructor
  // takes a while (a connection closing) has finished it when Release returns.
  for (int round = 0; round < 5; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> started{false};
    auto gone = std::make_shared<std::atomic<bool>>(false);
    struct SlowToGo {
      std::shared_ptr<std::atomic<bool>> gone;
      ~SlowToGo() {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        *gone = true;
      }
    };
    auto held = std::make_shared<SlowToGo>();
    held->gone = gone;
    DoneRegistration reg = ctx.OnDone([&started, held] { started = true; });
    held.reset();  // the callback holds the only reference
    std::thread canceller([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    reg.Release();
    EXPECT_TRUE(gone->load()) << round;
    canceller.join();
  }
  // A callback may release its own registration without waiting for itself.
  auto [ctx, cancel] = WithCancel(Context());
  DoneRegistration self;
  bool ran = false;
  self = ctx.OnDone([&] {
    self.Release();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
}

// ... and for what the callback holds: it is gone by the time Release
// returns (the last hold on a connection, say, that the releaser's caller
// then takes down).
TEST(Context, ReleaseWaitsForWhatARunningCallbackHolds) {
  struct Held {
    explicit Held(std::atomic<bool>* d) : dropped(d) {}
    ~Held() {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      *dropped = true;
    }
    std::atomic<bool>* dropped;
  };
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Context());
    std::atomic<bool> started{false}, dropped{false};
    auto held = std::make_shared<Held>(&dropped);
    DoneRegistration reg = ctx.OnDone([&started, held] { started = true; });
    held.reset();
    std::thread canceller([c = cancel] { c(); });
    while (!started) std::this_thread::yield();
    reg.Release();
    EXPECT_TRUE(dropped.load()) << "round " << round;
    canceller.join();
  }
}

TEST(FakeTimeSource, SleepersWakeOnAdvanceOrCancel) {
  FakeTimeSource clock;
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock.Sleep(Context(), 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(59min);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(result.load(), -1);
  clock.Advance(1min);
  t.join();
  EXPECT_EQ(result.load(), 1);
  std::thread t2([&, c = ctx] { result = clock.Sleep(c, 1h) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel();
  t2.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock.SleepLog().size(), 2u);
}

}  // namespace
}  // namespace base
