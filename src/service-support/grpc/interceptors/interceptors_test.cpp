#include "service-support/grpc/interceptors/interceptors.h"

#include <gtest/gtest.h>

namespace servicesupport::interceptors {
namespace {

TEST(InterceptorsTest, Tables) {
  EXPECT_EQ(SkippedMethods(), (std::set<std::string>{"/grpc.health.v1.Health/Check"}));
  std::smatch m;
  std::string org = "/v1/organizations/org-1/projects/p-2/secrets";
  ASSERT_TRUE(std::regex_search(org, m, OrganizationPathPattern()));
  EXPECT_EQ(m[1], "org-1");
  ASSERT_TRUE(std::regex_search(org, m, ProjectPathPattern()));
  EXPECT_EQ(m[1], "p-2");
  std::string empty_org = "/organizations//x";
  EXPECT_FALSE(std::regex_search(empty_org, m, ProjectPathPattern()));
  const auto& c = InvalidErrorCount();
  EXPECT_EQ(c->Name(), "api-server/invalid_error_count");
  EXPECT_EQ(c->Description(), "Number of invalid errors returned. Anything greater than 0 is a bug!");
  EXPECT_EQ(c->Unit(), "1");
  EXPECT_EQ(c->Kind(), metrics::MeasureKind::Int64);
  EXPECT_EQ(metrics::FindMeasure("api-server/invalid_error_count"), c);
  EXPECT_EQ(KeyGRPCMethod.Name(), "grpc_method");
}

}  // namespace
}  // namespace servicesupport::interceptors
