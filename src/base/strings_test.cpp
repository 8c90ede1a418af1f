#include "base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, SplitJoinTrim) {
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(SplitN("a/b/c", "/", 2), (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"x", "y"}, ", "), "x, y");
  EXPECT_EQ(TrimSpace(" \t\u00a0hi\u3000\n"), "hi");
  EXPECT_EQ(TrimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(ReplaceAll("a{{err}}b{{err}}", "{{err}}", "!"), "a!b!");
}

TEST(Strings, Base64RoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    std::string out;
    ASSERT_TRUE(Base64Decode(Base64Encode(s), &out));
    EXPECT_EQ(out, s);
    ASSERT_TRUE(Base64Decode(Base64Encode(s, true, true), &out));
    EXPECT_EQ(out, s);
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  std::string out;
  EXPECT_FALSE(Base64Decode("Zm9v!", &out));
}

}  // namespace
}  // namespace base
