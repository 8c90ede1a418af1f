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

// The strict standard form of PEM bodies: line ends are skipped wherever
// they stand; the URL alphabet, blanks, missing or misplaced padding and
// text after it are refused.
TEST(Strings, Base64DecodeStd) {
  struct Case {
    std::string text;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"", true, ""},
      {"\r\n\n", true, ""},
      {"Zm9v", true, "foo"},
      {"Zm9vYg==", true, "foob"},
      {"Zm9vYmE=", true, "fooba"},
      {"Zm\r\n9v\nYg=\n=\r\n", true, "foob"},
      {std::string("//79") + "AA==", true, std::string("\xff\xfe\xfd\x00", 4)},
      {"Zm9vYg", false, ""},     // padding missing
      {"Zm9vY", false, ""},      // a lone character
      {"Zm9vYg=", false, ""},    // half the padding
      {"Zm9v=", false, ""},      // padding of nothing
      {"Zg===", false, ""},      // too much
      {"Zg==Zm9v", false, ""},   // text after the padding
      {"Zm9vYg== ", false, ""},  // a blank after it
      {"Zm 9v", false, ""},
      {"__-_", false, ""},  // URL alphabet
      {"-----BEGIN", false, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(Base64DecodeStd(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.want) << c.text;
    }
  }
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\x00"}) {
    std::string out;
    ASSERT_TRUE(Base64DecodeStd(Base64Encode(s), &out));
    EXPECT_EQ(out, s);
  }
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
