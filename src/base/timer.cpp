#include "base/timer.h"

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {

namespace {
// How long the timer thread, out of timers, still wakes by itself before it
// waits for good.
constexpr Duration kLinger = std::chrono::seconds(1);
}  // namespace

// Schedule wakes the timer thread only for a timer due before the thread
// wakes by itself (wake_at). Out of timers, the thread first lingers with a
// time-out: requests that follow one another, each scheduling a deadline a
// few seconds away and cancelling it when it ends, then never wake it; they
// are found when it wakes.
struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<TimePoint, uint64_t> queue;
  std::unordered_map<uint64_t, std::pair<std::multimap<TimePoint, uint64_t>::iterator, std::function<void()>>> pending;
  uint64_t next = 1;
  bool stop = false;
  // When the waiting thread wakes by itself: TimePoint::max() while it waits
  // for good, TimePoint::min() while it is awake (it looks at the queue
  // before it sleeps again).
  TimePoint wake_at = TimePoint::min();
  std::thread thread;

  // Waits until `when` (or for good) unless a timer due earlier comes.
  void Sleep(std::unique_lock<std::mutex>& lk, TimePoint when) {
    wake_at = when;
    if (when == TimePoint::max()) {
      cv.wait(lk);
    } else {
      cv.wait_until(lk, when);
    }
    wake_at = TimePoint::min();
  }

  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    bool lingering = false;
    while (!stop) {
      const TimePoint now = Clock::now();
      if (queue.empty()) {
        if (!lingering) {
          lingering = true;
          Sleep(lk, now + kLinger);
        } else {
          Sleep(lk, TimePoint::max());
          lingering = false;
        }
        continue;
      }
      lingering = false;
      auto first = queue.begin();
      if (first->first > now) {
        Sleep(lk, first->first);
        continue;
      }
      uint64_t id = first->second;
      queue.erase(first);
      auto it = pending.find(id);
      std::function<void()> f = std::move(it->second.second);
      pending.erase(it);
      lk.unlock();
      f();
      lk.lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  impl_->thread = std::thread([this] { impl_->Run(); });
}

TimerService::~TimerService() {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->thread.join();
  delete impl_;
}

TimerService& TimerService::Default() {
  // Never destroyed: timers may still be cancelled while the process exits.
  static TimerService* svc = new TimerService();
  return *svc;
}

uint64_t TimerService::Schedule(TimePoint when, std::function<void()> f) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  uint64_t id = impl_->next++;
  auto it = impl_->queue.emplace(when, id);
  impl_->pending.emplace(id, std::make_pair(it, std::move(f)));
  if (when < impl_->wake_at) impl_->cv.notify_all();
  return id;
}

bool TimerService::Cancel(uint64_t id) {
  std::function<void()> f;  // destroyed outside the lock
  std::lock_guard<std::mutex> lk(impl_->mu);
  auto it = impl_->pending.find(id);
  if (it == impl_->pending.end()) return false;
  impl_->queue.erase(it->second.first);
  f = std::move(it->second.second);
  impl_->pending.erase(it);
  return true;
}

}  // namespace base
