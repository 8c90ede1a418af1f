#include "service-support/grpc/context/context.h"

#include <gtest/gtest.h>

namespace servicesupport::context {
namespace {

TEST(GrpcContextTest, DataPlanePattern) {
  struct Case {
    std::string path;
    bool match;
  } cases[] = {
      {"/_data-plane/x", true},
      {"/secrets/2024-01-02/_data-plane/", true},
      {"/us-east-one/2024-01-02/tresk/2023-12-31/.data-plane/get", true},
      {"/US/2024-01-02/_data-plane/", false},
      {"/secrets/24-01-02/_data-plane/", false},
      {"/secrets/_data-plane/", false},
      {"x/_data-plane/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(std::regex_search(c.path, DataPlanePathPattern()), c.match) << c.path;
}

}  // namespace
}  // namespace servicesupport::context
