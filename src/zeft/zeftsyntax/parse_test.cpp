/*
 * Checks the parser from the outside, by giving it source text and comparing the tree and the
 * diagnostics that come back. Dump turns a tree into one compact line, so the tables run by
 * RunCases can state the expected tree as a string, next to the expected problems. Tests that need
 * more than the shape cast to node types and look at ranges, keys, variables, walk order or
 * evaluated values. Others push nesting and chain length past the limits and expect errors with a
 * tree still returned.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/zeftsyntax/body.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {
namespace {

// Declared early because DumpList and Dump call each other.
std::string Dump(const ExpressionPtr& e);

// Operations are compared by address. Subtract and negate both print "-", but the tree text still
// tells them apart, "(a - b)" against "(-a)". An operation missing from the table prints "?op" and
// so fails the comparison.
std::string OpName(const Operation* op) {
  struct Entry {
    const Operation* op;
    const char* text;
  } names[] = {
      {OperationOr, "||"},        {OperationAnd, "&&"},       {OperationNot, "!"},
      {OperationEqual, "=="},     {OperationNotEqual, "!="},  {OperationGreaterThan, ">"},
      {OperationGreaterOrEqual, ">="}, {OperationLessThan, "<"}, {OperationLessOrEqual, "<="},
      {OperationAdd, "+"},        {OperationSubtract, "-"},   {OperationMultiply, "*"},
      {OperationDivide, "/"},     {OperationModulo, "%"},     {OperationNegate, "-"},
  };
  for (const auto& n : names) {
    if (n.op == op) return n.text;
  }
  return "?op";
}

// The order matters: null and unknown are ruled out before the typed accessors are used. An
// unknown value prints "?", which is how error placeholders show up in expected trees.
std::string DumpValue(const value::Value& v) {
  if (v.IsNull()) return "null";
  if (!v.IsKnown()) return "?";
  if (v.type().IsBool()) return v.True() ? "true" : "false";
  if (v.type().IsNumber()) return v.AsNumber().String();
  if (v.type() == value::Type::String()) return base::Quote(v.AsString());
  return v.GoString();
}

// A root step prints its bare name, so an absolute traversal reads like source, "a.b[0]", while a
// relative one starts with "." or "[". A step of another kind adds nothing.
std::string DumpSteps(const zeft::Traversal& t) {
  std::string out;
  for (const auto& step : t) {
    if (auto* r = dynamic_cast<const TraverseRoot*>(step.get())) {
      out += r->Name;
    } else if (auto* a = dynamic_cast<const TraverseAttr*>(step.get())) {
      out += "." + a->Name;
    } else if (auto* i = dynamic_cast<const TraverseIndex*>(step.get())) {
      out += "[" + DumpValue(i->Key) + "]";
    }
  }
  return out;
}

std::string DumpList(const std::vector<ExpressionPtr>& l) {
  std::string out;
  for (size_t i = 0; i < l.size(); i++) out += (i ? ", " : "") + Dump(l[i]);
  return out;
}

// Tries the node types one after another and prints the first that matches. The formats keep apart
// what looks alike in source: a constant index stays in the traversal as "a[0]", a computed one
// prints "idx(a, b)", and operator grouping shows as parentheses.
std::string Dump(const ExpressionPtr& e) {
  if (!e) return "<nil>";
  const Expression* x = e.get();
  if (auto* n = dynamic_cast<const LiteralValueExpr*>(x)) return DumpValue(n->Val);
  if (auto* n = dynamic_cast<const ScopeTraversalExpr*>(x)) return DumpSteps(n->Traversal);
  if (auto* n = dynamic_cast<const RelativeTraversalExpr*>(x)) return "rel(" + Dump(n->Source) + ")" + DumpSteps(n->Traversal);
  if (auto* n = dynamic_cast<const BinaryOpExpr*>(x)) return "(" + Dump(n->LHS) + " " + OpName(n->Op) + " " + Dump(n->RHS) + ")";
  if (auto* n = dynamic_cast<const UnaryOpExpr*>(x)) return "(" + OpName(n->Op) + Dump(n->Val) + ")";
  if (auto* n = dynamic_cast<const ConditionalExpr*>(x)) {
    return "(" + Dump(n->Condition) + " ? " + Dump(n->TrueResult) + " : " + Dump(n->FalseResult) + ")";
  }
  if (auto* n = dynamic_cast<const FunctionCallExpr*>(x)) {
    return n->Name + "(" + DumpList(n->Args) + (n->ExpandFinal ? "..." : "") + ")";
  }
  if (auto* n = dynamic_cast<const TupleConsExpr*>(x)) return "[" + DumpList(n->Exprs) + "]";
  if (auto* n = dynamic_cast<const ObjectConsExpr*>(x)) {
    std::string out = "{";
    for (size_t i = 0; i < n->Items.size(); i++) {
      out += (i ? ", " : "") + Dump(n->Items[i].KeyExpr) + "=" + Dump(n->Items[i].ValueExpr);
    }
    return out + "}";
  }
  // "key!" marks a key that must be evaluated as an expression: "{(a) = 1}" prints key!paren(a)=1,
  // "{a = 1}" prints key:a=1.
  if (auto* n = dynamic_cast<const ObjectConsKeyExpr*>(x)) return (n->ForceNonLiteral ? "key!" : "key:") + Dump(n->Wrapped());
  // Angle brackets enclose the loop for tuple and object results alike; a key expression shows as
  // " => ". The key variable and its comma are left out when KeyVar is empty, as in "for x in xs".
  if (auto* n = dynamic_cast<const ForExpr*>(x)) {
    std::string out = "for " + (n->KeyVar.empty() ? "" : n->KeyVar + ",") + n->ValVar + " in " + Dump(n->CollExpr) + ": ";
    if (n->KeyExpr) out += Dump(n->KeyExpr) + " => ";
    out += Dump(n->ValExpr);
    if (n->Group) out += "...";
    if (n->CondExpr) out += " if " + Dump(n->CondExpr);
    return "<" + out + ">";
  }
  if (auto* n = dynamic_cast<const IndexExpr*>(x)) return "idx(" + Dump(n->Collection) + ", " + Dump(n->Key) + ")";
  if (auto* n = dynamic_cast<const SplatExpr*>(x)) return "splat(" + Dump(n->Source) + ", " + Dump(n->Each) + ")";
  if (dynamic_cast<const AnonSymbolExpr*>(x)) return "*";
  if (auto* n = dynamic_cast<const ParenthesesExpr*>(x)) return "paren(" + Dump(n->Wrapped) + ")";
  // Goes through Parts, so a template that stores its plain text directly still prints its one
  // part: "abc" in quotes gives tmpl("abc").
  if (auto* n = dynamic_cast<const TemplateExpr*>(x)) return "tmpl(" + DumpList(n->Parts()) + ")";
  if (auto* n = dynamic_cast<const TemplateWrapExpr*>(x)) return "wrap(" + Dump(n->Wrapped) + ")";
  if (auto* n = dynamic_cast<const TemplateJoinExpr*>(x)) return "join(" + Dump(n->Tuple) + ")";
  if (dynamic_cast<const ExprSyntaxError*>(x)) return "error";
  // A node type not handled above prints the same "?" as an unknown value.
  return "?";
}

struct Problem {
  std::string summary;
  std::string detail;  // empty: not checked
};

std::vector<Problem> Problems(const Diagnostics& diags) {
  std::vector<Problem> out;
  for (const auto& d : diags) out.push_back({d->Summary, d->Detail});
  return out;
}

// tree is also compared for sources with problems, since the parser has to return a tree beside
// its errors. An empty problems list means that no diagnostic may appear.
struct ExprCase {
  std::string src;
  std::string tree;
  std::vector<Problem> problems;
};

void RunCases(const std::vector<ExprCase>& cases, bool asTemplate = false) {
  for (const auto& c : cases) {
    auto [expr, diags] = asTemplate ? ParseTemplate(c.src, "e.zeft", Pos{1, 1, 0})
                                    : ParseExpression(c.src, "e.zeft", Pos{1, 1, 0});
    EXPECT_EQ(Dump(expr), c.tree) << base::Quote(c.src);
    auto got = Problems(diags);
    // Has to be fatal, because the loop below indexes c.problems by the size of got.
    ASSERT_EQ(got.size(), c.problems.size()) << base::Quote(c.src) << ": " << diags.Error();
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].summary, c.problems[i].summary) << base::Quote(c.src);
      if (!c.problems[i].detail.empty()) {
        EXPECT_EQ(got[i].detail, c.problems[i].detail) << base::Quote(c.src);
      }
    }
  }
}

// Covers binding strength and grouping: "a - b - c" groups to the left, "a ? b : c ? d : e" to the
// right, and "!" binds tighter than "==". "a-b" without spaces is one name, while "a - -b" holds a
// subtraction and a negation.
TEST(ParseExpression, Operators) {
  // The failing cases also fix what survives: "a ? b" without a colon keeps the condition alone,
  // and "a + " keeps its left side. Follow-up errors are held back, so "[}, }]" with its two stray
  // braces yields one diagnostic.
  RunCases({
      {"a - b - c", "((a - b) - c)", {}},
      {"!a == b", "((!a) == b)", {}},
      {"2 * 3 + 4 % 5", "((2 * 3) + (4 % 5))", {}},
      {"a && b || c && d", "((a && b) || (c && d))", {}},
      {"a < b == c < d", "((a < b) == (c < d))", {}},
      {"a ? b : c ? d : e", "(a ? b : (c ? d : e))", {}},
      {"a ? b ? c : d : e", "(a ? (b ? c : d) : e)", {}},
      {"a || b ? c : d", "((a || b) ? c : d)", {}},
      {"-a * b", "((-a) * b)", {}},
      {"-a.b", "(-a.b)", {}},
      {"a - -b", "(a - (-b))", {}},
      {"!!a", "(!(!a))", {}},
      {"a-b", "a-b", {}},
      {"a +\nb", "(a + b)", {}},
      {"a ? b", "a", {{"Missing false expression in conditional",
                       "The conditional operator (...?...:...) requires a false expression, delimited by a colon."}}},
      {"a + b c", "(a + b)", {{"Extra characters after expression",
                               "An expression was successfully parsed, but extra characters were found after it."}}},
      {"", "?", {{"Missing expression", "Expected the start of an expression, but found the end of the file."}}},
      {"a + ", "a", {{"Missing expression", ""}}},
      {"(a + ) + ", "a", {{"Invalid expression", ""}}},
      {"}", "?", {{"Invalid expression", "Expected the start of an expression, but found an invalid expression token."}}},
      {"[}, }]", "[?]", {{"Invalid expression", ""}}},
      {"f(a +, b +)", "f(a)", {{"Invalid expression", ""}}},
      {"(1 2)", "paren(1)", {{"Unbalanced parentheses", "Expected a closing parenthesis to terminate the expression."}}},
      {"(1", "paren(1)", {{"Unbalanced parentheses", ""}}},
  });
}

// A literal index becomes a traversal step, so "a[0]" stays one traversal. "a[b]" and "a[-1]"
// become index expressions, the latter because -1 is parsed as the negation of 1.
TEST(ParseExpression, TermsAndTraversals) {
  // The two splats differ in reach: in "a[*].b[0]" the index belongs to each element, in
  // "a.*.b[0]" to the finished result, shown by the rel(...)[0] around the splat. Keywords are
  // case-sensitive, so "True" is a plain name.
  RunCases({
      {"a.b.c", "a.b.c", {}},
      {"a[0][\"k\"]", "a[0][\"k\"]", {}},
      {"a[true][null]", "a[true][null]", {}},
      {"a[b]", "idx(a, b)", {}},
      {"a[-1]", "idx(a, (-1))", {}},
      {"a[\"${b}\"]", "idx(a, wrap(b))", {}},
      {"a.0", "a[0]", {}},
      {"a.0.1", "a[?]", {{"Invalid legacy index syntax",
                          "When using the legacy index syntax, chaining two indexes together is not permitted. Use "
                          "the proper index syntax instead, like [0][1]."}}},
      {"a.*.0.1", "splat(a, rel(*)[?])", {{"Invalid legacy index syntax",
                                           "When using the legacy index syntax, chaining two indexes together is not "
                                           "permitted. Use the proper index syntax with a full splat expression [*] "
                                           "instead, like [0][1]."}}},
      {"(a).b", "rel(paren(a)).b", {}},
      {"a[b].c.d", "rel(idx(a, b)).c.d", {}},
      {"a[*].b", "splat(a, rel(*).b)", {}},
      {"a[*]", "splat(a, *)", {}},
      {"a[*][*].b", "splat(a, splat(*, rel(*).b))", {}},
      {"a.*.b[0]", "rel(splat(a, rel(*).b))[0]", {}},
      {"a[*].b[0]", "splat(a, rel(*).b[0])", {}},
      {"a.*.*", "a", {{"Nested splat expression not allowed",
                       "A splat expression (*) cannot be used inside another attribute-only splat expression."}}},
      {"a.", "a", {{"Invalid attribute name", "An attribute name is required after a dot."}}},
      {"a[*", "splat(a, *)", {{"Missing close bracket on splat index", ""}}},
      {"a[1", "a[1]", {{"Missing close bracket on index", "The index operator must end with a closing bracket (\"]\")."}}},
      {"true false null True NULL", "true", {{"Extra characters after expression", ""}}},
      {"True", "True", {}},
      {"-1", "(-1)", {}},
  });
}

// A trailing comma is accepted in calls and tuples, and "..." must come right before the closing
// parenthesis. Where a separator is missing, the items before that point stay: "f(a b)" gives f(a)
// and "[1 2]" gives [1].
TEST(ParseExpression, CallsAndConstructors) {
  // Newlines separate object items as commas do, and are ignored within tuples. An object item
  // without a value is dropped, and the detail hints at quoting the name when more text follows
  // it, as in "{ a b = 1 }", but not for "{ a }".
  RunCases({
      {"f()", "f()", {}},
      {"f(a, b,)", "f(a, b)", {}},
      {"f(a, b...)", "f(a, b...)", {}},
      {"f(a..., b)", "f(a...)", {{"Missing closing parenthesis",
                                  "An expanded function argument (with ...) must be immediately followed by closing "
                                  "parentheses."}}},
      {"a::b::c(1)", "a::b::c(1)", {}},
      {"a::(1)", "error", {{"Missing function name",
                            "Function scope resolution symbol :: must be followed by a function name in this scope."}}},
      {"a::b", "error", {{"Missing open parenthesis",
                          "Function selector must be followed by an open parenthesis to begin the function call."}}},
      {"f(a b)", "f(a)", {{"Missing argument separator",
                           "A comma is required to separate each function argument from the next."}}},
      {"f(a", "f(a)", {{"Unterminated function call", ""}}},
      {"[]", "[]", {}},
      {"[1,\n2,\n]", "[1, 2]", {}},
      {"[1 2]", "[1]", {{"Missing item separator", "Expected a comma to mark the beginning of the next item."}}},
      {"[1,", "[1, ?]", {{"Missing expression", ""}}},
      {"[1", "[1]", {{"Unterminated tuple constructor expression", ""}}},
      {"{}", "{}", {}},
      {"{a = 1, b: 2}", "{key:a=1, key:b=2}", {}},
      {"{\n a = 1\n\n b = 2\n}", "{key:a=1, key:b=2}", {}},
      {"{(a) = 1}", "{key!paren(a)=1}", {}},
      {"{a = 1 b = 2}", "{key:a=1}", {{"Missing attribute separator",
                                       "Expected a newline or comma to mark the beginning of the next attribute."}}},
      {"{ a b = 1 }", "{}",
       {{"Missing key/value separator",
         "Expected an equals sign (\"=\") to mark the beginning of the attribute value. If you intended to given an "
         "attribute name containing periods or spaces, write the name in quotes to create a string literal."}}},
      {"{ a }", "{}", {{"Missing key/value separator",
                        "Expected an equals sign (\"=\") to mark the beginning of the attribute value."}}},
      {"{ a, b = 1 }", "{}", {{"Missing attribute value",
                               "Expected an attribute value, introduced by an equals sign (\"=\")."}}},
      {"{ a = 1", "{key:a=1}", {{"Unterminated object constructor expression", ""}}},
  });
}

// A loop whose key or ellipsis does not suit its brackets keeps its tree and gets an error for
// each mismatch, so "[for k, v in m: k => v...]" has two. When the head itself is broken, as in
// "[for x xs: x]", the result is a placeholder.
TEST(ParseExpression, ForExpressions) {
  RunCases({
      {"[for x in xs: x.name if x.on]", "<for x in xs: x.name if x.on>", {}},
      {"{for k, v in m: k => v...}", "<for k,v in m: k => v...>", {}},
      {"[\n for x in xs :\n x\n]", "<for x in xs: x>", {}},
      {"[for k, v in m: k => v]", "<for k,v in m: k => v>",
       {{"Invalid 'for' expression", "Key expression is not valid when building a tuple."}}},
      {"[for k, v in m: k => v...]", "<for k,v in m: k => v...>",
       {{"Invalid 'for' expression", "Key expression is not valid when building a tuple."},
        {"Invalid 'for' expression", "Grouping ellipsis (...) cannot be used when building a tuple."}}},
      {"{for v in m: v}", "<for v in m: v>",
       {{"Invalid 'for' expression", "Key expression is required when building an object."}}},
      {"{for k, v in m: k => v if v ...}", "<for k,v in m: k => v if v>",
       {{"Invalid 'for' expression", "Extra characters after the end of the 'for' expression."}}},
      {"[for]", "?", {{"Invalid 'for' expression", "For expression requires variable name after 'for'."}}},
      {"[for x xs: x]", "?",
       {{"Invalid 'for' expression", "For expression requires the 'in' keyword after its name declarations."}}},
      {"[for x in xs x]", "?",
       {{"Invalid 'for' expression", "For expression requires a colon after the collection expression."}}},
  });
}

// A single interpolation is wrapped, and one added space turns it into a template of two parts.
// Strip markers cut the text on their own side: "a ${~ b ~} c" leaves "a" and "c".
TEST(ParseExpression, Templates) {
  // The quote takes column 1, so "%{if a}" spans columns 2 to 9. Reading goes on behind an
  // offending marker, which is why the doubled else gives two placeholders. In flush heredocs the
  // least indented line sets the cut: of 4, 6 and 4 spaces 4 are removed, but none once "${x}"
  // starts a line.
  RunCases({
      {"\"\"", "tmpl(\"\")", {}},
      {"\"abc\"", "tmpl(\"abc\")", {}},
      {"\"${a}\"", "wrap(a)", {}},
      {"\"${a} \"", "tmpl(a, \" \")", {}},
      {"\"a ${~ b ~} c\"", "tmpl(\"a\", b, \"c\")", {}},
      {"\"%{if a}x%{else}y%{endif}\"", "tmpl((a ? tmpl(\"x\") : tmpl(\"y\")))", {}},
      {"\"%{if a}x%{endif}\"", "tmpl((a ? tmpl(\"x\") : tmpl(\"\")))", {}},
      {"\"%{for x in xs}${x}%{endfor}\"", "tmpl(join(<for x in xs: tmpl(x)>))", {}},
      {"\"%{endif}\"", "tmpl(?)", {{"Unexpected endif directive", "The control directives within this template are unbalanced."}}},
      {"\"%{if a}%{else}%{else}%{endif}\"", "tmpl(?, ?)",
       {{"Unexpected else directive", "Already in the else clause for the if started at e.zeft:1,2-9."},
        {"Unexpected endif directive", ""}}},
      {"\"%{for x in y}%{endif}\"", "tmpl(?)",
       {{"Unexpected endif directive", "Expecting an endfor directive corresponding to the for directive at e.zeft:1,2-15."}}},
      {"\"%{for x in y}\"", "tmpl(?)",
       {{"Unexpected end of template", "The for directive at e.zeft:1,2-15 is missing its corresponding endfor directive."}}},
      {"\"%{iff a}\"", "tmpl(\"\")",
       {{"Invalid template control keyword", "\"iff\" is not a valid template control keyword. Did you mean \"if\"?"}}},
      {"\"%{zzzzz}\"", "tmpl(\"\")", {{"Invalid template control keyword", "\"zzzzz\" is not a valid template control keyword."}}},
      {"\"${a:b}\"", "wrap(a)", {{"Extra characters after interpolation expression",
                                  "Template interpolation doesn't expect a colon at this location. Did you intend this "
                                  "to be a literal sequence to be processed as part of another language? If so, you "
                                  "can escape it by starting with \"$${\" instead of just \"${\"."}}},
      {"\"${a\"", "wrap(a)", {{"Unclosed template interpolation sequence",
                               "There is no closing brace for this interpolation sequence before the end of the "
                               "quoted template. This might be caused by incorrect nesting inside the given "
                               "expression."}}},
      {"\"a\nb\"", "tmpl(\"a\")", {{"Invalid multi-line string", ""},
                                   {"Unterminated template string", "No closing marker was found for the string."}}},
      {"<<EOT\nhello\n  world\nEOT\n", "tmpl(\"hello\\n  world\\n\")", {}},
      {"<<-EOT\n    a\n      b\n\n    c\n  EOT\n", "tmpl(\"a\\n  b\\n\\nc\\n\")", {}},
      {"<<-EOT\n    a\n${x}\n  EOT\n", "tmpl(\"    a\\n\", x, \"\\n\")", {}},
      {"<<-EOT\n\t\ta\n    b\nEOT\n", "tmpl(\"a\\n  b\\n\")", {}},
  });
}

// Without quotes or heredoc markers the end of the text ends the template, so an empty source is a
// valid template with one empty literal.
TEST(ParseTemplate, BareTemplates) {
  // In the last case "~}" removes the newline after it but not the indentation on the following
  // line, and "%{~" takes the newline before it, which leaves "  yes".
  RunCases({{"hello ${name}!", "tmpl(\"hello \", name, \"!\")", {}},
            {"${x}", "wrap(x)", {}},
            {"", "tmpl(\"\")", {}},
            {"%{ if a ~}\n  yes\n%{~ endif }", "tmpl((a ? tmpl(\"  yes\") : tmpl(\"\")))", {}}},
           /*asTemplate=*/true);
}

// Positions are line, column and byte; lines and columns count from 1, bytes from 0, and ends are
// exclusive.
TEST(ParseExpression, Ranges) {
  auto [call, d1] = ParseExpression("f(a, b)", "r.zeft", Pos{1, 1, 0});
  ASSERT_TRUE(d1.empty());
  // The start range of a call covers its name and opening parenthesis, "f(", columns 1 to 3; the
  // full range runs up to and including the closing one.
  EXPECT_EQ(call->StartRange(), (Range{"r.zeft", {1, 1, 0}, {1, 3, 2}}));
  EXPECT_EQ(call->Range(), (Range{"r.zeft", {1, 1, 0}, {1, 8, 7}}));

  // Composite nodes reach from their first operand to their last: the 5 bytes of "a + b" end at
  // column 6, byte 5.
  auto [bin, d2] = ParseExpression("a + b", "r.zeft", Pos{1, 1, 0});
  EXPECT_EQ(bin->Range(), (Range{"r.zeft", {1, 1, 0}, {1, 6, 5}}));
  auto [cond, d3] = ParseExpression("a ? b : c", "r.zeft", Pos{1, 1, 0});
  EXPECT_EQ(cond->Range(), (Range{"r.zeft", {1, 1, 0}, {1, 10, 9}}));
  auto [trav, d4] = ParseExpression("a.b[0]", "r.zeft", Pos{1, 1, 0});
  EXPECT_EQ(trav->Range(), (Range{"r.zeft", {1, 1, 0}, {1, 7, 6}}));
}

// Nested tuples each keep their own items, in order, also after an item
// that failed to parse; what follows parses as if nothing came before.
TEST(ParseExpression, NestedTuples) {
  struct Case {
    std::string src;
    bool errors;
    std::vector<size_t> sizes;  // items of the outer tuple, then of each inner one
  };
  // In the first row the outer tuple has 4 items and its inner ones 2, 0 and 2; the number 5 adds
  // no entry, and the [4] inside the third is not descended into. In the rows with errors the
  // inner tuple keeps two items and the outer one stops after it.
  const std::vector<Case> cases = {
      {"[[1, 2], [], [3, [4]], 5]", false, {4, 2, 0, 2}},
      {"[\n  [\"a\",\n   \"b\"], # c\n  [],\n]", false, {2, 2, 0}},
      {"[[1, 2 3], 4]", true, {1, 2}},
      {"[[1, (], 2]", true, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [expr, diags] = ParseExpression(c.src, "t.zeft", Pos{1, 1, 0});
    EXPECT_EQ(diags.HasErrors(), c.errors);
    const auto* outer = dynamic_cast<const TupleConsExpr*>(expr.get());
    ASSERT_NE(outer, nullptr);
    std::vector<size_t> sizes{outer->Exprs.size()};
    for (const auto& e : outer->Exprs) {
      if (const auto* inner = dynamic_cast<const TupleConsExpr*>(e.get())) sizes.push_back(inner->Exprs.size());
    }
    EXPECT_EQ(sizes, c.sizes);
  }
  // Evaluating checks the order and not just the counts: element 2 is [3, [4]], its element 1 is
  // [4], and that holds 4.
  auto [expr, diags] = ParseExpression("[[1, 2], [], [3, [4]], 5]", "t.zeft", Pos{1, 1, 0});
  auto [v, evalDiags] = expr->Value(nullptr);
  EXPECT_TRUE(evalDiags.empty());
  EXPECT_EQ(v.LengthInt(), 4);
  EXPECT_EQ(v.Elements()[2].Elements()[1].Elements()[0].AsNumber().ToInt64(), 4);

  // A file whose first tuple is broken still reads the next one whole.
  auto [file, fileDiags] = ParseConfig("a = [[1, 2 3]]\nb = [5, [6, 7]]\n", "t.zeft", Pos{1, 1, 0});
  EXPECT_TRUE(fileDiags.HasErrors());
  auto body = std::dynamic_pointer_cast<Body>(file->Body);
  ASSERT_NE(body, nullptr);
  // Stops the test if b got lost, before at() looks it up.
  ASSERT_EQ(body->Attributes->items.count("b"), 1u);
  const auto* b = dynamic_cast<const TupleConsExpr*>(body->Attributes->items.at("b")->Expr.get());
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->Exprs.size(), 2u);
  const auto* inner = dynamic_cast<const TupleConsExpr*>(b->Exprs[1].get());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->Exprs.size(), 2u);
}

// A quoted string of plain text shows its one literal part as other
// templates do: through Parts, walks, start ranges and comparisons.
TEST(ParseExpression, PlainTextTemplatePart) {
  struct Case {
    std::string src;
    std::string text;
    Range part;
  };
  // The ranges follow the source and not the decoded text: the tab escape takes two source
  // characters, so that part covers columns 2 to 6 for three decoded characters. The two-byte
  // letter moves the column by one and the byte by two. The heredoc text starts at byte 6, behind
  // the opening line, and ends at byte 12, behind its newline.
  const std::vector<Case> cases = {
      {"\"abc\"", "abc", Range{"t.zeft", {1, 2, 1}, {1, 5, 4}}},
      {"\"\"", "", Range{"t.zeft", {1, 3, 2}, {1, 3, 2}}},
      {"\"a\\tb\"", "a\tb", Range{"t.zeft", {1, 2, 1}, {1, 6, 5}}},
      {"\"\xC3\xBC\"", "\xC3\xBC", Range{"t.zeft", {1, 2, 1}, {1, 3, 3}}},
      {"<<EOT\nhello\nEOT\n", "hello\n", Range{"t.zeft", {2, 1, 6}, {3, 1, 12}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto [expr, diags] = ParseExpression(c.src, "t.zeft", Pos{1, 1, 0});
    ASSERT_FALSE(diags.HasErrors());
    const auto* tmpl = dynamic_cast<const TemplateExpr*>(expr.get());
    ASSERT_NE(tmpl, nullptr);
    EXPECT_TRUE(tmpl->IsStringLiteral());
    ASSERT_NE(tmpl->LiteralValue(), nullptr);
    EXPECT_EQ(tmpl->LiteralValue()->AsString(), c.text);
    EXPECT_EQ(tmpl->NumParts(), 1u);
    const auto parts = tmpl->Parts();
    ASSERT_EQ(parts.size(), 1u);
    const auto* lit = dynamic_cast<const LiteralValueExpr*>(parts[0].get());
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(lit->Val.AsString(), c.text);
    EXPECT_EQ(lit->Range(), c.part);
    // The template starts where its part does, so the opening quote or heredoc line is not in the
    // start range.
    EXPECT_EQ(expr->StartRange(), c.part);

    // A walk meets the literal part between the template's enter and exit.
    struct Kinds : Walker {
      // Logs text and range of the literal, so the part handed to a walker is compared in full and
      // not just counted.
      Diagnostics Enter(const Node& n) override {
        if (const auto* l = dynamic_cast<const LiteralValueExpr*>(&n)) {
          log.push_back("lit " + l->Val.AsString() + " " + l->Range().String());
        } else {
          log.push_back(dynamic_cast<const TemplateExpr*>(&n) ? "tmpl" : "other");
        }
        return {};
      }
      Diagnostics Exit(const Node&) override { return {}; }
      std::vector<std::string> log;
    } w;
    EXPECT_TRUE(Walk(*expr, w).empty());
    EXPECT_EQ(w.log, (std::vector<std::string>{"tmpl", "lit " + c.text + " " + c.part.String()}));

    // The same template built from an explicit part compares equal.
    auto built = std::make_shared<TemplateExpr>();
    // With the same range on both, the way the text is stored is the difference that remains
    // between the two templates.
    built->SrcRange = expr->Range();
    built->SetParts({std::make_shared<LiteralValueExpr>(value::StringVal(c.text), c.part)});
    // Compared in both directions, because either way of storing the text has to work on the left
    // and on the right.
    EXPECT_TRUE(expr->StructurallyEquals(*built));
    EXPECT_TRUE(built->StructurallyEquals(*expr));
    auto [v, evalDiags] = expr->Value(nullptr);
    EXPECT_TRUE(evalDiags.empty());
    EXPECT_EQ(v.AsString(), c.text);

    // Built by hand from one literal, the part keeps the range it was given
    // whatever the template's own range is set to, before or after.
    auto literal = std::make_shared<TemplateExpr>();
    literal->SetLiteral(value::StringVal(c.text), c.part);
    literal->SrcRange = Range{"t.zeft", {9, 9, 99}, {9, 12, 102}};
    EXPECT_EQ(literal->Parts()[0]->Range(), c.part);
    EXPECT_EQ(literal->StartRange(), c.part);
    literal->SrcRange = expr->Range();
    EXPECT_EQ(literal->Parts()[0]->Range(), c.part);
    EXPECT_TRUE(literal->StructurallyEquals(*expr));
  }
}

// A bare-name object key reads as the one-step reference it was written as,
// while its value is the name itself; other keys keep their expression.
TEST(ParseExpression, ObjectKeys) {
  auto [expr, diags] = ParseExpression("{owner = 1, \"tier\" = 2, (x) = 3, a.b = 4, null = 5, for: 6}", "k.zeft",
                                       Pos{1, 1, 0});
  const auto* obj = dynamic_cast<const ObjectConsExpr*>(expr.get());
  ASSERT_NE(obj, nullptr);
  // Fatal, as the rows of want below are read by the index of the item.
  ASSERT_EQ(obj->Items.size(), 6u);
  EXPECT_EQ(Dump(expr), "{key:owner=1, key:tmpl(\"tier\")=2, key!paren(x)=3, key:a.b=4, key:null=5, key:for=6}");
  EXPECT_TRUE(diags.empty()) << diags.Error();

  // range covers the key as written, start the beginning of its expression: columns 13 to 19
  // against 14 to 18 for the quoted tier, 25 to 28 against 26 to 27 for (x). null does not count
  // as a bare name although literalName returns it, while for is one.
  struct Want {
    bool bare;
    std::string name;
    std::string range;
    std::string start;
  } want[] = {
      {true, "owner", "k.zeft:1,2-7", "k.zeft:1,2-7"},     {false, "", "k.zeft:1,13-19", "k.zeft:1,14-18"},
      {false, "", "k.zeft:1,25-28", "k.zeft:1,26-27"},     {false, "", "k.zeft:1,34-37", "k.zeft:1,34-37"},
      {false, "null", "k.zeft:1,43-47", "k.zeft:1,43-47"}, {true, "for", "k.zeft:1,53-56", "k.zeft:1,53-56"},
  };
  for (size_t i = 0; i < obj->Items.size(); i++) {
    SCOPED_TRACE(i);
    const ObjectConsKeyExpr& key = *obj->Items[i].KeyExpr;
    EXPECT_EQ(key.IsBareName(), want[i].bare);
    EXPECT_EQ(key.literalName(), want[i].name);
    EXPECT_EQ(key.Range().String(), want[i].range);
    EXPECT_EQ(key.StartRange().String(), want[i].start);
  }

  // The bare key: the reference it stands for, as parsing it alone gives.
  const ObjectConsKeyExpr& owner = *obj->Items[0].KeyExpr;
  // Parsed from column 2, byte 1, where owner stands behind the brace, so both have the same
  // positions.
  auto [ref, refDiags] = ParseExpression("owner", "k.zeft", Pos{1, 2, 1});
  ASSERT_TRUE(refDiags.empty());
  EXPECT_TRUE(owner.Wrapped()->StructurallyEquals(*ref));
  auto again = ParseExpression("{owner = 1}", "k.zeft", Pos{1, 1, 0}).first;
  EXPECT_TRUE(expr->StructurallyEquals(*expr));
  EXPECT_TRUE(obj->Items[0].KeyExpr->StructurallyEquals(
      *dynamic_cast<const ObjectConsExpr*>(again.get())->Items[0].KeyExpr));
  // Evaluated without a context: a bare key yields its own name and looks up no variable.
  auto [v, vDiags] = owner.Value(nullptr);
  EXPECT_TRUE(vDiags.empty());
  EXPECT_EQ(v.AsString(), "owner");
  auto trav = owner.AsTraversal();
  ASSERT_TRUE(trav);
  EXPECT_EQ(trav->RootName(), "owner");
  EXPECT_EQ(trav->size(), 1u);
  EXPECT_EQ(ExprAsKeyword(obj->Items[0].KeyExpr), "owner");
  EXPECT_TRUE(expr->Variables().size() == 2u);  // x and a.b; bare keys are names, not references

  // A dotted key is ambiguous, as before.
  auto [dotted, dd] = obj->Items[3].KeyExpr->Value(nullptr);
  // The parse reported nothing for "a.b = 4"; the ambiguity comes up when the key is evaluated.
  ASSERT_EQ(dd.size(), 1u);
  EXPECT_EQ(dd[0]->Summary, "Ambiguous attribute key");
}

// References come in the order they occur, with repeats, and without the names a loop binds. In
// "[for x in x: x]" the one result is the collection, which lies outside the loop's scope, while
// the x in the body is the loop's own. Function names are not listed: "f(x)[*].name" gives x.
TEST(ParseExpression, Variables) {
  struct Case {
    std::string src;
    std::vector<std::string> want;
  } cases[] = {
      {"a + a", {"a", "a"}},
      {"a.b[0].c", {"a.b[0].c"}},
      {"[for x in xs: x.name if x.enabled]", {"xs"}},
      {"[for x in xs: y]", {"xs", "y"}},
      {"{for k, v in m: k => v}", {"m"}},
      {"[for x in x: x]", {"x"}},
      {"[for x in xs: [for y in x: y + z]]", {"xs", "z"}},
      {"items[*].name", {"items"}},
      {"f(x)[*].name", {"x"}},
      {"{ name = v }", {"v"}},
      {"{ (k) = v }", {"k", "v"}},
      {"{ null = 1 }", {}},
      {"(a)", {"a"}},
      {"\"${a}-%{for x in b}${x}${c}%{endfor}\"", {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    auto [expr, diags] = ParseExpression(c.src, "v.zeft", Pos{1, 1, 0});
    ASSERT_FALSE(diags.HasErrors()) << c.src << ": " << diags.Error();
    std::vector<std::string> got;
    for (const auto& t : expr->Variables()) got.push_back(DumpSteps(t));
    EXPECT_EQ(got, c.want) << c.src;
  }
}

// Turns a walk into a flat list of enter and exit lines, so that order and pairing can be compared
// at once. References are labelled by their root name.
class RecordingWalker : public Walker {
 public:
  Diagnostics Enter(const Node& n) override {
    log.push_back("enter " + Name(n));
    return {};
  }
  Diagnostics Exit(const Node& n) override {
    log.push_back("exit " + Name(n));
    return {};
  }
  static std::string Name(const Node& n) {
    if (dynamic_cast<const ChildScope*>(&n)) return "scope";
    if (dynamic_cast<const ForExpr*>(&n)) return "for";
    if (auto* s = dynamic_cast<const ScopeTraversalExpr*>(&n)) return s->Traversal.RootName();
    return "other";
  }
  std::vector<std::string> log;
};

// The collection is visited outside a child scope, because the loop's names are not bound there.
// Key, value and condition follow, each in a child scope of its own.
TEST(Walk, ForExpressionOrder) {
  auto [expr, diags] = ParseExpression("{for k, v in m: k => v if c}", "w.zeft", Pos{1, 1, 0});
  ASSERT_FALSE(diags.HasErrors());
  RecordingWalker w;
  EXPECT_TRUE(Walk(*expr, w).empty());
  EXPECT_EQ(w.log, (std::vector<std::string>{"enter for", "enter m", "exit m", "enter scope", "enter k", "exit k",
                                             "exit scope", "enter scope", "enter v", "exit v", "exit scope",
                                             "enter scope", "enter c", "exit c", "exit scope", "exit for"}));
}

// Unclosed openers repeated 100000 times would exhaust the stack if the parser recursed for each
// without a limit. It has to return some tree and report an error.
TEST(ParseExpression, HostileNestingIsAnErrorNotACrash) {
  for (const char* open : {"[", "(", "{a=", "!", "-", "\"${", "a?", "a[*]"}) {
    std::string src;
    for (int i = 0; i < 100000; i++) src += open;
    auto [expr, diags] = ParseExpression(src, "n.zeft", Pos{1, 1, 0});
    ASSERT_TRUE(expr) << open;
    EXPECT_TRUE(diags.HasErrors()) << open;
  }
  // Long chains of operators and suffixes nest the tree as deeply as brackets do.
  for (const char* link : {" + a", " * a", "[b]", ".b", "[*]", ".*.b", " == a"}) {
    // The call to Variables below walks the returned tree, so that tree has to be shallow enough
    // for a recursive walk as well.
    std::string src = "a";
    for (int i = 0; i < 20000; i++) src += link;
    auto [expr, diags] = ParseExpression(src, "n.zeft", Pos{1, 1, 0});
    ASSERT_TRUE(expr) << link;
    EXPECT_TRUE(diags.HasErrors()) << link;
    (void)expr->Variables();
  }
  // Siblings do not add up: a long list of sums is fine.
  std::string list = "[";
  // 5000 operators in total are more than one chain may hold, but each item here has just one.
  for (int i = 0; i < 5000; i++) list += "a.b + 1, ";
  list += "]";
  auto [l, ld] = ParseExpression(list, "n.zeft", Pos{1, 1, 0});
  EXPECT_FALSE(ld.HasErrors()) << ld.Error();
  std::string heredoc = "<<EOT\n";
  // The same for interpolations: 5000 of them side by side in one heredoc must not count as
  // nesting.
  for (int i = 0; i < 5000; i++) heredoc += "${a.b[0]} ";
  heredoc += "\nEOT\n";
  auto [h, hd] = ParseExpression(heredoc, "n.zeft", Pos{1, 1, 0});
  EXPECT_FALSE(hd.HasErrors()) << hd.Error();

  std::string tmpl;
  // Drives the separate depth count for template directives, which is checked after the flat list
  // of tokens has been built.
  for (int i = 0; i < 100000; i++) tmpl += "%{if a}";
  auto [t, td] = ParseTemplate(tmpl, "n.zeft", Pos{1, 1, 0});
  ASSERT_TRUE(t);
  EXPECT_TRUE(td.HasErrors());
}

// No evaluation context is passed: a literal needs none, while a reference has to fail with a
// diagnostic.
TEST(ParseExpression, EvaluatesLiteralsAndRefusesVariables) {
  auto [lit, d1] = ParseExpression("42", "x.zeft", Pos{1, 1, 0});
  auto [val, vd] = lit->Value(nullptr);
  EXPECT_TRUE(vd.empty());
  EXPECT_EQ(val.AsNumber().String(), "42");

  auto [ref, d2] = ParseExpression("a", "x.zeft", Pos{1, 1, 0});
  auto [rv, rd] = ref->Value(nullptr);
  ASSERT_EQ(rd.size(), 1u);
  EXPECT_EQ(rd[0]->Summary, "Variables not allowed");
  // Compares addresses: the diagnostic must point at the very node that failed, not at an equal
  // one.
  EXPECT_EQ(rd[0]->Expression.get(), static_cast<zeft::Expression*>(ref.get()));
}


// The limit follows the depth of the tree: branches of a conditional and items
// of a constructor each count from where they hang, while a chain that
// continues after a bracketed chain counts on from the deepest item.
TEST(ParseExpression, ComplexityFollowsTreeDepth) {
  // n counts the operators, so chain(2) is "1 + 1 + 1".
  auto chain = [](int n) {
    std::string s = "1";
    for (int i = 0; i < n; i++) s += " + 1";
    return s;
  };
  struct Case {
    std::string src;
    bool ok;
  };
  // 600 operators must lie below the limit and 1200 above it, so moving kMaxChain out of that span
  // calls for new numbers here. substr(1) drops the leading "1", and the rest, " + 1 + 1...",
  // continues the chain behind the bracket.
  const Case cases[] = {
      {"true ? " + chain(600) + " : " + chain(600), true},
      {chain(600) + " > 0 ? " + chain(600) + " : " + chain(600), true},
      {"[" + chain(600) + ", " + chain(600) + "]", true},
      {"{a = " + chain(600) + ", b = " + chain(600) + "}", true},
      {"\"${" + chain(600) + "}${" + chain(600) + "}\"", true},
      {chain(parser::kMaxChain - 1), true},
      {chain(parser::kMaxChain + 1), false},
      {"[" + chain(600) + "][0]" + chain(600).substr(1), false},
      {"(true ? " + chain(600) + " : 1)" + chain(600).substr(1), false},
  };
  for (const auto& c : cases) {
    auto [expr, diags] = ParseExpression(c.src, "c.zeft", Pos{1, 1, 0});
    ASSERT_TRUE(expr);
    // Shows the first 40 characters, since these sources run to thousands.
    EXPECT_EQ(diags.HasErrors(), !c.ok) << c.src.substr(0, 40) << ": " << diags.Error();
    // Accepted sources are evaluated too, so a tree within the limit must also be shallow enough
    // to evaluate.
    if (c.ok) {
      auto [v, vd] = expr->Value(nullptr);
      EXPECT_FALSE(vd.HasErrors()) << vd.Error();
    }
  }
}

}  // namespace
}  // namespace zeft::zeftsyntax
