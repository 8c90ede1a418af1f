/*
 * Checks the evaluators from source text to value and diagnostics. A table of expressions runs
 * through one parameterised test that compares a compact rendering of the value and the ordered
 * diagnostic summaries. Separate tests then look at what the rendering leaves out: marks,
 * refinements, source ranges, the expression a diagnostic names, and the use of one tree from
 * several threads. Most of them parse with MustParse and evaluate either without a context or in
 * the one from FullContext. The last test replays the stored fuzzer inputs from the source
 * directory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.h"
#include "zeft/ext/customdecode/customdecode.h"
#include "zeft/value/function.h"
#include "zeft/zeftsyntax/call_extra.h"
#include "zeft/zeftsyntax/eval_fuzz_input.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {
namespace {

using value::Value;

// A compact rendering of a value for table comparisons.
std::string Render(const Value& v) {
  // Comes first, so a null of any type prints the same and the tables do not show its type.
  if (v.IsNull()) return "null";
  // A bare "?" is the dynamic unknown; with a known type the name follows, as in "?number".
  if (!v.IsKnown()) return v.type().IsDynamic() ? "?" : "?" + v.type().FriendlyName();
  const auto& t = v.type();
  // Quoting keeps the string "1" apart from the number 1.
  if (t.IsString()) return base::Quote(v.AsString());
  if (t.IsNumber()) return v.AsNumber().String();
  if (t.IsBool()) return v.True() ? "true" : "false";
  // Lists, tuples and sets share the same brackets, so a table row cannot tell which of them came
  // back.
  if (t.IsList() || t.IsTuple() || t.IsSet()) {
    std::string out = "[";
    const auto& elems = v.Elements();
    for (size_t i = 0; i < elems.size(); i++) out += (i ? ", " : "") + Render(elems[i]);
    return out + "]";
  }
  if (t.IsMap() || t.IsObject()) {
    std::string out = "{";
    bool first = true;
    // Prints in the order of the attribute map, not of the source: { (true) = 1, 1 = 2 } gives
    // {1=2, true=1}.
    for (const auto& [k, e] : v.Attributes()) {
      out += (first ? "" : ", ") + k + "=" + Render(e);
      first = false;
    }
    return out + "}";
  }
  return v.GoString();
}

ExpressionPtr MustParse(const std::string& src) {
  auto [expr, diags] = ParseExpression(src, "test.zeft", Pos{1, 1, 0});
  EXPECT_FALSE(diags.HasErrors()) << src << ": " << diags.Error();
  return expr;
}

value::Function StringFunc(std::function<std::string(const std::string&)> impl) {
  value::FunctionSpec spec;
  spec.Params = {value::Parameter{"str", "", value::Type::String()}};
  spec.ReturnType = value::Type::String();
  // Captures impl by value, since the function outlives this helper's parameter. The argument is
  // read unchecked, which relies on the call refusing nulls.
  spec.Impl = [impl](const std::vector<Value>& args, const value::Type&) -> base::Result<Value> {
    return value::StringVal(impl(args[0].AsString()));
  };
  return value::Function::New(spec);
}

// A function of two numbers, or of at least one with a variadic tail.
value::Function SumFunc(bool variadic) {
  value::FunctionSpec spec;
  spec.Params = {value::Parameter{"a", "", value::Type::Number()}};
  // Both forms need "a". The variadic one takes any number after it, which is why sumall()
  // complains about "a" and sum(1) about "b".
  if (variadic) {
    spec.VarParam = value::Parameter{"rest", "", value::Type::Number()};
  } else {
    spec.Params.push_back(value::Parameter{"b", "", value::Type::Number()});
  }
  spec.ReturnType = value::Type::Number();
  spec.Impl = [](const std::vector<Value>& args, const value::Type&) -> base::Result<Value> {
    value::Number sum;
    // Add returns a result that could hold an error; it is dereferenced directly because the tests
    // add only small numbers.
    for (const auto& a : args) sum = *sum.Add(a.AsNumber());
    return value::NumberVal(sum);
  };
  return value::Function::New(spec);
}

// Fails in two ways to cover both reports. Zero returns a plain error, reported as "Error in
// function call"; any other number returns an argument error, reported as "Invalid function
// argument" for "x".
value::Function FailingFunc() {
  value::FunctionSpec spec;
  spec.Params = {value::Parameter{"x", "", value::Type::Number()}};
  spec.ReturnType = value::Type::Number();
  spec.Impl = [](const std::vector<Value>& args, const value::Type&) -> base::Result<Value> {
    if (args[0].AsNumber().IsZero()) return base::New("zero is not welcome");
    return value::NewArgErrorf(0, "must be zero");
  };
  return value::Function::New(spec);
}

// Several tests depend on the exact names here, because the "Did you mean" texts are picked from
// them: nmae suggests "name", uper suggests "upper" and ns::alpa suggests ns::alpha. A new name
// that lies closer to one of these can change the expected text.
EvalContextPtr FullContext() {
  std::map<std::string, Value> vars{
      {"name", value::StringVal("world")},
      {"xs", value::ListVal({value::StringVal("p"), value::StringVal("q")})},
      {"i", value::NumberIntVal(0)},
      {"unk", value::UnknownVal(value::Type::String())},
      {"unkbool", value::UnknownVal(value::Type::Bool())},
      {"unklist", value::UnknownVal(value::Type::List(value::Type::String()))},
      {"nolist", value::NullVal(value::Type::List(value::Type::String()))},
      {"noobj", value::NullVal(value::Type::Object({{"a", value::Type::String()}}))},
      {"emptyobjs", value::ListValEmpty(value::Type::Object({{"name", value::Type::String()}}))},
      {"secret", value::StringVal("s").WithMark("sensitive")},
      {"flag", value::True().WithMark("sensitive")},
  };
  std::map<std::string, value::Function> funcs{
      {"upper", StringFunc([](const std::string& s) {
         std::string o = s;
         // Goes through unsigned char because toupper is undefined for negative values other than
         // EOF, and plain char may be signed.
         for (auto& c : o) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return o;
       })},
      {"lower", StringFunc([](const std::string& s) { return s; })},
      {"sum", SumFunc(false)},
      {"sumall", SumFunc(true)},
      {"fail", FailingFunc()},
      {"ns::alpha", StringFunc([](const std::string& s) { return s; })},
  };
  return NewEvalContext(vars, funcs);
}

// One row of the table. With withContext false the expression is evaluated with a null context,
// where variables and function calls are refused, not looked up.
struct Case {
  const char* src;
  bool withContext;
  const char* want;                    // Render of the value
  std::vector<std::string> summaries;  // summaries of the diagnostics, in order
  const char* detail = "";             // the first diagnostic's detail, when given
};

class EvalTable : public ::testing::TestWithParam<Case> {};

TEST_P(EvalTable, ValueAndDiagnostics) {
  const Case& c = GetParam();
  ExpressionPtr expr = MustParse(c.src);
  ASSERT_TRUE(expr);
  // The context is built anew for each row, so no row can affect another.
  auto [val, diags] = expr->Value(c.withContext ? FullContext() : nullptr);
  EXPECT_EQ(Render(val), c.want) << c.src;
  std::vector<std::string> got;
  for (const auto& d : diags) got.push_back(d->Summary);
  // Compares the whole list, so a surplus diagnostic, a lacking one or a changed order fails the
  // row.
  EXPECT_EQ(got, c.summaries) << c.src << ": " << diags.Error();
  // The emptiness test only guards the access to the first element; a row that expects a
  // diagnostic and gets none has failed already.
  if (*c.detail && !diags.empty()) {
    EXPECT_EQ(diags[0]->Detail, c.detail) << c.src;
  }
}

// Some rows pin down easily confused rules. 1 < 2 < 3 fails because 1 < 2 gives a bool, which is
// no number for the second comparison. The [*] splat applies the index to every element, so .a[0]
// gives [1, 3]; the .* splat applies it to the finished list, giving [1, 2]. A conditional reports
// errors only from the chosen branch, so true ? 1 : a is fine. With the loop filter if nonsense,
// the unknown list hides the unknown name.
const Case kCases[] = {
    // Literals, operators.
    {"1 + 2 * 3", false, "7", {}},
    {"\"1\" + 2", false, "3", {}},
    {"1 + null", false, "?number", {"Operation failed"}},
    {"\"a\" + 1", false, "?number", {"Invalid operand"}, "Unsuitable value for left operand: a number is required."},
    {"true + false", false, "?number", {"Invalid operand", "Invalid operand"}},
    {"null == null", false, "true", {}},
    {"1 == \"1\"", false, "false", {}},
    {"-\"5\"", false, "-5", {}},
    {"!1", false, "?bool", {"Invalid operand"}},
    {"0 / 0", false, "?number", {"Operation failed"}},
    {"1 < 2 < 3", false, "?bool", {"Invalid operand"}},
    {"false && x", false, "?bool", {"Variables not allowed"}},
    {"true || unkbool", true, "?bool", {}},
    {"10 % 4 - 1", false, "1", {}},
    // Variables, traversals, indexes.
    {"a", false, "?", {"Variables not allowed"}, "Variables may not be used here."},
    {"a.b.c", false, "?", {"Variables not allowed"}},
    {"nmae", true, "?", {"Unknown variable"}, "There is no variable named \"nmae\". Did you mean \"name\"?"},
    {"xs[i]", true, "\"p\"", {}},
    {"x[i]", false, "?", {"Variables not allowed", "Variables not allowed"}},
    {"(a)", false, "?", {"Variables not allowed"}},
    {"[1, b, \"c\"]", false, "[1, ?, \"c\"]", {"Variables not allowed"}},
    // Object constructors.
    {"{ a = b }", false, "{a=?}", {"Variables not allowed"}},
    {"{ a = 1, \"a\" = 2 }", false, "{a=2}", {}},
    {"{ null = 1, true = 2 }", false, "{null=1, true=2}", {}},
    {"{ (true) = 1, 1 = 2 }", false, "{1=2, true=1}", {}},
    {"{ (xs) = 1 }", true, "?", {"Incorrect key type"}},
    {"{ a.b = 1 }", false, "?", {"Ambiguous attribute key"}},
    {"{ (a.b) = 1 }", false, "?", {"Variables not allowed"}},
    {"{ (unk) = 1 }", true, "?", {}},
    {"{ (null) = 1 }", false, "?", {"Null value as key"}},
    // Conditionals.
    {"true ? 1 : 2", false, "1", {}},
    {"false ? 1 : 2", false, "2", {}},
    {"true ? \"x\" : {}", false, "?", {"Inconsistent conditional result types"},
     "The true and false result expressions must have consistent types. The 'true' value is string, but the 'false' "
     "value is object."},
    {"true ? {a=1, b=2} : {a=3, c=4}", false, "?", {"Inconsistent conditional result types"},
     "The true and false result expressions must have consistent types. The 'true' value includes object attribute "
     "\"b\", which is absent in the 'false' value."},
    {"true ? [1, 2] : [1, 2, 3]", false, "?", {"Inconsistent conditional result types"},
     "The true and false result expressions must have consistent types. The 'true' tuple has length 2, but the "
     "'false' tuple has length 3."},
    {"null ? 1 : 2", false, "?number", {"Null condition"}},
    {"\"x\" ? 1 : 2", false, "?number", {"Incorrect condition type"}},
    {"\"true\" ? 1 : 2", false, "1", {}},
    {"true ? null : \"s\"", false, "null", {}},
    {"unkbool ? null : null", true, "null", {}},
    {"true ? 1 : a", false, "1", {}},
    {"false ? a : 2", false, "2", {}},
    {"unkbool ? a : 2", true, "?", {}},
    // Templates.
    {"\"a-${5}\"", false, "\"a-5\"", {}},
    {"\"${true}\"", false, "true", {}},
    {"\"${null}\"", false, "null", {}},
    {"\"x${null}\"", false, "\"x\"", {"Invalid template interpolation value"},
     "The expression result is null. Cannot include a null value in a string template."},
    {"\"a${[1]}b${c}\"", false, "?string",
     {"Invalid template interpolation value", "Variables not allowed"}},
    {"\"a  ${~ \"b\" ~}  c\"", false, "\"abc\"", {}},
    {"<<-EOT\n    hello\n      world\n    EOT\n", false, "\"hello\\n  world\\n\"", {}},
    {"\"%{ for x in [\"x\", \"y\", \"z\"] }${x}%{ endfor }\"", false, "\"xyz\"", {}},
    {"\"%{ for x in [\"x\", null, \"z\"] }${x}%{ endfor }\"", false, "\"\"",
     {"Invalid template interpolation value"}},
    {"\"%{ if 1 > 0 }yes%{ else }no%{ endif }\"", false, "\"yes\"", {}},
    {"\"%{ if false }yes%{ else }no%{ endif }!\"", false, "\"no!\"", {}},
    {"\"hello ${name}\"", true, "\"hello world\"", {}},
    {"\"e\\u0301\"", false, "\"\xc3\xa9\"", {}},
    // Function calls.
    {"upper(\"a\", b)", false, "?", {"Function calls not allowed"}, "Functions may not be called here."},
    {"upper(\"a\")", true, "\"A\"", {}},
    {"uper(\"a\")", true, "?", {"Call to unknown function"},
     "There is no function named \"uper\". Did you mean \"upper\"?"},
    {"xyz(1)", true, "?", {"Call to unknown function"}, "There is no function named \"xyz\"."},
    {"ns::alpa(\"a\")", true, "?", {"Call to unknown function"},
     "There is no function named \"alpa\" in namespace ns::. Did you mean ns::alpha?"},
    {"other::alpha(\"a\")", true, "?", {"Call to unknown function"},
     "There are no functions in namespace \"other::\"."},
    {"sum(1)", true, "?", {"Not enough function arguments"},
     "Function \"sum\" expects 2 argument(s). Missing value for \"b\"."},
    {"sumall()", true, "?", {"Not enough function arguments"},
     "Function \"sumall\" expects at least 1 argument(s). Missing value for \"a\"."},
    {"sum(1, 2, 3)", true, "?", {"Too many function arguments"}, "Function \"sum\" expects only 2 argument(s)."},
    {"sum(1, 2)", true, "3", {}},
    {"sum([1, 2]...)", true, "3", {}},
    {"sumall(1, [2, 3, 4]...)", true, "10", {}},
    {"sumall(unklist...)", true, "?", {}},
    {"sumall(\"s\"...)", true, "?", {"Invalid expanding argument value"},
     "The expanding argument (indicated by ...) must be of a tuple, list, or set type."},
    {"sumall(nolist...)", true, "?", {"Invalid expanding argument value"},
     "The expanding argument (indicated by ...) must not be null."},
    {"sum(1, \"x\")", true, "?", {"Invalid function argument"},
     "Invalid value for \"b\" parameter: a number is required."},
    {"sum(1, null)", true, "?", {"Invalid function argument"}},
    {"fail(0)", true, "?", {"Error in function call"}, "Call to function \"fail\" failed: zero is not welcome."},
    {"fail(1)", true, "?", {"Invalid function argument"}, "Invalid value for \"x\" parameter: must be zero."},
    // For expressions.
    {"[for i, v in [\"a\", \"b\"]: \"${i}=${v}\"]", false, "[\"0=a\", \"1=b\"]", {}},
    {"[for x in [1, 2, 3, 4]: x * 10 if x % 2 == 0]", false, "[20, 40]", {}},
    {"[for k, v in {b = 1, a = 2}: k]", false, "[\"a\", \"b\"]", {}},
    {"{for s in [\"a\", \"b\", \"a\"]: s => 1}", false, "{a=1, b=1}", {"Duplicate object key"},
     "Two different items produced the key \"a\" in this 'for' expression. If duplicates are expected, use the "
     "ellipsis (...) after the value expression to enable grouping by key."},
    {"{for s in [\"a\", \"b\", \"a\"]: s => s...}", false, "{a=[\"a\", \"a\"], b=[\"b\"]}", {}},
    {"[for x in null: x]", false, "?", {"Iteration over null value"}},
    {"[for x in 5: x]", false, "?", {"Iteration over non-iterable value"},
     "A value of type number cannot be used as the collection in a 'for' expression."},
    {"[for x in [\"a\", \"b\"]: x if null]", false, "?", {"Condition is null"}},
    {"[for x in unklist: x if nonsense]", true, "?", {}},
    {"[for x in [\"a\"]: y]", false, "[?]", {"Unknown variable"}},
    {"{for x in [\"a\", \"b\"]: null => x}", false, "?", {"Invalid object key"}},
    {"[for x in [1, 2]: x if false]", false, "[]", {}},
    {"{for x in [1, 2]: x => x if false}", false, "{}", {}},
    // Splats.
    {"[{a=[1,2]},{a=[3,4]}][*].a[0]", false, "[1, 3]", {}},
    {"[{a=[1,2]},{a=[3,4]}].*.a[0]", false, "[1, 2]", {}},
    {"{a = 1}[*].a", false, "[1]", {}},
    {"noobj[*].a", true, "[]", {}},
    {"nolist[*]", true, "?", {"Splat of null value"}},
    {"emptyobjs[*].name", true, "[]", {}},
    {"[{a=1},{b=2}][*].a", false, "?tuple", {"Unsupported attribute"}},
    {"unklist[*]", true, "?list of string", {}},
};

// Turns each row into a test of its own, so one failing expression does not stop the others.
INSTANTIATE_TEST_SUITE_P(Native, EvalTable, ::testing::ValuesIn(kCases));

// Checks how much leading text survives when a template's result is unknown. "id-" is kept whole,
// "id" loses its last letter because that letter might combine with what comes next, and a
// template that starts with the unknown part has no prefix.
TEST(Eval, TemplatePrefixOfUnknown) {
  auto ctx = FullContext();
  struct {
    const char* src;
    const char* prefix;
  } cases[] = {{"\"id-${unk}\"", "id-"}, {"\"id${unk}\"", "i"}, {"\"${unk}x\"", ""}};
  for (const auto& c : cases) {
    auto [v, diags] = MustParse(c.src)->Value(ctx);
    EXPECT_FALSE(diags.HasErrors());
    ASSERT_FALSE(v.IsKnown()) << c.src;
    // The content is unknown, yet a template cannot turn out null, and callers may rely on that.
    EXPECT_TRUE(v.Range().DefinitelyNotNull()) << c.src;
    EXPECT_EQ(v.Range().StringPrefix(), c.prefix) << c.src;
  }
  // With the space that is 201 bytes of known text, well beyond the limit of 128, so the prefix
  // has to be cut.
  std::string longText(200, 'a');
  auto [v, diags] = MustParse("\"" + longText + " ${unk}\"")->Value(ctx);
  EXPECT_LE(v.Range().StringPrefix().size(), 128u);
  // Guards against dropping the prefix altogether when it is too long.
  EXPECT_FALSE(v.Range().StringPrefix().empty());
}

// Evaluates the join node by itself. Inside a template the result differs: TemplateExpr adds no
// text once an error is present, so the same kind of loop in the table renders as an empty string.
TEST(Eval, JoinKeepsGoodIterations) {
  // Built by hand with nothing but its Tuple set, which is all that evaluation needs here.
  auto join = std::make_shared<TemplateJoinExpr>();
  join->Tuple = MustParse("[for x in [\"x\", null, \"z\", null]: x]");
  auto [v, diags] = join->Value(nullptr);
  EXPECT_EQ(Render(v), "\"xz\"");
  ASSERT_EQ(diags.size(), 2u);
  // Both errors point at the whole tuple expression, not at the null element, because the join
  // takes its range from Tuple.
  for (const auto& d : diags) {
    EXPECT_EQ(d->Summary, "Invalid template interpolation value");
    EXPECT_EQ(d->Detail, "An iteration result is null. Cannot include a null value in a string template.");
    EXPECT_EQ(*d->Subject, join->Tuple->Range());
  }
  // Reuses the node with another operand. The inner tuple [1] has no string form, so it is
  // reported and "x" remains.
  join->Tuple = MustParse("[for x in [\"x\", [1]]: x]");
  auto [v2, diags2] = join->Value(nullptr);
  EXPECT_EQ(Render(v2), "\"x\"");
  ASSERT_EQ(diags2.size(), 1u);
  EXPECT_EQ(diags2[0]->Detail,
            "Cannot include one of the interpolation results into the string template: string required.");
}

// Pins down where marks end up. A marked template part marks the whole string, even an unknown
// one, and a marked key marks the object. The marks of a loop's filter reach the result, but those
// of a conditional's condition do not. In [secret][*] the mark stays on the element inside.
TEST(Eval, MarksTravelToResults) {
  auto ctx = FullContext();
  struct {
    const char* src;
    bool marked;
    const char* want;
  } cases[] = {
      {"\"x${secret}\"", true, "\"xs\""},
      {"\"${secret}${unk}\"", true, "?string"},
      {"flag ? 1 : 2", false, "1"},
      {"secret == \"s\"", true, "true"},
      {"[for x in [1]: x if flag]", true, "[1]"},
      {"{ (secret) = 1 }", true, "{s=1}"},
      {"[secret][*]", false, "[\"s\"]"},
  };
  for (const auto& c : cases) {
    auto [v, diags] = MustParse(c.src)->Value(ctx);
    EXPECT_FALSE(diags.HasErrors()) << c.src << ": " << diags.Error();
    // Takes marks from the top level only, which is why the splat row expects none although its
    // element is marked.
    auto [bare, marks] = v.Unmark();
    EXPECT_EQ(Render(bare), c.want) << c.src;
    EXPECT_EQ(marks.count("sensitive") == 1, c.marked) << c.src;
  }
}

// Index expressions whose key is marked: the key is read without its marks,
// and failures are reported as for an unmarked key.
TEST(Eval, IndexByMarkedKey) {
  // The sequence has two elements, so index 1 is the last valid one, 5 lies past the end and 0.5
  // is not a whole number. Each key carries a mark.
  auto ctx = NewEvalContext(std::map<std::string, Value>{
      {"xs", value::TupleVal({value::StringVal("p"), value::StringVal("q")})},
      {"n", value::NumberIntVal(5).WithMark("m")},
      {"one", value::NumberIntVal(1).WithMark("m")},
      {"half", value::ParseNumberVal("0.5")->WithMark("m")},
      {"k", value::StringVal("a").WithMark("m")},
      {"z", value::StringVal("z").WithMark("m")},
  });
  // A row sets either want or detail; a null want is what selects the failure checks.
  struct {
    const char* src;
    const char* want;    // rendering on success
    const char* detail;  // on failure
  } cases[] = {
      {"xs[one]", "\"q\"", nullptr},
      {"xs[n]", nullptr,
       "The given key does not identify an element in this collection value: the given index is greater than or "
       "equal to the length of the collection."},
      {"xs[half]", nullptr,
       "The given key does not identify an element in this collection value: indexing a sequence requires a whole "
       "number, but the given index has a fractional part."},
      {"{a = 1}[k]", "1", nullptr},
      {"{a = 1}[z]", nullptr, "The given key does not identify an element in this collection value."},
  };
  for (const auto& c : cases) {
    auto [v, diags] = MustParse(c.src)->Value(ctx);
    if (c.want) {
      EXPECT_FALSE(diags.HasErrors()) << c.src << ": " << diags.Error();
      // Unmarked first, so only the element is compared, whether or not the key's mark came along.
      EXPECT_EQ(Render(v.Unmark().first), c.want) << c.src;
      continue;
    }
    // Must be an ASSERT, because the lines below read the first diagnostic.
    ASSERT_EQ(diags.size(), 1u) << c.src << ": " << diags.Error();
    EXPECT_EQ(diags[0]->Summary, "Invalid index") << c.src;
    EXPECT_EQ(diags[0]->Detail, c.detail) << c.src;
  }
}

TEST(Eval, PrefixCutInsideMultibyteTextStaysValid) {
  // 127 ASCII bytes, then two-byte letters: byte 128 falls inside a letter.
  std::string text(127, 'a');
  // Adds 20 bytes, 147 in all, so the limit of 128 is certain to apply.
  for (int i = 0; i < 10; i++) text += "\xc3\xa9";
  auto [v, diags] = MustParse("\"" + text + "${unk}\"")->Value(FullContext());
  ASSERT_FALSE(v.IsKnown());
  std::string prefix = v.Range().StringPrefix();
  EXPECT_LE(prefix.size(), 128u);
  // The cut at 128 leaves 127 letters and half of a two-byte one. The half is dropped, and so is
  // the last "a", since a following character could combine with it: 126 remain.
  EXPECT_EQ(prefix, std::string(126, 'a'));
}

// Calls the description helper directly, with types alone. The expected texts have no full stop at
// the end; the table rows show it as part of the finished diagnostic.
TEST(Eval, ConditionalTypeMismatchDescriptions) {
  using value::Type;
  // These two differ in both directions, "b" against "c". Only the attribute absent from the
  // 'false' side is expected in the text, so that direction is checked first.
  Type objAB = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  Type objAC = Type::Object({{"a", Type::String()}, {"c", Type::Number()}});
  Type objA = Type::Object({{"a", Type::String()}});
  Type objANum = Type::Object({{"a", Type::List(Type::Number())}});
  Type objABool = Type::Object({{"a", Type::Bool()}});
  struct {
    Type t, f;
    const char* want;
  } cases[] = {
      {objAB, objAC, "The 'true' value includes object attribute \"b\", which is absent in the 'false' value"},
      {objA, objAC, "The 'false' value includes object attribute \"c\", which is absent in the 'true' value"},
      {objANum, objABool, "Type mismatch for object attribute \"a\": The 'true' value is list of number, but the "
                          "'false' value is bool"},
      {Type::Tuple({Type::String(), Type::String()}), Type::Tuple({Type::String(), Type::String(), Type::Bool()}),
       "The 'true' tuple has length 2, but the 'false' tuple has length 3"},
      {Type::Tuple({Type::String(), objA}), Type::Tuple({Type::String(), Type::Bool()}),
       "Type mismatch for tuple element 1: The 'true' value is object, but the 'false' value is bool"},
      {Type::List(objAB), Type::List(objAC),
       "Mismatched list element types: The 'true' value includes object attribute \"b\", which is absent in the "
       "'false' value"},
      {Type::List(Type::String()), Type::Set(Type::String()),
       "The 'true' value is list of string, but the 'false' value is set of string"},
      {Type::List(Type::List(objA)), Type::List(Type::List(objAB)),
       "At least one deeply-nested attribute or element is not compatible across both the 'true' and the 'false' "
       "value"},
  };
  // The rows also fix the depth of the explanation: a mismatch inside a list is described in
  // detail, while one inside a list of lists gets only the general sentence.
  for (const auto& c : cases) EXPECT_EQ(describeConditionalTypeMismatch(c.t, c.f), c.want);
}

// Written out in full, this number would have 100,000,001 digits, so the conversion to text has to
// keep its exponent.
TEST(Eval, HugeNumberInTemplateStaysShort) {
  auto [v, diags] = MustParse("\"x${1e100000000}\"")->Value(nullptr);
  ASSERT_FALSE(diags.HasErrors()) << diags.Error();
  ASSERT_TRUE(v.IsKnown());
  // The message is cut as well, or a failure would print the very text the test warns about.
  EXPECT_LT(v.AsString().size(), 64u) << v.AsString().substr(0, 64);
}

// With the condition unknown, the result must be 1 or 5. That is not enough for a value, but it
// gives a number that is not null and lies between the two, ends included.
TEST(Eval, UnknownConditionRefinesNumberBounds) {
  auto [v, diags] = MustParse("unkbool ? 1 : 5")->Value(FullContext());
  ASSERT_FALSE(diags.HasErrors());
  ASSERT_FALSE(v.IsKnown());
  auto r = v.Range();
  EXPECT_TRUE(r.DefinitelyNotNull());
  // Both start as false, so a true at the end can only have been set by the bound calls.
  bool loInc = false, hiInc = false;
  EXPECT_EQ(r.NumberLowerBound(&loInc).String(), "1");
  EXPECT_EQ(r.NumberUpperBound(&hiInc).String(), "5");
  EXPECT_TRUE(loInc);
  EXPECT_TRUE(hiInc);
}

TEST(Eval, DiagnosticsCarryRangesAndExpressions) {
  auto expr = MustParse("\"a\" + 1");
  auto [v, diags] = expr->Value(nullptr);
  ASSERT_EQ(diags.size(), 1u);
  // End columns are exclusive: the quoted "a" fills columns 1 to 3, and the whole operation, seven
  // characters long, ends at 8.
  EXPECT_EQ(diags[0]->Subject->String(), "test.zeft:1,1-4");
  EXPECT_EQ(diags[0]->Context->String(), "test.zeft:1,1-8");

  auto [v2, diags2] = MustParse("1 + null")->Value(nullptr);
  ASSERT_EQ(diags2.size(), 1u);
  EXPECT_EQ(diags2[0]->Subject->String(), "test.zeft:1,1-9");
  // Here the subject already covers the whole operation, so there is no wider context to show.
  EXPECT_FALSE(diags2[0]->Context);

  auto [v3, diags3] = MustParse("a.b.c")->Value(nullptr);
  ASSERT_EQ(diags3.size(), 1u);
  // Only the root name is the subject, although the expression named in the diagnostic spans all
  // of a.b.c.
  EXPECT_EQ(diags3[0]->Subject->String(), "test.zeft:1,1-2");
  EXPECT_TRUE(diags3[0]->Expression);

  auto [v4, diags4] = MustParse("sum(1)")->Value(FullContext());
  ASSERT_EQ(diags4.size(), 1u);
  // A missing argument has no text of its own, so the range covers the closing parenthesis in
  // column 6.
  EXPECT_EQ(diags4[0]->Subject->String(), "test.zeft:1,6-7");
  // any_cast needs the exact stored type, const included, and throws otherwise. Changing the
  // pointer type put into Extra breaks these lines.
  auto extra = std::any_cast<std::shared_ptr<FunctionCallDiagExtra>>(diags4[0]->Extra);
  EXPECT_EQ(extra->CalledFunctionName(), "sum");
  // The call was refused before the function ran, so there is no error from the function to carry.
  EXPECT_FALSE(extra->FunctionCallError());

  auto [v5, diags5] = MustParse("fail(0)")->Value(FullContext());
  auto extra5 = std::any_cast<std::shared_ptr<FunctionCallDiagExtra>>(diags5[0]->Extra);
  // The extra holds the function's own error, without the sentence that the diagnostic's detail
  // wraps around it.
  EXPECT_EQ(extra5->FunctionCallError().Message(), "zero is not welcome");

  auto [v6, diags6] = MustParse("ns::alpa(1)")->Value(FullContext());
  auto unknown = std::any_cast<std::shared_ptr<const FunctionCallUnknown>>(diags6[0]->Extra);
  // Name and namespace are kept apart, and the namespace keeps its trailing colons.
  EXPECT_EQ(unknown->CalledFunctionName(), "alpa");
  EXPECT_EQ(unknown->CalledFunctionNamespace(), "ns::");
}

// Each diagnostic names the expression it is about: the node that failed
// itself, or the child it blames, as a handle into the same tree.
TEST(Eval, DiagnosticsNameTheirExpression) {
  struct Case {
    std::string src;
    std::string summary;
    std::string exprRange;  // of the expression the diagnostic names
  };
  // The ranges show which node is blamed. In the template it is the null inside the interpolation,
  // columns 5 to 8, while for 1 + null it is the whole operation. A key in parentheses is named
  // with its parentheses.
  const std::vector<Case> cases = {
      {"\"a\" + 1", "Invalid operand", "test.zeft:1,1-4"},
      {"1 + null", "Operation failed", "test.zeft:1,1-9"},
      {"\"x${null}\"", "Invalid template interpolation value", "test.zeft:1,5-9"},
      {"{(null) = 1}", "Null value as key", "test.zeft:1,2-8"},
      {"[for x in null: x]", "Iteration over null value", "test.zeft:1,11-15"},
      {"[for x in [1]: x if null]", "Condition is null", "test.zeft:1,21-25"},
      {"null ? 1 : 2", "Null condition", "test.zeft:1,1-5"},
      {"a.b.c", "Variables not allowed", "test.zeft:1,1-6"},
      {"upper(null, 1)", "Too many function arguments", "test.zeft:1,1-15"},
  };
  for (const auto& c : cases) {
    auto expr = MustParse(c.src);
    // Only the "Variables not allowed" row needs the null context; with a context, the same source
    // would report an unknown variable.
    auto [v, diags] = expr->Value(c.summary == "Variables not allowed" ? nullptr : FullContext());
    ASSERT_FALSE(diags.empty()) << c.src;
    EXPECT_EQ(diags[0]->Summary, c.summary) << c.src;
    ASSERT_TRUE(diags[0]->Expression) << c.src;
    EXPECT_EQ(diags[0]->Expression->Range().String(), c.exprRange) << c.src;
    // The named node belongs to the tree that was evaluated.
    struct Finder : Walker {
      const Node* want = nullptr;
      bool found = false;
      Diagnostics Enter(const Node& n) override {
        // Compares addresses, so an equal copy of the node does not count as found.
        found = found || &n == want;
        return {};
      }
      Diagnostics Exit(const Node&) override { return {}; }
    } finder;
    // The cast gives the address of the Node part of the object, which is what Enter sees; the raw
    // pointer could differ from it.
    finder.want = dynamic_cast<const Node*>(diags[0]->Expression.get());
    Walk(*std::dynamic_pointer_cast<Expression>(expr), finder);
    EXPECT_TRUE(finder.found) << c.src;
  }
}

// The child has no functions of its own, so the lookup has to reach the parent. A context whose
// function table is empty differs from having no context: the call is allowed, but the name is not
// found.
TEST(Eval, FunctionTableLookupWalksParents) {
  auto parent = FullContext();
  auto child = NewChildContext(parent);
  auto [v, diags] = MustParse("upper(\"b\")")->Value(child);
  EXPECT_EQ(Render(v), "\"B\"");
  EXPECT_TRUE(diags.empty());

  auto empty = NewEvalContext(std::nullopt, std::map<std::string, value::Function>{});
  auto [v2, diags2] = MustParse("upper(\"b\")")->Value(empty);
  ASSERT_EQ(diags2.size(), 1u);
  // The text ends without a suggestion, as there is no name to offer.
  EXPECT_EQ(diags2[0]->Detail, "There is no function named \"upper\".");
}

// Covers reading expressions by their form, without evaluating them. The names used here are not
// defined anywhere, and they need not be.
TEST(Eval, StaticAnalysisHooks) {
  auto t = AbsTraversalForExpr(MustParse("a.b[0]"));
  EXPECT_FALSE(t.second.HasErrors());
  // The steps are the root a, the attribute b and the index 0.
  EXPECT_EQ(t.first.size(), 3u);
  EXPECT_TRUE(AbsTraversalForExpr(MustParse("f(x).a")).second.HasErrors());
  // null is parsed as a literal but can still be read as a name, which lets it serve as a keyword;
  // the number 5 cannot.
  auto lit = AbsTraversalForExpr(MustParse("null"));
  ASSERT_FALSE(lit.second.HasErrors());
  EXPECT_EQ(lit.first.RootName(), "null");
  EXPECT_TRUE(AbsTraversalForExpr(MustParse("5")).second.HasErrors());

  auto list = MustParse("[1, a]");
  ASSERT_TRUE(Capability<ExprListCap>(list));
  EXPECT_EQ(Capability<ExprListCap>(list)->ExprList().size(), 2u);
  auto obj = MustParse("{a = 1, b = 2}");
  ASSERT_TRUE(Capability<ExprMapCap>(obj));
  auto pairs = Capability<ExprMapCap>(obj)->ExprMap();
  ASSERT_EQ(pairs.size(), 2u);
  // The bare key is read as the word itself, not as a reference to a variable called a.
  EXPECT_EQ(ExprAsKeyword(pairs[0].Key), "a");
  auto [call, callDiags] = zeft::ExprCall(MustParse("f(x, y...)"));
  ASSERT_TRUE(call);
  EXPECT_EQ(call->Name, "f");
  // The expanded y... counts as one argument here, since nothing has been evaluated that could
  // tell its length.
  EXPECT_EQ(call->Arguments.size(), 2u);
  // Runs from the opening parenthesis in column 2 to just past the closing one in column 10.
  EXPECT_EQ(call->ArgsRange.String(), "test.zeft:1,2-11");
}

TEST(Eval, SplatOfOneTreeOnManyThreadsAtOnce) {
  // Every thread uses the very same context and tree; the elements bound by
  // one evaluation must never leak into another.
  auto expr = MustParse("xs[*]");
  // Index 1 takes the second number of each list, so the expected result is [2, 4, 6]. An element
  // leaking in from another thread would change it.
  auto splatExpr = MustParse("[{a=[1,2]},{a=[3,4]},{a=[5,6]}][*].a[1]");
  auto ctx = FullContext();
  // The threads only count failures; the one check follows after they have ended. It is atomic
  // because all of them write to it.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; i++) {
        // Odd rounds use the shared context and even ones none, so evaluations with equal and with
        // different contexts overlap.
        auto [v, d] = splatExpr->Value(i % 2 ? ctx : nullptr);
        if (Render(v) != "[2, 4, 6]" || !d.empty()) bad++;
        auto [v2, d2] = expr->Value(ctx);
        if (Render(v2) != "[\"p\", \"q\"]") bad++;
      }
    });
  }
  // Has to happen before the test returns, as the threads hold references to its locals.
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// The symbol takes its value from what setValue stored for the given context. Before that, and
// again after clearValue, it evaluates to the dynamic unknown without a diagnostic, and a null
// context raises none either.
TEST(Eval, AnonSymbolOutsideItsSplat) {
  auto node = std::make_shared<AnonSymbolExpr>(zeft::Range{});
  auto ctx = NewEvalContext();
  EXPECT_EQ(Render(node->Value(ctx).first), "?");
  node->setValue(ctx, value::NumberIntVal(3));
  EXPECT_EQ(Render(node->Value(ctx).first), "3");
  node->clearValue(ctx);
  EXPECT_EQ(Render(node->Value(ctx).first), "?");
  EXPECT_TRUE(node->Value(nullptr).second.empty());
}

// A function that receives its argument unevaluated, with or without context.
value::Function QuoteFunc(const value::Type& paramType, std::vector<Value>* seen) {
  value::FunctionSpec spec;
  spec.Params = {value::Parameter{"e", "", paramType}};
  spec.ReturnType = value::Type::String();
  // Keeps a raw pointer, so the vector must live at least as long as the function. The parameter's
  // type decides whether the call passes a bare expression or a closure.
  spec.Impl = [seen](const std::vector<Value>& args, const value::Type&) -> base::Result<Value> {
    seen->push_back(args[0]);
    return value::StringVal("ok");
  };
  return value::Function::New(spec);
}

TEST(Eval, CustomDecodedArguments) {
  namespace cd = ext::customdecode;
  // Declared before the context, so it is destroyed after the functions that write to it.
  std::vector<Value> seen;
  auto ctx = NewEvalContext(std::map<std::string, Value>{{"v", value::NumberIntVal(41)}},
                            std::map<std::string, value::Function>{
                                {"later", QuoteFunc(cd::ExpressionClosureType(), &seen)},
                                {"quote", QuoteFunc(cd::ExpressionType(), &seen)},
                            });
  auto [r, diags] = MustParse("later(v + 1)")->Value(ctx);
  ASSERT_TRUE(diags.empty()) << diags.Error();
  EXPECT_EQ(Render(r), "\"ok\"");
  ASSERT_EQ(seen.size(), 1u);
  auto closure = cd::ExpressionClosureFromVal(seen[0]);
  ASSERT_TRUE(closure);
  // A closure remembers the context of the call, which is how it can be evaluated later without
  // being given one.
  EXPECT_EQ(closure->EvalContext, ctx);
  // The addition happens only here: v is 41, so the result is 42.
  EXPECT_EQ(Render(closure->Value().first), "42");

  // The argument is not evaluated by the call: an unknown name is no error.
  auto [r2, diags2] = MustParse("quote(nosuch.name)")->Value(ctx);
  EXPECT_TRUE(diags2.empty()) << diags2.Error();
  ASSERT_EQ(seen.size(), 2u);
  auto expr = cd::ExpressionFromVal(seen[1]);
  ASSERT_TRUE(expr);
  // The range is that of the argument alone: "quote(" takes six columns, and the 11 characters
  // after it end at 18.
  EXPECT_EQ(expr->Range().String(), "test.zeft:1,7-18");
  EXPECT_EQ(seen[1].type().CapsuleName(), "expression");

  // Raw equality: equal expressions; closures also need the same context.
  auto e1 = MustParse("a + [1, {b = c}]");
  auto e2 = MustParse("a + [1, {b = c}]");
  auto e3 = MustParse("a + [1, {b = d}]");
  // The two trees come from separate parses, so equality has to follow their content and not their
  // addresses.
  EXPECT_TRUE(cd::ExpressionVal(e1).RawEquals(cd::ExpressionVal(e2)));
  EXPECT_FALSE(cd::ExpressionVal(e1).RawEquals(cd::ExpressionVal(e3)));
  auto c1 = std::make_shared<cd::ExpressionClosure>(cd::ExpressionClosure{e1, ctx});
  // Has an equal expression but a new context, which must make it unequal to the first; the third
  // shares both and must be equal.
  auto c2 = std::make_shared<cd::ExpressionClosure>(cd::ExpressionClosure{e2, NewEvalContext()});
  auto c3 = std::make_shared<cd::ExpressionClosure>(cd::ExpressionClosure{e2, ctx});
  EXPECT_FALSE(cd::ExpressionClosureVal(c1).RawEquals(cd::ExpressionClosureVal(c2)));
  EXPECT_TRUE(cd::ExpressionClosureVal(c1).RawEquals(cd::ExpressionClosureVal(c3)));
  EXPECT_EQ(cd::ExpressionType().GoString(), "customdecode.ExpressionType");
  EXPECT_EQ(cd::ExpressionClosureType().GoString(), "customdecode.ExpressionClosureType");
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
  // leaves the rest of the text open.
  EXPECT_EQ(cd::ExpressionVal(MustParse("5")).GoString().rfind("customdecode.ExpressionVal(", 0), 0u);
  // An ordinary type has no decoder, so arguments for such a parameter are evaluated in the usual
  // way.
  EXPECT_FALSE(cd::CustomExpressionDecoderForType(value::Type::String()));
}

}  // namespace
}  // namespace zeft::zeftsyntax

namespace zeft::zeftsyntax {
namespace {

// The evaluating fuzzer's seeds (and inputs it once failed on, kept there as
// "crash_*") replayed as the fuzzer runs them; the sanitizer build checks
// that none touches freed or foreign memory.
TEST(EvalFuzzSeeds, EvaluateWithoutMemoryErrors) {
  // The directory comes from a macro that the build must define. If it does not exist, the
  // iterator throws and the test fails.
  const std::filesystem::path dir = std::filesystem::path(TRESK_SOURCE_DIR) / "src/zeft/zeftsyntax/eval_corpus";
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode hands over the bytes exactly as stored, with no line ending translated.
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    // Returns nothing to compare: an input passes by neither crashing nor letting an exception
    // out. Exceeding the memory limit is caught inside and counts as a normal end.
    EvaluateFuzzInput(s.str());
    seen++;
  }
  // Keeps the test from passing on an empty or nearly empty directory, where the loop would check
  // next to nothing.
  EXPECT_GT(seen, 100);
}

}  // namespace
}  // namespace zeft::zeftsyntax
