// Tables of the gRPC server support: methods exempt from interception, the
// paths that name an organization or a project, and the invalid-error measure.
#pragma once

#include <set>
#include <string>

#include "service-support/metrics/stats.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace servicesupport::interceptors {

// Full method names the interceptors let through untouched.
const std::set<std::string>& SkippedMethods();  // {"/grpc.health.v1.Health/Check"}

// Patterns searched in a request path, byte by byte and in time linear in it.
// "/organizations/([^/]+)": captures an organization id.
const re2::RE2& OrganizationPathPattern();
// "/organizations/[^/]+/projects/([^/]+)": captures a project id.
const re2::RE2& ProjectPathPattern();

// "api-server/invalid_error_count": errors returned that are not valid statuses.
const metrics::MeasurePtr& InvalidErrorCount();
// "grpc_method".
extern const metrics::TagKey KeyGRPCMethod;

}  // namespace servicesupport::interceptors
