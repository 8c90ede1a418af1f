// Gateway start-up: turns the merged configuration into a running gateway.
#pragma once

#include "base/error.h"
#include "internal/config.h"
#include "zeftlog/zeftlog.h"

namespace internal {

// Starts the gateway and runs it until it stops; returns the error that
// ended it, or the start-up failure.
base::Error runGateway(zeftlog::LoggerPtr logger, Config cfg);

}  // namespace internal
