/*
 * Checks the interceptor tables and runs both path patterns over the same list of request paths.
 * Each case names the organization and project expected, with nullopt meaning that the pattern
 * must not match at all.
 */
#include "service-support/grpc/interceptors/interceptors.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace servicesupport::interceptors {
namespace {

TEST(InterceptorsTest, Tables) {
  EXPECT_EQ(SkippedMethods(), (std::set<std::string>{"/grpc.health.v1.Health/Check"}));
  const auto& c = InvalidErrorCount();
  EXPECT_EQ(c->Name(), "api-server/invalid_error_count");
  EXPECT_EQ(c->Description(), "Number of invalid errors returned. Anything greater than 0 is a bug!");
  EXPECT_EQ(c->Unit(), "1");
  EXPECT_EQ(c->Kind(), metrics::MeasureKind::Int64);
  // Looking the measure up by name must give the same one that the accessor returns.
  EXPECT_EQ(metrics::FindMeasure("api-server/invalid_error_count"), c);
  EXPECT_EQ(KeyGRPCMethod.Name(), "grpc_method");
}

// Paths come from requests and may be megabytes long: the ids are found (or
// not) in constant stack depth.
TEST(InterceptorsTest, PathPatterns) {
  const std::string mib(1 << 20, 'o');
  // An id needs at least one character, so "/organizations//x" gives no organization and
  // "/organizations/o/projects/" gives an organization but no project. The \xff, \xfe and \x80
  // case shows that ids need not be valid UTF-8.
  struct Case {
    std::string path;
    std::optional<std::string> organization, project;
  } cases[] = {
      {"/v1/organizations/org-1/projects/p-2/secrets", "org-1", "p-2"},
      {"/organizations/org-1", "org-1", std::nullopt},
      {"/organizations//x", std::nullopt, std::nullopt},
      {"/organizations/o/projects/", "o", std::nullopt},
      {"/organizations/\xff\xfe/projects/\x80", "\xff\xfe", "\x80"},
      {"/v1/secrets", std::nullopt, std::nullopt},
      {"/organizations/" + mib + "/projects/" + mib + "/x", mib, mib},
      {"/organizations/" + mib, mib, std::nullopt},
      {std::string(1 << 20, '/') + "organizations", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string id;
    if (re2::RE2::PartialMatch(c.path, OrganizationPathPattern(), &id)) {
      // Comparing with an empty optional fails, so this also catches a match where none was
      // expected.
      EXPECT_EQ(id, c.organization) << c.path.substr(0, 60);
    } else {
      EXPECT_FALSE(c.organization.has_value()) << c.path.substr(0, 60);
    }
    // The id variable is reused, but it is read only after a successful match has overwritten it.
    if (re2::RE2::PartialMatch(c.path, ProjectPathPattern(), &id)) {
      EXPECT_EQ(id, c.project) << c.path.substr(0, 60);
    } else {
      EXPECT_FALSE(c.project.has_value()) << c.path.substr(0, 60);
    }
  }
}

}  // namespace
}  // namespace servicesupport::interceptors
