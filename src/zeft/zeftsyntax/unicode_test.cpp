#include "zeft/zeftsyntax/unicode.h"

#include <gtest/gtest.h>

namespace zeft::zeftsyntax {
namespace {

TEST(Unicode, IdentifierClassesAreUnicode9) {
  struct Case {
    char32_t cp;
    bool start, cont;
  } cases[] = {
      {'a', true, true},       {'Z', true, true},       {'_', false, true},     {'0', false, true},
      {'-', false, false},     {' ', false, false},     {0x00E9, true, true},   // é
      {0x037A, true, true},    // ID_Start but not XID_Start
      {0x0860, false, false},  // added in 10.0
      {0x0301, false, true},   // combining acute accent
      {0x1CF2, false, true},   // Mc in 9.0, a letter only later
      {0x111C9, false, false}, // punctuation in 9.0, a mark only later
      {0x4E00, true, true},    {0x1F600, false, false}, {0x2118, true, true},  // Other_ID_Start
      {0x00B7, false, true},   // Other_ID_Continue
      {0x2E2F, false, false},  // Pattern_Syntax
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsIDStart(c.cp), c.start) << std::hex << static_cast<uint32_t>(c.cp);
    EXPECT_EQ(IsIDContinue(c.cp), c.cont) << std::hex << static_cast<uint32_t>(c.cp);
  }
}

TEST(Unicode, ShapedCharacters) {
  struct Case {
    std::string s;
    size_t len;
    bool valid;
  } cases[] = {
      {"a", 1, true},
      {"\xC3\xA9", 2, true},
      {"\xC0\x80", 2, false},  // overlong NUL
      {"\xED\xA0\x80", 3, false},  // surrogate
      {"\xF4\x90\x80\x80", 4, false},  // past U+10FFFF
      {"\xF0\x9F\x98\x80", 4, true},
      {"\xC4z", 0, false},
      {"\x80", 0, false},
      {"\xF8\x80\x80\x80", 0, false},
      {"\xE2\x80", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShapedCharLen(c.s, 0), c.len) << c.s;
    if (c.len) {
      EXPECT_EQ(IsValidShaped(c.s, 0, c.len), c.valid) << c.s;
    }
  }
}

TEST(Unicode, GraphemeClusters) {
  struct Case {
    std::string s;
    std::vector<size_t> ends;
  } cases[] = {
      {"ab", {1, 2}},
      {"\r\n\r", {2, 3}},
      {"e\xCC\x81x", {3, 4}},                       // e + U+0301
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", {8}},  // regional indicator pair
      {"\x80\xCC\x81", {1, 3}},                      // a stray byte is a cluster of its own
      {"a\t", {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<size_t> got;
    for (size_t i = 0; i < c.s.size(); i = got.back()) got.push_back(NextGraphemeEnd(c.s, i));
    EXPECT_EQ(got, c.ends) << c.s;
  }
}

TEST(Unicode, TrimWhiteSpace) {
  EXPECT_EQ(TrimWhiteSpace("  EOT \t\r\n"), "EOT");
  EXPECT_EQ(TrimWhiteSpace("\xC2\xA0" "EOT" "\xC2\x85\xE3\x80\x80"), "EOT");  // U+00A0, U+0085, U+3000
  EXPECT_EQ(TrimWhiteSpace(" \v\f "), "");
  EXPECT_EQ(TrimWhiteSpace("a b"), "a b");
  EXPECT_EQ(TrimWhiteSpace("\x80 "), "\x80");
}

}  // namespace
}  // namespace zeft::zeftsyntax
