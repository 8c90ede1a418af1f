/*
 * Tests static expressions, the search for a static call through wrapping expressions, chains of
 * evaluation contexts and the selection of blocks by type. Two small expression classes take the
 * place of syntax nodes: one offers a static call, the other only forwards to an inner expression,
 * so the search has to pass through it. The start ranges they return differ, which lets a test
 * tell which expression a diagnostic points at.
 */
#include "zeft/structure.h"

#include <gtest/gtest.h>

namespace zeft {
namespace {

using value::Value;

Range R(int64_t b0, int64_t b1) { return Range{"s.zeft", {1, b0 + 1, b0}, {1, b1 + 1, b1}}; }

class CallExpr : public Expression, public ExprCallCap {
 public:
  // The type is written zeft::Range because the member function Range hides the type's short name
  // inside the class.
  zeft::Range Range() const override { return R(0, 8); }
  zeft::Range StartRange() const override { return R(0, 4); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr&) const override { return {value::DynamicVal(), {}}; }
  std::vector<Traversal> Variables() const override { return {}; }
  std::shared_ptr<StaticCall> ExprCall() const override {
    auto c = std::make_shared<StaticCall>();
    c->Name = "f";
    c->NameRange = R(0, 1);
    return c;
  }
};

class Wrapper : public Expression, public UnwrapExpressionCap {
 public:
  explicit Wrapper(ExpressionPtr inner) : inner_(std::move(inner)) {}
  zeft::Range Range() const override { return R(0, 20); }
  zeft::Range StartRange() const override { return R(0, 2); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override { return inner_->Value(ctx); }
  std::vector<Traversal> Variables() const override { return inner_->Variables(); }
  // Giving out inner_ lets a capability search go on past this class, which has no ExprCallCap of
  // its own.
  ExpressionPtr UnwrapExpression() const override { return inner_; }

 private:
  ExpressionPtr inner_;
};

TEST(StructureTest, StaticExpr) {
  auto e = StaticExpr(value::NullVal(value::Type::Dynamic()), R(3, 5));
  auto [v, d] = e->Value(nullptr);
  EXPECT_TRUE(v.IsNull());
  EXPECT_TRUE(d.empty());
  EXPECT_TRUE(e->Variables().empty());
  EXPECT_EQ(e->Range(), R(3, 5));
  EXPECT_EQ(e->StartRange(), R(3, 5));
  // A context with an empty variable map gives the same null as no context, since the value does
  // not depend on it.
  auto [v2, d2] = e->Value(NewEvalContext(std::map<std::string, Value>{}));
  EXPECT_TRUE(v2.IsNull());
}

TEST(StructureTest, ExprCallAndUnwrapping) {
  auto call = std::make_shared<CallExpr>();
  auto [c, d] = ExprCall(std::make_shared<Wrapper>(call));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "f");
  EXPECT_TRUE(d.empty());

  auto wrapped = std::make_shared<Wrapper>(StaticExpr(value::True(), R(0, 4)));
  // Neither the wrapper nor the static expression inside it offers a call, so the result is null
  // with one error.
  auto [c2, d2] = ExprCall(wrapped);
  EXPECT_FALSE(c2);
  ASSERT_EQ(d2.size(), 1u);
  EXPECT_EQ(d2[0]->Summary, "Invalid expression");
  EXPECT_EQ(d2[0]->Detail, "A static function call is required.");
  EXPECT_EQ(*d2[0]->Subject, R(0, 2));  // the given expression's start range, not the unwrapped one's

  // A null expression gives null even with a predicate that accepts everything.
  EXPECT_EQ(UnwrapExpressionUntil(nullptr, [](const ExpressionPtr&) { return true; }), nullptr);
  // The predicate is asked about the given expression first.
  EXPECT_EQ(UnwrapExpressionUntil(wrapped, [](const ExpressionPtr&) { return true; }), wrapped);
  // With every expression refused, unwrapping ends at the static expression, which has nothing
  // inside it.
  EXPECT_EQ(UnwrapExpressionUntil(wrapped, [](const ExpressionPtr&) { return false; }), nullptr);
}

TEST(StructureTest, EvalContextChain) {
  auto root = NewEvalContext(std::map<std::string, Value>{{"x", value::True()}});
  auto child = root->NewChild();
  // A new child has absent maps, not empty ones. TraverseAbs skips a context without a variable
  // map, so the lookup of x below reaches root.
  EXPECT_FALSE(child->Variables.has_value());
  EXPECT_FALSE(child->Functions.has_value());
  EXPECT_EQ(child->Parent(), root);
  EXPECT_EQ(root->Parent(), nullptr);
  EXPECT_TRUE(Traversal{Root("x")}.TraverseAbs(child).first.True());
  // The child keeps its parent alive.
  std::weak_ptr<EvalContext> weak = root;
  // This drops the test's own reference, so only the child's link can still hold the parent.
  root.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_TRUE(Traversal{Root("x")}.TraverseAbs(child).first.True());
}

TEST(StructureTest, BlocksByType) {
  auto mk = [](std::string t, std::string label) {
    auto b = std::make_shared<Block>();
    b->Type = std::move(t);
    b->Labels = {std::move(label)};
    return b;
  };
  Blocks blocks{mk("a", "1"), mk("b", "2"), mk("a", "3")};
  Blocks as = blocks.OfType("a");
  ASSERT_EQ(as.size(), 2u);
  // Label 3 in second place shows that OfType keeps the order of the list.
  EXPECT_EQ(as[1]->Labels[0], "3");
  // Types are matched with regard to case.
  EXPECT_TRUE(blocks.OfType("A").empty());
  auto by = blocks.ByType();
  EXPECT_EQ(by.size(), 2u);
  EXPECT_EQ(by["a"][0]->Labels[0], "1");
  EXPECT_TRUE(Blocks{}.ByType().empty());
}

}  // namespace
}  // namespace zeft
