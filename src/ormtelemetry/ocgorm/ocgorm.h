// Measures and views of the SQL client instrumentation. Every measure and
// view name starts with kPrefix.
#pragma once

#include <vector>

#include "service-support/metrics/stats.h"

namespace ormtelemetry::ocgorm {

namespace metrics = servicesupport::metrics;

inline constexpr const char* kPrefix = "ocgorm/";

// Tag keys (an invalid name would leave a key empty).
extern const metrics::TagKey KeyQueryStart;  // "sql.query_start"
extern const metrics::TagKey KeyOperation;   // "sql.operation"
extern const metrics::TagKey KeyTable;       // "sql.table"

const metrics::MeasurePtr& MeasureCalls();                   // client/calls
const metrics::MeasurePtr& MeasureLatency();                 // client/latency
const metrics::MeasurePtr& MeasureOpenConnections();         // connections/open
const metrics::MeasurePtr& MeasureIdleConnections();         // connections/idle
const metrics::MeasurePtr& MeasureActiveConnections();       // connections/active
const metrics::MeasurePtr& MeasureWaitCount();               // connections/wait_count
const metrics::MeasurePtr& MeasureWaitDuration();            // connections/wait_duration
const metrics::MeasurePtr& MeasureIdleClosed();              // connections/idle_closed
const metrics::MeasurePtr& MeasureLifetimeClosed();          // connections/lifetime_closed

// The latency distribution: 31 bounds in milliseconds.
const std::vector<double>& LatencyDistribution();

// The nine views, in order.
const std::vector<metrics::View>& AllViews();

}  // namespace ormtelemetry::ocgorm
