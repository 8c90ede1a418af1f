/*
 * Pins down the helpers that write request values, print payloads and bound JSON before it is
 * read. The writer tests use a bare ClientRequest and look at what was stored in it, so no client
 * or server is involved. The remaining tests compare returned texts or errors directly, with the
 * limits probed at the last accepted value and the first refused one.
 */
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
  // Empty text is dropped like absent text, but zero and false are real values and are written. A
  // list that is set but empty keeps its key with no values, which differs from one that was never
  // set.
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
  // "multi" keeps one value per item, while "csv" joins them into a single value.
  EXPECT_EQ(JoinByFormat({"a", "b"}, "multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(JoinByFormat({"a", "b"}, "csv"), (std::vector<std::string>{"a,b"}));
}

TEST(SecretsKitTextTest, AnyValuesAndUTF8) {
  EXPECT_EQ(FmtAny(JSON::parse(R"({"z":1.5,"a":[null,false,"s"]})")), "map[a:[<nil> false s] z:1.5]");
  EXPECT_EQ(FmtAny(JSON()), "<nil>");
  EXPECT_EQ(ValidUTF8("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  // Replacement works per byte, not per sequence: the three bytes of the surrogate become three
  // U+FFFD characters, and the two bytes cut short below become two.
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(ValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                 // cut short
  // The explicit length fixes the input at two bytes, printed as decimal numbers.
  EXPECT_EQ(FmtBytes(std::string("\x01\xff", 2)), "[1 255]");
  EXPECT_EQ(FmtSensitive(""), "");
  // A set value is hidden whole, while an empty one stays empty, so printed text still shows
  // whether a value was present.
  EXPECT_EQ(FmtSensitive("s3cr3t"), "[REDACTED]");
  EXPECT_EQ(FmtSensitiveMap({}), "map[]");
  // Keys stay readable and print in sorted order; the values follow the same rule as single texts.
  EXPECT_EQ(FmtSensitiveMap({{"b", "2"}, {"a", ""}}), "map[a: b:[REDACTED]]");
}

TEST(SecretsKitPathTest, OneSegmentNeverEmptyOrDots) {
  struct Case {
    std::string value;
    std::string error;  // empty: written
  };
  // Dot segments have a special meaning in URLs and could change which path is addressed. The
  // check concerns the whole value, so "..." and "a/.." are accepted.
  const Case cases[] = {
      {"", "Name: the path value \"name\" must not be empty"},
      {".", "Name: the path value \"name\" must not be \".\""},
      {"..", "Name: the path value \"name\" must not be \"..\""},
      {"...", ""},
      {"a/..", ""},
      {" ", ""},
  };
  for (const Case& c : cases) {
    restruntime::ClientRequest req;
    base::Error err = WritePathText(req, "name", c.value, "Name");
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << c.value;
      EXPECT_EQ(req.path().at("name"), c.value);
    } else {
      ASSERT_NE(err, nullptr) << c.value;
      EXPECT_EQ(err.Message(), c.error);
      // A refused value must leave nothing behind in the request.
      EXPECT_TRUE(req.path().empty());
    }
  }
}

TEST(SecretsKitBoundsTest, SizeAndDepth) {
  // Brackets inside a string do not count towards the depth, even when they are never closed.
  EXPECT_EQ(CheckJSONBounds(R"({"a":[[[]]],"b":"[[[[{{{{"})"), nullptr);
  EXPECT_EQ(CheckJSONBounds(std::string(kMaxModelJSONDepth, '[') + std::string(kMaxModelJSONDepth, ']')), nullptr);
  // Opening braces alone are enough to pass the limit; no closing ones are needed.
  EXPECT_NE(CheckJSONBounds(std::string(kMaxModelJSONDepth + 1, '{')), nullptr);
  // An escaped quote does not end a string: the brackets after it stay inside.
  EXPECT_EQ(CheckJSONBounds("[\"\\\"" + std::string(kMaxModelJSONDepth + 1, '[') + "\"]"), nullptr);
  // Blanks have no nesting, so this refusal can only come from the size, one byte over the limit.
  EXPECT_NE(CheckJSONBounds(std::string(kMaxModelJSONBytes + 1, ' ')), nullptr);
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::kit
