// Tables of the gRPC server support: methods exempt from interception, the
// paths that name an organization or a project, and the invalid-error measure.
#pragma once

#include <regex>
#include <set>
#include <string>

#include "service-support/metrics/stats.h"

namespace servicesupport::interceptors {

// Full method names the interceptors let through untouched.
const std::set<std::string>& SkippedMethods();  // {"/grpc.health.v1.Health/Check"}

// "/organizations/([^/]+)": captures an organization id.
const std::regex& OrganizationPathPattern();
// "/organizations/[^/]+/projects/([^/]+)": captures a project id.
const std::regex& ProjectPathPattern();

// "api-server/invalid_error_count": errors returned that are not valid statuses.
const metrics::MeasurePtr& InvalidErrorCount();
// "grpc_method".
extern const metrics::TagKey KeyGRPCMethod;

}  // namespace servicesupport::interceptors
