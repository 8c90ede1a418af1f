/*
 * Gives the expression nodes their shared behaviour: source ranges, child traversal, literal
 * access and the simpler evaluations. Walk drives everything that inspects a tree: it calls a
 * Walker on a node, lets the node present its children through walkChildNodes, then calls the
 * Walker again on the way out. Variables uses this to collect references that no enclosing local
 * scope defines, so it depends on nodes wrapping scoped children in ChildScope. Object keys and
 * templates have compact stored forms, and their accessors build ordinary nodes from these on
 * demand.
 */
#include "zeft/zeftsyntax/nodes.h"

#include "zeft/value/operations.h"
#include "zeft/zeftsyntax/arena.h"
#include "zeft/zeftsyntax/eval_internal.h"

namespace zeft::zeftsyntax {
namespace {

// Order matters: the Operation pointers below index this table by position, so an entry inserted
// in the middle silently shifts the later ones to the wrong function.
const Operation kOperations[] = {
    {value::OrFunc(), value::Type::Bool()},
    {value::AndFunc(), value::Type::Bool()},
    {value::NotFunc(), value::Type::Bool()},
    {value::EqualFunc(), value::Type::Bool()},
    {value::NotEqualFunc(), value::Type::Bool()},
    {value::GreaterThanFunc(), value::Type::Bool()},
    {value::GreaterThanOrEqualToFunc(), value::Type::Bool()},
    {value::LessThanFunc(), value::Type::Bool()},
    {value::LessThanOrEqualToFunc(), value::Type::Bool()},
    {value::AddFunc(), value::Type::Number()},
    {value::SubtractFunc(), value::Type::Number()},
    {value::MultiplyFunc(), value::Type::Number()},
    {value::DivideFunc(), value::Type::Number()},
    {value::ModuloFunc(), value::Type::Number()},
    {value::NegateFunc(), value::Type::Number()},
};

// Reports root names that are not bound locally. With locals k and v in scope, v.id is skipped
// while other.id reaches the callback.
class variablesWalker final : public Walker {
 public:
  explicit variablesWalker(std::function<void(const zeft::Traversal&)> cb) : Callback(std::move(cb)) {}

  Diagnostics Enter(const Node& node) override {
    if (const auto* scope = dynamic_cast<const ChildScope*>(&node)) {
      localScopes.push_back(scope->LocalNames);
    } else if (const auto* ref = dynamic_cast<const ScopeTraversalExpr*>(&node)) {
      const std::string& name = ref->Traversal.RootName();
      for (const auto& names : localScopes) {
        // A match in any enclosing scope hides the name, so the search order is irrelevant. Scopes
        // may carry a null name set.
        if (names && names->count(name)) return {};
      }
      Callback(ref->Traversal);
    }
    return {};
  }

  Diagnostics Exit(const Node& node) override {
    // Balances the push in Enter; a missed pop would keep hiding names in siblings visited later.
    if (dynamic_cast<const ChildScope*>(&node) && !localScopes.empty()) localScopes.pop_back();
    return {};
  }

  std::function<void(const zeft::Traversal&)> Callback;
  std::vector<std::shared_ptr<const std::set<std::string>>> localScopes;
};

}  // namespace

// Fills Expression and EvalContext of the diagnostics that name no expression yet.
void setDiagEvalContext(const SelfExpression& expr, Diagnostics& diags, const EvalContextPtr& ctx) {
  // The lock yields null when no shared_ptr owns the node. The diagnostic then gets the context
  // but no expression.
  std::shared_ptr<const SelfExpression> self = expr.weak_from_this().lock();
  for (const auto& d : diags) {
    // The first expression to claim a diagnostic keeps it, so an outer node cannot overwrite the
    // more precise inner one.
    if (d->Expression) continue;
    if (self) d->Expression = std::const_pointer_cast<SelfExpression>(self);
    d->EvalContext = ctx;
  }
}

const Operation* const OperationOr = &kOperations[0];
const Operation* const OperationAnd = &kOperations[1];
const Operation* const OperationNot = &kOperations[2];
const Operation* const OperationEqual = &kOperations[3];
const Operation* const OperationNotEqual = &kOperations[4];
const Operation* const OperationGreaterThan = &kOperations[5];
const Operation* const OperationGreaterOrEqual = &kOperations[6];
const Operation* const OperationLessThan = &kOperations[7];
const Operation* const OperationLessOrEqual = &kOperations[8];
const Operation* const OperationAdd = &kOperations[9];
const Operation* const OperationSubtract = &kOperations[10];
const Operation* const OperationMultiply = &kOperations[11];
const Operation* const OperationDivide = &kOperations[12];
const Operation* const OperationModulo = &kOperations[13];
const Operation* const OperationNegate = &kOperations[14];

// Diagnostics come out in the order enter, children, exit. Errors from Enter do not stop the
// descent, and Exit still runs, which walkers that keep a stack rely on.
Diagnostics Walk(const Node& node, Walker& w) {
  Diagnostics diags = w.Enter(node);
  node.walkChildNodes([&](const Node& child) { diags.Extend(Walk(child, w)); });
  diags.Extend(w.Exit(node));
  return diags;
}

// Results follow walk order and keep duplicates.
std::vector<zeft::Traversal> Variables(const Expression& expr) {
  std::vector<zeft::Traversal> out;
  variablesWalker w([&](const zeft::Traversal& t) { out.push_back(t); });
  (void)Walk(expr, w);
  return out;
}

// The qualification is needed: a bare Variables would name this member and hide the free function.
std::vector<zeft::Traversal> Expression::Variables() const { return zeftsyntax::Variables(*this); }

// ---- Ranges and children.

zeft::Range FunctionCallExpr::Range() const {
  return zeft::Range{NameRange.Filename, NameRange.Start(), CloseParenRange.End()};
}

// Stops after the opening parenthesis. For foo(a, b) starting at byte 0, this ends at 4 while
// Range ends at 9.
zeft::Range FunctionCallExpr::StartRange() const {
  return zeft::Range{NameRange.Filename, NameRange.Start(), OpenParenRange.End()};
}

zeft::Range ObjectConsKeyExpr::Range() const {
  if (const auto* bare = std::get_if<1>(&key_)) return bare->range;
  return std::get<0>(key_)->Range();
}

zeft::Range ObjectConsKeyExpr::StartRange() const {
  if (const auto* bare = std::get_if<1>(&key_)) return bare->range;
  return std::get<0>(key_)->StartRange();
}

// A bare key has no stored node, so each call builds a new one; callers cannot compare the results
// by pointer.
ExpressionPtr ObjectConsKeyExpr::Wrapped() const {
  if (const auto* bare = std::get_if<1>(&key_)) {
    return NewNode<ScopeTraversalExpr>(zeft::Traversal{Root(bare->name, bare->range)}, bare->range);
  }
  return std::get<0>(key_);
}

std::string ObjectConsKeyExpr::literalName() const {
  if (const auto* bare = std::get_if<1>(&key_)) return bare->name;
  // A bare name is the usual key: read it in place rather than through a
  // copy of its traversal.
  const ExpressionPtr& wrapped = std::get<0>(key_);
  if (const auto* ref = dynamic_cast<const ScopeTraversalExpr*>(wrapped.get())) {
    const zeft::Traversal& t = ref->Traversal;
    // Only a single absolute step counts as a name. A key such as a.b has two steps, gives an
    // empty result and is therefore walked as a reference.
    if (t.size() != 1 || t.IsRelative()) return "";
    return t.RootName();
  }
  return ExprAsKeyword(wrapped);
}

void ObjectConsKeyExpr::walkChildNodes(const internalWalkFunc& visit) const {
  // A key that reads as a bare name denotes a string, not a reference.
  if (!literalName().empty()) return;
  // std::get throws for the bare form, so this relies on bare keys having a non-empty name and
  // returning above.
  visit(*std::get<0>(key_));
}

void ForExpr::walkChildNodes(const internalWalkFunc& visit) const {
  // The collection is visited outside the scope because the loop variables do not exist yet there;
  // a reference to the same name in it is still reported.
  visit(*CollExpr);
  auto names = std::make_shared<std::set<std::string>>();
  if (!KeyVar.empty()) names->insert(KeyVar);
  if (!ValVar.empty()) names->insert(ValVar);
  auto scoped = [&](const ExpressionPtr& e) {
    // This scope node lives only for the duration of the visit, so a visitor must not keep its
    // address. The name set is shared and may outlive it.
    ChildScope scope;
    scope.LocalNames = names;
    scope.Expr = e;
    visit(scope);
  };
  if (KeyExpr) scoped(KeyExpr);
  scoped(ValExpr);
  if (CondExpr) scoped(CondExpr);
}

// Text with its own range uses that, placed in this template's file. Otherwise the quotes are
// trimmed: a template spanning bytes 10 to 15 gives 11 to 14.
zeft::Range TemplateExpr::literalRange() const {
  if (const auto* lit = std::get_if<2>(&content_)) return (*lit)->range.In(SrcRange.Filename);
  // A quoted string's text: one character inside the quotes.
  zeft::Pos start = SrcRange.Start(), end = SrcRange.End();
  start.Column++;
  start.Byte++;
  end.Column--;
  end.Byte--;
  return zeft::Range{SrcRange.Filename, start, end};
}

// Returns a pointer into content_, or null when the template is held as a list of parts. Any of
// the setters below invalidates it.
const value::Value* TemplateExpr::inlineText() const {
  if (const auto* text = std::get_if<1>(&content_)) return text;
  if (const auto* lit = std::get_if<2>(&content_)) return &(*lit)->text;
  return nullptr;
}

zeft::Range TemplateExpr::StartRange() const {
  if (inlineLiteral()) return literalRange();
  return parts().empty() ? zeft::Range(SrcRange) : parts().front()->StartRange();
}

void TemplateExpr::walkChildNodes(const internalWalkFunc& visit) const {
  if (const value::Value* text = inlineText()) {
    // Walkers see inline text as a literal child, just as if it were stored as a part. The node is
    // temporary and must not be retained.
    const LiteralValueExpr part(*text, literalRange());
    visit(part);
    return;
  }
  for (const auto& p : parts()) visit(*p);
}

std::vector<ExpressionPtr> TemplateExpr::Parts() const {
  if (const value::Value* text = inlineText()) return {NewNode<LiteralValueExpr>(*text, literalRange())};
  return parts();
}

void TemplateExpr::SetParts(std::vector<ExpressionPtr> parts) {
  content_ = std::make_unique<std::vector<ExpressionPtr>>(std::move(parts));
}

void TemplateExpr::SetLiteral(value::Value text, const zeft::Range& textRange) {
  if (text.IsNil()) text = value::StringVal("");
  content_ = std::make_unique<literalPart>(literalPart{std::move(text), textRange});
}

// Stores no range, so literalRange derives it from SrcRange; use this only when the text fills the
// template between one-character quotes.
void TemplateExpr::SetQuotedLiteral(value::Value text) {
  if (text.IsNil()) text = value::StringVal("");
  content_ = std::move(text);
}

bool TemplateExpr::IsStringLiteral() const {
  return inlineLiteral() ||
         (parts().size() == 1 && dynamic_cast<const LiteralValueExpr*>(parts()[0].get()) != nullptr);
}

// Gives null for zero or several parts, and for a single part that is not a literal. The pointer
// borrows from this template or its part.
const value::Value* TemplateExpr::LiteralValue() const {
  if (const value::Value* text = inlineText()) return text;
  if (parts().size() != 1) return nullptr;
  const auto* lit = dynamic_cast<const LiteralValueExpr*>(parts()[0].get());
  return lit ? &lit->Val : nullptr;
}

// ---- Evaluation.

std::pair<value::Value, Diagnostics> LiteralValueExpr::Value(const EvalContextPtr&) const { return {Val, {}}; }

// Lets the literals null, true and false be read as one-step traversals. Known and unmarked are
// checked before True() reads the boolean; other values, such as 5, give nullopt.
std::optional<zeft::Traversal> LiteralValueExpr::AsTraversal() const {
  const char* name = nullptr;
  if (Val.IsNull()) {
    name = "null";
  } else if (Val.IsKnown() && Val.type().IsBool() && !Val.IsMarked()) {
    name = Val.True() ? "true" : "false";
  }
  if (!name) return std::nullopt;
  return zeft::Traversal{Root(name, SrcRange)};
}

std::pair<value::Value, Diagnostics> ScopeTraversalExpr::Value(const EvalContextPtr& ctx) const {
  auto [val, diags] = Traversal.TraverseAbs(ctx);
  // Must run before diags is moved into the result, so that lookup errors carry this expression
  // and its context.
  setDiagEvalContext(*this, diags, ctx);
  return {std::move(val), std::move(diags)};
}

std::pair<value::Value, Diagnostics> ParenthesesExpr::Value(const EvalContextPtr& ctx) const {
  return Wrapped->Value(ctx);
}

// Evaluation does not fail outright: it yields the placeholder and repeats the stored parse
// diagnostics on every call.
std::pair<value::Value, Diagnostics> ExprSyntaxError::Value(const EvalContextPtr&) const {
  return {Placeholder, ParseDiags};
}

}  // namespace zeft::zeftsyntax
