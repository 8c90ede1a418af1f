#include "base/timer.h"

#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace base {

struct TimerService::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::multimap<TimePoint, uint64_t> queue;
  std::unordered_map<uint64_t, std::pair<std::multimap<TimePoint, uint64_t>::iterator, std::function<void()>>> pending;
  uint64_t next = 1;
  bool stop = false;
  std::thread thread;

  void Run() {
    std::unique_lock<std::mutex> lk(mu);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lk);
        continue;
      }
      auto first = queue.begin();
      if (first->first > Clock::now()) {
        // Copy the time: the entry may be cancelled (erased) while we wait.
        const TimePoint when = first->first;
        cv.wait_until(lk, when);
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
  if (it == impl_->queue.begin()) impl_->cv.notify_all();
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
