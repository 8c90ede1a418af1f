/*
 * Checks how positions print when the file name or line is missing, and how they compare.
 */
#include "zeft/token/pos.h"

#include <gtest/gtest.h>

namespace zeft::token {
namespace {

TEST(TokenPos, String) {
  struct Case {
    Pos pos;
    const char* want;
  } cases[] = {
      {{"x", 10, 2, 7}, "x:2:7"},
      {{"x", 10, 0, 7}, "x"},
      {{"", 0, 0, 0}, "-"},
      {{"", 3, 1, 4}, "1:4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pos.String(), c.want);
}

TEST(TokenPos, Order) {
  // Offset and line both grow from a to b, so the two halves of Before and After agree.
  Pos a{"", 5, 1, 6};
  Pos b{"", 9, 2, 1};
  EXPECT_TRUE(a.Before(b));
  EXPECT_FALSE(a.After(b));
  EXPECT_TRUE(b.After(a));
  EXPECT_FALSE(a.Before(a));
  EXPECT_FALSE(a.After(a));
  EXPECT_TRUE(a.IsValid());
  EXPECT_FALSE(Pos{}.IsValid());
}

}  // namespace
}  // namespace zeft::token
