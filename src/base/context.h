// Request contexts: immutable, cheap to copy, carrying typed values, a
// cancellation signal and an optional deadline. Blocking work takes one.
//
//     auto [ctx, cancel] = base::WithTimeout(parent, 10s);
//     if (ctx.Done()) return ctx.Err();
//     ctx.SleepFor(1s);                 // false when cancelled first
//     auto reg = ctx.OnDone([&]{ conn.Close(); });  // undone when reg dies
//
// Values travel under typed keys, compared by identity:
//
//     inline const base::ContextKey<std::string> kUserKey{"user"};
//     ctx = ctx.WithValue(kUserKey, std::string("bob"));
//     const std::string* user = ctx.Value(kUserKey);
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

template <class T>
struct ContextKey {
  const char* name;
};

namespace ctx_detail {
class CancelState;
struct Node;
}  // namespace ctx_detail

// Registration of a callback run when a context is done; unregisters on destruction.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept;
  DoneRegistration& operator=(DoneRegistration&&) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();
  void Release();

 private:
  friend class Context;
  std::shared_ptr<ctx_detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The empty root context: never done, no values, no deadline.
  Context();
  static Context Background() { return Context(); }

  template <class T>
  Context WithValue(const ContextKey<T>& key, T value) const {
    return WithAny(&key, std::make_shared<const T>(std::move(value)));
  }
  // The nearest value under key, or null.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindAny(&key));
  }

  // True once cancelled or past the deadline.
  bool Done() const;
  // ErrCanceled, ErrDeadlineExceeded (or the cancel cause), or no error while live.
  Error Err() const;
  std::optional<TimePoint> Deadline() const;

  // Waits until done or d has passed; false when the context ended first.
  bool SleepFor(Duration d) const;
  bool SleepUntil(TimePoint t) const;
  // Blocks until done.
  void Wait() const;

  // Runs f once when the context is done (at once when it already is). f runs
  // on the cancelling thread, or on the deadline timer; it must not block long.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> f) const;

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, TimePoint);
  friend std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context&);
  friend Context WithoutCancel(const Context&);

  Context WithAny(const void* key, std::shared_ptr<const void> v) const;
  const void* FindAny(const void* key) const;

  std::shared_ptr<const ctx_detail::Node> node_;
  std::shared_ptr<ctx_detail::CancelState> state_;  // nearest cancellable ancestor (or null)
};

using CancelFunc = std::function<void()>;

// A child that ends when cancel is called or the parent ends.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The same with a given cause reported by Err (nullptr: ErrCanceled).
std::pair<Context, std::function<void(Error)>> WithCancelCause(const Context& parent);
// A child that also ends at t (the earlier of t and the parent's deadline).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
// The parent's values without its cancellation and deadline: for clean-up
// that must still run after the request that asked for it has ended (give
// it a time-out of its own).
Context WithoutCancel(const Context& parent);

}  // namespace base
