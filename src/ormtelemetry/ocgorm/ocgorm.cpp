/*
 * Defines the tag keys, measures and views for the SQL client metrics, all built once and shared
 * for the life of the process. Each measure lives in its own accessor function and is created on
 * the first call. The view list refers to the measures through those accessors and to two of the
 * tag keys directly. A constant at the end of the file forces the list during static
 * initialization, which in turn creates all nine measures.
 */
#include "ormtelemetry/ocgorm/ocgorm.h"

#include <string>

namespace ormtelemetry::ocgorm {
namespace {

// Builds the full name from the short one, so "client/calls" becomes "ocgorm/client/calls".
// kPrefix is a compile-time constant, so this works during static initialization too.
std::string P(const char* s) { return std::string(kPrefix) + s; }

// Shared by the measure and its view so that the two descriptions cannot drift apart.
constexpr const char* kIdleClosedDesc = "The total number of connections closed because of the pool's limit on idle connections";
constexpr const char* kLifetimeClosedDesc =
    "The total number of connections closed because of the pool's limit on connection lifetime";

}  // namespace

// The keys must stay above kMade: objects in one file are initialized in order of definition, and
// building the views reads KeyOperation and KeyTable.
const metrics::TagKey KeyQueryStart = metrics::TagKey::MustNew("sql.query_start");
const metrics::TagKey KeyOperation = metrics::TagKey::MustNew("sql.operation");
const metrics::TagKey KeyTable = metrics::TagKey::MustNew("sql.table");

// Generates one accessor. Pasting kind onto Measure picks the factory, so Int64 calls
// metrics::Int64Measure. The function-local static is initialized once, even with concurrent first
// calls, and later calls return that same object.
#define OCGORM_MEASURE(fn, kind, name, desc, unit)                      \
  const metrics::MeasurePtr& fn() {                                     \
    static const auto m = metrics::kind##Measure(P(name), desc, unit);  \
    return m;                                                           \
  }
OCGORM_MEASURE(MeasureCalls, Int64, "client/calls", "Number of queries started", "1")
OCGORM_MEASURE(MeasureLatency, Float64, "client/latency", "The latency of calls in milliseconds", "ms")
OCGORM_MEASURE(MeasureOpenConnections, Int64, "connections/open", "Count of open connections in the pool", "1")
OCGORM_MEASURE(MeasureIdleConnections, Int64, "connections/idle", "Count of idle connections in the pool", "1")
OCGORM_MEASURE(MeasureActiveConnections, Int64, "connections/active", "Count of active connections in the pool", "1")
OCGORM_MEASURE(MeasureWaitCount, Int64, "connections/wait_count", "The total number of connections waited for", "1")
OCGORM_MEASURE(MeasureWaitDuration, Float64, "connections/wait_duration",
               "The total time blocked waiting for a new connection", "ms")
OCGORM_MEASURE(MeasureIdleClosed, Int64, "connections/idle_closed", kIdleClosedDesc, "1")
OCGORM_MEASURE(MeasureLifetimeClosed, Int64, "connections/lifetime_closed", kLifetimeClosedDesc, "1")
#undef OCGORM_MEASURE

const std::vector<double>& LatencyDistribution() {
  // Bounds ascend, and the steps widen as latency grows: 0.001 ms near the bottom, 500000 ms (500
  // seconds) at the top. The tests pin the count and the values at positions 0, 22 and 30.
  static const std::vector<double> b{0,    0.001, 0.005, 0.01, 0.05,  0.1,   0.5,   1,      1.5,    2,     2.5,
                                     5,    10,    25,    50,   100,   200,   400,   600,    800,    1000,  1500,
                                     2000, 2500,  5000,  10000, 20000, 40000, 100000, 200000, 500000};
  return b;
}

const std::vector<metrics::View>& AllViews() {
  // View names are not always measure names: the seven pool views add "db/", and the two closed
  // ones also end in "_count". Thus the measure "connections/idle_closed" feeds
  // "db/connections/idle_closed_count". The pool views carry no tags and use LastValue even for
  // totals. Callers may index the list, so its order matters.
  static const std::vector<metrics::View> views{
      {P("client/latency"), "The distribution of latencies of various calls in milliseconds",
       {KeyOperation, KeyTable}, MeasureLatency(), metrics::Distribution(LatencyDistribution())},
      {P("client/calls"), "The number of various calls of methods", {KeyOperation, KeyTable}, MeasureCalls(),
       metrics::Count()},
      {P("db/connections/open"), "The number of open connections", {}, MeasureOpenConnections(), metrics::LastValue()},
      {P("db/connections/idle"), "The number of idle connections", {}, MeasureIdleConnections(), metrics::LastValue()},
      {P("db/connections/active"), "The number of active connections", {}, MeasureActiveConnections(),
       metrics::LastValue()},
      {P("db/connections/wait_count"), "The total number of connections waited for", {}, MeasureWaitCount(),
       metrics::LastValue()},
      {P("db/connections/wait_duration"), "The total time blocked waiting for a new connection", {},
       MeasureWaitDuration(), metrics::LastValue()},
      {P("db/connections/idle_closed_count"), kIdleClosedDesc, {}, MeasureIdleClosed(), metrics::LastValue()},
      {P("db/connections/lifetime_closed_count"), kLifetimeClosedDesc, {}, MeasureLifetimeClosed(),
       metrics::LastValue()},
  };
  return views;
}

namespace {
// The comma operator runs AllViews() for its effect and stores true.
const bool kMade = (AllViews(), true);
}  // namespace

}  // namespace ormtelemetry::ocgorm
