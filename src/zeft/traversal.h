// Traversals: the language's form of a variable reference, a root name
// followed by attribute and index steps.
//
// A Traversal is an immutable list of steps. It is absolute when its first
// step is a TraverseRoot and relative otherwise (the empty traversal is
// relative). Exactly four step kinds exist: TraverseRoot, TraverseAttr,
// TraverseIndex and TraverseSplat.
//
// Operations that only a programming error can misuse (RootName of a
// relative traversal, applying a root step to a value, ...) throw
// std::logic_error with a fixed message; configuration input never reaches
// them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"
#include "zeft/value/value.h"

namespace zeft {

class EvalContext;
using EvalContextPtr = std::shared_ptr<EvalContext>;
class Expression;
using ExpressionPtr = std::shared_ptr<Expression>;

class TraverseRoot;
class TraverseAttr;
class TraverseIndex;
class TraverseSplat;

// One step of a traversal.
class Traverser {
 public:
  virtual ~Traverser() = default;
  virtual zeft::Range SourceRange() const = 0;
  virtual std::pair<value::Value, Diagnostics> TraversalStep(const value::Value& val) const = 0;

 private:
  // Only the four step kinds below can be made.
  Traverser() = default;
  friend class TraverseRoot;
  friend class TraverseAttr;
  friend class TraverseIndex;
  friend class TraverseSplat;
};

using TraverserPtr = std::shared_ptr<const Traverser>;

struct TraversalSplit;

class Traversal {
 public:
  Traversal() = default;
  Traversal(std::initializer_list<TraverserPtr> steps) : steps_(steps) {}
  explicit Traversal(std::vector<TraverserPtr> steps) : steps_(std::move(steps)) {}

  const std::vector<TraverserPtr>& steps() const { return steps_; }
  size_t size() const { return steps_.size(); }
  bool empty() const { return steps_.empty(); }
  const TraverserPtr& operator[](size_t i) const { return steps_[i]; }
  auto begin() const { return steps_.begin(); }
  auto end() const { return steps_.end(); }

  // True when empty or when the first step is not a root.
  bool IsRelative() const;
  // The root step's name (throws on a relative traversal).
  const std::string& RootName() const;
  // The root alone and the rest (throws on a relative traversal).
  TraversalSplit SimpleSplit() const;
  // The zero range when empty, else from the first step's start to the last
  // step's end.
  zeft::Range SourceRange() const;
  // Looks the root up in ctx and its parents (absent ctx allowed) and applies
  // the remaining steps (throws on a relative traversal).
  std::pair<value::Value, Diagnostics> TraverseAbs(const EvalContextPtr& ctx) const;
  // Applies every step in turn to val (throws on an absolute traversal).
  std::pair<value::Value, Diagnostics> TraverseRel(const value::Value& val) const;

 private:
  std::vector<TraverserPtr> steps_;
};

class TraverseRoot final : public Traverser {
 public:
  TraverseRoot(std::string name, zeft::Range rng) : Name(std::move(name)), SrcRange(std::move(rng)) {}
  std::string Name;
  zeft::Range SrcRange;
  zeft::Range SourceRange() const override { return SrcRange; }
  // Throws "Cannot traverse an absolute traversal".
  std::pair<value::Value, Diagnostics> TraversalStep(const value::Value& val) const override;
};

class TraverseAttr final : public Traverser {
 public:
  TraverseAttr(std::string name, zeft::Range rng) : Name(std::move(name)), SrcRange(std::move(rng)) {}
  std::string Name;
  zeft::Range SrcRange;
  zeft::Range SourceRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> TraversalStep(const value::Value& val) const override;
};

class TraverseIndex final : public Traverser {
 public:
  TraverseIndex(value::Value key, zeft::Range rng) : Key(std::move(key)), SrcRange(std::move(rng)) {}
  value::Value Key;
  zeft::Range SrcRange;
  zeft::Range SourceRange() const override { return SrcRange; }
  std::pair<value::Value, Diagnostics> TraversalStep(const value::Value& val) const override;
};

class TraverseSplat final : public Traverser {
 public:
  TraverseSplat(Traversal each, zeft::Range rng) : Each(std::move(each)), SrcRange(std::move(rng)) {}
  Traversal Each;
  zeft::Range SrcRange;
  zeft::Range SourceRange() const override { return SrcRange; }
  // Throws "TraverseSplat not yet implemented".
  std::pair<value::Value, Diagnostics> TraversalStep(const value::Value& val) const override;
};

// Step makers.
inline TraverserPtr Root(std::string name, zeft::Range rng = {}) {
  return std::make_shared<TraverseRoot>(std::move(name), std::move(rng));
}
inline TraverserPtr Attr(std::string name, zeft::Range rng = {}) {
  return std::make_shared<TraverseAttr>(std::move(name), std::move(rng));
}
inline TraverserPtr IndexStep(value::Value key, zeft::Range rng = {}) {
  return std::make_shared<TraverseIndex>(std::move(key), std::move(rng));
}

// An absolute traversal cut after its root.
struct TraversalSplit {
  Traversal Abs;
  Traversal Rel;

  Traversal Join() const;
  const std::string& RootName() const { return Abs.RootName(); }
  std::pair<value::Value, Diagnostics> Traverse(const EvalContextPtr& ctx) const;
  std::pair<value::Value, Diagnostics> TraverseAbs(const EvalContextPtr& ctx) const { return Abs.TraverseAbs(ctx); }
  std::pair<value::Value, Diagnostics> TraverseRel(const value::Value& val) const { return Rel.TraverseRel(val); }
};

// abs's steps followed by rel's (throws when abs is relative or rel absolute).
Traversal TraversalJoin(const Traversal& abs, const Traversal& rel);

// The absolute traversal an expression stands for, or an empty traversal and
// one "Invalid expression" error.
std::pair<Traversal, Diagnostics> AbsTraversalForExpr(const ExpressionPtr& expr);

// The bare name an expression consists of, or the empty text.
std::string ExprAsKeyword(const ExpressionPtr& expr);

}  // namespace zeft
