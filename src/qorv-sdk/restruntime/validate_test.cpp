/*
 * Checks the validation helpers together with the model code that uses them: building and
 * prefixing errors, the date-time format, finding object members, and reading and printing dates.
 * The date tests belong together, because a text that passes the format must also be one that
 * ParseDateTime reads back. The reverse does not hold: the reader takes looser layouts that the
 * format refuses.
 */
#include "qorv-sdk/restruntime/validate.h"

#include "qorv-sdk/restruntime/model.h"

#include <gtest/gtest.h>

namespace qorvsdk::restruntime {
namespace {

TEST(Validate, EnumPrefixAndComposite) {
  // With an empty name the message starts with a space, so a first Prefix can put the field name
  // directly before it. A later Prefix finds a name and joins with a dot: "type", then
  // "principal.type".
  auto e = EnumCheck("", "body", "X", {"A", "B"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), " in body should be one of [A B]");
  auto p = Prefix(Prefix(e, "type"), "principal");
  EXPECT_EQ(p.Message(), "principal.type in body should be one of [A B]");
  EXPECT_EQ(base::As<ValidationError>(p)->name(), "principal.type");
  // Prefix builds new errors and leaves e as it was, so e can be used again here. It goes down
  // through both composites to the one validation error, and each composite keeps its own heading
  // line.
  auto c = CompositeValidationError({CompositeValidationError({Prefix(e, "type")})});
  EXPECT_EQ(Prefix(c, "principal").Message(),
            "validation failure list:\nvalidation failure list:\nprincipal.type in body should be one of [A B]");
  // No failures must give no error at all, since a composite without members would still count as
  // one.
  EXPECT_FALSE(CompositeValidationError({}));
  EXPECT_EQ(CompositeError("m", {}).Message(), "m");
  EXPECT_FALSE(EnumCheck("", "body", "A", {"A"}));
}

TEST(Validate, DateTimeFormat) {
  EXPECT_FALSE(ValidateDateTime("created_at", DateTime{}, nullptr));  // the zero time is skipped
  EXPECT_FALSE(ValidateDateTime("created_at", DateTime::FromCivil(2024, 5, 1, 10, 0, 0), nullptr));
  // A five-digit year makes the date part 11 characters long, and the format takes exactly 10.
  auto err = ValidateDateTime("created_at", DateTime::FromCivil(10000, 1, 1, 0, 0, 0), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "created_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
  EXPECT_EQ(base::As<ValidationError>(err)->code(), kCodeFormat);
  // A null registry, as above, still knows date-time, but an empty one does not. The Unix epoch is
  // not the zero time, so the check is not skipped.
  auto empty = std::make_shared<Registry>();
  EXPECT_EQ(ValidateDateTime("x", DateTime::FromUnix(0), empty).Message(), "date-time is an invalid type name");
}

// The "date-time" format passes only texts the reader takes back: every
// hour at most 23 and every minute and second at most 59, the zone's
// included, on a real calendar date.
TEST(Validate, DateTimeFormatTexts) {
  struct Case {
    const char* text;
    bool passes;
  };
  // Letter case is ignored, so 't' and 'z' pass. "+0200" fails because a numeric zone needs its
  // colon, and "10:00Z" because seconds are required.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", true},
      {"2024-05-01t10:00:00.123z", true},
      {"2024-05-01T10:00:00.123456+02:00", true},
      {"2024-05-01T23:59:59-23:59", true},
      {"2024-02-29T00:00:00Z", true},
      {"2024-05-01T10:00:00+25:00", false},
      {"2024-05-01T10:00:00+23:60", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T10:60:00Z", false},
      {"2024-05-01T10:00:60Z", false},
      {"2023-02-29T10:00:00Z", false},
      {"2024-13-01T10:00:00Z", false},
      {"2024-05-01T10:00:00", false},
      {"2024-05-01T10:00Z", false},
      {"2024-05-01 10:00:00Z", false},
      {"2024-05-01T10:00:00+0200", false},
      {"10000-01-01T00:00:00.000Z", false},
      {"2024", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DefaultRegistry()->Validates("date-time", c.text), c.passes) << c.text;
  }
  // What passes reads back; a zone beyond 23 hours is refused before.
  for (int hours : {-23, -1, 0, 5, 23, 25, -25, 99}) {
    // The minutes take the sign of the hours, so -23 gives the offset -23:59 and 25 gives +25:59.
    // Hour 0 counts as positive: +00:59.
    DateTime d = DateTime::FromCivil(2024, 5, 1, 10, 0, 0, 0, hours * 3600 + (hours < 0 ? -59 : 59) * 60);
    base::Error invalid = ValidateDateTime("updated_at", d, nullptr);
    EXPECT_EQ(!invalid, hours >= -23 && hours <= 23) << d.String();
    if (!invalid) {
      // The time has whole seconds, so printing it with three decimals loses nothing and the value
      // read back must be equal.
      auto back = ParseDateTime(d.String());
      ASSERT_TRUE(back.ok()) << d.String();
      EXPECT_EQ(*back, d) << d.String();
    }
  }
}

// A member's key matches a field's without regard to letter case in the
// Unicode sense (simple folding), the last such member counting.
TEST(Model, KeysMatchWithoutRegardToLetterCase) {
  // The keys hold U+017F, which folds to s, U+212A, which folds to k, and U+0130, which has no
  // simple folding to i. The literals are split after the byte escapes because a following 'e' or
  // 'd' would be read as another hex digit.
  Value obj = *Value::Parse(
      "{\"secret_count\":1,\"\xc5\xbf" "ecret_count\":2,\"\xe2\x84\xaa" "ey\":3,\"NAME\":4,\"\xc4\xb0" "d\":5}",
      base::JSONLimits{});
  struct Case {
    const char* key;
    const char* want;  // nullptr: no member
  };
  // "secret_count" finds 2, not 1: the later member matches by folding and wins even over an exact
  // match.
  const Case cases[] = {{"secret_count", "2"}, {"SECRET_COUNT", "2"}, {"key", "3"}, {"name", "4"},
                        {"id", nullptr}, {"secretcount", nullptr}};
  for (const Case& c : cases) {
    const Value* v = FindMember(obj, c.key);
    if (!c.want) {
      EXPECT_EQ(v, nullptr) << c.key;
      continue;
    }
    ASSERT_NE(v, nullptr) << c.key;
    EXPECT_EQ(v->text(), c.want) << c.key;
  }
}

TEST(DateTime, Layouts) {
  struct Case {
    std::string in, out;
    bool ok;
  };
  // A text without a zone is read as UTC, and a zone given is kept. Output has three decimals, so
  // .123456 prints as .123 and .5 as .500. An empty text reads as the Unix epoch.
  std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z", true},
      {"2024-05-01T10:00:00.123456+0200", "2024-05-01T10:00:00.123+02:00", true},
      {"2024-05-01T10:00:00.5-07:30", "2024-05-01T10:00:00.500-07:30", true},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000Z", true},
      {"2024-05-01T10:00", "2024-05-01T10:00:00.000Z", true},
      {"2024-05-01", "2024-05-01T00:00:00.000Z", true},
      {"", "1970-01-01T00:00:00.000Z", true},
      {"05/01/2024", "", false},
      {"word", "", false},
  };
  for (const auto& c : cases) {
    auto d = ParseDateTime(c.in);
    // Must stop the test on a mismatch, since d is dereferenced below when success is expected.
    ASSERT_EQ(d.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(d->String(), c.out) << c.in;
    }
  }
  // A default DateTime is year 1, unlike the epoch that an empty text gives.
  EXPECT_EQ(DateTime{}.String(), "0001-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace qorvsdk::restruntime
