/*
 * Tests the ready-made rules for user-set values, pattern matching on texts of very different
 * lengths, and the error text of record checks. The first two run tables through one helper that
 * turns a result into its message. Wanted messages are compared in full, so rewording a rule or
 * reordering a list shows up here.
 */
#include "service-support/validation/validation.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "service-support/validation/usersettable.h"

namespace servicesupport::validation {
namespace {

// Flattens the result to a string, so one table column can state both a pass and the exact
// failure.
std::string Check(const Rules& rules, const std::string& v) {
  auto err = ValidateValue(Value::Text(v), rules);
  return err ? err.Message() : "";
}

TEST(UserSettableRules, Table) {
  struct Case {
    const char* name;
    const Rules* rules;
    std::string value;
    std::string want;
  };
  Rules uuid = {UUIDRule()};
  Rules https = {HTTPSURLRule()};
  // Several values break two rules to pin down their order. The 37 characters of "name long" also
  // end in a space, yet the length message must win. Texts with a NUL are built with an explicit
  // size, because a plain literal would be cut at the NUL. "uuid bad dash" keeps the right length
  // of 36 but has a digit at index 8, so it is the hyphen check that refuses it.
  std::vector<Case> cases = {
      {"id short", &UserSettableIDRules(), "ab", "the length must be between 3 and 36"},
      {"id start", &UserSettableIDRules(), "-abc", "must start and end with a letter or number"},
      {"id chars", &UserSettableIDRules(), "ab c", "only ASCII letters, numbers, and hyphens are allowed"},
      {"id ok", &UserSettableIDRules(), "abc", ""},
      {"id nul", &UserSettableIDRules(), std::string("a\0b", 3), "only ASCII letters, numbers, and hyphens are allowed"},
      {"name ok", &UserSettableDisplayNameRules(), "My \"Pool\"!", ""},
      {"name lead space", &UserSettableDisplayNameRules(), " abc", "must not start or end with a space"},
      {"name long", &UserSettableDisplayNameRules(), std::string(36, 'a') + " ", "the length must be between 3 and 36"},
      {"name chars", &UserSettableDisplayNameRules(), "a_b", "only ASCII letters, numbers, hyphens, spaces, quotes, and exclamation points are allowed"},
      {"text ok", &UserSettableFreeTextRules(), "héllo", ""},
      {"text bad utf8", &UserSettableFreeTextRules(), "\xff", "must be valid UTF-8"},
      {"text nul", &UserSettableFreeTextRules(), std::string("a\0", 2), "cannot contain NULL UTF-8 character (U+0000)"},
      {"https caps", &https, "HTTPS://host/path", ""},
      {"http", &https, "http://host", "must be a valid HTTPS URL"},
      {"bare path", &https, "/just/a/path", "must be a valid HTTPS URL"},
      {"uuid upper", &uuid, "7C5A0F5E-3B9D-4E2B-9A61-0F1E2D3C4B5A", ""},
      {"uuid lower", &uuid, "7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a", ""},
      {"uuid braced", &uuid, "{7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a}", ""},
      {"uuid urn", &uuid, "urn:uuid:7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a", ""},
      {"uuid urn caps", &uuid, "URN:UUID:7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a", ""},
      {"uuid bare hex", &uuid, "7c5a0f5e3b9d4e2b9a610f1e2d3c4b5a", ""},
      {"uuid empty", &uuid, "", ""},
      {"uuid nil", &uuid, "00000000-0000-0000-0000-000000000000", "must be a valid UUID"},
      {"uuid bad hex", &uuid, "7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5g", "must be a valid UUID"},
      {"uuid bad dash", &uuid, "7c5a0f5e03b9d-4e2b-9a61-0f1e2d3c4b5a", "must be a valid UUID"},
      {"uuid word", &uuid, "abc", "must be a valid UUID"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(*c.rules, c.value), c.want) << c.name;
  }
}

// A field of a request may be megabytes long: the match is made in constant
// stack depth, so such a text passes or fails like a short one.
TEST(MatchRule, SearchesAnyTextOfAnyLength) {
  // Without multi-line mode "$" matches only at the very end of the text, which is why "name\n" is
  // refused.
  auto anchored = Match(std::make_shared<const re2::RE2>("^[a-z][a-z-]*$"), "bad name");
  auto search = Match(std::make_shared<const re2::RE2>("[0-9]+x"), "no number");
  const std::string mib(1 << 20, 'a');
  // Every digit could begin a match that fails only at the final "y", so a matcher that retried
  // from each one would need quadratic time.
  const std::string digits(1 << 20, '7');
  struct Case {
    const char* name;
    const RulePtr* rule;
    std::string value;
    std::string want;
  } cases[] = {
      {"anchored", &anchored, "my-name", ""},
      {"anchored, refused", &anchored, "My-name", "bad name"},
      {"anchored, text after the end", &anchored, "name\n", "bad name"},
      {"empty passes", &anchored, "", ""},
      {"search inside", &search, "a 12x b", ""},
      {"search, none", &search, "a 12 b", "no number"},
      {"anchored, a megabyte", &anchored, mib, ""},
      {"anchored, a megabyte and a bad byte", &anchored, mib + "!", "bad name"},
      {"search, a megabyte of digits", &search, "a" + digits + "x", ""},
      {"search, a megabyte of digits, none", &search, digits + "y", "no number"},
  };
  for (const auto& c : cases) EXPECT_EQ(Check({*c.rule}, c.value), c.want) << c.name;
  // A number marked as not empty skips the pass for empty values and has no text to match, so it
  // must fail with the rule's own message.
  auto err = ValidateValue(Value::Other(7, false, "int"), {anchored});
  EXPECT_EQ(err ? err.Message() : "", "bad name");
}

TEST(ValidateStruct, SortedFieldsNestedAndLastFailureWins) {
  // Ignores the value it is given and answers a record error, which makes "location" a nested
  // failure whatever its text is.
  Rules inner_rules = {By([](const Value&) {
    return ValidateStruct({{"project_id", Value::Text("abc"), {UUIDRule()}}});
  })};
  // Entries are out of order on purpose: the message must come out sorted by name. "id" fails
  // twice, first as blank and then against the list, and only the second message may remain.
  // "description" passes with its one byte, so it must not appear.
  auto err = ValidateStruct({
      {"type", Value(), {Required()}},
      {"location", Value::Text("x"), inner_rules},
      {"description", Value::Text("a"), {Length(1, 255)}},
      {"id", Value::Text(""), {Required()}},
      {"id", Value::Text("x"), {In({"y"}, "must be a valid value")}},
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "id: must be a valid value; location: (project_id: must be a valid UUID.); type: cannot be blank.");
  EXPECT_FALSE(ValidateStruct({{"a", Value::Text("b"), {Required()}}}));
}

}  // namespace
}  // namespace servicesupport::validation
