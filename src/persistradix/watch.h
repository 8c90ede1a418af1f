// One-shot broadcast signals: fired once by Close, waited on by any number of
// threads. After the signal fires every wait returns at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context.h"

namespace persistradix {

class WatchSignal {
 public:
  WatchSignal() = default;
  WatchSignal(const WatchSignal&) = delete;
  WatchSignal& operator=(const WatchSignal&) = delete;

  // Fires the signal; firing again does nothing.
  void Close();
  bool Closed() const { return closed_.load(); }

  // Blocks until the signal fires.
  void Wait() const;
  // Blocks until the signal fires (true) or d has passed (false).
  bool WaitFor(base::Duration d) const;
  // Blocks until the signal fires (true) or ctx is done (false).
  bool Wait(const base::Context& ctx) const;

 private:
  std::atomic<bool> closed_{false};
  mutable std::atomic<uint32_t> waiters_{0};
};

// Signals live inside the node or leaf they belong to; a handle keeps that
// object alive.
using WatchCh = std::shared_ptr<WatchSignal>;

}  // namespace persistradix
