// The gateway's start-up tables.
//
// The service-support, telemetry, fetcher, socket-address, version, cron and
// client packages keep tables (measures, views, tag keys, compiled patterns,
// token and name tables, descriptors) that are built once and only read
// afterwards. The program builds every one of them before it does anything
// else, in the order the packages depend on each other, so that a table that
// cannot be built stops the start with a clear message instead of surfacing
// on some later request.
#pragma once

#include "base/error.h"

namespace startup {

// Builds every start-up table, and makes sure the process-wide pseudo-random
// generator is seeded from the clock. Tables already built are kept; once all
// steps have succeeded later calls do nothing. The first failure is returned
// as "failed to build start-up tables: <step>: <cause>" and the remaining
// steps are not run. The secrets schema's descriptors must be registered
// before the call (the activity descriptors are derived from them).
base::Error RunStartUpSteps();

}  // namespace startup
