/*
 * Runs the data-plane pattern over short paths and megabyte ones, as a partial match because the
 * pattern is anchored only at the start.
 */
#include "service-support/grpc/context/context.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace servicesupport::context {
namespace {

TEST(GrpcContextTest, DataPlanePattern) {
  // Paths come from requests: a megabyte one is matched or refused in
  // constant stack depth.
  std::string words;
  // 262144 repeats of four bytes make 1 MiB of "abc-" words.
  for (int i = 0; i < (1 << 20) / 4; i++) words += "abc-";
  // A name must end in a word, not a dash, so the z completes it; the case that adds "-" after it
  // must fail.
  words += "z";
  struct Case {
    std::string path;
    bool match;
  } cases[] = {
      {"/_data-plane/x", true},
      {"/secrets/2024-01-02/_data-plane/", true},
      {"/us-east-one/2024-01-02/tresk/2023-12-31/.data-plane/get", true},
      {"/\xe9" "data-plane/", true},
      {"/US/2024-01-02/_data-plane/", false},
      {"/secrets/24-01-02/_data-plane/", false},
      {"/secrets/_data-plane/", false},
      {"x/_data-plane/", false},
      {"/\ndata-plane/", false},
      {"/\rdata-plane/", false},
      {"/" + words + "/2024-01-02/.data-plane/", true},
      {"/" + words + "/2024-01-02/.data-plane/" + std::string(1 << 20, 'x'), true},
      {"/" + words + "-/2024-01-02/.data-plane/", false},
      {"/" + words + "/.data-plane/", false},
  };
  for (const auto& c : cases) {
    // Failure output shows at most 60 bytes of the path.
    EXPECT_EQ(re2::RE2::PartialMatch(c.path, DataPlanePathPattern()), c.match) << c.path.substr(0, 60);
  }
}

}  // namespace
}  // namespace servicesupport::context
