#include "qorv-sdk/restruntime/validate.h"

#include "qorv-sdk/restruntime/model.h"

#include <gtest/gtest.h>

namespace qorvsdk::restruntime {
namespace {

TEST(Validate, EnumPrefixAndComposite) {
  auto e = EnumCheck("", "body", "X", {"A", "B"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), " in body should be one of [A B]");
  auto p = Prefix(Prefix(e, "type"), "principal");
  EXPECT_EQ(p.Message(), "principal.type in body should be one of [A B]");
  EXPECT_EQ(base::As<ValidationError>(p)->name(), "principal.type");
  auto c = CompositeValidationError({CompositeValidationError({Prefix(e, "type")})});
  EXPECT_EQ(Prefix(c, "principal").Message(),
            "validation failure list:\nvalidation failure list:\nprincipal.type in body should be one of [A B]");
  EXPECT_FALSE(CompositeValidationError({}));
  EXPECT_EQ(CompositeError("m", {}).Message(), "m");
  EXPECT_FALSE(EnumCheck("", "body", "A", {"A"}));
}

TEST(Validate, DateTimeFormat) {
  EXPECT_FALSE(ValidateDateTime("created_at", DateTime{}, nullptr));  // the zero time is skipped
  EXPECT_FALSE(ValidateDateTime("created_at", DateTime::FromCivil(2024, 5, 1, 10, 0, 0), nullptr));
  auto err = ValidateDateTime("created_at", DateTime::FromCivil(10000, 1, 1, 0, 0, 0), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "created_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
  EXPECT_EQ(base::As<ValidationError>(err)->code(), kCodeFormat);
  auto empty = std::make_shared<Registry>();
  EXPECT_EQ(ValidateDateTime("x", DateTime::FromUnix(0), empty).Message(), "date-time is an invalid type name");
}

TEST(DateTime, Layouts) {
  struct Case {
    std::string in, out;
    bool ok;
  };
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
    ASSERT_EQ(d.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(d->String(), c.out) << c.in;
    }
  }
  EXPECT_EQ(DateTime{}.String(), "0001-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace qorvsdk::restruntime
