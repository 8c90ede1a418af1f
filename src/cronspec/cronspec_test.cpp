/*
 * Checks the cron vocabulary from the outside: table sizes, token readers, field descriptions,
 * splitting patterns and shorthands. Most tests walk a table of cases. The field test also checks
 * the parts against each other, so a change to a range, a syntax or a token table usually has to
 * be matched in the other two.
 */
#include "cronspec/cronspec.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <vector>

namespace cronspec {
namespace {

TEST(Tokens, TableSizes) {
  // The sizes add up from the key groups: 20 + 50 + 130 numbers, 12 + 9 + 12 + 11 months with May
  // named once, and 7 + 14 + 1 weekdays.
  EXPECT_EQ(NumberTokenTable().size(), 200u);
  EXPECT_EQ(MonthTokenTable().size(), 44u);
  EXPECT_EQ(WeekdayTokenTable().size(), 22u);
}

// An expected 0 has two meanings here: "00" and "sun" are keys with the value 0, while "60", "JAN"
// and the empty text are misses. Matching is exact, so a leading space or a capital letter is
// enough to miss.
TEST(Tokens, Readers) {
  struct {
    int (*reader)(std::string_view);
    std::string token;
    int want;
  } cases[] = {
      {Atoi, "7", 7},          {Atoi, "07", 7},          {Atoi, "59", 59},           {Atoi, "1970", 1970},
      {Atoi, "2099", 2099},    {Atoi, "00", 0},          {Atoi, "60", 0},            {Atoi, "1969", 0},
      {Atoi, "2100", 0},       {Atoi, "007", 0},         {Atoi, " 7", 0},            {Atoi, "", 0},
      {ReadMonthToken, "jan", 1},       {ReadMonthToken, "january", 1}, {ReadMonthToken, "1", 1},
      {ReadMonthToken, "01", 1},        {ReadMonthToken, "may", 5},     {ReadMonthToken, "12", 12},
      {ReadMonthToken, "december", 12}, {ReadMonthToken, "sep", 9},     {ReadMonthToken, "september", 9},
      {ReadMonthToken, "JAN", 0},       {ReadMonthToken, "Jan", 0},     {ReadMonthToken, "sept", 0},
      {ReadMonthToken, "13", 0},        {ReadMonthToken, "010", 0},     {ReadMonthToken, "0", 0},
      {ReadWeekdayToken, "sun", 0},     {ReadWeekdayToken, "sunday", 0}, {ReadWeekdayToken, "0", 0},
      {ReadWeekdayToken, "7", 0},       {ReadWeekdayToken, "saturday", 6}, {ReadWeekdayToken, "mon", 1},
      {ReadWeekdayToken, "06", 0},      {ReadWeekdayToken, "Mon", 0},     {ReadWeekdayToken, "8", 0},
  };
  // The quotes in the message make an empty token or a leading space visible when a case fails.
  for (const auto& c : cases) EXPECT_EQ(c.reader(c.token), c.want) << "\"" << c.token << "\"";
}

TEST(FieldSpecs, RangesDefaultsAndSyntax) {
  struct {
    const CronFieldSpec& spec;
    std::string name;
    int lo, hi;
  } specs[] = {
      {SecondSpec(), "second", 0, 59},       {MinuteSpec(), "minute", 0, 59}, {HourSpec(), "hour", 0, 23},
      {DayOfMonthSpec(), "day-of-month", 1, 31}, {MonthSpec(), "month", 1, 12},
      {DayOfWeekSpec(), "day-of-week", 0, 6}, {YearSpec(), "year", 1970, 2099},
  };
  for (const auto& s : specs) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.spec.fieldName, s.name);
    EXPECT_EQ(s.spec.lowest, s.lo);
    EXPECT_EQ(s.spec.highest, s.hi);
    // The size has to be right before the loop indexes the view, so a mismatch ends the test here.
    ASSERT_EQ(s.spec.defaultValues.size(), static_cast<size_t>(s.hi - s.lo + 1));
    for (size_t i = 0; i < s.spec.defaultValues.size(); ++i) {
      EXPECT_EQ(s.spec.defaultValues[i], s.lo + static_cast<int>(i));
    }
    // Every value of the range, written plainly, matches the syntax and reads back.
    RE2 syntax("^(?:" + s.spec.valueSyntax + ")$");
    ASSERT_TRUE(syntax.ok()) << syntax.error();
    for (int v = s.lo; v <= s.hi; ++v) {
      EXPECT_TRUE(RE2::FullMatch(std::to_string(v), syntax)) << v;
      EXPECT_EQ(s.spec.tokenReader(std::to_string(v)), v);
    }
    // The weekday syntax also admits 7, which reads as Sunday.
    EXPECT_EQ(RE2::FullMatch(std::to_string(s.hi + 1), syntax), s.name == "day-of-week");
  }
  // The views share the lists: the minute and second specs view the same values.
  EXPECT_EQ(SecondSpec().defaultValues.data(), MinuteSpec().defaultValues.data());
  // These two checks pin the text of the alternation, not just what it matches, so even an edit
  // that admits the same months fails here.
  EXPECT_EQ(MonthSpec().valueSyntax.size(), 156u);
  EXPECT_NE(MonthSpec().valueSyntax.find("|january|february|march|april|march|april|june|"), std::string::npos);

  // Every month and weekday name is admitted by its field's syntax.
  RE2 month("^(?:" + MonthSpec().valueSyntax + ")$"), weekday("^(?:" + DayOfWeekSpec().valueSyntax + ")$");
  // The loops cover whole tables, so number keys such as "01" and "7" are tried along with the
  // names.
  for (const auto& [k, v] : MonthTokenTable()) EXPECT_TRUE(RE2::FullMatch(k, month)) << k;
  for (const auto& [k, v] : WeekdayTokenTable()) EXPECT_TRUE(RE2::FullMatch(k, weekday)) << k;
  EXPECT_TRUE(RE2::FullMatch("07", weekday));  // admitted by the syntax, though not a key
}

TEST(Patterns, SplitFieldsAndLists) {
  // Collects the matches of a pattern in order. The patterns have no capture group, so one is
  // added for m to receive the text. FindAndConsume moves the input past each match, and both
  // patterns need at least one character, so the loop ends. The pieces point into text and are
  // copied out before it goes away.
  auto all = [](const RE2& re, std::string text) {
    std::vector<std::string> out;
    re2::StringPiece in(text), m;
    while (RE2::FindAndConsume(&in, "(" + re.pattern() + ")", &m)) out.emplace_back(m);
    return out;
  };
  // Tabs, line ends and form feeds separate fields just as spaces do, and blanks at either end add
  // no empty field.
  EXPECT_EQ(all(FieldSplitPattern(), " 0\t5,10 *\r\n1-5 \f*/2 "),
            (std::vector<std::string>{"0", "5,10", "*", "1-5", "*/2"}));
  // Doubled and trailing commas yield no empty entries, because an entry needs at least one
  // character.
  EXPECT_EQ(all(ListSplitPattern(), "1,,2-4,*/5,"), (std::vector<std::string>{"1", "2-4", "*/5"}));
}

// Replacement ignores word boundaries, so "@hourly@daily" gives two schedules with no space
// between them. Unknown names, other letter case and a lone @ pass through unchanged.
TEST(Shorthands, Replace) {
  struct {
    std::string in, want;
  } cases[] = {
      {"@daily", "0 0 0 * * * *"},
      {"@weekly", "0 0 0 * * 0 *"},
      {"@yearly", "0 0 0 1 1 * *"},
      {"@annually", "0 0 0 1 1 * *"},
      {"@monthly", "0 0 0 1 * * *"},
      {"@hourly", "0 0 * * * * *"},
      {"run @daily now", "run 0 0 0 * * * * now"},
      {"@hourly@daily", "0 0 * * * * *0 0 0 * * * *"},
      {"@every 5m", "@every 5m"},
      {"@Daily", "@Daily"},
      {"@", "@"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceShorthands(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace cronspec
