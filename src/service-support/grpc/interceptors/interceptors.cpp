#include "service-support/grpc/interceptors/interceptors.h"

#include <cstdio>
#include <cstdlib>

namespace servicesupport::interceptors {
namespace {

metrics::TagKey StartupKey(const char* name) {
  auto k = metrics::TagKey::New(name);
  if (!k.ok()) {
    std::fprintf(stderr, "interceptors: tag key %s: %s\n", name, k.error().Message().c_str());
    std::exit(2);
  }
  return *k;
}

const std::regex kOrganization("/organizations/([^/]+)");
const std::regex kProject("/organizations/[^/]+/projects/([^/]+)");

}  // namespace

const std::set<std::string>& SkippedMethods() {
  static const std::set<std::string> m{"/grpc.health.v1.Health/Check"};
  return m;
}

const std::regex& OrganizationPathPattern() { return kOrganization; }
const std::regex& ProjectPathPattern() { return kProject; }

const metrics::MeasurePtr& InvalidErrorCount() {
  static const auto m = metrics::Int64Measure(
      "api-server/invalid_error_count", "Number of invalid errors returned. Anything greater than 0 is a bug!", "1");
  return m;
}

const metrics::TagKey KeyGRPCMethod = StartupKey("grpc_method");

namespace {
const bool kMeasureMade = (InvalidErrorCount(), true);
}  // namespace

}  // namespace servicesupport::interceptors
