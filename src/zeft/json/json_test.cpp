/*
 * Checks the JSON syntax stage by stage: tokens and their positions, parse diagnostics, bodies
 * read by a schema, evaluated expressions and the lookup of a path by offset. Several tests run a
 * table of short sources and print the source when a case fails. The tests of the later stages
 * parse a text first, then work on the Body of the resulting file, or on its Nav for the path. R
 * and Schema are shared helpers, so a change to either shifts many expected values.
 */
#include <gtest/gtest.h>

#include "zeft/json/json.h"
#include "zeft/value/value.h"

namespace zeft::json {
namespace {

// Writes line:column:byte for start and end, the end being exclusive: a one-byte token at the
// start is 1:1:0-1:2:1. The file name is left out, so it needs a check of its own.
std::string R(const zeft::Range& r) {
  return std::to_string(r.Start.Line) + ":" + std::to_string(r.Start.Column) + ":" + std::to_string(r.Start.Byte) +
         "-" + std::to_string(r.End.Line) + ":" + std::to_string(r.End.Column) + ":" + std::to_string(r.End.Byte);
}

std::vector<std::string> Summaries(const Diagnostics& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x->Summary);
  return out;
}

// The scanner is lenient: 0x1 is not refused but split into three tokens. After tokenInvalid only
// tokenEOF follows, so the {} behind a byte order mark is not scanned.
TEST(JSONScanner, PositionsAndKinds) {
  struct Case {
    std::string src;
    std::vector<std::pair<tokenType, std::string>> want;  // kind and start-end
  };
  // Lines and columns count from 1, bytes from 0, and a column is one visible character rather
  // than one byte. In the accent case the quotes take 2 bytes, the precomposed letter 2 and the
  // letter with its combining mark 3, so 7 bytes fill 4 columns and the token ends at 1:5:7.
  const Case cases[] = {
      {"", {{tokenEOF, "1:1:0-1:1:0"}}},
      {"  \n ", {{tokenEOF, "2:2:4-2:2:4"}}},
      {"{\n\t\"a\"", {{tokenBraceO, "1:1:0-1:2:1"}, {tokenString, "2:3:3-2:6:6"}, {tokenEOF, "2:6:6-2:6:6"}}},
      {"\r\n1", {{tokenNumber, "2:1:2-2:2:3"}, {tokenEOF, "2:2:3-2:2:3"}}},
      {"\xEF\xBB\xBF{}", {{tokenInvalid, "1:1:0-1:2:1"}, {tokenEOF, "1:2:1-1:2:1"}}},
      {"true1", {{tokenKeyword, "1:1:0-1:5:4"}, {tokenNumber, "1:5:4-1:6:5"}, {tokenEOF, "1:6:5-1:6:5"}}},
      {"a_b _", {{tokenKeyword, "1:1:0-1:4:3"}, {tokenInvalid, "1:5:4-1:6:5"}, {tokenEOF, "1:6:5-1:6:5"}}},
      {"-1.5e+3,", {{tokenNumber, "1:1:0-1:8:7"}, {tokenComma, "1:8:7-1:9:8"}, {tokenEOF, "1:9:8-1:9:8"}}},
      {"0x1", {{tokenNumber, "1:1:0-1:2:1"}, {tokenKeyword, "1:2:1-1:3:2"}, {tokenNumber, "1:3:2-1:4:3"},
               {tokenEOF, "1:4:3-1:4:3"}}},
      // escaped quote keeps the string open; a doubled backslash does not
      {"\"a\\\"b\"", {{tokenString, "1:1:0-1:7:6"}, {tokenEOF, "1:7:6-1:7:6"}}},
      {"\"a\\\\\"x", {{tokenString, "1:1:0-1:6:5"}, {tokenKeyword, "1:6:5-1:7:6"}, {tokenEOF, "1:7:6-1:7:6"}}},
      // a raw line feed ends the string token
      {"\"a\nb", {{tokenString, "1:1:0-1:3:2"}, {tokenKeyword, "2:1:3-2:2:4"}, {tokenEOF, "2:2:4-2:2:4"}}},
      // precomposed and combining accents are one column each
      {"\"\xC3\xA9" "e\xCC\x81\"", {{tokenString, "1:1:0-1:5:7"}, {tokenEOF, "1:5:7-1:5:7"}}},
      // a character that joins what follows it (U+0600) takes no quote or backslash
      {"[\"\xD8\x80\"]", {{tokenBrackO, "1:1:0-1:2:1"}, {tokenString, "1:2:1-1:5:5"}, {tokenBrackC, "1:5:5-1:6:6"},
                           {tokenEOF, "1:6:6-1:6:6"}}},
      {"\"\xD8\x80\\n\xD8\x80\\\"\"", {{tokenString, "1:1:0-1:9:10"}, {tokenEOF, "1:9:10-1:9:10"}}},
  };
  for (const auto& c : cases) {
    auto toks = scan(c.src, "f.json", Pos{1, 1, 0});
    ASSERT_EQ(toks.size(), c.want.size()) << c.src;
    for (size_t i = 0; i < toks.size(); ++i) {
      EXPECT_EQ(TokenTypeName(toks[i].Type), TokenTypeName(c.want[i].first)) << c.src << " #" << i;
      EXPECT_EQ(R(toks[i].Range), c.want[i].second) << c.src << " #" << i;
    }
  }
}

// For each source the full list of summaries is compared, but detail and subject for the first
// diagnostic alone; an empty string there means not checked.
TEST(JSONParser, Errors) {
  struct Case {
    std::string src;
    std::vector<std::string> summaries;
    std::string firstDetail;
    std::string firstSubject;
  };
  // A wrong value inside sound braces, such as tru, still leaves a root object and gives one
  // error. A broken structure loses the object, so "Root value must be object" follows. An array
  // root is accepted, which is why [1,,2] has no such second error.
  const Case cases[] = {
      {"", {"Missing value", "Root value must be object"}, "The JSON data ends prematurely.", "1:1:0-1:1:0"},
      {"{\"a\": tru}", {"Invalid JSON keyword"}, "\"tru\" is not a valid JSON keyword. Did you mean \"true\"?",
       "1:7:6-1:10:9"},
      {"{\"a\": nil}", {"Invalid JSON keyword"}, "\"nil\" is not a valid JSON keyword. Did you mean \"null\"?", ""},
      {"{\"a\": TRUE}", {"Invalid JSON keyword"}, "\"TRUE\" is not a valid JSON keyword.", ""},
      {"{\"a\": True}", {"Invalid JSON keyword"}, "\"True\" is not a valid JSON keyword. Did you mean \"true\"?", ""},
      {"{\"a\": NaN}", {"Invalid JSON keyword"}, "The JavaScript identifier \"NaN\" cannot be used in JSON.", ""},
      {"{\"a\": 1", {"Unclosed object", "Root value must be object"}, "No closing brace was found for this JSON object.",
       "1:1:0-1:2:1"},
      {"{\"a\":", {"Missing value", "Unclosed object", "Root value must be object"}, "", "1:6:5-1:6:5"},
      {"{\"a\": 1,}", {"Trailing comma in object", "Root value must be object"}, "", "1:8:7-1:9:8"},
      {"{\"a\" 1}", {"Missing property value colon", "Root value must be object"},
       "A colon must appear between an object property's name and its value.", "1:6:5-1:7:6"},
      {"{\"a\" = 1}", {"Missing property value colon", "Root value must be object"},
       "JSON uses a colon as its name/value delimiter, not an equals sign.", ""},
      {"{\"a\"}", {"Missing object value", "Root value must be object"}, "", ""},
      {"{\"a\": 1 \"b\": 2}", {"Missing attribute seperator comma", "Root value must be object"},
       "A comma must appear between each property definition in an object.", ""},
      {"\"x\"", {"Root value must be object"}, "", "1:1:0-1:4:3"},
      {"{} x", {"Extraneous data after value"}, "Extra characters appear after the JSON value.", "1:4:3-1:5:4"},
      {"[1,,2]", {"Invalid start of value"}, "", "1:4:3-1:5:4"},
      {"{\"a\":1,,}", {"Invalid start of value", "Invalid object property name", "Root value must be object"}, "", ""},
      {"{\"a\":1]", {"Mismatched braces", "Root value must be object"}, "", "1:8:7-1:8:7"},
      {"{\"a\": +1}", {"Invalid JSON number"}, "", ""},
      {"{\"a\": 01}", {"Invalid JSON number"}, "", ""},
      {"{\"a\": 1.2.3}", {"Invalid JSON number"}, "", ""},
      {"{\"a\": -}", {"Invalid JSON number"}, "", ""},
      // A number beyond the range a number holds cannot be read.
      {"{\"a\": 1e999999999}", {"Invalid JSON number"}, "There is a syntax error in the given JSON number.",
       "1:7:6-1:18:17"},
      {"{\"a\": -1.5E+999999999}", {"Invalid JSON number"}, "", ""},
      {"{\"a\": 1e-999999999}", {"Invalid JSON number"}, "", ""},
      {"{\"a\": [0e-999999999, 1e-300, 1e308]}", {}, "", ""},
      {"{\"a\": \"x\\qy\"}", {"Invalid JSON string"}, "There is a syntax error in the given JSON string.",
       "1:11:10-1:12:11"},
      {"[\"ab", {"Invalid JSON string", "Unclosed array", "Root value must be object"}, "", "1:5:4-1:6:5"},
  };
  for (const auto& c : cases) {
    auto [file, diags] = Parse(c.src, "f.json");
    ASSERT_TRUE(file && file->Body) << c.src;
    EXPECT_EQ(Summaries(diags), c.summaries) << c.src;
    if (diags.empty()) continue;
    if (!c.firstDetail.empty()) {
      EXPECT_EQ(diags[0]->Detail, c.firstDetail) << c.src;
    }
    if (!c.firstSubject.empty()) {
      ASSERT_TRUE(diags[0]->Subject) << c.src;
      EXPECT_EQ(R(*diags[0]->Subject), c.firstSubject) << c.src;
    }
  }
}

// The subject is the single character after the bad escape, here y at byte 10, while the context
// is the whole string token with both quotes, bytes 6 to 12.
TEST(JSONParser, InvalidStringHasTokenContext) {
  auto [file, diags] = Parse("{\"a\": \"x\\qy\"}", "f.json");
  ASSERT_EQ(diags.size(), 1u);
  ASSERT_TRUE(diags[0]->Context);
  EXPECT_EQ(R(*diags[0]->Context), "1:7:6-1:13:12");
}

// A parser that recurses without a limit would run out of stack on such input. Arrays and objects
// are tried apart, and only the presence of an error is checked.
TEST(JSONParser, DeepNestingIsAnErrorNotACrash) {
  std::string deep(100000, '[');
  auto [file, diags] = Parse(deep, "f.json");
  EXPECT_TRUE(diags.HasErrors());
  std::string deepObj;
  for (int i = 0; i < 20000; ++i) deepObj += "{\"a\":";
  auto [file2, diags2] = Parse(deepObj, "f.json");
  EXPECT_TRUE(diags2.HasErrors());
}

// 42 is valid JSON but not accepted as a root, so a placeholder object stands in. Its closing
// brace is the zero range, and it reads as empty without adding further errors.
TEST(JSONParser, EmptyRootBodyAfterRootError) {
  auto [file, diags] = Parse("42", "f.json");
  EXPECT_EQ(Summaries(diags), (std::vector<std::string>{"Root value must be object"}));
  auto r = file->Body->MissingItemRange();
  EXPECT_EQ(r.Filename, "");
  EXPECT_EQ(r.Start.Line, 0);
  auto [content, cd] = file->Body->Content(BodySchema{});
  EXPECT_TRUE(cd.empty());
}

// Brace and bracket ranges are those of their tokens, across lines, tabs
// and a start position other than the first byte.
TEST(JSONParser, BraceRangesAreTheirTokens) {
  const std::string src = "\t{\"a\": [\r\n\t1 ],\n  \"b\": {}\t\n\t}";
  const Pos start{3, 5, 10};
  auto toks = scan(src, "f.json", start);
  std::vector<zeft::Range> opens, closes, brackets;
  for (const auto& t : toks) {
    if (t.Type == tokenBraceO) opens.push_back(t.Range);
    if (t.Type == tokenBraceC) closes.push_back(t.Range);
    if (t.Type == tokenBrackO) brackets.push_back(t.Range);
  }
  ASSERT_EQ(opens.size(), 2u);
  ASSERT_EQ(closes.size(), 2u);
  ASSERT_EQ(brackets.size(), 1u);
  auto [root, diags] = parseFileContent(src, "f.json", start);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  const auto* obj = as<objectVal>(root);
  ASSERT_NE(obj, nullptr);
  // Opening braces come outer first, closing ones inner first, so opens[0] pairs with closes[1].
  EXPECT_EQ(R(obj->StartRange()), R(opens[0]));
  EXPECT_EQ(R(obj->CloseRange()), R(closes[1]));
  EXPECT_EQ(R(obj->Range()), R(RangeBetween(opens[0], closes[1])));
  EXPECT_EQ(obj->Range().Filename, "f.json");
  EXPECT_EQ(R(as<arrayVal>(obj->Attrs[0].Value)->StartRange()), R(brackets[0]));
  EXPECT_EQ(R(as<objectVal>(obj->Attrs[1].Value)->CloseRange()), R(closes[0]));
  // Token 7 is the name b: the brace, a, its colon, the bracket, 1, the closing bracket and the
  // comma are 0 to 6.
  EXPECT_EQ(R(obj->Attrs[1].NameRange), R(toks[7].Range));
  EXPECT_EQ(body(root).MissingItemRange(), obj->CloseRange());
}

// Positions are kept in 32 bits: a text that would not fit is refused, not
// given wrong ranges.
TEST(JSONParser, PositionsBeyond32BitsAreRefused) {
  // Three starts that must be refused: a line of 2^32, a byte only 5 below 2^32, and a negative
  // line. Further down, 2^30 in each field is accepted and the line comes back unchanged.
  for (Pos start : {Pos{int64_t{1} << 32, 1, 0}, Pos{1, 1, (int64_t{1} << 32) - 5}, Pos{-1, 1, 0}}) {
    auto [file, diags] = ParseWithStartPos("{}", "f.json", start);
    ASSERT_FALSE(diags.empty());
    EXPECT_EQ(diags[0]->Summary, "JSON text too large");
  }
  auto [file, diags] = ParseWithStartPos("{}", "f.json", Pos{1u << 30, 1u << 30, 1u << 30});
  EXPECT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(file->Body->MissingItemRange().End.Line, 1 << 30);
}

// port is required, so the sources read with this schema set it unless its absence is the point.
// server takes two labels and tag none, which covers both halves of unpackBlock.
BodySchema Schema() {
  BodySchema s;
  s.Attributes = {{"name", false}, {"port", true}};
  s.Blocks = {{"server", {"kind", "id"}}, {"tag", {}}};
  return s;
}

// server holds one object level per label, so its blocks are web/a, web/b and db/c, and the two of
// the tag array make five. The "//" property must pass without a diagnostic.
TEST(JSONBody, NestedLabelObjectsGiveLabelledBlocks) {
  const std::string src = R"({
  "port": 1,
  "server": {"web": {"a": {"x": 1}, "b": {"x": 2}}, "db": {"c": {}}},
  "tag": [{"t": 1}, {"t": 2}],
  "//": "a comment"
})";
  auto [file, diags] = Parse(src, "f.json");
  ASSERT_TRUE(diags.empty()) << diags.Error();
  auto [content, cd] = file->Body->Content(Schema());
  ASSERT_TRUE(cd.empty()) << cd.Error();
  ASSERT_EQ(content->Blocks.size(), 5u);
  std::vector<std::vector<std::string>> labels;
  for (const auto& b : content->Blocks) labels.push_back(b->Labels);
  EXPECT_EQ(labels, (std::vector<std::vector<std::string>>{{"web", "a"}, {"web", "b"}, {"db", "c"}, {}, {}}));
  const auto& first = content->Blocks[0];
  EXPECT_EQ(first->Type, "server");
  // The type range covers the quoted property name, 8 bytes from 17 to 25. DefRange further down
  // is the brace that opens the innermost object, after both labels.
  EXPECT_EQ(R(first->TypeRange), "3:3:17-3:11:25");
  ASSERT_EQ(first->LabelRanges.size(), 2u);
  EXPECT_EQ(R(first->LabelRanges[0]), "3:14:28-3:19:33");
  EXPECT_EQ(R(first->DefRange), "3:27:41-3:28:42");
  // blocks from an array share the bracket as their definition range
  EXPECT_EQ(R(content->Blocks[3]->DefRange), R(content->Blocks[4]->DefRange));
  auto [attrs, ad] = content->Blocks[4]->Body->JustAttributes();
  ASSERT_TRUE(ad.empty());
  auto [v, vd] = attrs.at("t")->Expr->Value(nullptr);
  EXPECT_EQ(v.AsNumber().ToInt64(), 2);
}

TEST(JSONBody, ContentDiagnostics) {
  struct Case {
    std::string src;
    std::vector<std::string> summaries;
    std::string detail;  // of the last diagnostic
  };
  // Null for tag means no blocks, while for server it means a missing label: the first one
  // directly, the second one below web, so that message names id instead of kind. In the last case
  // port is still read from the good element, so no missing argument is reported.
  const Case cases[] = {
      {R"({"port": 1, "nmae": "x"})", {"Extraneous JSON object property"},
       "No argument or block type is named \"nmae\". Did you mean \"name\"?"},
      {R"({"port": 1, "port": 2})", {"Duplicate argument"}, "The argument \"port\" was already set at f.json:1,2-11."},
      {R"({})", {"Missing required argument"}, "The argument \"port\" is required, but no definition was found."},
      {R"({"port": 1, "tag": null})", {}, ""},
      {R"({"port": 1, "server": null})", {"Missing block label"},
       "At least one object property is required, whose name represents the server block's kind."},
      {R"({"port": 1, "server": {"web": null}})", {"Missing block label"},
       "At least one object property is required, whose name represents the server block's id."},
      {R"({"port": 1, "server": {}})", {"Missing block label"},
       "At least one object property is required, whose name represents the server block's kind."},
      {R"({"port": 1, "tag": 5})", {"Incorrect JSON value type"},
       "Either a JSON object or a JSON array is required, representing the contents of one or more \"tag\" blocks."},
      {R"([{"port": 1}, 3])", {"Incorrect JSON value type"},
       "A JSON object is required here, to define arguments and child blocks."},
  };
  for (const auto& c : cases) {
    auto [file, diags] = Parse(c.src, "f.json");
    ASSERT_TRUE(diags.empty()) << c.src << diags.Error();
    auto [content, cd] = file->Body->Content(Schema());
    EXPECT_EQ(Summaries(cd), c.summaries) << c.src;
    if (!cd.empty()) {
      EXPECT_EQ(cd[cd.size() - 1]->Detail, c.detail) << c.src;
    }
  }
}

// Many taken blocks followed by many unknown properties: each unknown one is
// reported once, in order, and a name that was taken is never reported.
TEST(JSONBody, ContentWithManyTakenAndLeftoverNames) {
  // null gives no tag blocks, yet the name counts as taken, so the 20000 repeats report nothing.
  // The k unknown names and tga make k + 1 diagnostics, with tga last at index k.
  constexpr int k = 20000;
  std::string src = R"({"port": 1)";
  for (int i = 0; i < k; i++) src += R"(, "tag": null)";
  for (int i = 0; i < k; i++) src += R"(, "x)" + std::to_string(i) + R"(": 1)";
  src += R"(, "tga": 1})";
  auto [file, diags] = Parse(src, "f.json");
  ASSERT_TRUE(diags.empty()) << diags.Error();
  auto [content, cd] = file->Body->Content(Schema());
  ASSERT_EQ(cd.size(), static_cast<size_t>(k) + 1);
  for (int i : {0, k / 2, k - 1}) {
    EXPECT_EQ(cd[static_cast<size_t>(i)]->Detail, "No argument or block type is named \"x" + std::to_string(i) + "\".");
  }
  // A block type is suggested even after it was used, as blocks may repeat.
  EXPECT_EQ(cd[k]->Detail, "No argument or block type is named \"tga\". Did you mean \"tag\"?");
  EXPECT_EQ(content->Attributes.count("port"), 1u);
}

// PartialContent leaves other unreported, and the body it returns hides port while sharing the
// same node, so JustAttributes finds other alone.
TEST(JSONBody, MissingItemRangeAndPartialContent) {
  auto [file, diags] = Parse(R"({"port": 1, "other": true})", "f.json");
  ASSERT_TRUE(diags.empty());
  EXPECT_EQ(R(file->Body->MissingItemRange()), "1:26:25-1:27:26");
  auto [content, rest, pd] = file->Body->PartialContent(Schema());
  EXPECT_TRUE(pd.empty());
  EXPECT_EQ(content->Attributes.count("port"), 1u);
  auto [attrs, ad] = rest->JustAttributes();
  EXPECT_TRUE(ad.empty());
  EXPECT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs.count("other"), 1u);

  // For an array the range is its opening bracket, not a closing brace, and JustAttributes refuses
  // it, although Content would read its objects.
  auto [arr, adiags] = Parse(R"([{"a": 1}])", "f.json");
  EXPECT_EQ(R(arr->Body->MissingItemRange()), "1:1:0-1:2:1");
  auto [_, jd] = arr->Body->JustAttributes();
  EXPECT_EQ(Summaries(jd), (std::vector<std::string>{"Incorrect JSON value type"}));
}

TEST(JSONExpression, Values) {
  auto [file, diags] = Parse(R"({"s": "a${b}", "n": 1.5, "t": [1, "x", null], "o": {"k": false}, "dup": {"é": 1, "é": 2}})",
                             "f.json");
  ASSERT_TRUE(diags.empty());
  auto [attrs, ad] = file->Body->JustAttributes();
  auto val = [&](const std::string& name) { return attrs.at(name)->Expr->Value(nullptr); };
  EXPECT_EQ(val("s").first.AsString(), "a${b}");  // no context: plain text
  EXPECT_EQ(val("n").first.AsNumber().ToDouble(), 1.5);
  auto [t, td] = val("t");
  ASSERT_TRUE(t.type().IsTuple());
  EXPECT_EQ(t.Elements().size(), 3u);
  EXPECT_TRUE(t.Elements()[2].IsNull());
  EXPECT_FALSE(val("o").first.GetAttr("k").True());
  // The two names are equal once read; the first value stays and the second is reported.
  auto [dup, dd] = val("dup");
  ASSERT_EQ(Summaries(dd), (std::vector<std::string>{"Duplicate object attribute"}));
  EXPECT_EQ(dup.GetAttr("\xC3\xA9").AsNumber().ToInt64(), 1);

  // with a context the string is a template
  auto ctx = NewEvalContext(std::map<std::string, value::Value>{{"b", value::StringVal("B")}});
  // b is looked up in the context, turning a${b} into aB; Variables below finds b without any
  // context.
  auto [tv, tvd] = attrs.at("s")->Expr->Value(ctx);
  EXPECT_TRUE(tvd.empty()) << tvd.Error();
  EXPECT_EQ(tv.AsString(), "aB");
  EXPECT_EQ(attrs.at("s")->Expr->Variables().size(), 1u);
}

// String escapes, plain runs and bytes beyond ASCII mixed in one string.
TEST(JSONExpression, StringContents) {
  // The R before a quote in this table is the C++ raw string prefix, not the helper R, so
  // backslashes reach the parser as written. A surrogate pair joins into one four-byte character;
  // a lone half, or a byte that is not UTF-8, becomes U+FFFD, the bytes EF BF BD.
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"("")", ""},
      {R"("plain text, a longer run than fits inline")", "plain text, a longer run than fits inline"},
      {R"("a\nb\t\"c\"\\d\/e")", "a\nb\t\"c\"\\d/e"},
      {R"("x\u00e9y\u0041")", "x\xC3\xA9yA"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("lone \ud83d here")", "lone \xEF\xBF\xBD here"},
      {"\"caf\xC3\xA9 ok\"", "caf\xC3\xA9 ok"},
      {"\"bad \xFF byte\"", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    auto [file, diags] = Parse("{\"s\": " + c.json + "}", "f.json");
    ASSERT_TRUE(diags.empty()) << c.json << ": " << diags.Error();
    auto [attrs, ad] = file->Body->JustAttributes();
    EXPECT_EQ(attrs.at("s")->Expr->Value(nullptr).first.AsString(), c.want) << c.json;
  }
  for (const std::string bad : {"\"tab\there\"", "\"bad \\q escape\"", "\"\\u12\""}) {
    auto [file, diags] = Parse("{\"s\": " + bad + "}", "f.json");
    ASSERT_FALSE(diags.empty()) << bad;
    EXPECT_EQ(Summaries(diags)[0], "Invalid JSON string") << bad;
  }
}

// A key made from a marked value is read from a value that stays alive.
TEST(JSONExpression, MarkedTemplateKey) {
  // The key has 22 characters, more than libstdc++ stores inside a std::string, so a read from a
  // value already destroyed would touch freed memory. The result is looked up by the plain text,
  // without the mark.
  auto [file, diags] = Parse(R"({"o": {"${k}": 1, "plain": 2}})", "f.json");
  ASSERT_TRUE(diags.empty());
  auto [attrs, ad] = file->Body->JustAttributes();
  auto ctx = NewEvalContext(
      std::map<std::string, value::Value>{{"k", value::StringVal("a-fairly-long-key-name").WithMark("sensitive")}});
  auto [o, od] = attrs.at("o")->Expr->Value(ctx);
  ASSERT_FALSE(od.HasErrors()) << od.Error();
  EXPECT_EQ(o.GetAttr("a-fairly-long-key-name").AsNumber().ToInt64(), 1);
  EXPECT_EQ(o.GetAttr("plain").AsNumber().ToInt64(), 2);
}

TEST(JSONNavigation, ContextString) {
  const std::string src = R"({"x": 1, "a": {"b": [{"p": 1}, {"q": 2}]}})";
  auto [file, diags] = Parse(src, "f.json");
  // any_cast throws unless Nav holds exactly this shared_ptr type, so this also checks what the
  // parser stored.
  auto nav = std::any_cast<std::shared_ptr<navigation>>(file->Nav);
  EXPECT_EQ(nav->ContextString(static_cast<int64_t>(src.find("\"q\""))), "a.b[1]");
  // The first 1 is the value of x, a plain number, so nothing is added to the path.
  EXPECT_EQ(nav->ContextString(static_cast<int64_t>(src.find("1"))), "");
}

}  // namespace
}  // namespace zeft::json
