/*
 * Checks decoding into records and the conversion between JSON and Struct. Most tests parse JSON
 * text into a Struct, run UnmarshalStruct on it and look at the record or the exact error text. A
 * base::Error that tests false means success, hence ASSERT_FALSE around calls that should work.
 */
#include "credentialprovider/builtin/unmarshal.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace builtin = credentialprovider::builtin;

namespace {

struct Inner {
  std::string Token;
  void Fields(builtin::FieldSet& f) { f.Add("token", &Token); }
};

// Has one field for most of the decoder's branches. Region starts as "keep" so that a test can
// tell an untouched field from one reset to empty.
struct Config {
  Inner AccessToken;
  std::string Region = "keep";
  bool Enabled = false;
  int32_t Port = 0;
  uint16_t Small = 0;
  double Ratio = 0;
  std::optional<int64_t> Limit;
  std::vector<std::string> Scopes;
  std::map<std::string, std::string> Labels;
  nlohmann::json Extra;
  void Fields(builtin::FieldSet& f) {
    f.Add("access_token", &AccessToken);
    f.Add("region", &Region);
    f.Add("enabled", &Enabled);
    f.Add("port", &Port);
    f.Add("small", &Small);
    f.Add("ratio", &Ratio);
    f.Add("limit", &Limit);
    f.Add("scopes", &Scopes);
    f.Add("labels", &Labels);
    f.Add("extra", &Extra);
  }
};

// A parse failure is recorded but doesn't stop the calling test, which goes on with the Struct as
// it stands.
google::protobuf::Struct ParseStruct(const std::string& json) {
  google::protobuf::Struct s;
  auto st = google::protobuf::util::JsonStringToMessage(json, &s);
  EXPECT_TRUE(st.ok()) << json;
  return s;
}

// "ACCESS_TOKEN" and "Token" match only by folding, at two nesting levels, and "unknown" must be
// skipped without an error.
TEST(UnmarshalStruct, DecodesLikeAJSONObject) {
  auto s = ParseStruct(R"({
    "ACCESS_TOKEN": {"Token": "t0k"}, "port": 5432, "small": 7, "ratio": 0.5, "enabled": true,
    "limit": 10, "scopes": ["a", "b"], "labels": {"x": "y"}, "extra": {"k": [1, "two"]},
    "region": null, "unknown": {"anything": 1}})");
  Config c;
  ASSERT_FALSE(builtin::UnmarshalStruct(&s, &c));
  EXPECT_EQ(c.AccessToken.Token, "t0k");
  EXPECT_EQ(c.Region, "keep") << "null leaves the field as it is";
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.Port, 5432);
  EXPECT_EQ(c.Small, 7);
  EXPECT_EQ(c.Ratio, 0.5);
  ASSERT_TRUE(c.Limit.has_value());
  EXPECT_EQ(*c.Limit, 10);
  EXPECT_EQ(c.Scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c.Labels.at("x"), "y");
  // Extra takes the JSON as it is, so nested arrays of mixed kinds survive.
  EXPECT_EQ(c.Extra["k"][1], "two");
}

// "name" is added first and also matches "Name" when folded, so a single pass taking the first
// match of either sort would fill Lower.
TEST(UnmarshalStruct, ExactNameWinsOverFoldedName) {
  struct Two {
    std::string Lower, Upper;
    void Fields(builtin::FieldSet& f) {
      f.Add("name", &Lower);
      f.Add("Name", &Upper);
    }
  } t;
  auto s = ParseStruct(R"({"Name": "U"})");
  ASSERT_FALSE(builtin::UnmarshalStruct(&s, &t));
  EXPECT_EQ(t.Upper, "U");
  EXPECT_EQ(t.Lower, "");
}

TEST(UnmarshalStruct, RejectsWrongKinds) {
  struct Case {
    std::string json;
    std::string want;
  };
  // Nested records and map entries both extend the path with a dot. 1e12 is whole but above the
  // int32_t maximum of 2147483647, while 1.5 stays a float that the integer decoder refuses; -1
  // fails the lower bound of the unsigned field.
  std::vector<Case> cases = {
      {R"({"access_token": "text"})", "json: cannot unmarshal string into field access_token of type object"},
      {R"({"access_token": {"token": 5}})", "json: cannot unmarshal number 5 into field access_token.token of type string"},
      {R"({"port": 1.5})", "json: cannot unmarshal number 1.5 into field port of type int"},
      {R"({"port": 1e12})", "json: cannot unmarshal number 1000000000000 into field port of type int"},
      {R"({"small": -1})", "json: cannot unmarshal number -1 into field small of type uint"},
      {R"({"enabled": "yes"})", "json: cannot unmarshal string into field enabled of type bool"},
      {R"({"scopes": "a"})", "json: cannot unmarshal string into field scopes of type array"},
      {R"({"labels": {"x": 1}})", "json: cannot unmarshal number 1 into field labels.x of type string"},
  };
  for (const auto& c : cases) {
    auto s = ParseStruct(c.json);
    // A fresh record for each case, since a failed decode may leave fields already written.
    Config cfg;
    auto err = builtin::UnmarshalStruct(&s, &cfg);
    // Must stop the test here, as the next check reads the message of the error.
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
}

// A null pointer is decoded as an empty object, so no field is visited and defaults remain.
TEST(UnmarshalStruct, AbsentStructIsEmptyObject) {
  Config c;
  ASSERT_FALSE(builtin::UnmarshalStruct(nullptr, &c));
  EXPECT_EQ(c.Region, "keep");
}

TEST(StructJSON, RoundTripsAndRefusesNonFinite) {
  // Covers integers, a negative number, a fraction, null and both container kinds, each of which
  // must survive the trip through Struct.
  nlohmann::json j = {{"a", 1}, {"b", {true, nullptr, "x", 2.5}}, {"c", {{"d", -3}}}};
  auto s = builtin::JSONToStruct(j);
  ASSERT_TRUE(s.ok());
  auto back = builtin::StructToJSON(*s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, j);
  EXPECT_FALSE(builtin::JSONToValue(nlohmann::json(std::numeric_limits<double>::infinity())).ok());
  // An empty array is still not an object, so the top-level kind check refuses it.
  EXPECT_FALSE(builtin::JSONToStruct(nlohmann::json::array()).ok());
}

}  // namespace
