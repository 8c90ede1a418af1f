// Latency distributions, tag keys and latency recording shared by the
// platform's services.
#pragma once

#include <vector>

#include "base/context.h"
#include "service-support/metrics/stats.h"

namespace servicesupport::metrics {

// Distribution A: 35 bounds in milliseconds, 0 to 800000 (RPC latencies).
const std::vector<double>& DefaultMillisecondsDistribution();
// Distribution B: 61 bounds in milliseconds, 1 second to 7 days (long work).
const std::vector<double>& LongMillisecondsDistribution();

// The same as distribution aggregations for views.
const Aggregation& DefaultMillisecondsAggregation();
const Aggregation& LongMillisecondsAggregation();

// The tag keys, in start-up order.
extern const TagKey KeyMethod;                         // "method"
extern const TagKey KeyProductName;                    // "quillmarn_product_name"
extern const TagKey KeyResourceType;                   // "resource_type"
extern const TagKey KeyResourceProvider;               // "resource_provider"
extern const TagKey KeyResourceRegion;                 // "resource_region"
extern const TagKey KeyCadenceWorkflowName;            // "cadence_workflow_name"
extern const TagKey KeyCadenceWorkflowSuccess;         // "cadence_workflow_success"
extern const TagKey KeyCadenceWorkflowCompletionType;  // "cadence_workflow_completion_type"
// All eight, in that order.
const std::vector<TagKey>& AllTagKeys();

// Records the time since `start` in whole milliseconds (the fraction dropped)
// on the measure, with ctx's tags.
void RecordLatency(const base::Context& ctx, const MeasurePtr& measure, base::TimePoint start);
// The same with the current time given (tests).
void RecordLatencyAt(const base::Context& ctx, const MeasurePtr& measure, base::TimePoint start, base::TimePoint now);

}  // namespace servicesupport::metrics
