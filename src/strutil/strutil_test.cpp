/*
 * Checks the cleaning and the difference of name lists against literal vectors, so order and
 * repeats count as well as content.
 */
#include "strutil/strutil.h"

#include <gtest/gtest.h>

namespace strutil {
namespace {

using V = std::vector<std::string>;

TEST(Strutil, RemoveDuplicates) {
  V in = {" B", "a", "b ", "", "A", "  \t"};
  EXPECT_EQ(RemoveDuplicates(in, true), (V{"a", "b"}));
  EXPECT_EQ(RemoveDuplicates(in, false), (V{"A", "B", "a", "b"}));
  // Capital and small a-umlaut in UTF-8: lower-casing ASCII alone would leave two items.
  EXPECT_EQ(RemoveDuplicates({"\xc3\x84rger", "\xc3\xa4rger"}, true), (V{"\xc3\xa4rger"}));
  EXPECT_TRUE(RemoveDuplicates({}, true).empty());
}

TEST(Strutil, Difference) {
  struct Case {
    V a, b;
    bool lower;
    V want;
  };
  // In the second and third rows b is empty, so repeats and the spaces around c survive; " X " is
  // trimmed only because b has an item.
  const Case cases[] = {
      {{}, {"x"}, false, {}},
      {{"b", "a", "b", " c "}, {}, false, {"b", "a", "b", " c "}},
      {{"B", "a", "B", " C "}, {}, true, {"b", "a", "b", " c "}},
      {{" X "}, {"x"}, true, {}},
      {{" X "}, {"x"}, false, {"X"}},
      {{"carol", "alice", "bob", "alice"}, {"bob"}, false, {"alice", "carol"}},
      {{"Alice", "BOB"}, {"bob", "dave"}, true, {"alice"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Difference(c.a, c.b, c.lower), c.want);
}

}  // namespace
}  // namespace strutil
