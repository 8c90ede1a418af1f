// Keeps the workflow engine informed that a long activity is alive.
//
//     ASSIGN_OR_RETURN(auto stop, heartbeat::Go(ctx));
//     ... the activity's work ...
//     stop();
//
// The task records a heartbeat every interval (3 s by default; the first one
// interval after the start). It ends when the stop function is called (which
// waits for it, so no heartbeat follows stop), when the activity's deadline
// is reached, or when the activity's context ends. Dropping every copy of the
// stop function stops it too.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace servicesupport::heartbeat {

using StopFunc = std::function<void()>;

struct Options {
  base::Duration interval = std::chrono::seconds(3);
  std::shared_ptr<const base::TimeSource> clock;  // null: the real clock
};

// Starts the heartbeat task for the activity of ctx. Fails only when the
// task cannot be started.
base::Result<StopFunc> Go(const base::Context& ctx, Options opts = {});

}  // namespace servicesupport::heartbeat
