// The information model both syntaxes present: files, bodies, attributes,
// blocks, schemas, expressions and evaluation contexts.
//
// Everything is held by shared ownership (ExpressionPtr, BodyPtr,
// EvalContextPtr, the source bytes of a File), so diagnostics, closures and
// content records may outlive the call that made them.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"
#include "zeft/traversal.h"
#include "zeft/value/function.h"
#include "zeft/value/value.h"

namespace zeft {

class Body;
using BodyPtr = std::shared_ptr<Body>;
struct BodyContent;
struct BodySchema;
struct Attribute;
using AttributePtr = std::shared_ptr<Attribute>;
struct Block;
using BlockPtr = std::shared_ptr<Block>;
struct StaticCall;
struct KeyValuePair;

// ---------------------------------------------------------------- expressions

// An expression not yet evaluated. Every evaluation returns a value, also on
// failure (as a rule the unknown value of the dynamic type), beside its
// diagnostics; callers look at the diagnostics before trusting the value.
class Expression {
 public:
  virtual ~Expression() = default;
  // The whole source text of the expression.
  virtual zeft::Range Range() const = 0;
  // The expression's first part, for diagnostics where Range is too wide.
  virtual zeft::Range StartRange() const = 0;
  // Evaluates the expression; ctx may be absent.
  virtual std::pair<value::Value, Diagnostics> Value(const EvalContextPtr& ctx) const = 0;
  // Every variable reference evaluation would look up.
  virtual std::vector<Traversal> Variables() const = 0;
};

// Optional capabilities an expression may offer, found with dynamic_cast.

// The expression read as an absolute traversal; std::nullopt when it is not a
// plain reference.
class AsTraversalCap {
 public:
  virtual ~AsTraversalCap() = default;
  virtual std::optional<Traversal> AsTraversal() const = 0;
};

// The expression read as a static function call, or null.
class ExprCallCap {
 public:
  virtual ~ExprCallCap() = default;
  virtual std::shared_ptr<StaticCall> ExprCall() const = 0;
};

// The expression this one wraps (for wrapper expressions a user defines).
class UnwrapExpressionCap {
 public:
  virtual ~UnwrapExpressionCap() = default;
  virtual ExpressionPtr UnwrapExpression() const = 0;
};

// The element expressions of a tuple-like expression.
class ExprListCap {
 public:
  virtual ~ExprListCap() = default;
  virtual std::vector<ExpressionPtr> ExprList() const = 0;
};

// The items of an object-like expression.
class ExprMapCap {
 public:
  virtual ~ExprMapCap() = default;
  virtual std::vector<KeyValuePair> ExprMap() const = 0;
};

// A capability of expr, or null when it does not offer it.
template <class Cap>
const Cap* Capability(const ExpressionPtr& expr) {
  return dynamic_cast<const Cap*>(expr.get());
}

struct KeyValuePair {
  ExpressionPtr Key;
  ExpressionPtr Value;
};

// A function call read without evaluating it.
struct StaticCall {
  std::string Name;
  zeft::Range NameRange;
  std::vector<ExpressionPtr> Arguments;
  zeft::Range ArgsRange;
};

// An expression holding a fixed value: Value returns it with no diagnostics
// whatever the context; Variables is empty; Range and StartRange give rng.
ExpressionPtr StaticExpr(value::Value val, zeft::Range rng);

// Walks through wrapper expressions (UnwrapExpressionCap) and returns the
// first one, starting with expr itself, for which pred is true; null when
// none is (or expr is null).
ExpressionPtr UnwrapExpressionUntil(const ExpressionPtr& expr, const std::function<bool(const ExpressionPtr&)>& pred);

// The static call expr denotes, or null with one "Invalid expression" error
// whose subject is expr's start range.
std::pair<std::shared_ptr<StaticCall>, Diagnostics> ExprCall(const ExpressionPtr& expr);

// ---------------------------------------------------------------- evaluation contexts

// What expressions may refer to. An absent map (std::nullopt) differs from an
// empty one: absent offers nothing at all ("not allowed here"), empty allows
// references and simply has no names ("unknown"). Lookups search a context
// and then its parents outward, skipping contexts whose map is absent. A
// child holds its parent by shared ownership.
class EvalContext : public std::enable_shared_from_this<EvalContext> {
 public:
  std::optional<std::map<std::string, value::Value>> Variables;
  std::optional<std::map<std::string, value::Function>> Functions;

  // A new context with no maps of its own and this one as parent. The
  // context must be held by a shared_ptr (see NewEvalContext).
  EvalContextPtr NewChild();
  const EvalContextPtr& Parent() const { return parent_; }

 private:
  friend EvalContextPtr NewChildContext(const EvalContextPtr& parent);
  EvalContextPtr parent_;
};

// A new root context with the given maps (either may be absent).
EvalContextPtr NewEvalContext(std::optional<std::map<std::string, value::Value>> variables = std::nullopt,
                              std::optional<std::map<std::string, value::Function>> functions = std::nullopt);
// A new context with no maps of its own whose parent is parent (may be absent).
EvalContextPtr NewChildContext(const EvalContextPtr& parent);

// ---------------------------------------------------------------- bodies and content

struct AttributeSchema {
  std::string Name;
  bool Required = false;
};

struct BlockHeaderSchema {
  std::string Type;
  std::vector<std::string> LabelNames;
};

struct BodySchema {
  std::vector<AttributeSchema> Attributes;
  std::vector<BlockHeaderSchema> Blocks;
};

struct Attribute {
  std::string Name;
  ExpressionPtr Expr;
  zeft::Range Range;
  zeft::Range NameRange;
};

// Attributes by name; no order is promised.
using Attributes = std::map<std::string, AttributePtr>;

struct Block {
  std::string Type;
  std::vector<std::string> Labels;
  BodyPtr Body;
  zeft::Range DefRange;
  zeft::Range TypeRange;
  std::vector<zeft::Range> LabelRanges;
};

// Blocks in source order.
class Blocks : public std::vector<BlockPtr> {
 public:
  using std::vector<BlockPtr>::vector;
  // The blocks whose Type is exactly typeName, in order.
  Blocks OfType(const std::string& typeName) const;
  // The blocks grouped by type, each group in order.
  std::map<std::string, Blocks> ByType() const;
};

struct BodyContent {
  zeft::Attributes Attributes;
  zeft::Blocks Blocks;
  zeft::Range MissingItemRange;
};

// A body of attributes and blocks, as one syntax presents it.
class Body {
 public:
  virtual ~Body() = default;
  // Everything the schema names; anything else in the body is an error, as
  // are missing required attributes and blocks with the wrong label count.
  virtual std::pair<std::shared_ptr<BodyContent>, Diagnostics> Content(const BodySchema& schema) const = 0;
  // The body read as a flat set of attributes with no schema.
  virtual std::pair<zeft::Attributes, Diagnostics> JustAttributes() const = 0;
  // Where a diagnostic about a missing attribute or block points.
  virtual zeft::Range MissingItemRange() const = 0;
  // As Content, but what the schema does not name stays in the returned
  // remaining body instead of being an error.
  virtual std::tuple<std::shared_ptr<BodyContent>, BodyPtr, Diagnostics> PartialContent(
      const BodySchema& schema) const = 0;
};

// Optional capability of a body (found with dynamic_cast): a content request
// that leaves its blocks undescribed, for a caller that takes them one at a
// time and lets each description go before asking for the next, so that a
// body of many blocks never holds descriptions of all of them at once.
class DeferredBlocksCap {
 public:
  virtual ~DeferredBlocksCap() = default;
  // As Content, or as PartialContent when partial (the remaining body then
  // in *remain), with the same attributes and diagnostics in the same order,
  // except that the content's Blocks stay empty: *blocks receives instead, in
  // source order, the index of each block the request would have described.
  virtual std::pair<std::shared_ptr<BodyContent>, Diagnostics> ContentDeferringBlocks(
      const BodySchema& schema, bool partial, BodyPtr* remain, std::vector<size_t>* blocks) const = 0;
  // The type of the body's block at index (one that *blocks named).
  virtual const std::string& DeferredBlockType(size_t index) const = 0;
  // The description the content request would have given of that block.
  virtual BlockPtr DescribeDeferredBlock(size_t index) const = 0;
};

// The result of parsing one source text.
struct File {
  BodyPtr Body;
  std::shared_ptr<const std::string> Bytes;
  std::any Nav;  // syntax-specific; empty when absent
};
using FilePtr = std::shared_ptr<File>;

}  // namespace zeft
