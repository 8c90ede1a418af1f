/*
 * Checks how configuration bodies, written in native syntax or in JSON, are decoded into plain C++
 * structs. Each struct is paired with a ZeftRecord overload that lists its fields and their tags;
 * the tests never call these overloads themselves, they name the struct to ImpliedBodySchema or
 * hand DecodeBody a pointer to one. Source text goes through Native or JSON to become a body,
 * DecodeBody fills the struct, and the test compares both the fields and the diagnostics. The last
 * two tests decode the same data by two routes and require equal results.
 */
#include "zeft/gozeft/gozeft.h"

#include <gtest/gtest.h>

#include "zeft/json/json.h"
#include "zeft/zeftsyntax/peeker.h"

namespace gozefttest {

namespace gz = zeft::gozeft;

// The two labels are filled in the order of the tagged fields: a block headed "http" "main" gives
// Kind "http" and Name "main". Port stays empty when the block body has no port.
struct Listener {
  std::string Kind;
  std::string Name;
  std::optional<int64_t> Port;
};
struct Server {
  std::string Host;                                // required
  // The tag carries no "optional", yet the schema test expects this attribute not to be required,
  // because the field type itself can be empty. Retries cannot be empty, so its tag has to say it.
  std::optional<int32_t> Port;                     // optional by reference
  int64_t Retries = 0;                             // tagged optional
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::vector<Listener> Listeners;                 // labelled blocks
  std::optional<Listener> Admin;                   // one optional block
  zeft::ExpressionPtr Raw;                         // kept unevaluated
  zeft::value::Value Any;
  // Its tag is the empty string, so the field takes no part in the schema or in decoding, and the
  // initial text must still be there afterwards.
  std::string Untagged = "keep";
};
struct Strict {
  Listener Main;  // a plain record block: required
};
struct WithRemain {
  std::string Name;
  zeft::Attributes Rest;
};
// Covers list elements that are themselves optional: each decoded block must produce an element
// that holds a value.
struct ByRefList {
  std::vector<std::optional<Listener>> Items;
};

const gz::RecordDesc& ZeftRecord(const Listener*) {
  // Built once, on the first call, and never deleted, so the returned reference stays valid until
  // the process ends. The other overloads follow the same pattern.
  static const auto* d = new gz::RecordDesc(gz::Record<Listener>(
      "Listener", {gz::Field("Kind", &Listener::Kind, "kind,label"), gz::Field("Name", &Listener::Name, "name,label"),
                   gz::Field("Port", &Listener::Port, "port")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Server*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Server>(
      "Server", {gz::Field("Host", &Server::Host, "host"), gz::Field("Port", &Server::Port, "port"),
                 gz::Field("Retries", &Server::Retries, "retries,optional"), gz::Field("Tags", &Server::Tags, "tags,optional"),
                 gz::Field("Labels", &Server::Labels, "labels,optional"),
                 gz::Field("Listeners", &Server::Listeners, "listener,block"),
                 gz::Field("Admin", &Server::Admin, "admin,block"), gz::Field("Raw", &Server::Raw, "raw"),
                 gz::Field("Any", &Server::Any, "any,optional"), gz::Field("Untagged", &Server::Untagged, "")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Strict*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<Strict>("Strict", {gz::Field("Main", &Strict::Main, "main,block")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const WithRemain*) {
  // The tag ",remain" has nothing before the comma: Rest matches no attribute by name and instead
  // collects what the other fields did not claim.
  static const auto* d = new gz::RecordDesc(gz::Record<WithRemain>(
      "WithRemain", {gz::Field("Name", &WithRemain::Name, "name"), gz::Field("Rest", &WithRemain::Rest, ",remain")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const ByRefList*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<ByRefList>("ByRefList", {gz::Field("Items", &ByRefList::Items, "item,block")}));
  return *d;
}

zeft::BodyPtr Native(const std::string& src) {
  auto [file, diags] = zeft::zeftsyntax::ParseConfig(src, "t.zeft", zeft::Pos{1, 1, 0});
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  return file->Body;
}
zeft::BodyPtr JSON(const std::string& src) {
  auto [file, diags] = zeft::json::Parse(src, "t.json");
  EXPECT_FALSE(diags.HasErrors()) << diags.Error();
  return file->Body;
}

// Reduces diagnostics to their summaries, in order, so that one comparison checks count, order and
// wording together.
std::vector<std::string> Summaries(const zeft::Diagnostics& d) {
  std::vector<std::string> out;
  for (const auto& x : d) out.push_back(x->Summary);
  return out;
}

TEST(ImpliedBodySchema, OrdersAndRequirements) {
  auto [schema, partial] = gz::ImpliedBodySchema<Server>();
  EXPECT_FALSE(partial);
  // The names are expected in alphabetical order, not field order: Host is declared first but
  // "any" leads the list. Of the seven attributes only host is required.
  std::vector<std::string> names;
  std::vector<bool> required;
  for (const auto& a : schema.Attributes) {
    names.push_back(a.Name);
    required.push_back(a.Required);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"any", "host", "labels", "port", "raw", "retries", "tags"}));
  EXPECT_EQ(required, (std::vector<bool>{false, true, false, false, false, false, false}));
  ASSERT_EQ(schema.Blocks.size(), 2u);
  EXPECT_EQ(schema.Blocks[0].Type, "admin");
  EXPECT_EQ(schema.Blocks[1].Type, "listener");
  // These names come from the label tags in Listener's own record, not from anything in Server.
  EXPECT_EQ(schema.Blocks[1].LabelNames, (std::vector<std::string>{"kind", "name"}));
  // The second result turns true once a record has a remain field, since such a body may hold
  // attributes that the schema does not list.
  EXPECT_TRUE(gz::ImpliedBodySchema<WithRemain>().second);
}

// The three records below each break one tag rule: a kind with the wrong letter case, two remain
// fields, and a block tag on a string.
struct BadKind {
  std::string A;
};
struct TwoRemain {
  zeft::BodyPtr A, B;
};
struct TextBlock {
  std::string A;
};
const gz::RecordDesc& ZeftRecord(const BadKind*) {
  static const auto* d = new gz::RecordDesc(gz::Record<BadKind>("BadKind", {gz::Field("A", &BadKind::A, "a,Block")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const TwoRemain*) {
  static const auto* d = new gz::RecordDesc(gz::Record<TwoRemain>(
      "TwoRemain", {gz::Field("A", &TwoRemain::A, ",remain"), gz::Field("B", &TwoRemain::B, ",remain")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const TextBlock*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<TextBlock>("TextBlock", {gz::Field("A", &TextBlock::A, "a,block")}));
  return *d;
}

// EXPECT_DEATH runs its statement in a child process, so the abort does not end the test run, and
// matches the text as a regular expression against the child's error output. The DeathTest suffix
// makes GoogleTest run this suite ahead of ordinary ones.
TEST(FieldTagsDeathTest, BadDeclarationsAbort) {
  EXPECT_DEATH(gz::ImpliedBodySchema<BadKind>(), "invalid zeft field tag kind \"Block\" on string \"A\"");
  EXPECT_DEATH(gz::ImpliedBodySchema<TwoRemain>(), "only one 'remain' tag is permitted");
  EXPECT_DEATH(gz::ImpliedBodySchema<TextBlock>(), "zeft 'block' tag kind cannot be applied to string field A: struct required");
}

TEST(DecodeBody, FillsRecordFromBothSyntaxes) {
  // The port is written as a sum here and as a plain 8080 in the JSON, so the shared checks also
  // cover arithmetic evaluated without a context.
  const std::string native = R"(
host = "example"
port = 8000 + 80
tags = ["a", "b"]
labels = { x = "1" }
any = [1, true]
listener "http" "main" { port = 80 }
listener "grpc" "side" {}
admin "x" "y" { port = 1 }
)";
  // In JSON each label becomes one level of nesting: "listener", then "http", then "main", then
  // the block body. That yields the same Kind and Name as the two quoted labels in native syntax.
  const std::string json = R"({
 "host": "example", "port": 8080, "tags": ["a", "b"], "labels": {"x": "1"}, "any": [1, true],
 "listener": {"http": {"main": {"port": 80}}, "grpc": {"side": {}}},
 "admin": {"x": {"y": {"port": 1}}}
})";
  for (const auto& body : {Native(native), JSON(json)}) {
    // A fresh record for each syntax, so nothing decoded in the first round can satisfy the checks
    // of the second.
    Server s;
    auto diags = gz::DecodeBody(body, nullptr, &s);
    ASSERT_TRUE(diags.empty()) << diags.Error();
    EXPECT_EQ(s.Host, "example");
    EXPECT_EQ(s.Port, 8080);
    EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.Labels, (std::map<std::string, std::string>{{"x", "1"}}));
    // ASSERT stops the test here if the count is wrong, because the lines below index into the
    // list. The blocks must keep their source order.
    ASSERT_EQ(s.Listeners.size(), 2u);
    EXPECT_EQ(s.Listeners[0].Kind, "http");
    EXPECT_EQ(s.Listeners[0].Name, "main");
    EXPECT_EQ(s.Listeners[0].Port, 80);
    EXPECT_EQ(s.Listeners[1].Name, "side");
    EXPECT_FALSE(s.Listeners[1].Port);
    ASSERT_TRUE(s.Admin);
    EXPECT_EQ(s.Admin->Name, "y");
    EXPECT_TRUE(s.Any.type().IsTuple());
    ASSERT_TRUE(s.Raw);  // absent: a null static expression at the missing-item range
    EXPECT_TRUE(s.Raw->Value(nullptr).first.IsNull());
    EXPECT_EQ(s.Untagged, "keep");
  }
}

TEST(DecodeBody, NumbersIntoIntegerFields) {
  // An empty detail marks a case that must succeed. For the null case, want is therefore really
  // compared, and an empty Port is the expected result; for the refused cases want is not read.
  struct Case {
    std::string port;
    std::optional<int32_t> want;
    std::string detail;
  };
  // The limits are tested from both sides: 2147483647 is stored while 2147483648 is refused. A
  // quoted "80" converts to 80, but 8080.5 is refused rather than rounded.
  const Case cases[] = {
      {"80", 80, ""},
      {"\"80\"", 80, ""},
      {"-5", -5, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", INT32_MIN, ""},
      {"8080.5", std::nullopt, "Unsuitable value: value must be a whole number, between -2147483648 and 2147483647"},
      {"2147483648", std::nullopt,
       "Unsuitable value: value must be a whole number, between -2147483648 and 2147483647"},
      {"[1]", std::nullopt, "Unsuitable value: number required"},
      {"null", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Server s;
    // Starting from 7 separates the outcomes: null must clear the field, a refused value must
    // leave 7 in place, and a good value must replace it.
    s.Port = 7;
    // Host is supplied because it is required; without it an extra diagnostic would upset the
    // exact comparisons below.
    auto diags = gz::DecodeBody(Native("host = \"h\"\nport = " + c.port + "\n"), nullptr, &s);
    if (c.detail.empty()) {
      EXPECT_TRUE(diags.empty()) << c.port << ": " << diags.Error();
      EXPECT_EQ(s.Port, c.want) << c.port;
    } else {
      ASSERT_EQ(Summaries(diags), (std::vector<std::string>{"Unsuitable value type"})) << c.port;
      EXPECT_EQ(diags[0]->Detail, c.detail) << c.port;
      EXPECT_EQ(s.Port, 7) << "a refused value leaves the field alone: " << c.port;
    }
  }
}

TEST(DecodeBody, BlockRules) {
  {
    Server s;
    auto diags = gz::DecodeBody(Native("host = \"h\"\nadmin \"a\" \"b\" {}\nadmin \"c\" \"d\" {}\nadmin \"e\" \"f\" {}\n"),
                                nullptr, &s);
    ASSERT_EQ(Summaries(diags), (std::vector<std::string>{"Duplicate admin block"}));
    EXPECT_EQ(diags[0]->Detail, "Only one admin block is allowed. Another was defined at t.zeft:2,1-14.");
    EXPECT_EQ(diags[0]->Subject->Start.Line, 3);
    EXPECT_FALSE(s.Admin);
  }
  {
    Strict st;
    // Main is not optional, so even an empty body has to report the missing block.
    auto diags = gz::DecodeBody(Native(""), nullptr, &st);
    ASSERT_EQ(Summaries(diags), (std::vector<std::string>{"Missing main block"}));
    EXPECT_EQ(diags[0]->Detail, "A main block is required.");
  }
  {
    // a list holding four elements, decoded from two blocks, keeps and
    // re-decodes the first two; from no block at all, it keeps all four
    Server s;
    s.Listeners.resize(4);
    // The old port of 9 has to give way to the 2 from the second block.
    s.Listeners[1].Port = 9;
    auto diags = gz::DecodeBody(Native("host = \"h\"\nlistener \"a\" \"b\" {}\nlistener \"c\" \"d\" { port = 2 }\n"),
                                nullptr, &s);
    ASSERT_TRUE(diags.empty()) << diags.Error();
    ASSERT_EQ(s.Listeners.size(), 2u);
    EXPECT_EQ(s.Listeners[1].Port, 2);
    Server t;
    t.Listeners.resize(4);
    ASSERT_TRUE(gz::DecodeBody(Native("host = \"h\"\n"), nullptr, &t).empty());
    EXPECT_EQ(t.Listeners.size(), 4u);
  }
  {
    ByRefList l;
    auto diags = gz::DecodeBody(Native("item \"a\" \"b\" { port = 1 }\nitem \"c\" \"d\" {}\n"), nullptr, &l);
    ASSERT_TRUE(diags.empty()) << diags.Error();
    ASSERT_EQ(l.Items.size(), 2u);
    ASSERT_TRUE(l.Items[0]);
    EXPECT_EQ(l.Items[0]->Port, 1);
    // The second block sets no port, yet its element must still hold a value with the labels
    // filled in.
    EXPECT_EQ(l.Items[1]->Kind, "c");
  }
}

TEST(DecodeBody, RemainAndMaps) {
  WithRemain w;
  auto diags = gz::DecodeBody(Native("name = \"n\"\nextra = 1\nmore = \"x\"\n"), nullptr, &w);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(w.Name, "n");
  // Of the three attributes, name is claimed by its own field, which leaves extra and more.
  EXPECT_EQ(w.Rest.size(), 2u);
  EXPECT_EQ(w.Rest.count("extra"), 1u);

  // A map can be the target without any record: each attribute becomes an entry. The earlier "old"
  // entry must vanish, and the string "2" is converted to the number 2.
  std::map<std::string, int64_t> m{{"old", 1}};
  diags = gz::DecodeBody(JSON(R"({"a": 1, "b": "2"})"), nullptr, &m);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(m, (std::map<std::string, int64_t>{{"a", 1}, {"b", 2}}));

  // An array at the top level parses without errors, so the failure comes from decoding. The two
  // entries from the step above must survive it.
  diags = gz::DecodeBody(JSON(R"([1])"), nullptr, &m);
  EXPECT_EQ(Summaries(diags), (std::vector<std::string>{"Incorrect JSON value type"}));
  EXPECT_EQ(m.size(), 2u) << "a body that is no object leaves the map alone";
}

TEST(DecodeBody, VariablesAndFunctionsNotAllowedWithoutContext) {
  Server s;
  auto diags = gz::DecodeBody(Native("host = var.x\n"), nullptr, &s);
  // One bad reference gives two errors: first the refused variable, then the failure to turn its
  // result into a string for host.
  EXPECT_EQ(Summaries(diags), (std::vector<std::string>{"Variables not allowed", "Unsuitable value type"}));
  Server t;
  diags = gz::DecodeBody(Native("host = upper(\"x\")\n"), nullptr, &t);
  ASSERT_FALSE(diags.empty());
  EXPECT_EQ(diags[0]->Summary, "Function calls not allowed");
}

// JSON read without a context is stored straight into the common kinds of
// field; what lands in the record and every diagnostic must be the same as
// evaluating each value (with a context) and converting it.
struct Literals {
  std::string S;
  std::optional<std::string> OS;
  bool B = false;
  int8_t I8 = 0;
  uint8_t U8 = 0;
  int64_t I64 = 0;
  uint64_t U64 = 0;
  std::optional<int32_t> OI;
  double F = 0;
  std::vector<std::string> L;
  std::vector<std::optional<std::string>> LO;
  std::map<std::string, std::string> M;
  std::map<std::string, std::vector<int64_t>> ML;
  // The defaulted comparison covers each member, so a field added to the struct is compared
  // without further changes here.
  bool operator==(const Literals&) const = default;
};
const gz::RecordDesc& ZeftRecord(const Literals*) {
  // Fields that cannot be empty are tagged optional, so a case may set only the attributes it is
  // about. OS and OI need no such tag because of their types.
  static const auto* d = new gz::RecordDesc(gz::Record<Literals>(
      "Literals",
      {gz::Field("S", &Literals::S, "s,optional"), gz::Field("OS", &Literals::OS, "os"),
       gz::Field("B", &Literals::B, "b,optional"), gz::Field("I8", &Literals::I8, "i8,optional"),
       gz::Field("U8", &Literals::U8, "u8,optional"), gz::Field("I64", &Literals::I64, "i64,optional"),
       gz::Field("U64", &Literals::U64, "u64,optional"), gz::Field("OI", &Literals::OI, "oi"),
       gz::Field("F", &Literals::F, "f,optional"), gz::Field("L", &Literals::L, "l,optional"),
       gz::Field("LO", &Literals::LO, "lo,optional"), gz::Field("M", &Literals::M, "m,optional"),
       gz::Field("ML", &Literals::ML, "ml,optional")}));
  return *d;
}

TEST(DecodeBody, JSONLiteralsAsIfEvaluated) {
  // Many cases sit just past a limit, such as 128 and -129 for i8, or 18446744073709551616 for
  // u64. Others probe forms like -0, 1e3 and 12.0, repeated keys, and two spellings of "café" that
  // become the same key once normalized. The escapes stand in raw strings, so the JSON parser
  // decodes them, not the C++ compiler.
  const char* cases[] = {
      R"({"s": "plain", "os": "x", "b": true, "i8": -128, "u8": 255, "i64": -9223372036854775808,
          "u64": 18446744073709551615, "oi": 0, "f": 1.5})",
      R"({"s": "e\u0301t\u00e9", "os": null, "oi": null, "l": [], "lo": ["a", null, "b"], "m": {}})",
      R"({"i8": 0, "u8": 0, "i64": 0, "u64": 0, "oi": -0})",
      R"({"i8": -0, "u64": 1e3, "i64": 12.0, "oi": 2147483647})",
      R"({"i8": 128})",
      R"({"i8": -129})",
      R"({"u8": 256})",
      R"({"u8": -1})",
      R"({"u64": 18446744073709551616})",
      R"({"i64": -9223372036854775809})",
      R"({"oi": 2147483648})",
      R"({"i64": 1.5})",
      R"({"i64": "42", "s": 7, "b": "true", "l": ["a", 1, true]})",
      R"({"b": "maybe"})",
      R"({"s": null})",
      R"({"l": [null]})",
      R"({"l": {"a": "b"}})",
      R"({"m": {"b": "2", "a": "1", "c": "3"}, "ml": {"x": [1, 2], "y": []}})",
      R"({"m": {"a": "1", "a": "2"}})",
      R"({"m": {"caf\u00e9": "1", "cafe\u0301": "2"}})",
      R"({"m": {"a": ["x"]}})",
      R"({"ml": {"x": [1, "2", 3.5]}})",
      R"({"os": ["x"], "s": {"a": "b"}})",
  };
  for (const char* src : cases) {
    SCOPED_TRACE(src);
    Literals direct, evaluated;
    // Starting with two leftover elements exposes a route that appends to the list, or fails to
    // clear it, where the other does not.
    direct.L = evaluated.L = {"left", "over"};
    auto d1 = gz::DecodeBody(JSON(src), nullptr, &direct);
    auto d2 = gz::DecodeBody(JSON(src), zeft::NewEvalContext(), &evaluated);
    EXPECT_TRUE(direct == evaluated);
    EXPECT_EQ(d1.Error(), d2.Error());
  }
  // And what the first case gives.
  Literals got;
  // The loop shows only that both routes agree, which they could also do on a wrong answer. These
  // checks pin actual values for the first case. The last one also tells a stored 0 from an empty
  // optional, as an empty one does not equal 0.
  auto diags = gz::DecodeBody(JSON(cases[0]), nullptr, &got);
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  EXPECT_EQ(got.S, "plain");
  EXPECT_EQ(got.I8, -128);
  EXPECT_EQ(got.U8, 255);
  EXPECT_EQ(got.I64, INT64_MIN);
  EXPECT_EQ(got.U64, UINT64_MAX);
  EXPECT_EQ(got.OI, 0);
}

// Native literals decode as the same values in parentheses do: records and
// failures must agree.
TEST(DecodeBody, NativeLiteralsAsIfEvaluated) {
  // Each inner list is one document, given line by line. A line needs " = " after its attribute
  // name, because the loop below splits it there.
  const std::vector<std::vector<std::string>> cases = {
      {"s = \"plain\"", "os = \"x\"", "b = true", "i8 = 127", "u8 = 255", "i64 = 9223372036854775807",
       "u64 = 18446744073709551615", "oi = 0", "f = 1.5"},
      {"s = \"caf\u00e9\"", "l = []", "lo = [\"a\", \"b\"]", "m = {}", "f = 2"},
      {"i8 = 0", "u8 = 0", "i64 = 0", "u64 = 0", "oi = 2147483647"},
      {"u64 = 1e3", "i64 = 12.0", "i8 = 1.5"},
      {"i8 = 128"},
      {"u8 = 256"},
      {"u64 = 18446744073709551616"},
      {"oi = 2147483648"},
      {"i64 = \"42\"", "s = 7", "b = \"true\"", "l = [\"a\", 1, true]"},
      {"b = \"maybe\""},
      {"s = null"},
      {"os = null", "oi = null"},
      {"l = [null]"},
      {"l = {a = \"b\"}"},
      {"m = {b = \"2\", \"a\" = \"1\", c: \"3\"}", "ml = {x = [1, 2], \"y\" = []}"},
      {"m = {a = \"1\", a = \"2\"}"},
      {"m = {\"a\" = \"1\", a = \"2\"}"},
      {"m = {\"caf\u00e9\" = \"1\", \"cafe\u0301\" = \"2\"}"},
      {"m = {a = [\"x\"]}"},
      {"m = {true = \"x\", 1 = \"y\"}"},
      {"ml = {x = [1, \"2\", 3.5]}"},
      {"os = [\"x\"]", "s = {a = \"b\"}"},
      {"s = \"a${\"b\"}\"", "l = [\"${1}\"]"},
  };
  for (const auto& lines : cases) {
    std::string direct, wrapped;
    for (const auto& line : lines) {
      // Finds the first " = ", so equals signs inside an object value stay with the value. For "i8
      // = 1.5" eq is 2, the value starts at 5, and the wrapped line reads "i8 = (1.5)".
      const size_t eq = line.find(" = ");
      direct += line + "\n";
      wrapped += line.substr(0, eq) + " = (" + line.substr(eq + 3) + ")\n";
    }
    SCOPED_TRACE(direct);
    Literals a, b;
    a.L = b.L = {"left", "over"};
    a.M = b.M = {{"old", "1"}};
    auto d1 = gz::DecodeBody(Native(direct), nullptr, &a);
    auto d2 = gz::DecodeBody(Native(wrapped), nullptr, &b);
    EXPECT_TRUE(a == b);
    // Only summaries are compared: the added parentheses shift columns, so positions in the full
    // text could differ between the two.
    EXPECT_EQ(Summaries(d1), Summaries(d2));
  }
}

}  // namespace gozefttest
