/*
 * Holds the fixed tables of the gRPC interceptors: exempt methods, path patterns, an error measure
 * and a tag key. The sets, patterns and measure are built on first use, while the tag key is a
 * namespace-scope constant built at start-up.
 */
#include "service-support/grpc/interceptors/interceptors.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace servicesupport::interceptors {
namespace {

// Runs during static initialisation, where no caller could take an error, so a refused name ends
// the process with status 2.
metrics::TagKey StartupKey(const char* name) {
  auto k = metrics::TagKey::New(name);
  if (!k.ok()) {
    std::fprintf(stderr, "interceptors: tag key %s: %s\n", name, k.error().Message().c_str());
    std::exit(2);
  }
  return *k;
}

// Paths are matched byte by byte.
const re2::RE2* BytePattern(const char* pattern) {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return new re2::RE2(pattern, o);  // lives as long as the process
}

}  // namespace

const std::set<std::string>& SkippedMethods() {
  static const std::set<std::string> m{"/grpc.health.v1.Health/Check"};
  return m;
}

const re2::RE2& OrganizationPathPattern() {
  static const re2::RE2* re = BytePattern("/organizations/([^/]+)");
  return *re;
}
// "/v1/organizations/org-1/projects/p-2/secrets" gives "p-2"; the organization segment must be
// present but is not captured.
const re2::RE2& ProjectPathPattern() {
  static const re2::RE2* re = BytePattern("/organizations/[^/]+/projects/([^/]+)");
  return *re;
}

const metrics::MeasurePtr& InvalidErrorCount() {
  static const auto m = metrics::Int64Measure(
      "api-server/invalid_error_count", "Number of invalid errors returned. Anything greater than 0 is a bug!", "1");
  return m;
}

const metrics::TagKey KeyGRPCMethod = StartupKey("grpc_method");

namespace {
// Creates the measure at start-up instead of at the first invalid error.
const bool kMeasureMade = (InvalidErrorCount(), true);
}  // namespace

}  // namespace servicesupport::interceptors
