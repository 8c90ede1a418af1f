// A run group: actors run side by side until the first one returns; then
// every actor is interrupted, in the order they were added, and the group
// waits for all of them before it returns the first result.
//
// Also the two small actors of the gateway's group that stand on their own:
// the interrupt-signal wait and the health listener.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace internal::rungroup {

struct Actor {
  std::function<base::Error()> execute;
  std::function<void(const base::Error&)> interrupt;
};

class Group {
 public:
  void Add(std::function<base::Error()> execute, std::function<void(const base::Error&)> interrupt) {
    actors_.push_back(Actor{std::move(execute), std::move(interrupt)});
  }
  void Add(Actor a) { actors_.push_back(std::move(a)); }
  size_t Size() const { return actors_.size(); }
  // Runs every actor on its own thread and returns the result of the first to end.
  base::Error Run();

 private:
  std::vector<Actor> actors_;
};

// Waits for SIGINT (returning "received signal interrupt") or for its
// interrupt (returning the context's error). Making the first SignalActor
// installs the process's SIGINT handler; from then on every SIGINT is taken
// by it, and those after the first are absorbed. Until then SIGINT keeps its
// default action and ends the process.
class SignalActor {
 public:
  explicit SignalActor(const base::Context& ctx);
  base::Error Execute();
  void Interrupt(const base::Error&);
  // Sends SIGINT to the process as the terminal would (tests).
  static void RaiseInterrupt();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Watches for SIGINT before the group runs (start-up, with its browser
// login): Context() ends at the first SIGINT received until StopWatching(),
// or with its parent. Making one installs the SIGINT handler, as the first
// SignalActor does; a signal the watch took is not seen by a SignalActor, so
// check Interrupted() before running the group.
class InterruptWatch {
 public:
  explicit InterruptWatch(const base::Context& parent);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  const base::Context& Context() const { return ctx_; }
  bool Interrupted() const { return interrupted_.load(); }
  // Leaves later signals to a SignalActor; Context() then ends only with its parent.
  void StopWatching();

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct HealthOptions {
  // Connections open at once. A new connection beyond them is served all
  // the same: the open one that has waited longest for its request to come
  // whole (an idle one, one that sent half a head, or a head whose body has
  // not all come) is closed to make room. One whose answer is on its way,
  // or whose bytes have come and are still to be read before its answer (a
  // probe whose head has arrived), is never the one closed; once answered,
  // a connection is exempt from nothing.
  int MaxConnections = 64;
  // Time a connection has to send a whole request (head and body) and take
  // its answer, from when it was accepted; then it is closed.
  std::chrono::milliseconds HeadLimit{5000};
};

// Plain HTTP on every interface at the port, answering "/ready" and
// "/liveness" with 200, content type "application/json" and an empty body,
// for every method; any other path gets 404. Each connection gets one
// answer ("Connection: close") and is closed: requests sent after the first
// on a connection get none. One thread serves every connection.
class HealthListener {
 public:
  // The port as configured; one outside 0..65535 fails Execute, naming it.
  explicit HealthListener(int64_t port, HealthOptions opts = {});
  ~HealthListener();
  base::Error Execute();
  void Interrupt(const base::Error&);

  struct State;  // the implementation's

 private:
  std::shared_ptr<State> st_;
};

}  // namespace internal::rungroup
