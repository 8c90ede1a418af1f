/*
 * Implements the shared helpers of the information model: fixed-value expressions, the search
 * through wrapper expressions, construction of evaluation contexts and the filtering of blocks by
 * type. ExprCall rests on UnwrapExpressionUntil, which follows a wrapper chain until its predicate
 * accepts an expression. Contexts link child to parent only, so a parent does not know its
 * children.
 */
#include "zeft/structure.h"

namespace zeft {

namespace {

class StaticExpression final : public Expression {
 public:
  StaticExpression(value::Value val, zeft::Range rng) : val_(std::move(val)), rng_(std::move(rng)) {}
  zeft::Range Range() const override { return rng_; }
  zeft::Range StartRange() const override { return rng_; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr&) const override { return {val_, {}}; }
  std::vector<Traversal> Variables() const override { return {}; }

 private:
  value::Value val_;
  zeft::Range rng_;
};

}  // namespace

ExpressionPtr StaticExpr(value::Value val, zeft::Range rng) {
  return std::make_shared<StaticExpression>(std::move(val), std::move(rng));
}

ExpressionPtr UnwrapExpressionUntil(const ExpressionPtr& expr,
                                    const std::function<bool(const ExpressionPtr&)>& pred) {
  ExpressionPtr cur = expr;
  // A wrapper chain is finite in practice; the bound only guards against a
  // wrapper that (wrongly) wraps itself.
  for (int guard = 0; cur && guard < 100000; guard++) {
    // The predicate runs before unwrapping, so a wrapper that satisfies it is returned itself
    // rather than what it wraps.
    if (pred(cur)) return cur;
    const auto* w = Capability<UnwrapExpressionCap>(cur);
    if (!w) return nullptr;
    // w points into the object cur holds, so it must not be used once cur has been replaced.
    cur = w->UnwrapExpression();
  }
  return nullptr;
}

std::pair<std::shared_ptr<StaticCall>, Diagnostics> ExprCall(const ExpressionPtr& expr) {
  ExpressionPtr found = UnwrapExpressionUntil(
      expr, [](const ExpressionPtr& e) { return Capability<ExprCallCap>(e) != nullptr; });
  if (found) {
    // Only the first expression offering the capability is asked; if it yields null, the search
    // does not go deeper and the error below is returned.
    if (auto call = Capability<ExprCallCap>(found)->ExprCall()) return {call, {}};
  }
  Diagnostics diags;
  auto d = NewError("Invalid expression", "A static function call is required.");
  // The subject is the outermost expression, not the wrapped one; a null expr leaves the error
  // without a subject.
  if (expr) d->Subject = expr->StartRange().Ptr();
  diags.Append(d);
  return {nullptr, diags};
}

// shared_from_this throws std::bad_weak_ptr if no shared_ptr owns this context.
EvalContextPtr EvalContext::NewChild() { return NewChildContext(shared_from_this()); }

EvalContextPtr NewEvalContext(std::optional<std::map<std::string, value::Value>> variables,
                              std::optional<std::map<std::string, value::Function>> functions) {
  auto ctx = std::make_shared<EvalContext>();
  ctx->Variables = std::move(variables);
  ctx->Functions = std::move(functions);
  return ctx;
}

EvalContextPtr NewChildContext(const EvalContextPtr& parent) {
  auto ctx = std::make_shared<EvalContext>();
  // Both maps stay absent rather than empty, so lookups pass over the child until a caller fills
  // them.
  ctx->parent_ = parent;
  return ctx;
}

Blocks Blocks::OfType(const std::string& typeName) const {
  Blocks out;
  for (const BlockPtr& b : *this) {
    if (b && b->Type == typeName) out.push_back(b);
  }
  return out;
}

std::map<std::string, Blocks> Blocks::ByType() const {
  std::map<std::string, Blocks> out;
  for (const BlockPtr& b : *this) {
    // Indexing creates a group on the first block of its type, so no group is ever empty; null
    // blocks are skipped.
    if (b) out[b->Type].push_back(b);
  }
  return out;
}

}  // namespace zeft
