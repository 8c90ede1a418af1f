// The vocabulary of seven-field cron expressions (second, minute, hour, day
// of month, month, day of week, year): value tokens, the range, default values
// and value syntax of each field, the field and list splitting patterns, and
// the shorthand schedules such as "@daily".
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace cronspec {

// Token tables; keys are lower case and compared exactly.
const std::map<std::string, int>& NumberTokenTable();   // "0".."59", "00".."09", "1970".."2099"
const std::map<std::string, int>& MonthTokenTable();    // "1", "01", "jan", "january", ...
const std::map<std::string, int>& WeekdayTokenTable();  // "0", "sun", "sunday", "7", ...

// Token readers; a text that is not a key reads as 0.
int Atoi(std::string_view token);
int ReadMonthToken(std::string_view token);
int ReadWeekdayToken(std::string_view token);

// The description of one field.
struct CronFieldSpec {
  std::string fieldName;
  int lowest = 0;
  int highest = 0;
  std::span<const int> defaultValues;  // every value, ascending; a view into a shared list
  std::string valueSyntax;             // alternation one value must match
  int (*tokenReader)(std::string_view) = nullptr;
};

const CronFieldSpec& SecondSpec();
const CronFieldSpec& MinuteSpec();
const CronFieldSpec& HourSpec();
const CronFieldSpec& DayOfMonthSpec();
const CronFieldSpec& MonthSpec();
const CronFieldSpec& DayOfWeekSpec();
const CronFieldSpec& YearSpec();

// "\S+": a field of an expression; "[^,]+": an entry of a list.
const re2::RE2& FieldSplitPattern();
const re2::RE2& ListSplitPattern();

// Replaces every "@yearly", "@annually", "@monthly", "@weekly", "@daily" and
// "@hourly" by its seven fields, left to right, without rescanning.
std::string ReplaceShorthands(std::string_view text);

}  // namespace cronspec
