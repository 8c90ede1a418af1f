/*
 * Builds the histogram bounds and tag keys once, and turns a start time into a latency
 * measurement. The bounds and aggregations are function-local statics, built on first use whoever
 * asks first, while the tag keys are plain globals that are ready only after this file's own
 * initialisation. RecordLatency reads the clock and leaves the arithmetic to RecordLatencyAt,
 * which passes the result to Record.
 */
#include "service-support/metrics/metrics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace servicesupport::metrics {
namespace {

// A key name that does not make a valid key stops the start.
TagKey StartupKey(const char* name) {
  auto k = TagKey::New(name);
  if (!k.ok()) {
    std::fprintf(stderr, "metrics: tag key %s: %s\n", name, k.error().Message().c_str());
    // Runs while the globals below are being initialised, so the process ends instead of going on
    // with an empty key.
    std::exit(2);
  }
  return *k;
}

// Steps widen as the bounds grow. Each loop starts one step past the last bound, so none repeats
// and the list stays ascending: 60 seconds is 1 minute, so minutes begin at 2, and 120 minutes is
// 2 hours, so hours begin at 3. The counts are 7 + 9 + 10 + 6 + 6 + 10 + 6 + 7 = 61.
std::vector<double> MakeLong() {
  constexpr double kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin;
  std::vector<double> b{1 * kSec, 5 * kSec, 10 * kSec, 20 * kSec, 30 * kSec, 45 * kSec, 60 * kSec};
  for (int m = 2; m <= 10; ++m) b.push_back(m * kMin);
  for (int m = 12; m <= 30; m += 2) b.push_back(m * kMin);
  for (int m = 35; m <= 60; m += 5) b.push_back(m * kMin);
  for (int m = 70; m <= 120; m += 10) b.push_back(m * kMin);
  for (int h = 3; h <= 12; ++h) b.push_back(h * kHour);
  for (int h = 14; h <= 24; h += 2) b.push_back(h * kHour);
  for (int h : {36, 48, 72, 96, 120, 144, 168}) b.push_back(h * kHour);
  return b;
}

}  // namespace

const std::vector<double>& DefaultMillisecondsDistribution() {
  static const std::vector<double> b{0,    0.001, 0.005, 0.01,   0.05,   0.1,    0.5,    1,      1.5,
                                     2,    2.5,   5,     10,     25,     50,     100,    200,    400,
                                     600,  800,   1000,  1500,   2500,   5000,   10000,  20000,  40000,
                                     100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000};
  return b;
}

const std::vector<double>& LongMillisecondsDistribution() {
  static const std::vector<double> b = MakeLong();
  return b;
}

const Aggregation& DefaultMillisecondsAggregation() {
  static const Aggregation a = Distribution(DefaultMillisecondsDistribution());
  return a;
}

const Aggregation& LongMillisecondsAggregation() {
  static const Aggregation a = Distribution(LongMillisecondsDistribution());
  return a;
}

namespace {
// The comma expression calls both functions for their side effect, so the aggregations are built
// during initialisation and not at the first recording.
const bool kAggregationsMade = (DefaultMillisecondsAggregation(), LongMillisecondsAggregation(), true);
}  // namespace

const TagKey KeyMethod = StartupKey("method");
const TagKey KeyProductName = StartupKey("quillmarn_product_name");
const TagKey KeyResourceType = StartupKey("resource_type");
const TagKey KeyResourceProvider = StartupKey("resource_provider");
const TagKey KeyResourceRegion = StartupKey("resource_region");
const TagKey KeyCadenceWorkflowName = StartupKey("cadence_workflow_name");
const TagKey KeyCadenceWorkflowSuccess = StartupKey("cadence_workflow_success");
const TagKey KeyCadenceWorkflowCompletionType = StartupKey("cadence_workflow_completion_type");

const std::vector<TagKey>& AllTagKeys() {
  // The keys are copied on the first call, which must therefore come after the globals above are
  // initialised.
  static const std::vector<TagKey> keys{KeyMethod,         KeyProductName,         KeyResourceType,
                                        KeyResourceProvider, KeyResourceRegion,    KeyCadenceWorkflowName,
                                        KeyCadenceWorkflowSuccess, KeyCadenceWorkflowCompletionType};
  return keys;
}

void RecordLatencyAt(const base::Context& ctx, const MeasurePtr& measure, base::TimePoint start, base::TimePoint now) {
  if (!measure) return;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // Integer division drops the fraction before the conversion: 1999900 ns gives 1 and 999999 ns
  // gives 0. A now earlier than start gives zero or a negative value.
  double ms = static_cast<double>(ns / 1000000);
  Record(ctx, {measure->M(ms)});
}

void RecordLatency(const base::Context& ctx, const MeasurePtr& measure, base::TimePoint start) {
  RecordLatencyAt(ctx, measure, start, base::Clock::now());
}

}  // namespace servicesupport::metrics
