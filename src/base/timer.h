// One process-wide timer thread for short callbacks at a time point (context
// deadlines, time-outs of open and close handshakes, the closing lines of
// bursts). Callbacks run on the timer thread and must not wait for anything
// but writing a log line.
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"

namespace base {

class TimerService {
 public:
  static TimerService& Default();
  // Schedules f at `when`; returns an id for Cancel (never 0).
  uint64_t Schedule(TimePoint when, std::function<void()> f);
  // True when the timer was pending and is now cancelled (f will not run).
  bool Cancel(uint64_t id);

  TimerService();
  ~TimerService();
  TimerService(const TimerService&) = delete;
  TimerService& operator=(const TimerService&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace base
