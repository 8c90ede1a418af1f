// Measures and views of the SQL client instrumentation, second generation:
// the same views as ocgorm, with its own query-start key.
#pragma once

#include <vector>

#include "ormtelemetry/ocgorm/ocgorm.h"

namespace ormtelemetry::ocgormv2 {

namespace metrics = servicesupport::metrics;

extern const metrics::TagKey KeyQueryStart;  // "sql.query_start"
// ocgorm's nine views.
const std::vector<metrics::View>& AllViews();

}  // namespace ormtelemetry::ocgormv2
