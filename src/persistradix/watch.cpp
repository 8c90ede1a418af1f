#include "persistradix/watch.h"

#include <condition_variable>
#include <mutex>

namespace persistradix {
namespace {

// Signals are many and rarely waited on, so they share one wait queue: a
// signal holds only its flag and a count of its waiters, and Close wakes the
// queue only when somebody waits. Waiters recheck their own flag.
struct WaitQueue {
  std::mutex mu;
  std::condition_variable cv;
};

WaitQueue& Queue() {
  static WaitQueue* q = new WaitQueue;  // never destroyed: usable during exit
  return *q;
}

}  // namespace

void WatchSignal::Close() {
  if (closed_.exchange(true)) return;
  if (waiters_.load() == 0) return;
  WaitQueue& q = Queue();
  { std::lock_guard<std::mutex> lock(q.mu); }
  q.cv.notify_all();
}

void WatchSignal::Wait() const {
  if (Closed()) return;
  WaitQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  waiters_.fetch_add(1);
  q.cv.wait(lock, [&] { return Closed(); });
  waiters_.fetch_sub(1);
}

bool WatchSignal::WaitFor(base::Duration d) const {
  if (Closed()) return true;
  WaitQueue& q = Queue();
  std::unique_lock<std::mutex> lock(q.mu);
  waiters_.fetch_add(1);
  bool fired = q.cv.wait_for(lock, d, [&] { return Closed(); });
  waiters_.fetch_sub(1);
  return fired;
}

bool WatchSignal::Wait(const base::Context& ctx) const {
  if (Closed()) return true;
  if (ctx.Done()) return false;
  WaitQueue& q = Queue();
  // The callback may still be running after we return: it owns its flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto reg = ctx.OnDone([ended, &q] {
    ended->store(true);
    { std::lock_guard<std::mutex> lock(q.mu); }
    q.cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(q.mu);
  waiters_.fetch_add(1);
  q.cv.wait(lock, [&] { return Closed() || ended->load(); });
  waiters_.fetch_sub(1);
  lock.unlock();
  reg.Release();
  return Closed();
}

}  // namespace persistradix
