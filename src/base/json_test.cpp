#include "base/json.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace base {
namespace {

TEST(ParseJSON, ReadsOrdinaryDocuments) {
  auto r = ParseJSON(R"({"access_token":"abc","expires_in":3600,"scopes":["a","b"],"nested":{"x":null}})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["access_token"], "abc");
  EXPECT_EQ((*r)["expires_in"], 3600);
  EXPECT_EQ((*r)["scopes"].size(), 2u);
  EXPECT_TRUE((*r)["nested"]["x"].is_null());

  auto o = ParseOrderedJSON(R"({"z":1,"a":2})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->begin().key(), "z");
}

TEST(ParseJSON, RefusesWithTheReason) {
  struct Case {
    std::string text;
    JSONLimits limits;
    std::string want;
  } cases[] = {
      {std::string(100, ' ') + "{}", {64, 8, false}, "JSON text of 102 bytes is over the limit of 64 bytes"},
      {"[[[[1]]]]", {1024, 3, false}, "JSON nested deeper than 3 levels"},
      {R"({"a":{"b":{"c":{}}}})", {1024, 3, false}, "JSON nested deeper than 3 levels"},
      {"{\"a\":", {1024, 8, false}, "invalid JSON: parse error at line 1, column 6: syntax error while parsing value"},
      {"{} trailing", {1024, 8, false}, "invalid JSON: parse error at line 1, column 6: syntax error while parsing value - invalid literal"},
      {"", {1024, 8, false}, "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input"},
      {"\"a\xff\"", {1024, 8, false}, "invalid JSON: parse error at line 1, column 3: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.text, c.limits);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.text << " -> " << r.error().Message();
    // Callers tell a broken limit from text that is not JSON.
    EXPECT_EQ(Is(r.error(), ErrJSONLimit), c.want.rfind("invalid JSON", 0) != 0) << c.text;
  }
  // The offending token is not quoted: it is the answer's own bytes.
  auto bad = ParseJSON("\"" + std::string(100000, 'x') + "\xff\"");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid JSON: parse error at line 1, column 100002: syntax error while parsing value - invalid string: ill-formed UTF-8 byte");
  // Exactly at the limits is fine.
  EXPECT_TRUE(ParseJSON("[[[1]]]", {7, 3, false}).ok());
  // Brackets inside strings are not nesting.
  EXPECT_TRUE(ParseJSON(R"(["[[[[[[[[[[", {"k[[[[": "{{{{{"}])", {1024, 2, false}).ok());
}

TEST(ParseJSON, TrailingTextWhenAsked) {
  auto r = ParseJSON("{\"a\":1}\n{\"b\":2} garbage", {1024, 8, true});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)["a"], 1);
  EXPECT_TRUE(ParseJSON("{\"a\":1}  \n\t", {}).ok());
}

// Twenty megabytes of "[" once cost gigabytes and overflowed nothing only
// because nlohmann's parser keeps its own stack; now parsing stops at the
// limit having built a handful of nodes.
TEST(ParseJSON, HostileNestingCostsNothing) {
  std::string deep(20 << 20, '[');
  struct rusage before {};
  getrusage(RUSAGE_SELF, &before);
  auto r = ParseJSON(deep, {64 << 20, 64, false});
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "JSON nested deeper than 64 levels");
  // The text itself is 20 MB; parsing may not add more than a few MB on top.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 << 10);

  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(ParseJSON(objects, {64 << 20, 64, false}).error().Message(), "JSON nested deeper than 64 levels");
}

// A listing's bytes are capped, but a few bytes can build far more than
// themselves: "{}," is a map. Each value is charged at what it takes as it is
// made, and reading stops at the memory limit rather than at gigabytes.
TEST(ParseJSON, HostileListingsStopAtTheMemoryLimit) {
  auto repeat = [](const std::string& item, size_t size, const std::string& open, const std::string& close) {
    std::string out = open;
    while (out.size() + item.size() + close.size() + 1 <= size) {
      if (out.size() > open.size()) out += ',';
      out += item;
    }
    return out + close;
  };
  // An ordinary listing page: objects of a few hundred bytes of members.
  const std::string item =
      R"({"kind":"storage#object","name":"releases/v1.2.3/tool-linux-amd64.tar.gz","bucket":"artifacts",)"
      R"("generation":"1700000000000000","size":"1048576","md5Hash":"1B2M2Y8AsgTpgAmY7PhCfg==",)"
      R"("contentType":"application/gzip","timeCreated":"2024-01-01T00:00:00.000Z","metadata":{"a":"b"}})";
  struct Case {
    std::string name, text;
    bool read;
  };
  const Case cases[] = {
      {"empty objects", repeat("{}", 8 << 20, "[", "]"), false},
      {"empty arrays", repeat("[]", 8 << 20, "[", "]"), false},
      {"empty strings", repeat("\"\"", 8 << 20, "[", "]"), false},
      {"repeated members", repeat(R"("a":0)", 8 << 20, "{", "}"), false},
      {"objects in objects", repeat(R"({"a":{}})", 8 << 20, "[", "]"), false},
      {"a listing page", repeat(item, 8 << 20, R"({"items":[)", "]}"), true},
  };
  for (const Case& c : cases) {
    for (bool ordered : {false, true}) {
      struct rusage before {};
      getrusage(RUSAGE_SELF, &before);
      Error err = ordered ? ParseOrderedJSON(c.text, kListAnswerLimits).error()
                          : ParseJSON(c.text, kListAnswerLimits).error();
      struct rusage after {};
      getrusage(RUSAGE_SELF, &after);
      if (c.read) {
        EXPECT_FALSE(err) << c.name << ": " << err.Message();
        continue;
      }
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.Message(), "JSON value would take more than 67108864 bytes of memory") << c.name;
      EXPECT_TRUE(Is(err, ErrJSONLimit));
      // What was built before the stop is about the limit (the peak grows
      // by no more than the limit and the parser's own growth). Sanitizers
      // keep their own allocator, with redzones and quarantine.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 100 << 10) << c.name;
#endif
    }
  }
  // The default limit follows the size limit, with a floor for small texts.
  EXPECT_EQ(MemoryLimit(JSONLimits{}), size_t{8} << 20);
  EXPECT_EQ(MemoryLimit(JSONLimits{100, 4, false}), size_t{1} << 20);
  EXPECT_EQ(MemoryLimit(kTokenAnswerLimits), size_t{1} << 20);
  EXPECT_TRUE(ParseJSON("[[[1]]]", {7, 3, false, 200}).ok());
  EXPECT_EQ(ParseJSON("[[[1]]]", {7, 3, false, 100}).error().Message(),
            "JSON value would take more than 100 bytes of memory");
}

TEST(QuoteBody, CutsLongBodiesAndSaysHowMuch) {
  EXPECT_EQ(QuoteBody("short"), "short");
  EXPECT_EQ(QuoteBody(std::string(4096, 'x')), std::string(4096, 'x'));
  std::string big(20 << 20, 'y');
  std::string q = QuoteBody(big);
  EXPECT_EQ(q, std::string(4096, 'y') + "... (20967424 more bytes cut)");
  // Never splits a UTF-8 sequence: "é" is two bytes, the cut falls inside one.
  std::string accents;
  for (int i = 0; i < 10; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(QuoteBody(accents, 5), "\xc3\xa9\xc3\xa9... (16 more bytes cut)");
  EXPECT_EQ(QuoteBody(accents, 4), "\xc3\xa9\xc3\xa9... (16 more bytes cut)");
}

TEST(QuoteBody, StartOfAnUnreadBody) {
  EXPECT_EQ(QuoteBodyStart("abc"), "abc... (more bytes cut)");
  EXPECT_EQ(QuoteBodyStart(std::string(65536, 'z')), std::string(4096, 'z') + "... (more than 61440 bytes cut)");
  EXPECT_EQ(QuoteBodyStart("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9... (more than 2 bytes cut)");
}

}  // namespace
}  // namespace base
