// The free-form JSON value: read as the Go decoder reads (numbers keep their
// text, bad UTF-8 and lone surrogates read as U+FFFD), within its bounds, and
// written as Go's encoder writes. Python's json module serves as an
// independent reader of what is written.
#include "qorv-sdk/restruntime/value.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace qorvsdk::restruntime {
namespace {

base::JSONLimits Limits(size_t bytes = 1 << 20, int depth = 64, bool trailing = false) {
  return base::JSONLimits{bytes, depth, trailing};
}

TEST(ValueParse, KeepsNumbersAndReadsTextAsGoDoes) {
  struct Case {
    std::string text;
    std::string formatted;  // FormatValue of the value read
  };
  const Case cases[] = {
      {R"({"a":1.10,"b":123456789012345678901234567890,"c":-0,"d":1E+2})",
       "map[a:1.10 b:123456789012345678901234567890 c:-0 d:1E+2]"},
      {R"({"x":1e400,"y":-1e400,"z":1e-400})", "map[x:1e400 y:-1e400 z:1e-400]"},
      {"[" + std::string(400, '9') + "]", "[" + std::string(400, '9') + "]"},
      {"[0,-0.0,0.5e-3,9007199254740993,18446744073709551616]", "[0 -0.0 0.5e-3 9007199254740993 18446744073709551616]"},
      // Invalid UTF-8: each byte that starts no character reads as U+FFFD.
      {"[\"a\xff" "b\",\"\xe2\x82\",\"\xed\xa0\x80\",\"ok \xe2\x82\xac\"]",
       "[a\xef\xbf\xbd" "b \xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd ok \xe2\x82\xac]"},
      // Surrogate escapes: a pair is one character, a lone half is U+FFFD.
      {R"(["\ud83d\ude00","\ud800","\udc00x","\ud800\u0041"])",
       "[\xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbdx \xef\xbf\xbd" "A]"},
      // Objects keep every member in order; the map text shows the last of repeated keys.
      {R"({"b":1,"a":2,"b":3})", "map[a:2 b:3]"},
      {R"(  [true,false,null,"",{},[]]  )", "[true false <nil>  map[] []]"},
  };
  for (const Case& c : cases) {
    base::Result<Value> v = Value::Parse(c.text, Limits());
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(FormatValue(*v), c.formatted) << c.text;
  }
  Value v = *Value::Parse(R"({"b":1,"a":2,"b":3})", Limits());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v.key(0), "b");
  EXPECT_EQ(v.Find("b")->text(), "3");
  EXPECT_EQ(v.Find("c"), nullptr);
}

TEST(ValueParse, RefusesWhatIsNotOneBoundedValue) {
  struct Case {
    std::string text;
    base::JSONLimits limits;
    std::string error;  // empty: read
  };
  const std::string deep = std::string(65, '[') + std::string(65, ']');
  const Case cases[] = {
      {"{} trailing", Limits(), "invalid JSON: parse error at line 1, column 6: syntax error while parsing value"},
      {"{} trailing", Limits(1 << 20, 64, true), ""},
      {"1.5e3.2", Limits(1 << 20, 64, true), ""},
      {"01", Limits(1 << 20, 64, true), ""},
      {"01", Limits(), "invalid JSON:"},
      {"{\"a\":1}\xff", Limits(1 << 20, 64, true), ""},
      {"", Limits(), "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end"},
      {"[1,]", Limits(), "invalid JSON:"},
      {"[1.]", Limits(), "invalid JSON:"},
      {"[-]", Limits(), "invalid JSON:"},
      {"[\"\x01\"]", Limits(), "invalid JSON:"},
      {"[\"\\x\"]", Limits(), "invalid JSON:"},
      {"\xff", Limits(), "invalid JSON:"},
      {deep, Limits(), "JSON nested deeper than 64 levels"},
      {std::string(64, '[') + std::string(64, ']'), Limits(), ""},
      {"\"" + std::string(100, 'a') + "\"", Limits(64), "JSON text of 102 bytes is over the limit of 64 bytes"},
  };
  for (const Case& c : cases) {
    base::Result<Value> v = Value::Parse(c.text, c.limits);
    if (c.error.empty()) {
      EXPECT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().Message().substr(0, c.error.size()), c.error) << c.text << ": " << v.error().Message();
    // The text read is never quoted back.
    if (c.text.size() > 8) {
      EXPECT_EQ(v.error().Message().find(c.text), std::string::npos);
    }
  }
}

TEST(ValueWrite, AsGoWritesIt) {
  Value body = Value::Object();
  body.Add("k", Value::String("a\xff" "b"));
  body.Add("html", Value::String("<a href=\"x\">&</a>"));
  body.Add("sep", Value::String("\xe2\x80\xa8|\xe2\x80\xa9"));
  body.Add("ctl", Value::String(std::string("\x01\t\n\b\f\\", 6)));
  body.Add("n", *Value::Number("1.10"));
  body.Add("big", *Value::Number("123456789012345678901234567890"));
  body.Add("neg", Value::Int(-42));
  body.Add("list", Value::Array({Value(), Value::Bool(true), Value::Object(), Value::Array()}));
  EXPECT_EQ(body.Write(false),
            R"({"k":"a\ufffdb","html":"<a href=\"x\">&</a>","sep":"\u2028|\u2029","ctl":"\u0001\t\n\b\f\\",)"
            R"("n":1.10,"big":123456789012345678901234567890,"neg":-42,"list":[null,true,{},[]]})");
  EXPECT_EQ(body.Find("html")->Write(true), R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");

  // What is written reads back to the same value (strings repaired).
  Value back = *Value::Parse(body.Write(true), Limits());
  EXPECT_EQ(back.Find("k")->text(), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(back.Find("html")->text(), "<a href=\"x\">&</a>");
  EXPECT_EQ(back.Find("big")->text(), "123456789012345678901234567890");

  // A value of any depth is written (without recursion).
  Value deep;
  for (int i = 0; i < 100000; i++) {
    Value outer = Value::Array();
    outer.Append(std::move(deep));
    deep = std::move(outer);
  }
  EXPECT_EQ(deep.Write(false).size(), 100000u * 2 + 4);
  // Taken apart one level at a time: destroying it in one go is the caller's recursion.
  while (deep.size() == 1) {
    Value inner = std::move(deep[0]);
    deep = std::move(inner);
  }
}

TEST(ValueWrite, PythonReadsItBack) {
  Value v = Value::Object();
  v.Add("s", Value::String("\xff<\xe2\x80\xa8\"\\\x7f\xf0\x9f\x98\x80"));
  v.Add("n", *Value::Number("-0.5E-7"));
  const std::string path = ::testing::TempDir() + "value_write.json";
  {
    std::ofstream f(path, std::ios::binary);
    f << v.Write(true);
  }
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; v=json.load(open(sys.argv[1])); "
                    "print(ascii(v[\"s\"]), repr(v[\"n\"]))' " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(std::string(buf, n), "'\\ufffd<\\u2028\"\\\\\\x7f\\U0001f600' -5e-08\n");
}

TEST(ValueBuild, NumbersCopiesAndEquality) {
  for (const char* ok : {"0", "-0", "1.10", "1E+2", "1e-400", "123456789012345678901234567890"}) {
    ASSERT_TRUE(Value::Number(ok).ok()) << ok;
    EXPECT_EQ(Value::Number(ok)->text(), ok);
  }
  for (const char* bad : {"", "-", "01", "1.", ".5", "1e", "+1", "NaN", "Infinity", "0x10", "1 "}) {
    EXPECT_FALSE(Value::Number(bad).ok()) << bad;
  }
  EXPECT_EQ(Value::Int(INT64_MIN).text(), "-9223372036854775808");

  Value a = Value::Object();
  a.Set("x", Value::String("a long string that is kept on the heap"));
  a.Set("y", Value::Array({Value::Int(1)}));
  a.Set("x", Value::String("short"));
  EXPECT_EQ(a.size(), 2u);
  Value b = a;
  EXPECT_EQ(a, b);
  b.Set("y", Value::Array({*Value::Number("1.0")}));
  EXPECT_NE(a, b);  // 1 and 1.0 are different texts
  Value moved = std::move(b);
  EXPECT_TRUE(b.is_null());
  EXPECT_EQ(moved.Find("x")->text(), "short");
  EXPECT_EQ(sizeof(Value), 16u);
}

// A value of any depth, as a caller may build one for a body: copied,
// compared, printed, written and freed in constant stack. The depths are far
// beyond what a thread's stack holds for a recursive walk.
TEST(ValueDepth, EveryOperationTakesAValueOfAnyDepth) {
  constexpr int kDepth = 300000;
  for (bool objects : {false, true}) {
    Value v = Value::String("leaf");
    for (int i = 0; i < kDepth; i++) {
      Value outer = objects ? Value::Object() : Value::Array();
      if (objects) {
        outer.Add("k", std::move(v));
      } else {
        outer.Append(std::move(v));
      }
      v = std::move(outer);
    }
    Value copy = v;
    EXPECT_EQ(copy, v);
    Value assigned;
    assigned = copy;
    EXPECT_EQ(assigned, v);

    // The innermost leaf differs: the comparison reaches it.
    Value* leaf = &assigned;
    while (leaf->size() > 0) leaf = &(*leaf)[0];
    *leaf = Value::String("other");
    EXPECT_NE(assigned, v);

    const std::string open = objects ? "map[k:" : "[";
    std::string printed = FormatValue(v);
    EXPECT_EQ(printed.size(), kDepth * (open.size() + 1) + 4);
    EXPECT_EQ(printed.substr(0, 2 * open.size()), open + open);
    EXPECT_EQ(printed.substr(kDepth * open.size(), 6), "leaf]]");

    std::string written = v.Write(false);
    EXPECT_EQ(written.size(), kDepth * (objects ? 6 : 2) + 6);
  }  // and every value is freed here
}

// A value given one of its own elements (v = std::move(v[0])) takes it
// before the rest of it goes, at any depth; copies too.
TEST(ValueMove, AValueTakesItsOwnElement) {
  const std::string text = R"([[{"a":"a text longer than eight bytes","b":[1,2]},-0],2])";
  Value v = *Value::Parse(text, Limits());
  v = std::move(v[0]);
  EXPECT_EQ(v.Write(false), R"([{"a":"a text longer than eight bytes","b":[1,2]},-0])");
  v = std::move(v[0]);
  EXPECT_EQ(v.Write(false), R"({"a":"a text longer than eight bytes","b":[1,2]})");
  Value w = v;
  w = w[1];  // a copy of its own element
  EXPECT_EQ(w.Write(false), "[1,2]");
  v = std::move(v[0]);
  EXPECT_EQ(v.Write(false), R"("a text longer than eight bytes")");

  Value deep = Value::String("leaf text of some length");
  for (int i = 0; i < 100000; i++) {
    Value outer = i % 2 ? Value::Object() : Value::Array();
    if (i % 2) outer.Add("k", std::move(deep));
    else outer.Append(std::move(deep));
    deep = std::move(outer);
  }
  for (int i = 0; i < 100000; i++) deep = std::move(deep[0]);
  EXPECT_EQ(deep.Write(false), R"("leaf text of some length")");
}

TEST(ValueDepth, CopiesAndComparesAsBefore) {
  Value a = *Value::Parse(R"({"x":[1,{"y":[[],{}]},"s"],"z":null,"x":true})", Limits());
  Value b = a;
  EXPECT_EQ(FormatValue(b), "map[x:true z:<nil>]");
  EXPECT_EQ(b.Write(false), R"({"x":[1,{"y":[[],{}]},"s"],"z":null,"x":true})");
  EXPECT_EQ(a, b);
  struct Case {
    const char* x;
    const char* y;
    bool equal;
  };
  const Case cases[] = {
      {"[1,[2,3]]", "[1,[2,3]]", true},
      {"[1,[2,3]]", "[1,[2,4]]", false},
      {"[1,[2,3]]", "[1,[2,3],4]", false},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},  // members keep their order
      {"[[]]", "[{}]", false},
      {"[1.0]", "[1]", false},
  };
  for (const Case& c : cases) {
    Value x = *Value::Parse(c.x, Limits()), y = *Value::Parse(c.y, Limits());
    EXPECT_EQ(x == y, c.equal) << c.x << " " << c.y;
    Value x2 = x;
    EXPECT_EQ(x2 == y, c.equal) << c.x << " " << c.y;
  }
}

// The fuzzer's seeds, each read as the fuzzer reads it: a value read writes
// as a text that reads back to the same value.
TEST(ValueCorpus, SeedsRoundTrip) {
  const std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/qorv-sdk/restruntime/fuzz_corpus";
  int read = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(entry.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    base::Result<Value> v = Value::Parse(text, Limits(1 << 20, 64, true));
    if (!v.ok()) {
      refused++;
      continue;
    }
    read++;
    for (bool escape_html : {false, true}) {
      std::string written = v->Write(escape_html);
      base::Result<Value> again = Value::Parse(written, Limits());
      ASSERT_TRUE(again.ok()) << entry.path() << ": " << again.error().Message();
      EXPECT_EQ(*again, *v) << entry.path();
    }
  }
  EXPECT_GE(read, 12);
  EXPECT_GE(refused, 2);
}

}  // namespace
}  // namespace qorvsdk::restruntime
