#include <gtest/gtest.h>

#include "qorv-sdk/clients/cloud-tresk-secrets/kit/opkit.h"

namespace qorvsdk::clients::cloudtresksecrets::kit {
namespace {

TEST(SecretsKitQueryTest, OptionalAndListValues) {
  struct Case {
    std::string name;
    std::function<base::Error(restruntime::ClientRequest&)> write;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  const Case cases[] = {
      {"text absent", [](auto& r) { return WriteQueryText(r, "q", std::nullopt); }, {}},
      {"text empty", [](auto& r) { return WriteQueryText(r, "q", ""); }, {}},
      {"text", [](auto& r) { return WriteQueryText(r, "q", "a b"); }, {{"q", {"a b"}}}},
      {"int64 zero", [](auto& r) { return WriteQueryInt64(r, "n", 0); }, {{"n", {"0"}}}},
      {"int64 negative", [](auto& r) { return WriteQueryInt64(r, "n", -42); }, {{"n", {"-42"}}}},
      {"bool false", [](auto& r) { return WriteQueryBool(r, "b", false); }, {{"b", {"false"}}}},
      {"list never set", [](auto& r) { return WriteQueryList(r, "t", std::nullopt); }, {}},
      {"list set and empty", [](auto& r) { return WriteQueryList(r, "t", std::vector<std::string>{}); }, {{"t", {}}}},
      {"list in order, repeats and empties kept",
       [](auto& r) { return WriteQueryList(r, "t", std::vector<std::string>{"b", "", "b"}); },
       {{"t", {"b", "", "b"}}}},
  };
  for (const auto& c : cases) {
    restruntime::ClientRequest req;
    ASSERT_EQ(c.write(req), nullptr) << c.name;
    EXPECT_EQ(req.query(), c.want) << c.name;
  }
  EXPECT_EQ(JoinByFormat({"a", "b"}, "multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(JoinByFormat({"a", "b"}, "csv"), (std::vector<std::string>{"a,b"}));
}

TEST(SecretsKitTextTest, AnyValuesAndUTF8) {
  EXPECT_EQ(FmtAny(JSON::parse(R"({"z":1.5,"a":[null,false,"s"]})")), "map[a:[<nil> false s] z:1.5]");
  EXPECT_EQ(FmtAny(JSON()), "<nil>");
  EXPECT_EQ(ValidUTF8("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(ValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                 // cut short
  EXPECT_EQ(FmtBytes(std::string("\x01\xff", 2)), "[1 255]");
  EXPECT_EQ(FmtSensitive(""), "");
  EXPECT_EQ(FmtSensitive("s3cr3t"), "[REDACTED]");
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::kit
