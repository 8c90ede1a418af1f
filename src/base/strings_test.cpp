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

#include "base/uuid.h"

namespace base {
namespace {

TEST(UUID, RandomVersion4Text) {
  auto a = NewRandomUUID();
  auto b = NewRandomUUID();
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 36u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ((*a)[14], '4');
  EXPECT_NE(std::string("89ab").find((*a)[19]), std::string::npos);
  for (int i : {8, 13, 18, 23}) EXPECT_EQ((*a)[static_cast<size_t>(i)], '-');
}

}  // namespace
}  // namespace base
