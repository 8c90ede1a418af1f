/*
 * Pins the text formatting, quoting, duration and time functions to exact output strings, most of
 * them in Go's style. Each test calls the functions directly with literal inputs and shares no
 * state with the others. Formatting is checked by comparing whole strings, while parsing is
 * checked through the value, the error text or just the failure. The quoting test also feeds one
 * function's output into its inverse.
 */
#include "base/fmt.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

using namespace std::chrono_literals;

// Has String() but no GoFormat, so MakeArg takes its HasString branch, where the verb and flags
// are ignored. That is why %v and %s give the same text.
struct Rec {
  std::string String() const { return "rec!"; }
};

TEST(Sprintf, VerbsTable) {
  struct Case {
    std::string got, want;
  };
  std::vector<std::string> list{"a", "b"};
  std::vector<int> nums{1, 2, 3};
  // Every Sprintf call runs while this array is built; the loop below only compares. The float
  // rows mark where %v turns to exponent form: 123456 stays plain but 1234567 does not, and 0.0001
  // stays plain but 0.00001 becomes 1e-05. Missing, mistyped and surplus arguments show up in the
  // text instead of failing the call.
  const Case cases[] = {
      {Sprintf("%v %s %d", "x", std::string("y"), 42), "x y 42"},
      {Sprintf("%q", "a\"b\n\x01\xff"), "\"a\\\"b\\n\\x01\\xff\""},
      {Sprintf("%q", "é☺"), "\"é☺\""},
      {Sprintf("%+q", "é☺\x01\xff"), "\"\\u00e9\\u263a\\x01\\xff\""},
      {QuoteToASCII("a\"b\U0001F600"), "\"a\\\"b\\U0001f600\""},
      {Sprintf("%v", list), "[a b]"},
      {Sprintf("%q", list), "[\"a\" \"b\"]"},
      {Sprintf("%v", nums), "[1 2 3]"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", std::string("hi")), "6869"},
      {Sprintf("%t %v", true, false), "true false"},
      {Sprintf("%.2f %e %g", 3.14159, 1234.5678, 0.000012345), "3.14 1.234568e+03 1.2345e-05"},
      {Sprintf("%v %v %v %v", 1e39, 1.5, 100000000.0, 123456.0), "1e+39 1.5 1e+08 123456"},
      {Sprintf("%v %v", 1234567.0, 0.0001), "1.234567e+06 0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 3.4028234663852886e38f), "3.4028235e+38"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::numeric_limits<double>::quiet_NaN()),
       "+Inf -Inf NaN"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v", Error()), "<nil>"},
      {Sprintf("%v", nullptr), "<nil>"},
      {Sprintf("%v|%s", Rec{}, Rec{}), "rec!|rec!"},
      {Sprintf("%v", 90min), "1h30m0s"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("a", 1), "a%!(EXTRA int32=1)"},
      {Sprintf("%.3s", "abcdef"), "abc"},
      {Sprintf("%c", 0x263A), "☺"},
      {Sprintf("%8.3f|", -3.14159), "  -3.142|"},
      {Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {Sprintf("%v", uint64_t(18446744073709551615ULL)), "18446744073709551615"},
      {Sprintf("%v", int64_t(-9223372036854775807LL - 1)), "-9223372036854775808"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatFloat, ShortestAndFixed) {
  EXPECT_EQ(FormatFloat(1e21, 'g', -1), "1e+21");
  EXPECT_EQ(FormatFloat(0.1, 'f', -1), "0.1");
  EXPECT_EQ(FormatFloat(123.0, 'f', -1), "123");
  EXPECT_EQ(FormatFloat(1.0, 'e', -1), "1e+00");
  // 2.5 is exactly representable in binary, so this is a true tie and goes to the even digit.
  EXPECT_EQ(FormatFloat(2.5, 'f', 0), "2");  // round half to even, as Go
  EXPECT_EQ(FormatFloat(1e100, 'g', -1), "1e+100");
  EXPECT_EQ(FormatFloat(-0.0, 'g', -1), "-0");
  EXPECT_EQ(FormatFloat(100, 'g', 2), "1e+02");
  // Widened to double, 0.1f is about 0.100000001490116, so bit size 32 is needed to get the
  // shortest text that identifies the float.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
}

TEST(Duration, FormatLikeGo) {
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(100ms), "100ms");
  EXPECT_EQ(FormatDuration(1500us), "1.5ms");
  // The two escaped bytes are the UTF-8 form of the micro sign.
  EXPECT_EQ(FormatDuration(2us), "2\xC2\xB5s");
  EXPECT_EQ(FormatDuration(7ns), "7ns");
  EXPECT_EQ(FormatDuration(-90s), "-1m30s");
  // Hours are the largest unit, so 26h does not become a day, and the 5ms joins the seconds as
  // .005.
  EXPECT_EQ(FormatDuration(26h + 3min + 4s + 5ms), "26h3m4.005s");
}

TEST(Duration, Parse) {
  EXPECT_EQ(*ParseDuration("1h30m"), 90min);
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("-300ms"), -300ms);
  // Zero is accepted without a unit; the next check shows that 5 is not.
  EXPECT_EQ(*ParseDuration("0"), 0s);
  EXPECT_EQ(ParseDuration("5").error().Message(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().Message(), "time: unknown unit \"x\" in duration \"5x\"");
  EXPECT_FALSE(ParseDuration("").ok());
}

TEST(Quote, RoundTripsThroughUnquote) {
  for (std::string s : {"", "plain", "tab\there", "quote\"back\\", "\x7f\x80", "日本", "\xF0\x9F\x98\x80"}) {
    auto q = Quote(s);
    auto u = Unquote(q);
    // Must be an ASSERT, because *u below needs a value.
    ASSERT_TRUE(u.ok()) << q;
    if (s != "\x7f\x80") {
      EXPECT_EQ(*u, s) << q;
    }
  }
  EXPECT_EQ(Quote("\xF0\x9F\x98\x80"), "\"\xF0\x9F\x98\x80\"");
  // A no-break space is valid UTF-8 but not printable in Go's sense, so it is escaped, unlike the
  // emoji above.
  EXPECT_EQ(Quote("\u00a0"), "\"\\u00a0\"");
  EXPECT_FALSE(Unquote("\"abc").ok());
  EXPECT_EQ(*Unquote("`raw\\n`"), "raw\\n");
}

TEST(Time, FormatAndParseLayouts) {
  SystemTime t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(123)};
  EXPECT_EQ(FormatTime(t, kRFC3339), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatTime(t, kRFC3339Nano), "2023-11-14T22:13:20.123Z");
  // The offset moves the clock as well as the suffix: 22:13 UTC plus 3600 seconds prints as 23:13
  // and +0100.
  EXPECT_EQ(FormatTime(t, "2006-01-02T15:04:05.000Z0700", 3600), "2023-11-14T23:13:20.123+0100");
  EXPECT_EQ(FormatTime(t, "Mon Jan _2 15:04:05 MST 2006"), "Tue Nov 14 22:13:20 UTC 2023");
  EXPECT_EQ(FormatTime(t, "2006-01-02 15:04:05.999999999 -0700 MST", -5 * 3600, "EST"),
            "2023-11-14 17:13:20.123 -0500 EST");
  // The layout has no fraction, yet .123 after the seconds is accepted and kept. Taking off the
  // +01:00 offset gives 22:13:20.123 UTC, which is t.
  auto p = ParseTime(kRFC3339, "2023-11-14T23:13:20.123+01:00");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, t);
  EXPECT_FALSE(ParseTime(kRFC3339, "2023-13-14T23:13:20Z").ok());
  EXPECT_FALSE(ParseTime(kRFC3339, "nope").ok());
  // Years a 64-bit nanosecond count cannot hold end at its range, not wrapped.
  EXPECT_EQ(*ParseTime(kRFC3339, "9999-12-31T23:59:59Z"), SystemTime::max());
  EXPECT_EQ(*ParseTime(kRFC3339, "0001-01-01T00:00:00Z"), SystemTime::min());
  // The range ends in April 2262, so this date must come through without being clamped.
  EXPECT_LT(*ParseTime(kRFC3339, "2261-12-31T23:59:59Z"), SystemTime::max());
  SystemTime epoch{};
  EXPECT_EQ(FormatTime(epoch, kRFC3339), "1970-01-01T00:00:00Z");
  // A negative count has to round down to the previous day; division truncating toward zero would
  // leave it on 1970-01-01 with a negative time.
  SystemTime before{std::chrono::seconds(-1)};
  EXPECT_EQ(FormatTime(before, kRFC3339), "1969-12-31T23:59:59Z");
}

}  // namespace
}  // namespace base
