#include "zeft/zeftsimple/zeftsimple.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "costscope/costscope.h"
#include "zeft/budget.h"

namespace zeftsimpletest {

namespace gz = zeft::gozeft;

struct Settings {
  std::optional<std::string> Name;
  std::optional<int64_t> Count;
  std::string Preset = "preset";
};
const gz::RecordDesc& ZeftRecord(const Settings*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Settings>(
      "Settings", {gz::Field("Name", &Settings::Name, "name"), gz::Field("Count", &Settings::Count, "count")}));
  return *d;
}

class DecodeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zeftsimple-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << content;
    return p;
  }
  std::string dir_;
};

TEST_F(DecodeFileTest, SyntaxBySuffix) {
  struct Case {
    std::string name, content;
    bool ok;
    std::string error;  // text of the error, with PATH for the path
  };
  const Case cases[] = {
      {"config.ZEFT", "name = \"a\"\ncount = 2\n", true, ""},
      {"CONFIG.Json", R"({"name": "a", "count": 2})", true, ""},
      {"archive.tar.json", R"({"name": "a", "count": 2})", true, ""},
      {".zeft", "name = \"a\"\ncount = 2\n", true, ""},
      {"conf.d/settings", "x", false,
       "<nil>: Unsupported file format; Cannot read from PATH: unrecognized file format suffix \"\"."},
      {"config.", "x", false,
       "<nil>: Unsupported file format; Cannot read from PATH: unrecognized file format suffix \".\"."},
      {"c.yaml", "name: a", false,
       "<nil>: Unsupported file format; Cannot read from PATH: unrecognized file format suffix \".yaml\"."},
      {"bad.zeft", "name = \n", false, ""},
      {"both.zeft", "name = \nother = 1\n", false, ""},
      {"unknown.zeft", "nmae = \"a\"\n", false,
       "PATH:1,1-5: Unsupported argument; An argument named \"nmae\" is not expected here. Did you mean \"name\"?"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.name, c.content);
    Settings s;
    base::Error err = zeft::zeftsimple::DecodeFile(path, nullptr, &s);
    if (c.ok) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      EXPECT_EQ(s.Name, "a") << c.name;
      EXPECT_EQ(s.Count, 2) << c.name;
      EXPECT_EQ(s.Preset, "preset");
      continue;
    }
    ASSERT_TRUE(err) << c.name;
    auto diags = base::As<zeft::DiagnosticsError>(err);
    ASSERT_TRUE(diags) << c.name;
    EXPECT_TRUE(diags->diagnostics().HasErrors());
    if (!c.error.empty()) {
      std::string want = c.error;
      want.replace(want.find("PATH"), 4, path);
      EXPECT_EQ(err.Message(), want) << c.name;
    }
    EXPECT_FALSE(s.Name) << "a failed decode leaves the record alone: " << c.name;
  }
}

TEST_F(DecodeFileTest, SyntaxErrorStopsBeforeDecoding) {
  std::string path = Write("both.zeft", "name = \nother = 1\n");
  Settings s;
  base::Error err = zeft::zeftsimple::DecodeFile(path, nullptr, &s);
  ASSERT_TRUE(err);
  for (const auto& d : base::As<zeft::DiagnosticsError>(err)->diagnostics()) {
    EXPECT_NE(d->Summary, "Unsupported argument");
  }
}

TEST_F(DecodeFileTest, ReadFailures) {
  Settings s;
  std::string missing = dir_ + "/missing.yaml";
  EXPECT_EQ(zeft::zeftsimple::DecodeFile(missing, nullptr, &s).Message(),
            "<nil>: Configuration file not found; The configuration file " + missing + " does not exist.");

  std::string d = dir_ + "/dir.zeft";
  std::filesystem::create_directories(d);
  EXPECT_EQ(zeft::zeftsimple::DecodeFile(d, nullptr, &s).Message(),
            "<nil>: Failed to read configuration; Can't read " + d + ": Is a directory.");

  std::string fifo = dir_ + "/fifo.zeft";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(zeft::zeftsimple::DecodeFile(fifo, nullptr, &s).Message(),
            "<nil>: Failed to read configuration; Can't read " + fifo + ": not a regular file.");

  std::string notdir = Write("plain", "x") + "/c.zeft";
  EXPECT_EQ(zeft::zeftsimple::DecodeFile(notdir, nullptr, &s).Message(),
            "<nil>: Failed to read configuration; Can't read " + notdir + ": Not a directory.");

  std::string big = dir_ + "/big.zeft";
  {
    std::ofstream f(big);
    f.seekp(zeft::zeftsimple::kMaxFileSize);
    f << "x";
  }
  std::string msg = zeft::zeftsimple::DecodeFile(big, nullptr, &s).Message();
  EXPECT_EQ(msg, "<nil>: Failed to read configuration; Can't read " + big + ": file is larger than 33554432 bytes.");
  EXPECT_FALSE(s.Name);
}

TEST_F(DecodeFileTest, VariablesRefusedWithoutContext) {
  std::string path = Write("v.zeft", "name = var.x\n");
  Settings s;
  base::Error err = zeft::zeftsimple::DecodeFile(path, nullptr, &s);
  ASSERT_TRUE(err);
  auto diags = base::As<zeft::DiagnosticsError>(err)->diagnostics();
  EXPECT_EQ(diags[0]->Summary, "Variables not allowed");
  EXPECT_EQ(diags[0]->Detail, "Variables may not be used here.");

  auto ctx = zeft::NewEvalContext(std::map<std::string, zeft::value::Value>{
      {"var", zeft::value::ObjectVal({{"x", zeft::value::StringVal("fromvar")}})}});
  ASSERT_FALSE(zeft::zeftsimple::DecodeFile(path, ctx, &s));
  EXPECT_EQ(s.Name, "fromvar");
}


struct Gateway {
  std::map<std::string, std::string> Metadata;
};
struct GatewayFile {
  Gateway Gw;
};
const gz::RecordDesc& ZeftRecord(const Gateway*) {
  static const auto* d =
      new gz::RecordDesc(gz::Record<Gateway>("Gateway", {gz::Field("Metadata", &Gateway::Metadata, "metadata")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const GatewayFile*) {
  static const auto* d = new gz::RecordDesc(
      gz::Record<GatewayFile>("GatewayFile", {gz::Field("Gw", &GatewayFile::Gw, "gateway,block")}));
  return *d;
}

struct AnyValue {
  zeft::value::Value V;
};
const gz::RecordDesc& ZeftRecord(const AnyValue*) {
  static const auto* d = new gz::RecordDesc(gz::Record<AnyValue>("AnyValue", {gz::Field("V", &AnyValue::V, "v")}));
  return *d;
}

TEST(Decode, ObjectForExpressionOverSeveralLines) {
  const std::string src =
      "gateway {\n"
      "  metadata = {\n"
      "    for k in [\"a\"] : k => k\n"
      "  }\n"
      "}\n";
  GatewayFile g;
  base::Error err = zeft::zeftsimple::Decode("/etc/tresk/gateway.zeft", src, nullptr, &g);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(g.Gw.Metadata, (std::map<std::string, std::string>{{"a", "a"}}));
}

// Texts at the edges of what each syntax reads, decoded whole: a character
// that joins what follows it (U+0600) next to a closing quote or an escape,
// numbers beyond the range a number holds, and a malformed byte after a sign
// in a heredoc.
TEST(Decode, EdgesOfBothSyntaxes) {
  struct Case {
    const char* name;
    std::string src;
    const char* want;  // the value's text when it decodes
    const char* summary;  // otherwise the first error's summary
  };
  const Case cases[] = {
      {"c.json", "{\"v\": [\"\xD8\x80\"]}", "\xD8\x80", nullptr},
      {"c.json", "{\"v\": [\"\xD8\x80\\\"\\n\xD8\x80\"]}", "\xD8\x80\"\n\xD8\x80", nullptr},
      {"c.zeft", "v = [\"\xD8\x80\"]\n", "\xD8\x80", nullptr},
      {"c.zeft", "v = [\"\xD8\x80\\\"\\n\xD8\x80\"]\n", "\xD8\x80\"\n\xD8\x80", nullptr},
      {"c.json", "{\"v\": [1e999999999]}", nullptr, "Invalid JSON number"},
      {"c.json", "{\"v\": [-1e-999999999]}", nullptr, "Invalid JSON number"},
      {"c.json", "{\"v\": [1.5e300000000]}", "1.5e+300000000", nullptr},
      {"c.zeft", "v = [1e999999999]\n", nullptr, "Invalid number literal"},
      {"c.zeft", "v = [-1e-999999999]\n", nullptr, "Invalid number literal"},
      {"c.zeft", "v = [1.5e300000000]\n", "1.5e+300000000", nullptr},
      {"c.zeft", "v = [<<EOT\n$\xFF\nEOT\n]\n", nullptr, "Invalid character encoding"},
      {"c.zeft", "v = [<<EOT\n%\xC3\nEOT\n]\n", nullptr, "Invalid character encoding"},
      {"c.zeft", "v = [<<EOT\n$x\nEOT\n]\n", "$x\n", nullptr},
  };
  for (const auto& c : cases) {
    AnyValue out;
    base::Error err = zeft::zeftsimple::Decode(c.name, c.src, nullptr, &out);
    if (c.want) {
      ASSERT_FALSE(err) << c.src << ": " << err.Message();
      ASSERT_EQ(out.V.Elements().size(), 1u) << c.src;
      const zeft::value::Value& e = out.V.Elements()[0];
      EXPECT_EQ(e.type().IsNumber() ? e.AsNumber().String() : e.AsString(), c.want) << c.src;
      continue;
    }
    ASSERT_TRUE(err) << c.src;
    auto diags = base::As<zeft::DiagnosticsError>(err)->diagnostics();
    ASSERT_FALSE(diags.empty()) << c.src;
    EXPECT_EQ(diags[0]->Summary, c.summary) << c.src << ": " << err.Message();
  }
}

// Every construct written the way people spread it over lines, with comments
// and blank lines between its tokens, gives what it gives on one line (an
// attribute's own line ends it, so loose operators go inside parentheses).
TEST(Decode, ConstructsOverSeveralLinesMatchOneLine) {
  struct Case {
    const char* spread;
    const char* oneLine;
  };
  const Case cases[] = {
      {"{\n  for k in [\"a\", \"b\"] : k => k\n}", "{for k in [\"a\", \"b\"] : k => k}"},
      {"{\n\n  # keys\n  for k, v in {a = 1, b = 2} :\n    k => v * 2\n    if v > 1\n}",
       "{for k, v in {a = 1, b = 2} : k => v * 2 if v > 1}"},
      {"{ // grouped\n  for v in [1, 2, 1] : tostring(v) => v...\n}", "{for v in [1, 2, 1] : tostring(v) => v...}"},
      {"[\n  for v in [1, 2] :\n    v + 1 /* next */\n]", "[for v in [1, 2] : v + 1]"},
      {"[\n  1, # one\n  2,\n\n  3,\n]", "[1, 2, 3]"},
      {"{\n  a = 1 # first\n  b = [\n    2,\n  ]\n\n  c: 3,\n}", "{a = 1, b = [2], c = 3}"},
      {"(true ?\n  \"yes\" :\n  \"no\")", "true ? \"yes\" : \"no\""},
      {"((\n  1 +\n  2 # sum\n) *\n3)", "(1 + 2) * 3"},
      {"([{a = 1}, {a = 2}][*]\n.a)", "[{a = 1}, {a = 2}][*].a"},
      {"\"${\n  1 + 1\n}\"", "\"${1 + 1}\""},
      {"\"%{ for v in [1, 2] }${v}%{\n endfor }\"", "\"%{for v in [1, 2]}${v}%{endfor}\""},
      {"<<-EOT\n    a ${\"b\"}\n    %{ if true }c%{ endif }\n  EOT", "\"a b\\nc\\n\""},
  };
  for (const auto& c : cases) {
    AnyValue spread, one;
    base::Error e1 = zeft::zeftsimple::Decode("c.zeft", std::string("v = ") + c.spread + "\n", nullptr, &spread);
    base::Error e2 = zeft::zeftsimple::Decode("c.zeft", std::string("v = ") + c.oneLine + "\n", nullptr, &one);
    if (std::string(c.spread).find("tostring") != std::string::npos) {
      // Function calls are refused without a context in either form.
      EXPECT_TRUE(e1) << c.spread;
      EXPECT_TRUE(e2) << c.oneLine;
      continue;
    }
    ASSERT_FALSE(e1) << c.spread << ": " << e1.Message();
    ASSERT_FALSE(e2) << c.oneLine << ": " << e2.Message();
    EXPECT_TRUE(spread.V.RawEquals(one.V)) << c.spread << " gives " << spread.V.GoString() << ", not "
                                           << one.V.GoString();
  }
}


// A decode seen from outside: how it ended, and the most memory it held at
// once (an outer cost scope sees all that the decode's own scope counts).
struct Measured {
  base::Error err;
  zeft::Diagnostics diags;
  int64_t peak = 0;

  bool Has(const std::string& summary) const {
    for (const auto& d : diags) {
      if (d->Summary == summary) return true;
    }
    return false;
  }
  // Whether the decode stopped at one of its limits: iterations, memory or
  // time.
  bool Stopped() const {
    return Has("Value too large") || Has("Configuration too large") || Has("Configuration takes too long");
  }
  std::string Text() const { return err ? err.Message().substr(0, 300) : "decoded"; }
};

// Sanitizer builds do the same work several times slower. There the tests
// of the memory limit decode within a limit kScale times lower, with shapes
// as many times smaller, which shows the same bounds in less time; the
// normal build tests the decode's own limit.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kScaleBits = 3;
#else
constexpr int kScaleBits = 0;
#endif
constexpr int kScale = 1 << kScaleBits;
const zeft::zeftsimple::DecodeLimits kTestLimits{zeft::zeftsimple::kMaxDecodeBytes / kScale,
                                                 zeft::zeftsimple::kMaxDecodeTime};

// n / kScale, for shapes whose memory grows with n.
size_t Scaled(size_t n) { return n / kScale; }
// n / sqrt(kScale), for shapes whose memory grows with n * n.
int Scaled2(int n) { return static_cast<int>(n / std::sqrt(static_cast<double>(kScale))); }

// Decodes src into *out within limits (as Decode does: *out is left alone
// on failure).
template <class T>
Measured MeasuredDecode(const std::string& name, const std::string& src, const zeft::EvalContextPtr& ctx, T* out,
                        const zeft::zeftsimple::DecodeLimits& limits = kTestLimits) {
  Measured m;
  {
    costscope::Scope outer;
    T fresh = *out;
    zeft::Diagnostics diags = zeft::zeftsimple::DecodeInto(name, src, ctx, gz::TypeOf<T>(), &fresh, limits);
    if (diags.empty()) {
      *out = std::move(fresh);
    } else {
      m.err = diags.AsError();
    }
    m.peak = outer.Peak();
  }
  if (m.err) m.diags = base::As<zeft::DiagnosticsError>(m.err)->diagnostics();
  return m;
}

// The most a decode holds at once: its limit, and room for the record and
// diagnostics made once its own scope has closed.
const int64_t kMostHeld = static_cast<int64_t>(kTestLimits.memory) + (4 << 20);

std::string Repeat(const std::string& head, const std::string& unit, size_t n, const std::string& tail) {
  std::string s = head;
  s.reserve(head.size() + unit.size() * n + tail.size());
  for (size_t i = 0; i < n; i++) s += unit;
  return s + tail;
}

// Expressions that multiply their input (nested for expressions, doubling
// tuples and templates) stop with an error once what they build passes what
// a configuration may take, within the decode's memory limit.
TEST(Decode, MultiplyingExpressionsAreBounded) {
  std::string twenty = "[";
  for (int i = 0; i < 20; i++) twenty += std::to_string(i) + ",";
  twenty += "]";
  auto nest = [](int levels, const std::string& seed, const std::string& body) {
    std::string e = seed;
    for (int i = 0; i < levels; i++) {
      std::string var = "x" + std::to_string(i);
      std::string b = body;
      for (size_t at; (at = b.find("X")) != std::string::npos;) b.replace(at, 1, var);
      e = "[for " + var + " in " + e + " : " + b + "]";
    }
    return e;
  };
  std::string cross = twenty;
  for (int i = 0; i < 8; i++) cross = "[for a" + std::to_string(i) + " in " + twenty + " : " + cross + "]";
  // These build what they multiply: they stop at a limit.
  const std::string building[] = {
      cross,
      nest(40, "[\"ab\"]", "\"${X}${X}\""),
  };
  for (const auto& expr : building) {
    AnyValue out;
    Measured m = MeasuredDecode("/etc/tresk/gateway.zeft", "v = " + expr + "\n", nullptr, &out);
    ASSERT_TRUE(m.err) << expr.substr(0, 60);
    EXPECT_TRUE(m.Stopped()) << expr.substr(0, 60) << ": " << m.Text();
    EXPECT_LE(m.peak, kMostHeld) << expr.substr(0, 60);
  }
  // These only seem to: each level holds the one before twice, and values
  // are shared, not copied, so they take little and are read (or fail for
  // what they are: a tuple is no text).
  const std::string sharing[] = {
      nest(40, "[1]", "[X, X]"),
      nest(40, "[{a = 1}]", "{a = X, b = X}"),
      nest(40, "[1]", "[for y in [1, 2] : X]"),
      "\"%{for a in " + nest(40, "[1]", "[X, X]") + "}${a}%{endfor}\"",
      nest(40, "[[1]]", "[X, X][*]"),
  };
  for (const auto& expr : sharing) {
    AnyValue out;
    Measured m = MeasuredDecode("/etc/tresk/gateway.zeft", "v = " + expr + "\n", nullptr, &out);
    EXPECT_FALSE(m.Stopped()) << expr.substr(0, 60) << ": " << m.Text();
    EXPECT_LE(m.peak, 1 << 20) << expr.substr(0, 60);
  }

  // Expressions that fail for every element make a diagnostic each time, and
  // nesting multiplies those as it multiplies values (a million here): they
  // are memory like any other, so these stop too, with as many diagnostics
  // as the limit holds rather than one per element.
  std::string thousand = "[";
  for (int i = 0; i < 1000; i++) thousand += "0,";
  thousand += "]";
  const std::string failing[] = {
      "[for a in T : [for b in T : nosuch]]",
      "[for a in T : [for b in T : b[1]]]",
      "[for a in T : [for b in T : b ? 1 : 2]]",
      "[for a in T : {for b in T : \"k\" => b}]",
      "[for a in T : T[*].nosuch]",
      "\"%{for a in T}%{for b in T}${nosuch}%{endfor}%{endfor}\"",
  };
  for (std::string expr : failing) {
    for (size_t at; (at = expr.find('T')) != std::string::npos;) expr.replace(at, 1, thousand);
    AnyValue out;
    Measured m = MeasuredDecode("/etc/tresk/gateway.zeft", "v = " + expr + "\n", nullptr, &out);
    ASSERT_TRUE(m.err) << expr.substr(0, 60);
    EXPECT_TRUE(m.Stopped()) << expr.substr(0, 60) << ": " << m.Text();
    EXPECT_LE(m.peak, kMostHeld) << expr.substr(0, 60);
    EXPECT_LT(m.diags.size(), 1000000u) << expr.substr(0, 60);
  }

  // Big but honest results are fine.
  AnyValue out;
  base::Error err = zeft::zeftsimple::Decode(
      "c.zeft", "v = [for a in " + twenty + " : [for b in " + twenty + " : [for c in " + twenty + " : \"${a}-${b}-${c}\"]]]\n",
      nullptr, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(out.V.Elements().size(), 20u);
  EXPECT_EQ(out.V.Elements()[19].Elements()[19].Elements()[19].AsString(), "19-19-19");
}

// Memory is counted where it is allocated: a small file whose values are
// many small parts (an empty object or a sum takes about a hundred bytes,
// far more than its share of the text) is refused once they pass the limit,
// and a tenth of them decodes.
TEST(Decode, ManySmallValuesAreCountedWhatTheyHold) {
  auto files = [](int n) {
    std::string zeros = "[", numbers = "[";
    for (int i = 0; i < n; i++) zeros += "0,", numbers += std::to_string(i) + ",";
    zeros += "]", numbers += "]";
    return std::vector<std::string>{
        "v = [for a in " + zeros + " : [for b in " + zeros + " : {}]]\n",
        "v = [for a in " + numbers + " : [for b in " + numbers + " : a + b]]\n",
        "v = [for a in " + zeros + " : [for b in " + zeros + " : []]]\n",
    };
  };
  for (const auto& src : files(Scaled2(1500))) {
    AnyValue out;
    Measured m = MeasuredDecode("/etc/tresk/gateway.zeft", src, nullptr, &out);
    ASSERT_EQ(m.diags.size(), 1u) << src.substr(0, 60) << ": " << m.Text();
    EXPECT_EQ(m.diags[0]->Summary, "Configuration too large") << src.substr(0, 60) << ": " << m.Text();
    EXPECT_LE(m.peak, kMostHeld) << src.substr(0, 60);
  }
  for (const auto& src : files(Scaled2(470))) {
    AnyValue out;
    Measured m = MeasuredDecode("/etc/tresk/gateway.zeft", src, nullptr, &out);
    EXPECT_FALSE(m.err) << src.substr(0, 60) << ": " << m.Text();
    EXPECT_LE(m.peak, kMostHeld) << src.substr(0, 60);
  }
}

// A string doubled levels times by for expressions over one-element tuples:
// 2^(levels+1) bytes from a file of a few hundred.
std::string Doubled(int levels) {
  std::string e = "\"ab\"";
  for (int i = 0; i < levels; i++) e = "[for x in [" + e + "] : \"${x}${x}\"][0]";
  return e;
}

// What a record holds stays counted: a file of attributes each well within
// the limit but all together far beyond it is refused, also when each one
// is stored as plain data, while the same attributes a few times smaller
// decode.
TEST(Decode, StoredValuesStayCounted) {
  auto file = [](int levels) {
    std::string src;
    for (int i = 0; i < 7; i++) src += "t" + std::to_string(i) + " = " + Doubled(levels) + "\n";
    return src;
  };
  // Seven texts of 32 MiB (scaled with the limit).
  std::map<std::string, std::string> out;
  Measured m = MeasuredDecode("many.zeft", file(24 - kScaleBits), nullptr, &out);
  ASSERT_EQ(m.diags.size(), 1u) << m.Text();
  EXPECT_EQ(m.diags[0]->Summary, "Configuration too large") << m.Text();
  EXPECT_LE(m.peak, kMostHeld);
  // Seven texts of 4 MiB.
  out.clear();
  m = MeasuredDecode("many.zeft", file(21 - kScaleBits), nullptr, &out);
  ASSERT_FALSE(m.err) << m.Text();
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out["t6"].size(), Scaled(size_t{4} << 20));
  EXPECT_GE(m.peak, 7 * static_cast<int64_t>(Scaled(size_t{4} << 20)));
}

// Iterations stay counted across attributes: many attributes that each
// iterate near the limit stop once all of them together pass it, rather than
// each taking its full time.
TEST(Decode, IterationsStayCountedAcrossAttributes) {
  // The collections come from variables, which cost nothing to evaluate.
  std::vector<zeft::value::Value> outer(3000, zeft::value::NumberIntVal(0)), inner(300, zeft::value::NumberIntVal(0));
  auto ctx = zeft::NewEvalContext(std::map<std::string, zeft::value::Value>{
      {"outer", zeft::value::TupleVal(outer)}, {"inner", zeft::value::TupleVal(inner)}});
  std::string src;
  for (int i = 0; i < 100; i++) {
    src += "t" + std::to_string(i) + " = [for a in outer : [for b in inner : \"s\" if false]]\n";
  }
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  base::Error err = zeft::zeftsimple::Decode("many.zeft", src, ctx, &out);
  ASSERT_TRUE(err);
  auto diags = base::As<zeft::DiagnosticsError>(err)->diagnostics();
  bool tooLarge = false;
  for (const auto& d : diags) tooLarge |= d->Summary == "Value too large";
  EXPECT_TRUE(tooLarge) << err.Message().substr(0, 300);
  // The first attributes fit.
  EXPECT_NE(diags[0]->Subject->Start.Line, 1) << err.Message().substr(0, 300);
}

// Diagnostics are memory like any other: a JSON file of about a megabyte
// with two hundred thousand unknown properties fails with its diagnostics
// within the limit, and one with four times as many ends with the one
// "Configuration too large".
TEST(Decode, DiagnosticsAreCountedToo) {
  for (size_t props : {Scaled(200000), Scaled(800000)}) {
    const std::string src = "{" + Repeat("", "\"a\":0,", static_cast<size_t>(props - 1), "\"a\":0}");
    Settings out;
    Measured m = MeasuredDecode("big.json", src, nullptr, &out);
    ASSERT_TRUE(m.err);
    EXPECT_LE(m.peak, kMostHeld) << props;
    if (props == Scaled(200000)) {
      EXPECT_TRUE(m.Has("Extraneous JSON object property")) << m.Text();
    } else {
      ASSERT_EQ(m.diags.size(), 1u) << m.Text();
      EXPECT_EQ(m.diags[0]->Summary, "Configuration too large");
    }
  }
}

// Files of millions of tiny elements, each a few bytes of text but a token
// and a node of about a hundred bytes to hold, are refused with one
// diagnostic as soon as what they hold passes the limit, whichever syntax
// they are written in. Long strings cost little beside their text, and a
// file of them as large as the size cap decodes; so do files of realistic
// entries, and blank lines before a valid block.
TEST(Decode, DenseFilesStopAtTheLimit) {
  std::string attrs;
  for (size_t i = 0; i < Scaled(600000); i++) attrs += "a" + std::to_string(i) + " = 1\n";
  struct Case {
    std::string name, src;
  };
  const Case cases[] = {
      {"items.zeft", Repeat("v = [", "1,", Scaled(3000000), "1]\n")},
      {"tuples.zeft", Repeat("v = [", "[1],", Scaled(1500000), "[1]]\n")},
      {"interpolations.zeft", Repeat("v = \"", "${1}", Scaled(1500000), "\"\n")},
      {"attributes.zeft", attrs},
      {"object.zeft", Repeat("v = {\n", "  a = \"b\"\n", Scaled(1000000), "}\n")},
      {"properties.json", Repeat("{", "\"a\":0,", Scaled(2000000), "\"a\":0}")},
      {"arrays.json", Repeat("{\"v\": [", "[1],", Scaled(1500000), "[1]]}")},
      {"array.json", Repeat("{\"v\": [", "1,", Scaled(3000000), "1]}")},
  };
  for (const auto& c : cases) {
    ASSERT_LT(c.src.size(), static_cast<size_t>(zeft::zeftsimple::kMaxFileSize)) << c.name;
    AnyValue out;
    Measured m = MeasuredDecode(c.name, c.src, nullptr, &out);
    ASSERT_EQ(m.diags.size(), 1u) << c.name << ": " << m.Text();
    EXPECT_EQ(m.diags[0]->Summary, "Configuration too large") << c.name;
    EXPECT_NE(m.diags[0]->Detail.find(base::Sprintf("Reading %s takes more than %d MiB", c.name,
                                                    kTestLimits.memory >> 20)),
              std::string::npos)
        << m.diags[0]->Detail;
    EXPECT_LE(m.peak, kMostHeld) << c.name;
  }

  // Long strings as large as a file may be.
  const std::string text(Scaled(30u << 20), 'x');
  for (const std::string name : {"long.zeft", "long.json"}) {
    const std::string src = name == "long.zeft" ? "v = \"" + text + "\"\n" : "{\"v\": \"" + text + "\"}";
    AnyValue out;
    Measured m = MeasuredDecode(name, src, nullptr, &out);
    ASSERT_FALSE(m.err) << name << ": " << m.Text();
    EXPECT_EQ(out.V.AsString().size(), text.size()) << name;
  }

  // Many entries of a realistic shape (6 MB of them).
  std::map<std::string, std::string> meta;
  std::string native = "v = {\n", json = "{\"v\": {";
  const size_t entries = Scaled(150000);
  for (size_t i = 0; i < entries; i++) {
    const std::string key = "owner-" + std::to_string(i), val = "team-" + std::to_string(i % 97) + "@example.com";
    native += "  " + key + " = \"" + val + "\"\n";
    json += (i ? ", \"" : "\"") + key + "\": \"" + val + "\"";
  }
  native += "}\n";
  json += "}}";
  for (const auto& [name, src] : {std::pair<std::string, std::string>{"meta.zeft", native}, {"meta.json", json}}) {
    std::map<std::string, std::map<std::string, std::string>> out;
    Measured m = MeasuredDecode(name, src, nullptr, &out);
    ASSERT_FALSE(m.err) << name << ": " << m.Text();
    EXPECT_EQ(out["v"].size(), entries) << name;
    EXPECT_EQ(out["v"]["owner-" + std::to_string(entries - 1)],
              "team-" + std::to_string((entries - 1) % 97) + "@example.com")
        << name;
  }

  // Blank lines before a valid block, 2.5 MB and twice that.
  for (size_t lines : {Scaled(2500000), Scaled(5000000)}) {
    Settings out;
    Measured m = MeasuredDecode("blank.zeft", Repeat("", "\n", lines, "name = \"n\"\n"), nullptr, &out);
    ASSERT_FALSE(m.err) << lines << ": " << m.Text();
    EXPECT_EQ(out.Name, "n");
    EXPECT_LE(m.peak, kMostHeld);
  }
}

// JSON arrays and objects are counted as they are built, as the native
// constructors are: an array of 400,000 numbers decodes within the limit,
// and one four times as long is refused.
TEST(Decode, JSONValuesAreCountedAsTheyAreBuilt) {
  for (size_t n : {Scaled(400000), Scaled(1600000)}) {
    const std::string src = Repeat("{\"v\": [", "1,", n - 1, "1]}");
    AnyValue out;
    Measured m = MeasuredDecode("numbers.json", src, nullptr, &out);
    EXPECT_LE(m.peak, kMostHeld) << n;
    if (n == Scaled(400000)) {
      ASSERT_FALSE(m.err) << m.Text();
      EXPECT_EQ(out.V.Elements().size(), n);
    } else {
      ASSERT_EQ(m.diags.size(), 1u) << m.Text();
      EXPECT_EQ(m.diags[0]->Summary, "Configuration too large");
    }
  }
}

// The inputs that ran outside every bound before: work memory of text
// normalisation, texts built by templates, numbers of a huge exponent
// written out. Each ends, read or refused, within the decode's limit, at
// its size and at twice it.
TEST(Decode, NormalisingAndWritingOutStayWithinTheLimits) {
  // A JSON string of U+01D5 (three code points each once decomposed).
  for (size_t n : {Scaled(size_t{4} << 20), Scaled(size_t{8} << 20)}) {
    AnyValue out;
    Measured m = MeasuredDecode("nfc.json", Repeat("{\"v\": \"", "\xc7\x95", n, "\"}"), nullptr, &out);
    ASSERT_FALSE(m.err) << n << ": " << m.Text();
    EXPECT_EQ(out.V.AsString().size(), 2 * n);
    // The text in the syntax tree, its value and the stored copy, and little
    // else.
    EXPECT_LE(m.peak, static_cast<int64_t>(4 * 2 * n + Scaled(8 << 20))) << n;
  }
  // A template that builds 60 MB of U+1F82 (and 120 MB): read or refused,
  // by its memory or its time, whichever comes first on the machine.
  for (int levels : {24 - kScaleBits, 25 - kScaleBits}) {
    std::string e = "\"\xe1\xbe\x82\xe1\xbe\x82\"";
    for (int i = 0; i < levels - 1; i++) e = "[for x in [" + e + "] : \"${x}${x}\"][0]";
    AnyValue out;
    Measured m = MeasuredDecode("nfc.zeft", "v = " + e + "\n", nullptr, &out);
    if (m.err) {
      ASSERT_EQ(m.diags.size(), 1u) << m.Text();
      EXPECT_TRUE(m.Has("Configuration too large") || m.Has("Configuration takes too long")) << m.Text();
    } else {
      EXPECT_EQ(out.V.AsString().size(), size_t{6} << (levels - 1));
    }
    EXPECT_LE(m.peak, kMostHeld);
  }
}

// Writing out numbers of a huge exponent takes long: a small file that asks
// for it a million times ends at the decode's deadline with the one
// diagnostic that says so.
TEST(Decode, SlowEvaluationEndsAtTheDeadline) {
  // The normal build's deadline, also in sanitizer builds (whose own is
  // longer).
  const zeft::zeftsimple::DecodeLimits limits{kTestLimits.memory, std::chrono::seconds(4)};
  const std::string zeros = Repeat("[", "0,", 999, "0]");
  AnyValue out;
  Measured m = MeasuredDecode(
      "slow.zeft", "v = \"%{for a in " + zeros + "}%{for b in " + zeros + "}${1.5e323228000}%{endfor}%{endfor}\"\n",
      nullptr, &out, limits);
  ASSERT_EQ(m.diags.size(), 1u) << m.Text();
  EXPECT_EQ(m.diags[0]->Summary, "Configuration takes too long");
  EXPECT_EQ(m.diags[0]->Detail,
            base::Sprintf("Evaluating slow.zeft takes more than %d seconds. Write its values out, or make its "
                          "collections, texts and numbers smaller.",
                          limits.time.count()));
}

}  // namespace zeftsimpletest
