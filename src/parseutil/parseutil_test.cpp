/*
 * Tests the size pattern alone, then the parser built on it, with tables of texts. The first table
 * fixes which spellings are accepted; the second fixes byte counts and exact error messages,
 * including both sides of the 64-bit limit.
 */
#include "parseutil/parseutil.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace parseutil {
namespace {

// Among the rejected texts, "100  KB" has two blanks before the unit, "100K" lacks the b, and
// "100KB\n" fails because a newline is not an allowed blank and $ matches only at the very end.
TEST(SizePattern, WhatItMatches) {
  struct {
    std::string text;
    bool match;
  } cases[] = {
      {"100", true},      {"100KB", true},     {"100 KiB", true}, {" \t5gb\t ", true}, {"7tIB", true},
      {"100\tmb", true},  {"0", true},         {"100  KB", false}, {"100K", false},   {"1.5GB", false},
      {"", false},        {"  ", false},       {"-5", false},      {"5 pb", false},   {"KB", false},
      {"100KB\n", false}, {"1 000", false},    {"100kbb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(RE2::FullMatch(c.text, SizePattern()), c.match) << "\"" << c.text << "\"";
  // A guard against accidental edits. The tabs count as one character each, since the C++ compiler
  // has already resolved the escapes.
  EXPECT_EQ(SizePattern().pattern().size(), 47u);
}

// The limit is tested from both sides: 16777215TiB is 2^64 - 2^40 and fits, while 16777216TiB is
// exactly 2^64 and fails. The plain number 18446744073709551616 fails on its last digit.
TEST(ParseSize, UnitsAndErrors) {
  struct {
    std::string text;
    uint64_t want;
    // Empty means the parse must succeed; otherwise want is ignored.
    std::string err;
  } cases[] = {
      {"100", 100, ""},
      {"100KB", 100000, ""},
      {"100 KiB", 102400, ""},
      {" 5gb ", 5000000000ull, ""},
      {"5GiB", 5368709120ull, ""},
      {"7tIB", 7696581394432ull, ""},
      {"2TB", 2000000000000ull, ""},
      {"3mib", 3145728, ""},
      {"0KB", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", 0, "invalid size \"18446744073709551616\": more than 18446744073709551615 bytes"},
      {"99999999999999999999999999", 0,
       "invalid size \"99999999999999999999999999\": more than 18446744073709551615 bytes"},
      {"16777216TiB", 0, "invalid size \"16777216TiB\": more than 18446744073709551615 bytes"},
      {"16777215TiB", 18446742974197923840ull, ""},
      {"-5", 0, "invalid size \"-5\": a size cannot be negative"},
      {" -5KB", 0, "invalid size \" -5KB\": a size cannot be negative"},
      {"1.5GB", 0, "invalid size \"1.5GB\": a size must be a whole number"},
      {"0,5", 0, "invalid size \"0,5\": a size must be a whole number"},
      {"100K", 0,
       "invalid size \"100K\": want a whole number with an optional unit KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
      {"", 0, "invalid size \"\": want a whole number with an optional unit KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
      {"5\nMB", 0,
       "invalid size \"5\\nMB\": want a whole number with an optional unit KB, MB, GB, TB, KiB, MiB, GiB or TiB"},
  };
  for (const auto& c : cases) {
    auto r = ParseSize(c.text);
    if (c.err.empty()) {
      // ASSERT stops before *r is read from a failed result. The error text is evaluated only when
      // the check fails.
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace parseutil
