/*
 * Checks the lookup order of FindFold and the three outcomes of ReadString: value stored, output
 * untouched, or error.
 */
#include "qorv-sdk/auth/jsonfield/jsonfield.h"

#include <gtest/gtest.h>

namespace qorvsdk::auth::jsonfield {
namespace {

TEST(JSONField, FindFoldPrefersExactKeyThenAnyCase) {
  // "Project_ID" has no exact twin, so either spelling reaches it by folding, while "scheme" and
  // "SCHEME" are both present and each must return its own value.
  auto j = nlohmann::json::parse(R"({"Project_ID":"folded","scheme":"exact","SCHEME":"other"})");
  struct Case {
    const char* key;
    const char* want;  // nullptr: not found
  };
  const Case cases[] = {
      {"project_id", "folded"},
      {"PROJECT_ID", "folded"},
      {"scheme", "exact"},
      {"SCHEME", "other"},
      {"missing", nullptr},
  };
  for (const auto& c : cases) {
    const nlohmann::json* v = FindFold(j, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(v, nullptr) << c.key;
    } else {
      ASSERT_NE(v, nullptr) << c.key;
      EXPECT_EQ(v->get<std::string>(), c.want) << c.key;
    }
  }
  // An array and a plain string have no keys, so the lookup gives nullptr instead of throwing.
  EXPECT_EQ(FindFold(nlohmann::json::array({1}), "x"), nullptr);
  EXPECT_EQ(FindFold(nlohmann::json("text"), "x"), nullptr);
}

TEST(JSONField, ReadStringLeavesMissingAndNullAloneAndNamesBadTypes) {
  auto j = nlohmann::json::parse(R"({"Path":"/a","none":null,"num":3})");
  std::string out = "keep";
  EXPECT_FALSE(ReadString(j, "path", &out));
  EXPECT_EQ(out, "/a");
  // The output is preset again so that an unwanted write by the null or absent field would show.
  out = "keep";
  EXPECT_FALSE(ReadString(j, "none", &out));
  EXPECT_FALSE(ReadString(j, "absent", &out));
  EXPECT_EQ(out, "keep");
  auto err = ReadString(j, "num", &out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "json: cannot unmarshal number into Go struct field .num of type string");
  EXPECT_EQ(out, "keep");
}

}  // namespace
}  // namespace qorvsdk::auth::jsonfield
