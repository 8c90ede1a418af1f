#include "base/clock.h"

namespace base {

namespace {

class RealTimeSource final : public TimeSource {
 public:
  SystemTime Now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
  bool Sleep(const Context& ctx, Duration d) const override { return ctx.SleepFor(d); }
};

}  // namespace

std::shared_ptr<const TimeSource> TimeSource::Real() {
  static const auto real = std::make_shared<const RealTimeSource>();
  return real;
}

FakeTimeSource::FakeTimeSource(SystemTime start) : now_(start) {}

SystemTime FakeTimeSource::Now() const {
  std::lock_guard<std::mutex> lk(mu_);
  return now_;
}

bool FakeTimeSource::Sleep(const Context& ctx, Duration d) const {
  // Registered before taking mu_: when ctx is already done the callback runs at once.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> g(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mu_);
  log_.push_back(d);
  if (d <= Duration::zero()) return !ctx.Done();
  SystemTime wake = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  cv_.wait(lk, [&] { return now_ >= wake || ctx.Done(); });
  --sleepers_;
  cv_.notify_all();
  return now_ >= wake && !ctx.Done();
}

void FakeTimeSource::Advance(Duration d) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ += d;
  cv_.notify_all();
}

void FakeTimeSource::Set(SystemTime t) {
  std::lock_guard<std::mutex> lk(mu_);
  now_ = t;
  cv_.notify_all();
}

int FakeTimeSource::Sleepers() const {
  std::lock_guard<std::mutex> lk(mu_);
  return sleepers_;
}

bool FakeTimeSource::WaitForSleepers(int n, Duration timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

std::vector<Duration> FakeTimeSource::SleepLog() const {
  std::lock_guard<std::mutex> lk(mu_);
  return log_;
}

}  // namespace base
