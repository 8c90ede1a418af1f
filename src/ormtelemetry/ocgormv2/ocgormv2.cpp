/*
 * AllViews hands back the very vector ocgorm built, so both packages share one list.
 */
#include "ormtelemetry/ocgormv2/ocgormv2.h"

namespace ormtelemetry::ocgormv2 {

const metrics::TagKey KeyQueryStart = metrics::TagKey::MustNew("sql.query_start");

const std::vector<metrics::View>& AllViews() { return ocgorm::AllViews(); }

}  // namespace ormtelemetry::ocgormv2
