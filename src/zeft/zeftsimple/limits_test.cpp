// A decode that meets its memory limit or its deadline anywhere ends with
// the one diagnostic that says so, and leaves nothing behind: every
// allocation a decode of each file below makes, and every check of its
// clock, is failed in turn (costscope::FailureInjection), and each time
// the decode must end with "Configuration too large" (or "Configuration
// takes too long"), or with its normal result where the failure hit nothing
// it needed; the process must go on, and what it allocated must all be
// given back (counted by an outer scope, and by LeakSanitizer in the ASan
// tree).
#include <gtest/gtest.h>
#include <mpfr.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "costscope/costscope.h"
#include "zeft/value/function.h"
#include "zeft/zeftsimple/zeftsimple.h"

namespace zeftlimitstest {

namespace gz = zeft::gozeft;
using zeft::value::Type;
using zeft::value::Value;

// The gateway's own record (the program's configuration file), and beside
// it fields of every other kind a configuration may fill.
struct GatewayMeta {
  std::optional<bool> IncludeHostname;
};
struct Gateway {
  std::optional<std::map<std::string, std::string>> Metadata;
  std::optional<std::string> LogLevel;
  std::optional<GatewayMeta> MetaConfig;
  std::optional<std::string> CertPath;
  std::optional<int64_t> HttpPort;
};
struct Cloud {
  std::optional<std::string> CredFile;
  std::optional<std::string> ResourceName;
};
struct Item {
  std::string Name;
  std::optional<uint16_t> Port;
  std::optional<std::vector<std::string>> Tags;
};
struct File {
  std::optional<Gateway> Gw;
  std::optional<Cloud> Cl;
  std::vector<Item> Items;
  Value V;
  std::optional<double> Ratio;
  std::optional<std::vector<int64_t>> Numbers;
  std::optional<std::map<std::string, Value>> Meta;
};

const gz::RecordDesc& ZeftRecord(const GatewayMeta*) {
  static const auto* d = new gz::RecordDesc(gz::Record<GatewayMeta>(
      "GatewayMeta", {gz::Field("IncludeHostname", &GatewayMeta::IncludeHostname, "use_hostname")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Gateway*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Gateway>(
      "Gateway", {gz::Field("Metadata", &Gateway::Metadata, "metadata"),
                  gz::Field("LogLevel", &Gateway::LogLevel, "log_level"),
                  gz::Field("MetaConfig", &Gateway::MetaConfig, "meta_config,block"),
                  gz::Field("CertPath", &Gateway::CertPath, "cert_path"),
                  gz::Field("HttpPort", &Gateway::HttpPort, "http_port")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Cloud*) {
  static const auto* d = new gz::RecordDesc(
      gz::Record<Cloud>("Cloud", {gz::Field("CredFile", &Cloud::CredFile, "cred_file"),
                                  gz::Field("ResourceName", &Cloud::ResourceName, "resource_name")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Item*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Item>(
      "Item", {gz::Field("Name", &Item::Name, "name,label"), gz::Field("Port", &Item::Port, "port"),
               gz::Field("Tags", &Item::Tags, "tags")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const File*) {
  static const auto* d = new gz::RecordDesc(gz::Record<File>(
      "File", {gz::Field("Gw", &File::Gw, "gateway,block"), gz::Field("Cl", &File::Cl, "cloud,block"),
               gz::Field("Items", &File::Items, "item,block"), gz::Field("V", &File::V, "v,optional"),
               gz::Field("Ratio", &File::Ratio, "ratio"), gz::Field("Numbers", &File::Numbers, "numbers"),
               gz::Field("Meta", &File::Meta, "meta")}));
  return *d;
}

// A record that keeps what it does not name, and takes objects into
// records and maps of them.
struct Server {
  std::string Host;
  std::optional<int64_t> Port;
};
struct Loose {
  std::optional<Server> Srv;
  std::optional<std::map<std::string, Server>> Servers;
  zeft::Attributes Rest;
};
const gz::RecordDesc& ZeftRecord(const Server*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Server>(
      "Server", {gz::Field("Host", &Server::Host, "host"), gz::Field("Port", &Server::Port, "port")}));
  return *d;
}
const gz::RecordDesc& ZeftRecord(const Loose*) {
  static const auto* d = new gz::RecordDesc(gz::Record<Loose>(
      "Loose", {gz::Field("Srv", &Loose::Srv, "server"), gz::Field("Servers", &Loose::Servers, "servers"),
                gz::Field("Rest", &Loose::Rest, ",remain")}));
  return *d;
}

// The record as text, to compare two decodes.
template <class T>
void put(std::ostream& o, const std::optional<T>& v) {
  if (!v) {
    o << "-";
    return;
  }
  o << "(" << *v << ")";
}
std::string Render(const File& f) {
  std::ostringstream o;
  if (f.Gw) {
    const Gateway& g = *f.Gw;
    o << "gateway{";
    if (g.Metadata) {
      for (const auto& [k, v] : *g.Metadata) o << k << "=" << v << ";";
    }
    put(o, g.LogLevel);
    put(o, g.CertPath);
    put(o, g.HttpPort);
    if (g.MetaConfig) put(o, g.MetaConfig->IncludeHostname);
    o << "}";
  }
  if (f.Cl) {
    o << "cloud{";
    put(o, f.Cl->CredFile);
    put(o, f.Cl->ResourceName);
    o << "}";
  }
  for (const Item& i : f.Items) {
    o << "item " << i.Name << "{";
    put(o, i.Port);
    if (i.Tags) {
      for (const auto& t : *i.Tags) o << t << ",";
    }
    o << "}";
  }
  if (!f.V.IsNil()) o << "v=" << f.V.GoString();
  put(o, f.Ratio);
  if (f.Numbers) {
    for (int64_t n : *f.Numbers) o << n << ",";
  }
  if (f.Meta) {
    for (const auto& [k, v] : *f.Meta) o << k << "=" << v.GoString() << ";";
  }
  return o.str();
}

void put(std::ostream& o, const Server& s) {
  o << s.Host;
  put(o, s.Port);
}
std::string Render(const Loose& l) {
  std::ostringstream o;
  if (l.Srv) put(o, *l.Srv);
  if (l.Servers) {
    for (const auto& [k, v] : *l.Servers) {
      o << k << "=";
      put(o, v);
    }
  }
  for (const auto& [k, a] : l.Rest) o << k << " at " << a->Expr->Range().String() << ";";
  return o.str();
}

std::string Texts(const zeft::Diagnostics& diags) {
  std::string s;
  for (const auto& d : diags) s += d->Error() + "\n";
  return s;
}

std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(TRESK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Variables and functions for the files that call them (the program
// decodes without either; other users of the decoder give both).
zeft::EvalContextPtr Context() {
  zeft::value::FunctionSpec upper;
  upper.Params = {zeft::value::Parameter{"s", "", Type::String()}};
  upper.ReturnType = Type::String();
  upper.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    return zeft::value::StringVal(base::ToUpperASCII(args[0].AsString()));
  };
  zeft::value::FunctionSpec join;
  join.VarParam = zeft::value::Parameter{"s", "", Type::String()};
  join.ReturnTypeFunc = [](const std::vector<Value>&) -> base::Result<Type> { return Type::String(); };
  join.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    std::string out;
    for (const auto& a : args) out += a.AsString() + "-";
    return zeft::value::StringVal(out);
  };
  zeft::value::FunctionSpec fail;
  fail.Params = {zeft::value::Parameter{"n", "", Type::Number()}};
  fail.ReturnType = Type::Number();
  fail.Impl = [](const std::vector<Value>&, const Type&) -> base::Result<Value> {
    return zeft::value::NewArgErrorf(0, "refused");
  };
  const Value known = zeft::value::ObjectVal({{"a", zeft::value::NumberIntVal(1)}});
  return zeft::NewEvalContext(
      std::map<std::string, Value>{
          {"var", zeft::value::ObjectVal({{"region", zeft::value::StringVal("eu")},
                                          {"ports", zeft::value::ListVal({zeft::value::NumberIntVal(80),
                                                                          zeft::value::NumberIntVal(443)})}})},
          // Values not known yet, null, marked, and collections of each
          // kind.
          {"us", zeft::value::UnknownVal(Type::String())},
          {"un", zeft::value::UnknownVal(Type::Number())},
          {"ub", zeft::value::UnknownVal(Type::Bool())},
          {"ul", zeft::value::UnknownVal(Type::List(Type::String()))},
          {"ud", zeft::value::DynamicVal()},
          {"rs", zeft::value::UnknownVal(Type::String()).Refine().NotNull().StringPrefix("ab").NewValue()},
          {"ns", zeft::value::NullVal(Type::String())},
          {"ms", zeft::value::StringVal("secret").WithMark("m")},
          {"mo", known.WithMark("m")},
          {"xs", zeft::value::ListVal({zeft::value::StringVal("p"), zeft::value::StringVal("q")})},
          {"mp", zeft::value::MapVal({{"a", zeft::value::NumberIntVal(1)}, {"b", zeft::value::NumberIntVal(2)}})},
          {"st", zeft::value::SetVal({zeft::value::StringVal("a"), zeft::value::StringVal("b")})},
          {"os", zeft::value::ListVal({known, known})}},
      std::map<std::string, zeft::value::Function>{{"upper", zeft::value::Function::New(upper)},
                                                   {"join", zeft::value::Function::New(join)},
                                                   {"fail", zeft::value::Function::New(fail)}});
}

struct Case {
  std::string name;  // the file name, which picks the syntax
  std::string src;
  bool withContext = false;
  bool loose = false;  // decoded into Loose rather than File
};

std::vector<Case> Cases() {
  std::vector<Case> cases = {
      {"null.zeft", "v = null\n"},
      {"gateway.zeft", ReadSource("examples/gateway.zeft")},
      {"gateway.json", ReadSource("examples/gateway.json")},
      {"templated.zeft", ReadSource("examples/templated.zeft")},
      // Templates: interpolations, directives, heredocs, strip markers.
      {"templates.zeft",
       "v = {\n"
       "  a = \"x-${1 + 2}-${true}-${\"in\"}\"\n"
       "  b = \"%{for i, s in [\"p\", \"q\"]}${i}:${s}%{if i == 0},%{else};%{endif}%{endfor}\"\n"
       "  c = <<-EOT\n"
       "    line ${\"one\"}\n"
       "    %{~ for k, x in {m = 1, n = 2} ~}\n"
       "    ${k}=${x}\n"
       "    %{~ endfor ~}\n"
       "    EOT\n"
       "  d = \"%%{literal} $${also}\"\n"
       "}\n"},
      // For expressions, conditionals, splats, operators, indexing.
      {"expressions.zeft",
       "v = {\n"
       "  list = [for i, x in [1, 2, 3, 4] : x * i if x % 2 == 0]\n"
       "  obj = {for s in [\"a\", \"b\", \"a\"] : s => upper(s)...}\n"
       "  cond = 1 > 2 ? \"no\" : (3 >= 3 && !false || null == null ? \"yes\" : \"never\")\n"
       "  splat = [{n = 1, m = [1]}, {n = 2, m = [2]}][*].n\n"
       "  attrsplat = [{n = 1}, {n = 2}].*.n\n"
       "  single = {n = 5}[*].n\n"
       "  index = [[10, 20], [30]][0][1]\n"
       "  attr = {a = {b = \"deep\"}}.a.b\n"
       "  arith = -(7 / 2) - 5 % 3 + 2 * 3\n"
       "  call = join(\"a\", \"b\", var.region)\n"
       "  ports = [for p in var.ports : p + 1]\n"
       "  failing = true ? 0 : fail(1)\n"
       "}\n",
       true},
      // Numbers: big exponents, written out and added.
      {"numbers.zeft",
       "v = [1.5e300000000, \"${1.5e3000}\", 1e400 + 1, 0.1 + 0.2, -9223372036854775808, 18446744073709551616 * 2,\n"
       "     \"${1 / 3}\", 2e-400 * 3]\n"
       "numbers = [1, 2e3, -4]\n"
       "ratio = 0.25\n"},
      {"numbers.json", "{\"v\": [1.5e300000000, \"${1.5e3000}\", 1e-400, 12345678901234567890123], \"ratio\": 1e2}"},
      // Text that normalisation changes: combining marks, precomposed
      // letters that decompose, Hangul syllables and jamo (U+11A7 stays
      // apart).
      {"unicode.zeft",
       "v = {\n"
       "  \"e\xcc\x81\" = \"\xc7\x95\xe1\xbe\x82 ${\"A\xcc\x8a\"}\"\n"
       "  \"\xea\xb0\x80\xe1\x86\xa7\" = \"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8 \\u00e9\\U0001F600\"\n"
       "  \"\xea\xb0\x80\" = \"x\"\n"
       "}\n"},
      {"unicode.json",
       "{\"v\": {\"e\\u0301\": \"\xc7\x95\xe1\xbe\x82\", \"\\uac00\\u11a7\": \"\xe1\x84\x80\xe1\x85\xa1\", "
       "\"\\uac00\": \"${\\\"\\u212b\\\"}\"}}"},
      // JSON objects and arrays nested, with expressions in strings.
      {"nested.json",
       "{\"gateway\": {\"log_level\": \"${\\\"de\\\"}bug\", \"http_port\": 8080, \"metadata\": {\"a\": \"1\", \"b\": "
       "\"%{if true}yes%{endif}\"}, \"meta_config\": [{\"use_hostname\": false}]},\n"
       " \"item\": {\"one\": {\"port\": 1, \"tags\": [\"x\", \"y\"]}, \"two\": [{\"port\": 2}]},\n"
       " \"v\": {\"deep\": [[1, [2, {\"k\": null}]], {\"e\": []}, {}], \"b\": true},\n"
       " \"meta\": {\"m\": [1, \"a\", {\"z\": false}]}, \"numbers\": [1, 2, 3]}"},
      // Blocks with labels, lists of text.
      {"blocks.zeft",
       "item \"one\" {\n  port = 80\n  tags = [\"a\", \"b\"]\n}\n"
       "item \"two\" {\n  port = 8000 + 443\n}\n"
       "meta = {\n  k = [1, \"two\", {three = 3}]\n}\n"},
      // Diagnostics: unknown names, types that do not fit, out of range,
      // duplicates, missing labels, unknown JSON properties.
      {"unknown.zeft",
       "gateway {\n  log_levle = \"info\"\n  http_port = \"eighty\"\n  metadata = {a = [1]}\n  cert_path = 1e400\n}\n"
       "clod {\n}\nitem {\n}\nitem \"x\" {\n  port = 70000\n  tags = \"no\"\n}\nitem \"y\" \"z\" {\n}\n"
       "numbers = [1, \"a\", 2.5, 1e30]\nratio = \"half\"\ncloud = 1\n"},
      {"duplicates.zeft",
       "v = {a = 1, a = 2}\nmeta = {\"e\xcc\x81\" = 1, \"\xc3\xa9\" = 2}\n"},
      {"blocks-twice.zeft", "gateway {\n  log_level = \"a\"\n}\ngateway {\n}\n"},
      // More of the native syntax: escapes, comments, heredocs, keys from
      // expressions, legacy indexes, expansion of arguments, for over
      // objects with grouping, nested directives.
      {"native.zeft",
       "/* a block comment */\n"
       "// a line comment\n"
       "v = {\n"
       "  esc = \"tab\\tnl\\nq\\\"bs\\\\u\\u00e9\\U0001F600\"\n"
       "  (\"com${\"puted\"}\") = 1\n"
       "  legacy = [[1, 2]].0[1]\n"
       "  expand = join([\"p\", \"q\"]...)\n"
       "  grouped = {for k, v in {a = 1, b = 2, c = 1} : v => k...}\n"
       "  keys = [for k, v in {z = 1, y = 2} : \"${k}${v}\"]\n"
       "  nested = \"%{if true}%{for x in [1, 2]}[%{if x == 2}two%{else}${x}%{endif}]%{endfor}%{endif}\"\n"
       "  plain = <<EOT\n"
       "raw ${\"x\"} %{if false}no%{endif}\n"
       "EOT\n"
       "  splatnull = null[*]\n"
       "  str = \"${upper(\"a\")}${var.ports[0]}\"\n"
       "  \"\xce\xb1\xce\xb2\" = \"\xe1\xba\x9b\xcc\xa3\"\n"
       "}\n"
       "item \"\xc3\xa9\" { tags = [for t in [\"b\", \"a\"] : t] }\n",
       true},
      // JSON: escapes, surrogate pairs, comments, blocks as arrays, nulls.
      {"more.json",
       "{\"//\": \"a comment\", \"v\": {\"esc\": \"tab\\t\\\"q\\\" \\u00e9 \\ud83d\\ude00 \\/\", \"n\": null, "
       "\"nums\": [0, -0.5, 1E+3, 2e-2, 1e308, -1e309]},\n"
       " \"item\": [{\"a\": {\"port\": 3}}, {\"b\": {\"tags\": []}}], \"numbers\": [], \"meta\": {}}"},
      {"unknown.json",
       "{\"gateway\": {\"log_levle\": \"info\", \"http_port\": true, \"metadata\": [\"a\"]}, \"gateway2\": {},\n"
       " \"item\": {\"x\": {\"port\": -1, \"tags\": {\"a\": 1}}}, \"numbers\": [\"${nosuch}\"],"
       " \"ratio\": 1, \"ratio\": 2}"},
      {"evalerrors.zeft",
       "v = [nosuch, [1][5], {a = 1}.b, \"${[1]}\", 1 + \"x\", [for x in 5 : x], {for x in [1] : x => 1}, "
       "true ? 1 : [], null.a, -\"s\", !1, upper(1), fail(2), var.nope]\n",
       true},
      // Values not known yet, null or marked, in every kind of expression.
      {"unknowns.zeft",
       "v = [\"${us}-x\", \"%{if ub}a%{else}b%{endif}\", un + 1, ub ? 1 : 2, us == \"x\", [for x in ul : x],\n"
       "     ul[*], {for k, v in mp : k => v if v > un}, rs, \"${rs}c\", ud, ud.a, ns == null, ms, mo.a,\n"
       "     [for s in st : s], xs[0], os[*].a, {for o in os : \"k\" => o...}, !ub, -un, ub && true,\n"
       "     upper(us), join(xs...), upper(ms), \"%{for x in ul}${x}%{endfor}\", ul[0], mp[us]]\n",
       true},
      {"conditionals.zeft",
       "v = [ub ? {a = 1} : {b = 2}, ub ? {a = 1} : {a = \"x\"}, ub ? [1] : [1, 2], ub ? [1] : [\"a\"],\n"
       "     ub ? xs : [1], ub ? mp : {a = \"x\"}, ub ? 1 : \"one\", ub ? null : 1, true ? ns : \"a\",\n"
       "     ub ? os : [{b = 1}], null ? 1 : 2, \"x\" ? 1 : 2, ub ? un : 5, ub ? rs : \"abz\"]\n",
       true},
      // A record that keeps what it does not name, takes an object into a
      // record and a map of records.
      {"loose.zeft",
       "server = {host = \"a\", port = 1}\nservers = {one = {host = \"b\", port = 2}, two = {host = \"c\", port = \"3\"}}\n"
       "other = [for x in [1] : x]\nmore = \"${1}\"\n",
       false, true},
      {"loose.json",
       "{\"server\": {\"host\": \"a\", \"port\": 1}, \"servers\": {\"one\": {\"host\": \"b\", \"port\": 2}}, "
       "\"other\": [1, {\"x\": null}], \"more\": \"y\"}",
       false, true},
      {"loose-wrong.zeft",
       "server = \"a\"\nservers = {one = 1}\nx = {host = \"b\", port = [1]}\nblock {\n}\n", false, true},
      // Syntax errors in each syntax.
      {"syntax.zeft", "gateway {\n  log_level = \n  = 2\n}\n\"${\"\nv = [1, 2\n"},
      {"syntax.json", "{\"gateway\": {\"log_level\": \"info\",, \"http_port\": 08}, \"v\": [1, 2"},
  };
  return cases;
}

// What a decode of a file gives when nothing fails.
struct Expected {
  std::string diags, record;
  uint64_t allocations = 0, checks = 0;
};

// One decode of c into a fresh record under an outer scope that sees every
// block the decode allocates, failing the allocation or the check numbered
// failAllocation or failCheck (0: none), and how it ended. What it ended
// with is compared inside the scope, so that nothing allocated there
// outlives it unless the decode went wrong.
struct Outcome {
  bool refused = false;   // with the one diagnostic of the limit that failed
  bool unharmed = false;  // with the result of a decode that met no limit
  std::string told;       // what it ended with, when neither
  uint64_t allocations = 0, checks = 0;
  int64_t leftOver = 0;   // bytes still allocated once all is freed
};

template <class R>
std::string Told(const zeft::Diagnostics& diags, const R& f) {
  return Texts(diags) + (diags.empty() ? Render(f) : std::string());
}

template <class R>
Expected Baseline(const Case& c, const zeft::EvalContextPtr& ctx) {
  R f;
  mpfr_free_cache();
  costscope::FailureInjection count;
  zeft::Diagnostics diags =
      zeft::zeftsimple::DecodeInto(c.name, c.src, c.withContext ? ctx : nullptr, gz::TypeOf<R>(), &f);
  return {Texts(diags), diags.empty() ? Render(f) : "", count.Allocations(), count.Checks()};
}

template <class R>
Outcome DecodeOnce(const Case& c, const zeft::EvalContextPtr& ctx, const Expected& want, uint64_t failAllocation,
                   uint64_t failCheck) {
  Outcome out;
  // MPFR keeps a few of the integers it works with for the next
  // computation (a pool of its thread): emptied before and after, so that
  // what it keeps is not taken for what the decode leaves behind.
  mpfr_free_cache();
  costscope::Scope outer;
  {
    R f;
    zeft::Diagnostics diags;
    {
      costscope::FailureInjection inject(failAllocation, failCheck);
      diags = zeft::zeftsimple::DecodeInto(c.name, c.src, c.withContext ? ctx : nullptr, gz::TypeOf<R>(), &f);
      out.allocations = inject.Allocations();
      out.checks = inject.Checks();
    }
    if (diags.size() == 1) {
      const std::string& summary = diags[0]->Summary;
      const std::string& detail = diags[0]->Detail;
      out.refused = failAllocation ? summary == "Configuration too large" &&
                                         detail.rfind("Reading " + c.name + " takes more than", 0) == 0
                                   : summary == "Configuration takes too long" &&
                                         detail.rfind("Evaluating " + c.name + " takes more than", 0) == 0;
    }
    if (!out.refused) {
      const std::string diagsText = Texts(diags);
      out.unharmed = diagsText == want.diags && (!diags.empty() || Render(f) == want.record);
    }
    if (!out.refused && !out.unharmed) out.told = Told(diags, f);
  }
  mpfr_free_cache();
  out.leftOver = outer.Used();
  return out;
}

// Fails each allocation of a decode of c in turn, then each check; adds
// how many there were to the totals.
template <class R>
void FailEachInTurn(const Case& c, const zeft::EvalContextPtr& ctx, uint64_t* allocations, uint64_t* checks) {
  // A first decode fills what the decoder keeps for every decode after it
  // (record plans), so that the ones measured below leave nothing.
  Baseline<R>(c, ctx);
  const Expected want = Baseline<R>(c, ctx);
  ASSERT_GT(want.allocations, 0u) << c.name;
  ASSERT_EQ(want.diags.find("Configuration too"), std::string::npos) << c.name << ": " << want.diags;
  const Outcome again = DecodeOnce<R>(c, ctx, want, 0, 0);
  ASSERT_TRUE(again.unharmed) << c.name << ": " << again.told;
  ASSERT_EQ(again.leftOver, 0) << c.name;
  ASSERT_EQ(again.allocations, want.allocations) << c.name;
  *allocations += want.allocations;
  *checks += want.checks;
  for (uint64_t n = 1; n <= want.allocations; n++) {
    const Outcome o = DecodeOnce<R>(c, ctx, want, n, 0);
    ASSERT_TRUE(o.refused || o.unharmed) << c.name << ", allocation " << n << " of " << want.allocations
                                         << " failed, gave:\n"
                                         << o.told << "\nnot:\n"
                                         << want.diags << want.record;
    ASSERT_EQ(o.leftOver, 0) << c.name << ", allocation " << n << " failed: bytes not given back";
  }
  for (uint64_t n = 1; n <= want.checks; n++) {
    const Outcome o = DecodeOnce<R>(c, ctx, want, 0, n);
    ASSERT_TRUE(o.refused) << c.name << ", check " << n << " of " << want.checks << " failed, gave:\n" << o.told;
    ASSERT_EQ(o.leftOver, 0) << c.name << ", check " << n << " failed: bytes not given back";
  }
}

TEST(DecodeLimits, EveryFailedAllocationAndCheckEndsTheDecodeCleanly) {
  const zeft::EvalContextPtr ctx = Context();
  uint64_t allocations = 0, checks = 0;
  for (const Case& c : Cases()) {
    if (c.loose) {
      FailEachInTurn<Loose>(c, ctx, &allocations, &checks);
    } else {
      FailEachInTurn<File>(c, ctx, &allocations, &checks);
    }
    if (HasFatalFailure()) return;
  }
  std::printf("%llu allocations and %llu checks failed in turn\n", static_cast<unsigned long long>(allocations),
              static_cast<unsigned long long>(checks));
}

}  // namespace zeftlimitstest
