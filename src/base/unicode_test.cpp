#include "base/unicode.h"

#include <gtest/gtest.h>

#include "base/fmt.h"

namespace base {
namespace {

TEST(Unicode, IsPrintMatchesGo) {
  struct Case {
    int32_t r;
    bool want;
  };
  const Case cases[] = {
      {'a', true},      {' ', true},      {'~', true},      {'\t', false},   {'\n', false},
      {0, false},       {0x7f, false},    {0x85, false},    {0xa0, false},   {0xa1, true},
      {0xad, false},    {0xe9, true},     {0x2028, false},  {0x2029, false}, {0x3000, false},
      {0x200b, false},  {0xfeff, false},  {0xd800, false},  {0xe000, false}, {0xfffd, true},
      {0x1f600, true},  {0x10ffff, false}, {0x110000, false}, {-1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << c.r;
}

TEST(Unicode, DecodeRuneReportsLengthAndBadBytes) {
  struct Case {
    std::string in;
    int32_t rune;
    size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9x", 0xe9, 2},
      {"\xe2\x82\xac", 0x20ac, 3},
      {"\xf0\x9f\x98\x80", 0x1f600, 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // an encoded U+FFFD is valid input
      {"\xff", kRuneError, 1},
      {"\xc3", kRuneError, 1},           // truncated
      {"\xc0\x80", kRuneError, 1},       // overlong
      {"\xed\xa0\x80", kRuneError, 1},   // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(DecodeRune(c.in, 0, &len), c.rune) << c.in;
    EXPECT_EQ(len, c.len) << c.in;
  }
}

TEST(Unicode, AppendRuneRoundTrips) {
  std::string out;
  for (int32_t r : {0x41, 0xe9, 0x20ac, 0x1f600}) AppendRune(out, r);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  size_t i = 0;
  std::u32string back;
  while (i < out.size()) {
    size_t n = 0;
    back.push_back(static_cast<char32_t>(DecodeRune(out, i, &n)));
    i += n;
  }
  EXPECT_EQ(back, U"A\u00e9\u20ac\U0001F600");
}

// Simple case folding, as Go's strings.EqualFold compares: one character
// for one, every member of a folding orbit equal.
TEST(Unicode, EqualFoldUsesSimpleCaseFolding) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"secret_count", "SECRET_COUNT", true},
      {"\xc5\xbf" "ecret", "secret", true},           // long s
      {"\xc5\xbf" "ecret", "Secret", true},
      {"\xe2\x84\xaa" "ey", "key", true},            // Kelvin sign
      {"\xe2\x84\xaa" "ey", "KEY", true},
      {"stra\xc3\x9f" "e", "STRA\xe1\xba\x9e" "E", true},  // sharp s and its capital
      {"stra\xc3\x9f" "e", "strasse", false},       // a fold to two characters does not count
      {"\xce\xa3", "\xcf\x82", true},              // capital sigma, final sigma
      {"\xcf\x83", "\xcf\x82", true},
      {"caf\xc3\xa9", "CAF\xc3\x89", true},
      {"\xc4\xb0", "i", false},                     // dotted capital I
      {"\xc4\xb1", "I", false},                     // dotless small i
      {"a[", "A{", false},                           // not letters, though a bit apart
      {"a", "ab", false},
      {"", "", true},
      {"k", "\xe2\x84\xaa\xe2\x84\xaa", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

TEST(Unicode, ValidUTF8AsGo) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},         // U+FFFD itself
      {"a\xff", false},                // a byte that starts nothing
      {"\xe2\x82", false},             // cut short
      {"\xc0\xaf", false},             // overlong
      {"\xed\xa0\x80", false},         // a surrogate
      {"\xf4\x90\x80\x80", false},     // beyond U+10FFFF
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(ValidUTF8(s), want) << Quote(s);
}

}  // namespace
}  // namespace base
