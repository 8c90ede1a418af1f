// Files of literals decoded without a syntax tree must give exactly what
// parsing and decoding them gives: every file the quick reader takes is
// decoded both ways and the records compared, over hand-written files and
// over every one-character edit of a realistic one.
#include "zeft/zeftsimple/native_literal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zeft/zeftsimple/zeftsimple.h"
#include "zeft/zeftsyntax/eval_budget.h"
#include "zeft/zeftsyntax/peeker.h"

namespace nativeliteraltest {

namespace gz = zeft::gozeft;

// Used both as an optional block and as one that must be given. Max is a plain integer, so a block
// has to set it; Strict may be left out, and the comparison then tells "not given" from false.
struct Limits {
  int64_t Max = 0;
  std::optional<bool> Strict;
  friend bool operator==(const Limits&, const Limits&) = default;
};
// The defaulted comparison covers each field, so a new field takes part in both-ways checks
// without further work, provided its type can be compared. An absent optional and one holding an
// empty list or map compare as different.
struct Svc {
  std::string Name;
  // Optional in the record, yet the block must still write it: a service with the single label "a"
  // is among the refused files.
  std::optional<std::string> Zone;
  std::string Address;
  // Sixteen bits wide so that the range edge can be tested: 65535 is taken, 65536 is left to the
  // general way.
  std::optional<uint16_t> Port;
  std::optional<bool> Enabled;
  // Not an optional, so it is the tag's "optional" that lets a service omit tags; address, also a
  // plain field but without that word, must be present.
  std::vector<std::string> Tags;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::map<std::string, int64_t>> Weights;
  std::optional<std::vector<std::vector<std::string>>> Groups;
  std::optional<Limits> Lim;
  friend bool operator==(const Svc&, const Svc&) = default;
};
struct Top {
  std::optional<std::string> Title;
  // Thirty-two bits wide, so 2147483648, one past the largest value, must be refused rather than
  // wrapped.
  std::optional<int32_t> Count;
  std::vector<Svc> Services;
  std::optional<Limits> Global;
  friend bool operator==(const Top&, const Top&) = default;
};
// With a block that must be given.
struct Strict {
  // Held directly rather than in an optional, which makes the block required: the empty file is
  // taken for Top but refused for this record.
  Limits Global;
  friend bool operator==(const Strict&, const Strict&) = default;
};
// Keeps what it does not name: always the general way.
struct Loose {
  std::optional<std::string> Title;
  zeft::Attributes Rest;
};

// The pointer parameter is unnamed and unused; its type alone selects the overload. The
// description is built on the first call and never deleted, so the returned reference stays valid
// until the program ends.
const gz::RecordDesc& ZeftRecord(const Limits*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Limits>(
      "Limits", {gz::Field("Max", &Limits::Max, "max"), gz::Field("Strict", &Limits::Strict, "strict")}));
  return *d;
}
// The order of the two label fields is the order of the labels in the file: in `service "svc-1"
// "eu"` the first goes to Name and the second to Zone.
const gz::RecordDesc& ZeftRecord(const Svc*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Svc>(
      "Svc", {gz::Field("Name", &Svc::Name, "name,label"), gz::Field("Zone", &Svc::Zone, "zone,label"),
              gz::Field("Address", &Svc::Address, "address"), gz::Field("Port", &Svc::Port, "port"),
              gz::Field("Enabled", &Svc::Enabled, "enabled"), gz::Field("Tags", &Svc::Tags, "tags,optional"),
              gz::Field("Meta", &Svc::Meta, "meta"), gz::Field("Weights", &Svc::Weights, "weights"),
              gz::Field("Groups", &Svc::Groups, "groups"), gz::Field("Lim", &Svc::Lim, "limits,block")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Top*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Top>(
      "Top", {gz::Field("Title", &Top::Title, "title"), gz::Field("Count", &Top::Count, "count"),
              gz::Field("Services", &Top::Services, "service,block"),
              gz::Field("Global", &Top::Global, "global,block")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Strict*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<Strict>("Strict", {gz::Field("Global", &Strict::Global, "global,block")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Loose*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Loose>(
      "Loose", {gz::Field("Title", &Loose::Title, "title"), gz::Field("Rest", &Loose::Rest, ",remain")}));
  return *d;
}

// Decoding through the syntax tree; false on any error.
template <class T>
bool DecodeGeneral(const std::string& src, T* out) {
  auto [file, diags] = zeft::zeftsyntax::ParseConfig(src, "t.zeft", zeft::Pos{1, 1, 0});
  if (diags.HasErrors() || !file) return false;
  // The null context means no variables or functions can be used. Only errors count as failure,
  // and out may be partly filled when false is returned, so callers pass a copy.
  return !gz::DecodeBody(file->Body, nullptr, out).HasErrors();
}

// Decodes src both ways into copies of start; when the quick reader takes
// the file, the general way must succeed with the same record. Returns
// whether the quick reader took it.
template <class T>
bool Compare(const std::string& src, const T& start) {
  // The check runs one way: a file taken must decode equally the general way, but a refusal is
  // never held against the reader. `count = 1 + 1`, for instance, is refused although it is valid.
  T quick = start;
  const bool took = zeft::zeftsimple::DecodeNativeLiterals(src, gz::TypeOf<T>(), &quick);
  if (!took) {
    // Refusing must leave no trace, also when the trouble comes late: after `title = "x"` a second
    // title refuses the file, and the first must not have been stored.
    EXPECT_TRUE(quick == start) << "refused but changed the record:\n" << src;
    return false;
  }
  T general = start;
  // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function returning bool.
  EXPECT_TRUE(DecodeGeneral(src, &general)) << "taken, but the general way fails:\n" << src;
  EXPECT_TRUE(quick == general) << "records differ:\n" << src;
  return true;
}

// Mixes both comment styles, quoted and bare labels, `=` and `:` in maps, a trailing comma, lists
// over lines and one-line blocks, and ends without a newline. The value checks, the
// prefilled-record test and the edit test all build on it, so a change here reaches each of them.
const char kRealistic[] =
    "# The gateway's services\n"
    "title = \"pool eu-1\"\n"
    "count = 2\n"
    "\n"
    "service \"svc-1\" \"eu\" {\n"
    "  address = \"10.0.0.1\" // primary\n"
    "  port    = 8080\n"
    "  enabled = true\n"
    "  tags    = [\"blue\", \"green\",\n"
    "             \"zone-1\",]\n"
    "  meta    = { owner = \"team-1\", tier: \"gold\" }\n"
    "  weights = {\n"
    "    \"a-b\" = 1\n"
    "    c     = 20, d = 0\n"
    "  }\n"
    "  groups  = [[\"x\"], [], [\"y\", \"z\"]]\n"
    "  limits {\n"
    "    max = 5\n"
    "  }\n"
    "}\n"
    "service svc-2 west { # second\n"
    "  address = \"10.0.0.2\"\n"
    "  limits { max = 3 }\n"
    "}\n"
    "service \"svc-3\" \"x\" { address = \"10.0.0.3\" }\n"
    "global {\n"
    "  max    = 100\n"
    "  strict = false\n"
    "}";

TEST(NativeLiterals, TakesCommonFilesWithTheSameResult) {
  const std::string taken[] = {
      kRealistic,
      "",
      "\n\n# only a comment",
      "title = \"x\"",
      "title=\"x\"\ncount=0\n",
      "title = \"with {braces} and 'quotes' and # and //\"\n",
      "service \"a\" \"b\" {\n  address = \"\"\n  tags = []\n  meta = {}\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n}\nservice \"c\" \"d\" {\n  address = \"y\"\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  meta = {\n\n    k = \"v\" # c\n\n  }\n}\n",
      "global {\n\tmax = 9223372036854775807\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  port = 65535\n}\n",
      // Blocks on one line.
      "global { max = 1 }\n",
      "global {max=1}",
      "service a b { address = \"x\" }\nservice c d {\n  address = \"y\"\n  limits { max = 2 }\n}\n",
  };
  for (const auto& src : taken) EXPECT_TRUE(Compare(src, Top{})) << src;
  EXPECT_TRUE(Compare("global {\n  max = 1\n}\n", Strict{}));

  // Agreement alone would not notice both ways being wrong alike, so the values are also checked
  // against ones written out by hand.
  Top top;
  ASSERT_TRUE(zeft::zeftsimple::DecodeNativeLiterals(kRealistic, gz::TypeOf<Top>(), &top));
  // Must stop the test on failure, since the lines below index three services.
  ASSERT_EQ(top.Services.size(), 3u);
  EXPECT_EQ(top.Services[0].Name, "svc-1");
  EXPECT_EQ(top.Services[0].Zone, "eu");
  EXPECT_EQ(top.Services[0].Port, 8080);
  EXPECT_EQ(top.Services[0].Tags, (std::vector<std::string>{"blue", "green", "zone-1"}));
  EXPECT_EQ(top.Services[0].Weights, (std::map<std::string, int64_t>{{"a-b", 1}, {"c", 20}, {"d", 0}}));
  EXPECT_EQ(top.Services[1].Name, "svc-2");
  // Strict was not written in this block and must stay absent; the global block writes false,
  // which must be stored as a value.
  EXPECT_EQ(top.Services[1].Lim, (Limits{3, std::nullopt}));
  EXPECT_EQ(top.Services[2].Address, "10.0.0.3");
  EXPECT_EQ(top.Global, (Limits{100, false}));
}

TEST(NativeLiterals, LeavesEverythingElseToTheGeneralWay) {
  const std::string refused[] = {
      // Constructs beyond literals.
      "title = \"a${\"b\"}\"\n", "title = \"a\\nb\"\n", "title = \"50%\"\n", "count = 1 + 1\n", "count = -1\n",
      "count = 1.0\n", "count = 1e3\n", "count = 007\n", "title = null\n", "title = <<EOT\nx\nEOT\n",
      "title = /* c */ \"x\"\n", "title = x\n", "title = \"x\"[0]\n", "title = \"caf\xc3\xa9\"\n",
      "title = \"x\"\r\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  meta = { for k in [] : k => k }\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  meta = { null = \"v\" }\n}\n",
      // Values that would need converting.
      "title = 1\n", "count = \"1\"\n", "count = true\n", "count = 2147483648\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  port = 65536\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  tags = [\"a\", 1]\n}\n",
      // Files with something to report.
      "title = \"x\"\ntitle = \"y\"\n", "nope = 1\n", "service \"a\" {\n  address = \"x\"\n}\n",
      "service \"a\" \"b\" {\n}\n", "global {\n  max = 1\n}\nglobal {\n  max = 2\n}\n",
      "service \"a\" \"b\" {\n  address = \"x\"\n  meta = { k = \"v\", k = \"w\" }\n}\n",
      "title = \"x\" count = 1\n", "global {\n  max = 1 }\n", "global {\n  max = 1\n", "}\n",
      "title = \"x\n", "title = [\"a\",,\"b\"]\n", "title = [\"a\" \"b\"]\n",
      "global { max = 1, strict = true }\n", "global { max = 1\n}\n", "global { max = 1 # c }\n",
      "global { max = 1 } title = \"x\"\n", "global {\n", "global { max = 1\n",
      "service a b { limits { max = 1 } }\n", "global {} {}\n",
  };
  for (const auto& src : refused) EXPECT_FALSE(Compare(src, Top{})) << src;
  EXPECT_FALSE(Compare("", Strict{}));

  // Loose has no comparison operator, so Compare cannot be used. The same text is taken for Top,
  // which shows that the refusal comes from the record's remain field.
  Loose loose;
  EXPECT_FALSE(zeft::zeftsimple::DecodeNativeLiterals("title = \"x\"\n", gz::TypeOf<Loose>(), &loose));

  // Through Decode, the general way's diagnostics are given.
  Top top;
  base::Error err = zeft::zeftsimple::Decode("t.zeft", "title = \"x\"\ntitle = \"y\"\n", nullptr, &top);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Attribute redefined"), std::string::npos) << err.Message();
}

TEST(NativeLiterals, DecodesIntoWhatTheRecordHolds) {
  // Blocks are decoded into the elements already there, as the general way
  // does; extra elements are dropped.
  Top start;
  // As many elements as the realistic file has services. The second file has one, so there two of
  // the three must go.
  start.Services.resize(3);
  // These values sit where a file gives nothing: the second file sets no port or meta, and the
  // realistic one gives its second service no enabled. What becomes of them must be the same both
  // ways.
  start.Services[0].Port = 1;
  start.Services[0].Meta = std::map<std::string, std::string>{{"old", "1"}};
  start.Services[1].Enabled = true;
  // The realistic file overwrites both limits and the count, while the second file mentions
  // neither, so each is tried as replaced and as left unmentioned.
  start.Global = Limits{7, true};
  start.Count = 4;
  EXPECT_TRUE(Compare(kRealistic, start));
  EXPECT_TRUE(Compare("service \"a\" \"b\" {\n  address = \"x\"\n}\n", start));
}

TEST(NativeLiterals, ChargesTheEvaluationBudgetAsEvaluatingWould) {
  // Quoted strings, keys, nested lists and maps: the quick way takes the
  // file under exactly the budgets the general way decodes it under.
  const std::string src =
      "service \"a\" \"b\" {\n  address = \"x\"\n  tags = [\"a\", \"bc\"]\n"
      "  meta = { \"q\" = \"v\", bb = \"w\" }\n  groups = [[\"x\"], []]\n  port = 1\n  enabled = true\n}\n";
  int took = 0;
  for (uint64_t budget = 0; budget < 80; ++budget) {
    // Fresh records for each budget, so that nothing filled under one budget can hide a difference
    // under the next.
    Top quick, general;
    bool quickTook = false, generalOk = false;
    uint64_t quickLeft = 0, generalLeft = 0;
    {
      // What remains is measured before the scope closes, by counting up to the first charge that
      // would be refused.
      zeft::zeftsyntax::EvalBudgetScope scope(budget);
      quickTook = zeft::zeftsimple::DecodeNativeLiterals(src, gz::TypeOf<Top>(), &quick);
      while (zeft::zeftsyntax::canChargeEval(quickLeft + 1)) ++quickLeft;
    }
    {
      zeft::zeftsyntax::EvalBudgetScope scope(budget);
      generalOk = DecodeGeneral(src, &general);
      while (zeft::zeftsyntax::canChargeEval(generalLeft + 1)) ++generalLeft;
    }
    // Stricter than Compare: here refusing while the general way succeeds is a failure too. The
    // leftovers are compared only when the file was taken.
    EXPECT_EQ(quickTook, generalOk) << budget;
    if (quickTook) {
      EXPECT_TRUE(quick == general);
      EXPECT_EQ(quickLeft, generalLeft) << budget;
      ++took;
    }
  }
  // Keeps the loop from passing by refusing everything. If the file is taken from some budget
  // upwards, at least eleven of the budgets 0 to 79 means it costs no more than 69.
  EXPECT_GT(took, 10);

  // Through Decode, running out gives the general way's diagnostic.
  zeft::zeftsyntax::EvalBudgetScope scope(3);
  // Decode opens a budget scope of its own inside this one, so the expected error relies on the
  // outer budget of 3 still holding there. The three-letter title must not fit in it.
  Top top;
  base::Error err = zeft::zeftsimple::Decode("t.zeft", "title = \"abc\"\n", nullptr, &top);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Value too large"), std::string::npos) << err.Message();
}

TEST(NativeLiterals, EveryOneCharacterEditAgrees) {
  const std::string base = kRealistic;
  // Twenty-three characters, chosen among those with a meaning in the syntax. A text of n
  // characters gives n deletions and 23 * (n + 1) insertions: 71 edits for a text of two.
  const std::string inserts = " \n\t#/,=:\"{}[]$%\\-.0aex*";
  size_t taken = 0, total = 0;
  // Runs one past the last character so that insertions also happen at the very end; a deletion
  // there would make substr throw, hence the check below.
  for (size_t i = 0; i <= base.size(); ++i) {
    if (i < base.size()) {
      // The bool result adds 1 when the edit was taken and 0 when not.
      taken += Compare(base.substr(0, i) + base.substr(i + 1), Top{});
      ++total;
    }
    for (char c : inserts) {
      taken += Compare(base.substr(0, i) + c + base.substr(i), Top{});
      ++total;
    }
  }
  // The common edits (spacing, digits, text inside strings) stay quick.
  EXPECT_GT(taken, total / 10);
}

// The decode fuzzer's seeds of literal files, into the record the fuzzer
// compares both ways with: most are taken (so the fuzzer's comparison has
// inputs to grow from) and all agree.
struct FuzzInner {
  // The one field that must be given, as a label. The others are optional, so an empty block such
  // as `one o {}` is complete.
  std::string Name;
  std::optional<int64_t> Port;
  std::optional<bool> Flag;
  friend bool operator==(const FuzzInner&, const FuzzInner&) = default;
};
// Holds the same inner record as a single block and as a repeated one, beside attributes of
// differing widths and kinds.
struct FuzzPlain {
  std::optional<std::string> Text;
  std::optional<int32_t> Small;
  std::optional<uint16_t> Port;
  std::optional<std::map<std::string, std::string>> Meta;
  std::optional<std::vector<int64_t>> Numbers;
  std::optional<FuzzInner> One;
  std::vector<FuzzInner> Many;
  friend bool operator==(const FuzzPlain&, const FuzzPlain&) = default;
};
const gz::RecordDesc& ZeftRecord(const FuzzInner*) {
  static const auto* d = new gz::RecordDesc(gz::Record<FuzzInner>(
      "Inner", {gz::Field("Name", &FuzzInner::Name, "name,label"), gz::Field("Port", &FuzzInner::Port, "port"),
                gz::Field("Flag", &FuzzInner::Flag, "flag")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const FuzzPlain*) {
  static const auto* d = new gz::RecordDesc(gz::Record<FuzzPlain>(
      "Plain", {gz::Field("Text", &FuzzPlain::Text, "text"), gz::Field("Small", &FuzzPlain::Small, "small"),
                gz::Field("Port", &FuzzPlain::Port, "port"), gz::Field("Meta", &FuzzPlain::Meta, "meta"),
                gz::Field("Numbers", &FuzzPlain::Numbers, "numbers"), gz::Field("One", &FuzzPlain::One, "one,block"),
                gz::Field("Many", &FuzzPlain::Many, "many,block")}));
  return *d;
}

TEST(NativeLiterals, FuzzerSeedsOfLiteralFiles) {
  const std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/zeft/zeftsimple/corpus";
  size_t seeds = 0, taken = 0;
  // Throws if the directory is missing, so a wrong source path fails the test.
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("literal_", 0) != 0) continue;
    // Binary, so that line endings and other bytes reach the reader exactly as stored.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A seed's first byte is not part of the configuration text and is cut off below; on an empty
    // seed that cut would throw.
    ASSERT_FALSE(data.empty());
    ++seeds;
    taken += Compare(data.substr(1), FuzzPlain{});
  }
  // Without a minimum, a renamed or emptied set of seeds would let the loop pass having compared
  // nothing.
  EXPECT_GE(seeds, 20u);
  // At least half must be taken: of 20 seeds, 10.
  EXPECT_GE(taken * 2, seeds);
}

TEST(NativeLiterals, BlocksOnOneLine) {
  const std::string taken[] = {
      "one o {}\nmany a {}\nmany \"b\" { }\n",
      "many a { port = 1 }\nmany b {flag=true}",
      "numbers = [\n  1,\n  2,\n]\none o { port = 3 }\n",
  };
  for (const auto& src : taken) EXPECT_TRUE(Compare(src, FuzzPlain{})) << src;
  // A one-line block holds at most one attribute, with no nested block and no line break, even
  // inside a list, and nothing but the line's end may follow its closing brace.
  const std::string refused[] = {
      "one o { port = 1, flag = true }\n", "one o { port = 1\n}\n", "one o { }}\n", "one o { many a {} }\n",
      "one o { port = 1 }}\n", "one o {} many a {}\n", "one o { port = [\n1] }\n",
  };
  for (const auto& src : refused) EXPECT_FALSE(Compare(src, FuzzPlain{})) << src;
}

}  // namespace nativeliteraltest
