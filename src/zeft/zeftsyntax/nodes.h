// The native syntax tree: expression nodes, walking and variable analysis.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/ext/customdecode/customdecode.h"
#include "zeft/pos.h"
#include "zeft/structure.h"
#include "zeft/traversal.h"
#include "zeft/value/function.h"
#include "zeft/value/value.h"

namespace zeft::zeftsyntax {

// The positions of a range without its file's name, in 24 bytes (each
// line, column and byte offset in 32 bits, clamped as CompactRange does).
class RangePositions {
 public:
  RangePositions() = default;
  RangePositions(const zeft::Range& r)  // NOLINT: stored from ranges
      : start_(clamp(r.Start.Line), clamp(r.Start.Column), clamp(r.Start.Byte)),
        end_(clamp(r.End.Line), clamp(r.End.Column), clamp(r.End.Byte)) {}
  // The range these positions make in file.
  zeft::Range In(const zeft::FileName& file) const { return zeft::Range{file, start_.pos(), end_.pos()}; }

 private:
  struct packed {
    uint32_t line = 0, column = 0, byte = 0;
    packed() = default;
    packed(uint32_t l, uint32_t c, uint32_t b) : line(l), column(c), byte(b) {}
    Pos pos() const { return Pos{line, column, byte}; }
  };
  static uint32_t clamp(int64_t v) {
    return v < 0 ? 0 : v > zeft::CompactRange::kMax ? UINT32_MAX : static_cast<uint32_t>(v);
  }
  packed start_, end_;
};

class Node;
// What walkChildNodes calls for each direct child.
using internalWalkFunc = std::function<void(const Node&)>;

// Every element of the native syntax tree.
class Node {
 public:
  virtual ~Node() = default;
  virtual zeft::Range Range() const = 0;
  // Calls visit once per direct child, in the node's fixed order.
  virtual void walkChildNodes(const internalWalkFunc& visit) const = 0;
};

// Every native expression node; also a zeft Expression.
class Expression : public Node, public zeft::Expression, public ext::customdecode::StructuralExprCap {
 public:
  zeft::Range Range() const override = 0;
  std::vector<zeft::Traversal> Variables() const override;
  // Same node kinds with equal contents, recursively.
  bool StructurallyEquals(const zeft::Expression& other) const override;
  std::string GoString() const override;
};
using ExpressionPtr = std::shared_ptr<Expression>;

// An expression whose evaluation names itself in its diagnostics, and so
// keeps a handle to itself for them. The other kinds name only children,
// through the handles they hold, and spend no room on one.
class SelfExpression : public Expression, public std::enable_shared_from_this<SelfExpression> {};

// An operator as the tree refers to it. The fifteen records live for the
// whole program; nodes hold pointers to them.
struct Operation {
  value::Function Impl;
  value::Type Type;
};
extern const Operation* const OperationOr;
extern const Operation* const OperationAnd;
extern const Operation* const OperationNot;
extern const Operation* const OperationEqual;
extern const Operation* const OperationNotEqual;
extern const Operation* const OperationGreaterThan;
extern const Operation* const OperationGreaterOrEqual;
extern const Operation* const OperationLessThan;
extern const Operation* const OperationLessOrEqual;
extern const Operation* const OperationAdd;
extern const Operation* const OperationSubtract;
extern const Operation* const OperationMultiply;
extern const Operation* const OperationDivide;
extern const Operation* const OperationModulo;
extern const Operation* const OperationNegate;

class LiteralValueExpr final : public Expression, public zeft::AsTraversalCap {
 public:
  LiteralValueExpr(value::Value val, zeft::Range rng) : Val(std::move(val)), SrcRange(std::move(rng)) {}
  value::Value Val;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc&) const override {}
  std::optional<zeft::Traversal> AsTraversal() const override;
};

class ScopeTraversalExpr final : public SelfExpression, public zeft::AsTraversalCap {
 public:
  ScopeTraversalExpr(zeft::Traversal t, zeft::Range rng) : Traversal(std::move(t)), SrcRange(std::move(rng)) {}
  zeft::Traversal Traversal;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc&) const override {}
  std::optional<zeft::Traversal> AsTraversal() const override { return Traversal; }
};

class RelativeTraversalExpr final : public SelfExpression, public zeft::AsTraversalCap {
 public:
  ExpressionPtr Source;
  zeft::Traversal Traversal;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Source); }
  std::optional<zeft::Traversal> AsTraversal() const override;
};

class FunctionCallExpr final : public SelfExpression, public zeft::ExprCallCap {
 public:
  std::string Name;
  std::vector<ExpressionPtr> Args;
  bool ExpandFinal = false;
  zeft::CompactRange NameRange;
  zeft::CompactRange OpenParenRange;
  zeft::CompactRange CloseParenRange;
  zeft::Range Range() const override;
  zeft::Range StartRange() const override;
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    for (const auto& a : Args) visit(*a);
  }
  std::shared_ptr<zeft::StaticCall> ExprCall() const override;
};

class ConditionalExpr final : public SelfExpression {
 public:
  ExpressionPtr Condition, TrueResult, FalseResult;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return Condition->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    visit(*Condition);
    visit(*TrueResult);
    visit(*FalseResult);
  }
};

class IndexExpr final : public SelfExpression {
 public:
  ExpressionPtr Collection, Key;
  zeft::CompactRange SrcRange, OpenRange, BracketRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    visit(*Collection);
    visit(*Key);
  }
};

class TupleConsExpr final : public Expression, public zeft::ExprListCap {
 public:
  std::vector<ExpressionPtr> Exprs;
  zeft::CompactRange SrcRange, OpenRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    for (const auto& e : Exprs) visit(*e);
  }
  std::vector<zeft::ExpressionPtr> ExprList() const override;
};

// An object constructor's key. The usual key, a bare name, is kept as its
// name and range; Wrapped presents it as the one-step variable reference it
// was written as, made afresh on each call.
class ObjectConsKeyExpr final : public Expression, public zeft::AsTraversalCap {
 public:
  bool ForceNonLiteral = false;
  zeft::Range Range() const override;
  zeft::Range StartRange() const override;
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override;
  // The key's expression.
  ExpressionPtr Wrapped() const;
  void SetWrapped(ExpressionPtr expr) { key_ = std::move(expr); }
  // Makes the key the bare name name, written at rng.
  void SetBareName(std::string name, const zeft::Range& rng) { key_ = bareName{std::move(name), rng}; }
  // Whether the key was kept as a bare name (see SetBareName).
  bool IsBareName() const { return key_.index() == 1; }
  // The bare name the key reads as, or the empty text.
  std::string literalName() const;
  std::optional<zeft::Traversal> AsTraversal() const override;
  // The wrapped native expression. Deliberately not the generic unwrapping
  // hook: generic helpers see a key only through AsTraversal.
  ExpressionPtr UnwrapExpression() const { return Wrapped(); }

 private:
  struct bareName {
    std::string name;
    zeft::CompactRange range;
  };
  std::variant<ExpressionPtr, bareName> key_;
};

struct ObjectConsItem {
  std::shared_ptr<ObjectConsKeyExpr> KeyExpr;
  ExpressionPtr ValueExpr;
};

class ObjectConsExpr final : public Expression, public zeft::ExprMapCap {
 public:
  std::vector<ObjectConsItem> Items;
  zeft::CompactRange SrcRange, OpenRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    for (const auto& item : Items) {
      visit(*item.KeyExpr);
      visit(*item.ValueExpr);
    }
  }
  std::vector<zeft::KeyValuePair> ExprMap() const override;
};

class ForExpr final : public SelfExpression {
 public:
  std::string KeyVar, ValVar;
  ExpressionPtr CollExpr, KeyExpr, ValExpr, CondExpr;  // KeyExpr, CondExpr may be absent
  bool Group = false;
  zeft::CompactRange SrcRange, OpenRange, CloseRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return OpenRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override;
};

// The current element inside a splat's Each.
class AnonSymbolExpr final : public Expression {
 public:
  explicit AnonSymbolExpr(zeft::Range rng) : SrcRange(std::move(rng)) {}
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc&) const override {}
  // Binds and forgets the current element for one evaluation context.
  void setValue(const EvalContextPtr& ctx, value::Value val) const;
  void clearValue(const EvalContextPtr& ctx) const;

  // Per evaluation context, the element being evaluated.
  mutable std::map<const EvalContext*, value::Value> values;
  mutable std::shared_mutex valuesLock;
};

class SplatExpr final : public SelfExpression {
 public:
  ExpressionPtr Source, Each;
  std::shared_ptr<AnonSymbolExpr> Item;
  zeft::CompactRange SrcRange, MarkerRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return MarkerRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    visit(*Source);
    visit(*Each);
  }
};

class ParenthesesExpr final : public Expression {
 public:
  ExpressionPtr Wrapped;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return Wrapped->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  std::vector<zeft::Traversal> Variables() const override { return Wrapped->Variables(); }
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Wrapped); }
};

// Stands in the tree where an expression failed to parse.
class ExprSyntaxError final : public Expression {
 public:
  value::Value Placeholder;
  Diagnostics ParseDiags;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc&) const override {}
};

class BinaryOpExpr final : public SelfExpression {
 public:
  ExpressionPtr LHS;
  const Operation* Op = nullptr;
  ExpressionPtr RHS;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return LHS->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override {
    visit(*LHS);
    visit(*RHS);
  }
};

class UnaryOpExpr final : public SelfExpression {
 public:
  const Operation* Op = nullptr;
  ExpressionPtr Val;
  zeft::CompactRange SrcRange, SymbolRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SymbolRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Val); }
};

// A string template. A quoted string of plain text, the most common kind,
// keeps its one literal part inline (its text and range) rather than as a
// node of its own; Parts and walks present that part as a literal node all
// the same.
class TemplateExpr final : public Expression {
 public:
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override;
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override;

  // The parts in order, at least one. The literal part of a template of plain
  // text is made afresh on each call.
  std::vector<ExpressionPtr> Parts() const;
  size_t NumParts() const { return inlineLiteral() ? 1 : parts().size(); }
  // Replaces the parts (at least one).
  void SetParts(std::vector<ExpressionPtr> parts);
  // Makes the template one literal part: text (a string), read from textRange.
  void SetLiteral(value::Value text, const zeft::Range& textRange);
  // Makes the template a quoted string's one literal part: text, read from
  // one character inside SrcRange, which must be set first. The part's range
  // is not kept but read from SrcRange, and so follows it if it changes.
  void SetQuotedLiteral(value::Value text);
  // Exactly one part, and that part a literal.
  bool IsStringLiteral() const;
  // The value of the one literal part when IsStringLiteral, else null.
  const value::Value* LiteralValue() const;

 private:
  // The one literal part of another template of plain text. Its range lies
  // in the template's file, so only its positions are kept.
  struct literalPart {
    value::Value text;
    RangePositions range;
  };
  zeft::Range literalRange() const;
  const value::Value* inlineText() const;
  bool inlineLiteral() const { return content_.index() != 0; }
  const std::vector<ExpressionPtr>& parts() const {
    static const std::vector<ExpressionPtr> none;
    const auto* p = std::get_if<0>(&content_);
    return p && *p ? **p : none;
  }
  // The parts; a quoted string's one literal text; or another template's
  // one literal part. The parts are rare beside plain text, so they are
  // kept apart and the node stays small.
  std::variant<std::unique_ptr<std::vector<ExpressionPtr>>, value::Value, std::unique_ptr<literalPart>> content_;
};

class TemplateJoinExpr final : public SelfExpression {
 public:
  ExpressionPtr Tuple;
  zeft::Range Range() const override { return Tuple->Range(); }
  zeft::Range StartRange() const override { return Tuple->StartRange(); }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Tuple); }
};

class TemplateWrapExpr final : public Expression {
 public:
  ExpressionPtr Wrapped;
  zeft::CompactRange SrcRange;
  zeft::Range Range() const override { return SrcRange; }
  zeft::Range StartRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const override;
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Wrapped); }
};

// A node that introduces local names for one expression (the parts of a for
// expression). Made afresh by each walk; never stored in the tree.
class ChildScope final : public Node {
 public:
  std::shared_ptr<const std::set<std::string>> LocalNames;
  ExpressionPtr Expr;
  zeft::Range Range() const override { return Expr->Range(); }
  void walkChildNodes(const internalWalkFunc& visit) const override { visit(*Expr); }
};

// What Walk calls around each node.
class Walker {
 public:
  virtual ~Walker() = default;
  virtual Diagnostics Enter(const Node& node) = 0;
  virtual Diagnostics Exit(const Node& node) = 0;
};

// Depth-first walk of node and everything below it.
Diagnostics Walk(const Node& node, Walker& w);

// The variable references of expr, in walk order, leaving out the names that
// for expressions bind.
std::vector<zeft::Traversal> Variables(const Expression& expr);

}  // namespace zeft::zeftsyntax
