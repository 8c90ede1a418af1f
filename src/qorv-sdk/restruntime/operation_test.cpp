/*
 * Checks what the request writers store in a ClientRequest and how model values are turned into
 * text. The request tests are tables: each case gets a fresh request, runs one writer and compares
 * the stored query or path values, before any URL is built. The text test compares fixed inputs
 * with exact output, redaction included.
 */
#include <gtest/gtest.h>

#include <functional>

#include "qorv-sdk/restruntime/operation.h"

namespace qorvsdk::restruntime {
namespace {

TEST(OperationRequestTest, OptionalAndListQueryValues) {
  struct Case {
    std::string name;
    std::function<base::Error(ClientRequest&)> write;
    // An empty outer list means no query item was stored; {"t", {}} means the name was stored with
    // no values. The two list cases depend on this difference.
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
    ClientRequest req;
    ASSERT_EQ(c.write(req), nullptr) << c.name;
    EXPECT_EQ(req.query(), c.want) << c.name;
  }
  EXPECT_EQ(JoinByFormat({"a", "b"}, "multi"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(JoinByFormat({"a", "b"}, "csv"), (std::vector<std::string>{"a,b"}));
}

TEST(ModelTextTest, AnyValuesAndUTF8) {
  // The expected text has the keys in sorted order, not in input order, and keeps the number as
  // written, 1.50.
  EXPECT_EQ(FmtAny(*Value::Parse(R"({"z":1.50,"a":[null,false,"s"]})", base::JSONLimits{})),
            "map[a:[<nil> false s] z:1.50]");
  EXPECT_EQ(FmtAny(Value()), "<nil>");
  EXPECT_EQ(ValidUTF8("ok \xe2\x82\xac"), "ok \xe2\x82\xac");
  // Each invalid byte gives its own replacement character, so three bytes become three and the two
  // below become two.
  EXPECT_EQ(ValidUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // a surrogate
  EXPECT_EQ(ValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                 // cut short
  EXPECT_EQ(FmtBytes(std::string("\x01\xff", 2)), "[1 255]");
  EXPECT_EQ(FmtSensitive(""), "");
  EXPECT_EQ(FmtSensitive("s3cr3t"), "[REDACTED]");
  EXPECT_EQ(FmtSensitiveMap({}), "map[]");
  // An empty value is shown as empty and only a non-empty one is redacted, so the text still tells
  // whether a value was set.
  EXPECT_EQ(FmtSensitiveMap({{"b", "2"}, {"a", ""}}), "map[a: b:[REDACTED]]");
}

TEST(OperationRequestTest, PathValuesNeverEmptyOrDots) {
  struct Case {
    std::string value;
    std::string error;  // empty: written
  };
  // Only an exact "." or ".." is refused. "a/.." is accepted, since its slash is percent-encoded
  // when the URL is built.
  const Case cases[] = {
      {"", "Name: the path value \"name\" must not be empty"},
      {".", "Name: the path value \"name\" must not be \".\""},
      {"..", "Name: the path value \"name\" must not be \"..\""},
      {"...", ""},
      {"a/..", ""},
      {" ", ""},
  };
  for (const Case& c : cases) {
    ClientRequest req;
    base::Error err = WritePathText(req, "name", c.value, "Name");
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << c.value;
      // The request holds the raw value; encoding happens later, in BuildURL.
      EXPECT_EQ(req.path().at("name"), c.value);
    } else {
      ASSERT_NE(err, nullptr) << c.value;
      EXPECT_EQ(err.Message(), c.error);
      // A refused value must leave no trace in the request.
      EXPECT_TRUE(req.path().empty());
    }
  }
}

}  // namespace
}  // namespace qorvsdk::restruntime
