/*
 * Tests variable lookup, the application of attribute and index steps, splitting and joining, and
 * the reading of expressions as traversals or keywords. Contexts are built as small parent and
 * child chains so that hiding, fallback to the parent and name suggestions can be seen. One
 * expression class offers a traversal directly and another only wraps it, which makes the helpers
 * unwrap before they find it. Misuse is checked through the exact texts of the exceptions thrown.
 */
#include "zeft/traversal.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zeft/structure.h"

namespace zeft {
namespace {

using value::Value;

// Columns and byte offsets are given separately, both ends on one line. R(2, 3, 8, 10, 15) prints
// as a.zeft:2,3-8.
Range R(int64_t line, int64_t c0, int64_t c1, int64_t b0, int64_t b1) {
  return Range{"a.zeft", {line, c0, b0}, {line, c1, b1}};
}

// A plain reference expression, as a syntax would offer it.
class RefExpr : public Expression, public AsTraversalCap {
 public:
  RefExpr(Traversal t) : t_(std::move(t)) {}
  zeft::Range Range() const override { return t_.SourceRange(); }
  // Needs a traversal with at least one step, as t_[0] is not checked.
  zeft::Range StartRange() const override { return t_[0]->SourceRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override { return t_.TraverseAbs(ctx); }
  std::vector<Traversal> Variables() const override { return {t_}; }
  std::optional<Traversal> AsTraversal() const override { return t_; }

 private:
  Traversal t_;
};

// A wrapper a user of the language might define.
class Wrapper : public Expression, public UnwrapExpressionCap {
 public:
  explicit Wrapper(ExpressionPtr inner) : inner_(std::move(inner)) {}
  zeft::Range Range() const override { return inner_->Range(); }
  zeft::Range StartRange() const override { return inner_->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override { return inner_->Value(ctx); }
  std::vector<Traversal> Variables() const override { return inner_->Variables(); }
  // The wrapper itself offers no AsTraversalCap, so a helper can reach the reference only through
  // this method.
  ExpressionPtr UnwrapExpression() const override { return inner_; }

 private:
  ExpressionPtr inner_;
};

TEST(TraversalTest, VariableLookupFailures) {
  // The lookup name swaps the last two letters of alpha, close enough to be suggested.
  Traversal ref{Root("alpah", R(2, 3, 8, 10, 15))};
  auto vars = [](std::map<std::string, Value> m) { return NewEvalContext(std::move(m)); };
  // The first two cases have no variable map at all and expect "not allowed"; an empty map already
  // moves the failure to "unknown". The last two fix the limit for suggestions: alXXh differs from
  // alpah in two letters and is offered, aXXXh differs in three and is not.
  struct Case {
    const char* name;
    EvalContextPtr ctx;
    std::string summary, detail;
  } cases[] = {
      {"no context", nullptr, "Variables not allowed", "Variables may not be used here."},
      {"no map anywhere", NewChildContext(NewEvalContext()), "Variables not allowed", "Variables may not be used here."},
      {"empty map", vars({}), "Unknown variable", "There is no variable named \"alpah\"."},
      {"suggestion", vars({{"alpha", value::True()}, {"beta", value::True()}}), "Unknown variable",
       "There is no variable named \"alpah\". Did you mean \"alpha\"?"},
      {"parent's names", NewChildContext(vars({{"alpha", value::True()}})), "Unknown variable",
       "There is no variable named \"alpah\". Did you mean \"alpha\"?"},
      {"distance 2 suggested", vars({{"alXXh", value::True()}}), "Unknown variable",
       "There is no variable named \"alpah\". Did you mean \"alXXh\"?"},
      {"distance 3 not", vars({{"aXXXh", value::True()}}), "Unknown variable",
       "There is no variable named \"alpah\"."},
  };
  for (const auto& c : cases) {
    auto [v, diags] = ref.TraverseAbs(c.ctx);
    ASSERT_EQ(diags.size(), 1u) << c.name;
    EXPECT_EQ(diags[0]->Summary, c.summary) << c.name;
    EXPECT_EQ(diags[0]->Detail, c.detail) << c.name;
    // The error points at the root step's own range.
    EXPECT_EQ(diags[0]->Subject->String(), "a.zeft:2,3-8") << c.name;
    EXPECT_TRUE(v.RawEquals(value::DynamicVal())) << c.name;
  }
}

TEST(TraversalTest, LookupAndSteps) {
  auto parent = NewEvalContext(std::map<std::string, Value>{
      {"a", value::StringVal("parent")},
      {"obj", value::ObjectVal({{"x", value::ListVal({value::NumberIntVal(10), value::NumberIntVal(20)})}})}});
  auto child = parent->NewChild();
  // The child defines a again but not obj, so one lookup is answered here and the other must go on
  // to the parent.
  child->Variables = std::map<std::string, Value>{{"a", value::StringVal("child")}};
  auto [v, d] = Traversal{Root("a")}.TraverseAbs(child);
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(v.AsString(), "child");

  Traversal t{Root("obj", R(1, 1, 4, 0, 3)), Attr("x", R(1, 4, 6, 3, 5)), IndexStep(value::NumberIntVal(1), R(1, 6, 9, 5, 8))};
  // The new context has no map and child's map lacks obj, so the search climbs two levels.
  // Attribute x is the list 10, 20, and index 1 picks 20.
  auto [v2, d2] = t.TraverseAbs(NewChildContext(child));
  EXPECT_TRUE(d2.empty());
  EXPECT_EQ(v2.AsNumber().String(), "20");
  // The range joins the start of the first step, column 1, with the end of the last, column 9.
  EXPECT_EQ(t.SourceRange().String(), "a.zeft:1,1-9");
  EXPECT_EQ(Traversal{}.SourceRange(), Range{});

  // A failed step stops the traversal: later steps are not applied.
  Traversal bad{Root("obj"), Attr("b", R(1, 4, 6, 3, 5)), Attr("c")};
  auto [v3, d3] = bad.TraverseAbs(parent);
  // obj has only x, so b fails. A second diagnostic would mean that c had been tried as well.
  ASSERT_EQ(d3.size(), 1u);
  EXPECT_EQ(d3[0]->Detail, "This object does not have an attribute named \"b\".");
  EXPECT_TRUE(v3.RawEquals(value::DynamicVal()));
}

TEST(TraversalTest, SplitJoinAndMisuse) {
  Traversal t{Root("a"), Attr("b")};
  EXPECT_FALSE(t.IsRelative());
  EXPECT_EQ(t.RootName(), "a");
  TraversalSplit s = t.SimpleSplit();
  EXPECT_EQ(s.Abs.size(), 1u);
  EXPECT_EQ(s.Rel.size(), 1u);
  // Joining the two halves gives back as many steps as t had.
  EXPECT_EQ(s.Join().size(), 2u);
  EXPECT_EQ(s.RootName(), "a");

  auto ctx = NewEvalContext(std::map<std::string, Value>{{"a", value::ObjectVal({{"b", value::True()}})}});
  auto [v, d] = s.Traverse(ctx);
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(v.True());
  // A lone root leaves nothing to apply, so Traverse must return the variable's value as it is.
  TraversalSplit only = Traversal{Root("a")}.SimpleSplit();
  EXPECT_TRUE(only.Rel.empty());
  EXPECT_TRUE(only.Traverse(ctx).first.RawEquals(ctx->Variables->at("a")));

  Traversal rel{Attr("b")};
  EXPECT_TRUE(rel.IsRelative());
  EXPECT_TRUE(Traversal{}.IsRelative());
  // Each entry pairs one forbidden call with the exact message it must throw. The empty traversal
  // appears as a first argument to TraversalJoin because it counts as relative and must be refused
  // like any other.
  struct Misuse {
    std::function<void()> f;
    const char* msg;
  } misuses[] = {
      {[&] { (void)rel.RootName(); }, "can't use RootName on a relative traversal"},
      {[&] { (void)rel.SimpleSplit(); }, "can't use SimpleSplit on a relative traversal"},
      {[&] { (void)rel.TraverseAbs(nullptr); }, "can't use TraverseAbs on a relative traversal"},
      {[&] { (void)t.TraverseRel(value::True()); }, "can't use TraverseRel on an absolute traversal"},
      {[&] { (void)TraversalJoin(rel, rel); }, "first argument to TraversalJoin must be absolute"},
      {[&] { (void)TraversalJoin(Traversal{}, rel); }, "first argument to TraversalJoin must be absolute"},
      {[&] { (void)TraversalJoin(t, t); }, "second argument to TraversalJoin must be relative"},
      {[&] { (void)t[0]->TraversalStep(value::True()); }, "Cannot traverse an absolute traversal"},
      {[&] { (void)TraverseSplat(rel, {}).TraversalStep(value::True()); }, "TraverseSplat not yet implemented"},
  };
  for (const auto& m : misuses) {
    try {
      m.f();
      // Without this line a call that returns normally would pass unnoticed. The failure is not
      // fatal, so the remaining entries still run.
      ADD_FAILURE() << "no throw for " << m.msg;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), m.msg);
    }
  }
}

TEST(TraversalTest, ExpressionsAsTraversalsAndKeywords) {
  // The literal below gets this range too, so the error's subject can be compared with it at the
  // end.
  Range whole = R(4, 1, 10, 30, 39);
  auto name = std::make_shared<RefExpr>(Traversal{Root("foo", whole)});
  auto dotted = std::make_shared<RefExpr>(Traversal{Root("foo"), Attr("bar")});
  auto literal = StaticExpr(value::NumberIntVal(1), whole);

  EXPECT_EQ(ExprAsKeyword(name), "foo");
  EXPECT_EQ(ExprAsKeyword(std::make_shared<Wrapper>(name)), "foo");
  // Two steps are a reference but not a keyword, and the answer is empty text with no error.
  EXPECT_EQ(ExprAsKeyword(dotted), "");
  EXPECT_EQ(ExprAsKeyword(literal), "");
  // A null expression is accepted and treated as not being a keyword.
  EXPECT_EQ(ExprAsKeyword(nullptr), "");

  // The wrapped reference comes back with both its steps, unlike the keyword reading, which allows
  // only one.
  auto [t, d] = AbsTraversalForExpr(std::make_shared<Wrapper>(dotted));
  EXPECT_TRUE(d.empty());
  EXPECT_EQ(t.size(), 2u);
  auto [t2, d2] = AbsTraversalForExpr(literal);
  // On failure the traversal is empty, so callers have to look at the diagnostics before using it
  // as absolute.
  EXPECT_TRUE(t2.empty());
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Summary, "Invalid expression");
  EXPECT_EQ(d2[0]->Detail,
            "A single static variable reference is required: only attribute access and indexing with constant keys. "
            "No calculations, function calls, template expressions, etc are allowed here.");
  EXPECT_EQ(*d2[0]->Subject, whole);
}

}  // namespace
}  // namespace zeft
