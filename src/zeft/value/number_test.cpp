/*
 * Exercises Number from the outside, mostly as text in and text out: a decimal string goes through
 * Parse and comes back through String, so a wrong answer may lie in either of the two. Tables of
 * cases cover accepted and refused spellings, print formats and the int64 limits. Direct checks
 * then cover arithmetic, results that must be errors, and the state a number is left in after a
 * move.
 */
#include "zeft/value/number.h"

#include <gtest/gtest.h>

namespace zeft::value {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. On a refused text the failure is
// recorded and zero stands in, so the caller runs on without reading an empty optional.
Number P(const char* s) {
  auto n = Number::Parse(s);
  EXPECT_TRUE(n.has_value()) << s;
  return n.value_or(Number());
}

TEST(NumberTest, ParseAcceptsAndRejects) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"1", "1"},         {"-1", "-1"},       {"+2", "2"},     {"1.5", "1.5"},       {"1e5", "100000"},
      {"1.e5", "100000"}, {"1E-2", "0.01"},   {".5", "0.5"},   {"1.", "1"},          {"007", "7"},
      {"1..2", nullptr},  {"", nullptr},      {"-", nullptr},  {"1e", nullptr},      {"0x10", nullptr},
      {"inf", nullptr},   {" 1", nullptr},    {"1 ", nullptr}, {"1e5.5", nullptr},   {"nan", nullptr},
      {"1_000", nullptr}, {"--1", nullptr},
      // Beyond the exponent range: not read as an infinity or as zero.
      {"1e999999999", nullptr}, {"-1e999999999", nullptr}, {"1e-999999999", nullptr},
      {"1e99999999999999999999", nullptr}, {"123e-323228499", nullptr},
      {"0e999999999", "0"}, {"0.0e-999999999", "0"}, {"1e323228400", "1e+323228400"},
  };
  // A zero significand stays zero under a huge exponent, so 0e999999999 is accepted where
  // 1e999999999 is refused. 123e-323228499 is 1.23e-323228497, just under the smallest magnitude a
  // Number holds.
  for (const auto& c : cases) {
    auto n = Number::Parse(c.text);
    if (!c.want) {
      EXPECT_FALSE(n.has_value()) << c.text;
    } else {
      // ASSERT leaves the test before the empty optional would be read, so a refused text here
      // also ends the remaining cases.
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->String(), c.want) << c.text;
    }
  }
}

TEST(NumberTest, FormatExactIntegersAndShortestFractions) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0.1", "0.1"},
      {"-0.25", "-0.25"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1606938044258990275541962092341162602522202993782792835301376",
       "1606938044258990275541962092341162602522202993782792835301376"},  // 2^200
      {"3.14159265358979323846264338327950288", "3.14159265358979323846264338327950288"},
      {"1e-7", "0.0000001"},
      {"1e2000", "1e+2000"},
      {"-1.5e-2000", "-1.5e-2000"},
  };
  // 1e-7 is 0.1 * 10^-6, so six zeros follow the point before the 1. 1e2000 is 0.1 * 10^2001, past
  // the limit of 1000 for plain notation, and prints with the exponent lowered by one, as e+2000.
  for (const auto& c : cases) EXPECT_EQ(P(c.in).String(), c.out) << c.in;
  EXPECT_EQ(Number::Infinity(1).String(), "+Inf");
  EXPECT_EQ(Number::Infinity(-1).String(), "-Inf");
}

TEST(NumberTest, TwoToThe200RoundTrips) {
  Number n(1);
  for (int i = 0; i < 200; i++) n = *n.Mul(Number(2));
  std::string s = n.String();
  EXPECT_EQ(s, "1606938044258990275541962092341162602522202993782792835301376");
  EXPECT_TRUE(*Number::Parse(s) == n);
  // One more than 2^200 is still exact at this precision.
  Number m = *n.Add(Number(1));
  EXPECT_EQ(m.String(), "1606938044258990275541962092341162602522202993782792835301377");
}

TEST(NumberTest, ArithmeticAtHighPrecision) {
  // 1 + 2 * 3
  EXPECT_EQ(Number(1).Add(*Number(2).Mul(Number(3)))->String(), "7");
  // 1/3 keeps far more digits than a double.
  std::string third = Number(1).Div(Number(3))->String();
  // 512 bits are worth about 154 decimal digits, and 1/3 has no finite form in either base, so a
  // long text shows the precision was kept.
  EXPECT_GT(third.size(), 100u);
  EXPECT_EQ(third.substr(0, 20), "0.333333333333333333");
  // 0.1 + 0.2 is exactly 0.3 as text.
  EXPECT_EQ(P("0.1").Add(P("0.2"))->String(), "0.3");
  EXPECT_EQ(Number(7).Mod(Number(3))->String(), "1");
  // -7 is -2 * 3 - 1: the quotient is cut toward zero, which leaves the remainder the sign of the
  // dividend.
  EXPECT_EQ(Number(-7).Mod(Number(3))->String(), "-1");
  EXPECT_EQ(P("5.5").Mod(Number(2))->String(), "1.5");
  EXPECT_EQ(Number(5).Mod(Number::Infinity(1))->String(), "5");
  EXPECT_EQ(Number(1).Div(Number(0))->String(), "+Inf");
  EXPECT_EQ(Number(-1).Div(Number(0))->String(), "-Inf");
}

TEST(NumberTest, UndefinedResultsAreErrors) {
  Number inf = Number::Infinity(1), ninf = Number::Infinity(-1);
  EXPECT_FALSE(Number(5).Mod(Number(0)).ok());
  EXPECT_FALSE(Number(0).Div(Number(0)).ok());
  EXPECT_FALSE(inf.Div(inf).ok());
  EXPECT_FALSE(inf.Add(ninf).ok());
  EXPECT_FALSE(inf.Sub(inf).ok());
  EXPECT_FALSE(Number(0).Mul(inf).ok());
  EXPECT_FALSE(inf.Mod(Number(2)).ok());
  EXPECT_EQ(Number(5).Mod(Number(0)).error().Message(), "can't compute the remainder of a division by zero");
}

TEST(NumberTest, IntegerQueries) {
  EXPECT_EQ(Number(42).ToInt64().value(), 42);
  EXPECT_FALSE(P("1.5").ToInt64().has_value());
  EXPECT_FALSE(P("1e30").ToInt64().has_value());
  EXPECT_TRUE(P("1e30").IsInteger());
  EXPECT_FALSE(Number::Infinity(1).IsInteger());
  EXPECT_EQ(Number(3).Compare(Number(4)), -1);
  EXPECT_EQ(Number::Infinity(-1).Compare(Number(-1000000)), -1);
}

// Whole numbers read exactly whatever their length, and convert to int64
// exactly up to its limits.
TEST(NumberTest, WholeNumbersReadAndConvertExactly) {
  struct Case {
    const char* text;
    const char* printed;
    std::optional<int64_t> asInt;
  };
  // Several values sit on the edges between code paths. 2^53 converts through a double and -(2^53
  // + 1) through MPFR. 9999999999999999999 has 19 digits and is read by the uint64 loop, yet is
  // over INT64_MAX; 18446744073709551615 has 20 and goes through MPFR's own parser.
  const Case cases[] = {
      {"0", "0", 0},
      {"-0", "0", 0},
      {"+7", "7", 7},
      {"007", "7", 7},
      {"9007199254740992", "9007199254740992", INT64_C(9007199254740992)},
      {"-9007199254740993", "-9007199254740993", INT64_C(-9007199254740993)},
      {"9223372036854775807", "9223372036854775807", INT64_MAX},
      {"-9223372036854775808", "-9223372036854775808", INT64_MIN},
      {"9999999999999999999", "9999999999999999999", std::nullopt},
      {"18446744073709551615", "18446744073709551615", std::nullopt},
      {"-123456789012345678901234567890", "-123456789012345678901234567890", std::nullopt},
  };
  for (const Case& c : cases) {
    Number n = P(c.text);
    EXPECT_EQ(n.String(), c.printed) << c.text;
    EXPECT_EQ(n.ToInt64(), c.asInt) << c.text;
    EXPECT_TRUE(n.IsInteger()) << c.text;
  }
  EXPECT_EQ(P("-0").Neg().Sign(), 0);
  // -5 takes the short whole-number path and -5.0 the MPFR one; both must give the same value.
  EXPECT_EQ(P("-5").Compare(P("-5.0")), 0);
  EXPECT_EQ(P("12345678901234567890").Compare(P("1.234567890123456789e19")), 0);
}

// A number that was moved away from stays usable: it reads as zero, takes
// new values and copies, and its own value never leaks into another number.
TEST(NumberTest, MovedFromNumberStaysUsable) {
  Number a = P("123456789012345678901234567890.5");
  Number b(std::move(a));
  EXPECT_EQ(b.String(), "123456789012345678901234567890.5");
  // NOLINTBEGIN(bugprone-use-after-move): the moved-from state is what is tested.
  EXPECT_TRUE(a.IsZero());
  EXPECT_EQ(a.String(), "0");
  EXPECT_EQ(a.Sign(), 0);
  EXPECT_TRUE(a.IsInteger());
  EXPECT_EQ(a.ToInt64().value(), 0);
  EXPECT_EQ(a.Add(Number(2)).value().String(), "2");
  EXPECT_EQ(a.Neg().String(), "0");
  Number c(a);
  EXPECT_TRUE(c.IsZero());
  Number d(std::move(a));
  EXPECT_TRUE(d.IsZero());

  a = P("2.25");  // copy into a moved-from number
  EXPECT_EQ(a.String(), "2.25");
  Number e(std::move(a));
  // Move assignment swaps, so b ends up with the moved-from state a was in.
  a = std::move(b);  // move into a moved-from number
  EXPECT_EQ(a.String(), "123456789012345678901234567890.5");
  EXPECT_TRUE(b.IsZero());
  // b has no storage of its own at this point, so the copy has to allocate it first. Assigning 7
  // to a afterwards shows that the two share nothing.
  b = a;
  a = Number(7);
  EXPECT_EQ(b.String(), "123456789012345678901234567890.5");
  EXPECT_EQ(a.String(), "7");
  EXPECT_EQ(e.String(), "2.25");
  Number f(std::move(e));
  Number g(std::move(f));
  EXPECT_TRUE(e.IsZero());
  EXPECT_TRUE(f.IsZero());
  EXPECT_EQ(g.String(), "2.25");
  // NOLINTEND(bugprone-use-after-move)
}

}  // namespace
}  // namespace zeft::value
