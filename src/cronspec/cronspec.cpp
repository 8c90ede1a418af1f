/*
 * Builds the token tables, field descriptions and splitting patterns on first use and hands out
 * references to those single objects, which are never freed, so callers may hold them for the life
 * of the process. A field description ties a value syntax to a token reader and to a view into one
 * of two shared value lists. The readers answer 0 for unknown text, so the number alone does not
 * tell a miss from a real zero. Shorthand replacement works on raw text and has to come before
 * field splitting, which would take "@daily" for a single field.
 */
#include "cronspec/cronspec.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace cronspec {

namespace {

// One-digit numbers get a second key with a leading zero, so "7" and "07" both give 7, while
// "007", "60" and "1969" are not keys.
const std::map<std::string, int>* BuildNumbers() {
  auto* t = new std::map<std::string, int>;
  for (int i = 0; i <= 9; ++i) {
    (*t)[std::to_string(i)] = i;
    (*t)["0" + std::to_string(i)] = i;
  }
  for (int i = 10; i <= 59; ++i) (*t)[std::to_string(i)] = i;
  for (int i = 1970; i <= 2099; ++i) (*t)[std::to_string(i)] = i;
  return t;
}

const std::map<std::string, int>* BuildMonths() {
  static const char* const kNames[12][2] = {
      {"jan", "january"}, {"feb", "february"}, {"mar", "march"},     {"apr", "april"},
      {"may", nullptr},   {"jun", "june"},     {"jul", "july"},      {"aug", "august"},
      {"sep", "september"}, {"oct", "october"}, {"nov", "november"}, {"dec", "december"},
  };
  auto* t = new std::map<std::string, int>;
  for (int m = 1; m <= 12; ++m) {
    (*t)[std::to_string(m)] = m;
    // Without the guard, 10 would also be entered as "010".
    if (m < 10) (*t)["0" + std::to_string(m)] = m;
    for (const char* n : kNames[m - 1]) {
      // May has no separate long form, so its second slot is null; making a string key from null
      // would be undefined behaviour.
      if (n != nullptr) (*t)[n] = m;
    }
  }
  return t;
}

const std::map<std::string, int>* BuildWeekdays() {
  static const char* const kNames[7][2] = {
      {"sun", "sunday"},   {"mon", "monday"}, {"tue", "tuesday"},  {"wed", "wednesday"},
      {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"},
  };
  auto* t = new std::map<std::string, int>;
  for (int d = 0; d <= 6; ++d) {
    (*t)[std::to_string(d)] = d;
    // Each day has both a short and a long name, so this loop needs no null check.
    for (const char* n : kNames[d]) (*t)[n] = d;
  }
  (*t)["7"] = 0;
  return t;
}

// The map compares std::string keys only, so the view is copied for the search. A missing key
// gives 0, the same answer as a token that means 0, such as "00" or "sun".
int Lookup(const std::map<std::string, int>& table, std::string_view token) {
  auto it = table.find(std::string(token));
  return it == table.end() ? 0 : it->second;
}

// 0 to 59 and 1970 to 2099, shared by the field specs' default lists.
const std::array<int, 60>& BaseValues() {
  static const auto values = [] {
    std::array<int, 60> v{};
    // Each value sits at its own index, so a field starting at lo can take its view from offset
    // lo.
    for (int i = 0; i < 60; ++i) v[static_cast<size_t>(i)] = i;
    return v;
  }();
  return values;
}

const std::array<int, 130>& YearValues() {
  static const auto values = [] {
    std::array<int, 130> v{};
    for (int i = 0; i < 130; ++i) v[static_cast<size_t>(i)] = 1970 + i;
    return v;
  }();
  return values;
}

// The range has to lie within 0 to 59 or within 1970 to 2099, because a subspan outside the list
// is undefined. Day-of-month, 1 to 31, takes offset 1 and length 31; the year takes offset 0 and
// length 130.
CronFieldSpec* Spec(std::string name, int lo, int hi, std::string syntax, int (*reader)(std::string_view)) {
  auto* s = new CronFieldSpec;
  s->fieldName = std::move(name);
  s->lowest = lo;
  s->highest = hi;
  if (lo >= 1970) {
    s->defaultValues = std::span<const int>(YearValues()).subspan(static_cast<size_t>(lo - 1970),
                                                                   static_cast<size_t>(hi - lo + 1));
  } else {
    s->defaultValues = std::span<const int>(BaseValues()).subspan(static_cast<size_t>(lo), static_cast<size_t>(hi - lo + 1));
  }
  s->valueSyntax = std::move(syntax);
  s->tokenReader = reader;
  return s;
}

// A pattern that does not compile ends the process on first use, so callers of the pattern getters
// need no check of their own.
const re2::RE2& Compile(const char* pattern) {
  auto* re = new re2::RE2(pattern);  // lives as long as the process
  if (!re->ok()) {
    std::fprintf(stderr, "cronspec: pattern %s does not compile: %s\n", pattern, re->error().c_str());
    std::abort();
  }
  return *re;
}

}  // namespace

// The local static is set up once, even when several threads arrive together; the other getters
// rely on the same rule.
const std::map<std::string, int>& NumberTokenTable() {
  static const auto* t = BuildNumbers();
  return *t;
}

const std::map<std::string, int>& MonthTokenTable() {
  static const auto* t = BuildMonths();
  return *t;
}

const std::map<std::string, int>& WeekdayTokenTable() {
  static const auto* t = BuildWeekdays();
  return *t;
}

int Atoi(std::string_view token) { return Lookup(NumberTokenTable(), token); }
int ReadMonthToken(std::string_view token) { return Lookup(MonthTokenTable(), token); }
int ReadWeekdayToken(std::string_view token) { return Lookup(WeekdayTokenTable(), token); }

// The alternation has no anchors or group of its own. In a plain search "15" would match 0?[0-9]
// at its "1" alone, so a user has to ask for a full match or wrap it as ^(?:...)$.
const CronFieldSpec& SecondSpec() {
  static const auto* s = Spec("second", 0, 59, "0?[0-9]|[1-5][0-9]", Atoi);
  return *s;
}

const CronFieldSpec& MinuteSpec() {
  static const auto* s = Spec("minute", 0, 59, "0?[0-9]|[1-5][0-9]", Atoi);
  return *s;
}

const CronFieldSpec& HourSpec() {
  static const auto* s = Spec("hour", 0, 23, "0?[0-9]|1[0-9]|2[0-3]", Atoi);
  return *s;
}

const CronFieldSpec& DayOfMonthSpec() {
  static const auto* s = Spec("day-of-month", 1, 31, "0?[1-9]|[12][0-9]|3[01]", Atoi);
  return *s;
}

const CronFieldSpec& MonthSpec() {
  static const auto* s = Spec("month", 1, 12,
                              "0?[1-9]|1[012]|jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec|january|february|"
                              "march|april|march|april|june|july|august|september|october|november|december",
                              ReadMonthToken);
  return *s;
}

// The syntax reaches 7 while highest stays 6: "7" is a second spelling of Sunday that the reader
// turns into 0, so the default values hold Sunday once.
const CronFieldSpec& DayOfWeekSpec() {
  static const auto* s = Spec("day-of-week", 0, 6,
                              "0?[0-7]|sun|mon|tue|wed|thu|fri|sat|sunday|monday|tuesday|wednesday|thursday|"
                              "friday|saturday",
                              ReadWeekdayToken);
  return *s;
}

const CronFieldSpec& YearSpec() {
  static const auto* s = Spec("year", 1970, 2099, "19[789][0-9]|20[0-9]{2}", Atoi);
  return *s;
}

const re2::RE2& FieldSplitPattern() {
  static const re2::RE2& re = Compile(R"(\S+)");
  return re;
}

const re2::RE2& ListSplitPattern() {
  static const re2::RE2& re = Compile(R"([^,]+)");
  return re;
}

std::string ReplaceShorthands(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPairs[] = {
      {"@yearly", "0 0 0 1 1 * *"},  {"@annually", "0 0 0 1 1 * *"}, {"@monthly", "0 0 0 1 * * *"},
      {"@weekly", "0 0 0 * * 0 *"},  {"@daily", "0 0 0 * * * *"},    {"@hourly", "0 0 * * * * *"},
  };
  std::string out;
  // This is only a first size: "@daily" has 6 characters and its replacement 13, so the string may
  // still grow.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    if (text[i] == '@') {
      // No shorthand is a prefix of another, so the order of the pairs does not affect the result.
      for (const auto& [from, to] : kPairs) {
        // compare cuts the slice at the end of the text, so a short tail such as "@dai" is merely
        // unequal and nothing is read past the end.
        if (text.compare(i, from.size(), from) == 0) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
    }
    // An @ that starts no shorthand is copied like any other character, which leaves "@every 5m"
    // unchanged and keeps the loop moving.
    if (!replaced) out.push_back(text[i++]);
  }
  return out;
}

}  // namespace cronspec
