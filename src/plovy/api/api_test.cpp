/*
 * Checks that HttpBasicAuth equality depends on both members, including empty ones and values that
 * differ in length or in one character.
 */
#include "plovy/api/api.h"

#include <gtest/gtest.h>

namespace plovy::api {
namespace {

TEST(HttpBasicAuth, Equality) {
  HttpBasicAuth a{"alice", "s3cret"};
  EXPECT_TRUE(a == (HttpBasicAuth{"alice", "s3cret"}));
  EXPECT_FALSE(a == (HttpBasicAuth{"alice", "s3creT"}));
  EXPECT_FALSE(a == (HttpBasicAuth{"alice", "s3cret!"}));
  EXPECT_FALSE(a == (HttpBasicAuth{"alicf", "s3cret"}));
  EXPECT_FALSE(a == (HttpBasicAuth{"", "s3cret"}));
  EXPECT_TRUE(HttpBasicAuth{} == HttpBasicAuth{});
  // The explicit length 3 keeps the bytes after the NUL, so a comparison that stopped there would
  // fail the next check.
  EXPECT_TRUE((HttpBasicAuth{std::string("a\0b", 3), "x"}) == (HttpBasicAuth{std::string("a\0b", 3), "x"}));
  EXPECT_FALSE((HttpBasicAuth{std::string("a\0b", 3), "x"}) == (HttpBasicAuth{std::string("a\0c", 3), "x"}));
}

}  // namespace
}  // namespace plovy::api
