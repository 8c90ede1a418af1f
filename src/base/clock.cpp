#include "base/clock.h"

#include "base/timer.h"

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


// ---------------------------------------------------------------------------
// BurstLog

namespace {
constexpr int64_t kBurstGapMs = 1000;       // events further apart begin a new burst
constexpr int64_t kBurstRepeatMs = 10000;   // a line at most this often within a burst
}  // namespace

BurstLog::BurstLog(std::function<void(int64_t)> closing) : st_(std::make_shared<State>()) {
  st_->closing = std::move(closing);
}

BurstLog::~BurstLog() {
  if (!st_->closing) return;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    if (st_->armed) TimerService::Default().Cancel(st_->timer);
    st_->armed = false;
  }
  // The end of the owner ends the burst too.
  if (int64_t n = st_->count.exchange(0); n > 0) st_->closing(n);
}

int64_t BurstLog::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t BurstLog::Note() {
  State& st = *st_;
  int64_t now = NowMs();
  st.count.fetch_add(1);
  int64_t previous = st.last_ms.exchange(now);
  int64_t last = st.last_log_ms.load();
  bool new_burst = now - previous >= kBurstGapMs;
  if ((new_burst || now - last >= kBurstRepeatMs) && st.last_log_ms.compare_exchange_strong(last, now)) {
    // What a closing line took meanwhile is not counted twice.
    if (int64_t n = st.count.exchange(0); n > 0) return n;
    return 0;
  }
  if (st.closing) {
    std::lock_guard<std::mutex> lk(st.mu);
    if (!st.armed) ArmLocked(st_, now + kBurstGapMs);
  }
  return 0;
}

void BurstLog::ArmLocked(const std::shared_ptr<State>& st, int64_t at_ms) {
  auto when = std::chrono::steady_clock::time_point(std::chrono::milliseconds(at_ms));
  std::weak_ptr<State> weak = st;
  st->armed = true;
  st->timer = TimerService::Default().Schedule(when, [weak] {
    if (auto s = weak.lock()) Due(s);
  });
}

void BurstLog::Due(const std::shared_ptr<State>& st) {
  int64_t n;
  {
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->armed) return;  // the BurstLog went meanwhile
    int64_t last = st->last_ms.load();
    if (NowMs() - last < kBurstGapMs) {
      // The burst goes on: look again a second after its latest event.
      ArmLocked(st, last + kBurstGapMs);
      return;
    }
    st->armed = false;
    n = st->count.exchange(0);
  }
  // Written here, on the timer thread, which sees the end of every burst of
  // the process: one line after another, and no thread of its own for any.
  if (n > 0) st->closing(n);
}

}  // namespace base
