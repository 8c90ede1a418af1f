#include "base/context.h"

#include <map>
#include <thread>

#include "base/timer.h"

namespace base {
namespace ctx_detail {

struct Node {
  std::shared_ptr<const Node> parent;
  const void* key;
  std::shared_ptr<const void> value;
};

class CancelState : public std::enable_shared_from_this<CancelState> {
 public:
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<TimePoint> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  DoneRegistration parent_reg;
  uint64_t timer_id = 0;
  // The callback the cancelling thread is running, so that releasing its
  // registration elsewhere waits for it to finish.
  uint64_t running_id = 0;
  std::thread::id cancelling_thread;

  void Cancel(Error e) {
    DoneRegistration preg;
    uint64_t timer = 0;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (done) return;
      done = true;
      err = e ? e : ErrCanceled;
      preg = std::move(parent_reg);
      timer = timer_id;
      timer_id = 0;
      cancelling_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    if (timer) TimerService::Default().Cancel(timer);
    preg.Release();
    // One callback at a time, each taken out under the lock: a registration
    // released meanwhile either removes its callback before it runs or waits
    // until it has returned, never while it still runs.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard<std::mutex> lk(mu);
        if (callbacks.empty()) break;
        auto it = callbacks.begin();
        running_id = it->first;
        f = std::move(it->second);
        callbacks.erase(it);
      }
      f();
      // What the callback holds goes before its registration may be
      // released: a releaser that waited for it may destroy what it used.
      f = nullptr;
      {
        std::lock_guard<std::mutex> lk(mu);
        running_id = 0;
      }
      cv.notify_all();
    }
  }

  bool IsDone() {
    std::lock_guard<std::mutex> lk(mu);
    return done;
  }
};

}  // namespace ctx_detail

using ctx_detail::CancelState;

DoneRegistration::DoneRegistration(DoneRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Release(); }

// Releasing a registration while its callback runs on the cancelling thread
// waits until the callback has returned, so what the callback uses may be
// destroyed right after; a callback may release its own registration.
void DoneRegistration::Release() {
  if (state_ && id_) {
    std::unique_lock<std::mutex> lk(state_->mu);
    if (state_->callbacks.erase(id_) == 0 && state_->running_id == id_ &&
        state_->cancelling_thread != std::this_thread::get_id()) {
      // The callback is running on the cancelling thread: whatever it uses
      // must outlive it, so wait for it to return.
      state_->cv.wait(lk, [&] { return state_->running_id != id_; });
    }
  }
  state_.reset();
  id_ = 0;
}

Context::Context() = default;

Context Context::WithAny(const void* key, std::shared_ptr<const void> v) const {
  Context c = *this;
  c.node_ = std::make_shared<const ctx_detail::Node>(ctx_detail::Node{node_, key, std::move(v)});
  return c;
}

const void* Context::FindAny(const void* key) const {
  for (const ctx_detail::Node* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

bool Context::Done() const { return state_ && state_->IsDone(); }

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->done ? state_->err : Error();
}

std::optional<TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::SleepUntil(TimePoint t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return true;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait_until(lk, t, [&] { return state_->done; });
  return !state_->done;
}

bool Context::SleepFor(Duration d) const {
  // A wait longer than the clock can count saturates instead of wrapping round.
  TimePoint now = Clock::now();
  return SleepUntil(d > TimePoint::max() - now ? TimePoint::max() : now + d);
}

void Context::Wait() const {
  if (!state_) {
    // never done: block for ever
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [] { return false; });
    return;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

DoneRegistration Context::OnDone(std::function<void()> f) const {
  DoneRegistration reg;
  if (!state_) return reg;
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(f));
      return reg;
    }
  }
  f();
  return reg;
}

namespace {

std::shared_ptr<CancelState> NewChildState(const Context& parent, const std::shared_ptr<CancelState>& pstate,
                                           std::optional<TimePoint> deadline) {
  auto st = std::make_shared<CancelState>();
  if (pstate) {
    std::lock_guard<std::mutex> lk(pstate->mu);
    st->deadline = pstate->deadline;
  }
  if (deadline && (!st->deadline || *deadline < *st->deadline)) st->deadline = deadline;
  if (pstate) {
    std::weak_ptr<CancelState> w = st;
    std::weak_ptr<CancelState> wp = pstate;
    DoneRegistration reg = parent.OnDone([w, wp] {
      auto p = wp.lock();
      auto s = w.lock();
      if (!s) return;
      Error e;
      if (p) {
        std::lock_guard<std::mutex> lk(p->mu);
        e = p->err;
      }
      s->Cancel(e);
    });
    std::lock_guard<std::mutex> lk(st->mu);
    if (!st->done) st->parent_reg = std::move(reg);
  }
  if (st->deadline) {
    if (*st->deadline <= Clock::now()) {
      st->Cancel(ErrDeadlineExceeded);
    } else {
      std::weak_ptr<CancelState> w = st;
      uint64_t id = TimerService::Default().Schedule(*st->deadline, [w] {
        if (auto s = w.lock()) s->Cancel(ErrDeadlineExceeded);
      });
      std::lock_guard<std::mutex> lk(st->mu);
      if (!st->done) st->timer_id = id;
      else TimerService::Default().Cancel(id);
    }
  }
  return st;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  Context c = parent;
  c.state_ = NewChildState(parent, parent.state_, std::nullopt);
  std::weak_ptr<CancelState> w = c.state_;
  return {c, [w] {
            if (auto s = w.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent) {
  Context c = parent;
  c.state_ = NewChildState(parent, parent.state_, std::nullopt);
  std::weak_ptr<CancelState> w = c.state_;
  return {c, [w](Error e) {
            if (auto s = w.lock()) s->Cancel(e ? e : ErrCanceled);
          }};
}

Context WithoutCancel(const Context& parent) {
  Context c = parent;
  c.state_ = nullptr;
  return c;
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint t) {
  Context c = parent;
  c.state_ = NewChildState(parent, parent.state_, t);
  std::weak_ptr<CancelState> w = c.state_;
  return {c, [w] {
            if (auto s = w.lock()) s->Cancel(ErrCanceled);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

}  // namespace base
