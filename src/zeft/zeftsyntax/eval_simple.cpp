// Evaluation of traversals, indexes and the tuple and object constructors.
#include <map>
#include <string>
#include <vector>

#include "zeft/index.h"
#include "zeft/value/convert.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {

std::pair<value::Value, Diagnostics> RelativeTraversalExpr::Value(const EvalContextPtr& ctx) const {
  auto [src, diags] = Source->Value(ctx);
  auto [val, travDiags] = Traversal.TraverseRel(src);
  // Runs before the two lists are joined, so only the traversal's own diagnostics are attributed
  // to this node.
  setDiagEvalContext(*this, travDiags, ctx);
  diags.Extend(travDiags);
  return {std::move(val), std::move(diags)};
}

// Gives a result only when the source is itself a static traversal. Its steps come first and the
// relative ones follow, so two steps plus one make three.
std::optional<zeft::Traversal> RelativeTraversalExpr::AsTraversal() const {
  auto [src, diags] = AbsTraversalForExpr(Source);
  if (diags.HasErrors()) return std::nullopt;
  std::vector<TraverserPtr> steps = src.steps();
  steps.insert(steps.end(), Traversal.begin(), Traversal.end());
  return zeft::Traversal(std::move(steps));
}

// Collection and key are both evaluated even if the first fails, so x[i] without a context reports
// two errors.
std::pair<value::Value, Diagnostics> IndexExpr::Value(const EvalContextPtr& ctx) const {
  auto [coll, diags] = Collection->Value(ctx);
  auto [key, keyDiags] = Key->Value(ctx);
  diags.Extend(keyDiags);
  auto [val, idxDiags] = zeft::Index(coll, key, BracketRange.Ptr());
  setDiagEvalContext(*this, idxDiags, ctx);
  diags.Extend(idxDiags);
  return {std::move(val), std::move(diags)};
}

// A failed element keeps its slot with whatever value it returned: [1, b, "c"] without a context
// has an unknown in the middle, and the length stays 3.
std::pair<value::Value, Diagnostics> TupleConsExpr::Value(const EvalContextPtr& ctx) const {
  std::vector<value::Value> vals;
  vals.reserve(Exprs.size());
  Diagnostics diags;
  for (const auto& e : Exprs) {
    auto [v, d] = e->Value(ctx);
    diags.Extend(d);
    vals.push_back(std::move(v));
  }
  return {value::TupleVal(std::move(vals)), std::move(diags)};
}

std::vector<zeft::ExpressionPtr> TupleConsExpr::ExprList() const {
  return std::vector<zeft::ExpressionPtr>(Exprs.begin(), Exprs.end());
}

// A bad value leaves the object usable, as in { a = b }, which gives {a=?}. A bad or unknown key
// does not: the set of attribute names is then open, so the whole result becomes the dynamic
// unknown.
std::pair<value::Value, Diagnostics> ObjectConsExpr::Value(const EvalContextPtr& ctx) const {
  std::map<std::string, value::Value> vals;
  value::MarkSet keyMarks;
  bool known = true;
  Diagnostics diags;
  for (const auto& item : Items) {
    auto [key, keyDiags] = item.KeyExpr->Value(ctx);
    auto [val, valDiags] = item.ValueExpr->Value(ctx);
    diags.Extend(keyDiags);
    diags.Extend(valDiags);
    // Tested after the value was evaluated, so errors in the value are reported as well.
    if (keyDiags.HasErrors()) {
      known = false;
      continue;
    }
    if (key.IsNull()) {
      auto d = NewError("Null value as key", "Can't use a null value as a key.", item.ValueExpr->Range());
      d->Expression = item.KeyExpr;
      d->EvalContext = ctx;
      diags.Append(d);
      known = false;
      continue;
    }
    // Attribute names are plain strings and cannot carry marks, so the key's marks are collected
    // and put on the finished object.
    auto [bare, marks] = key.Unmark();
    keyMarks.insert(marks.begin(), marks.end());
    auto converted = value::Convert(bare, value::Type::String());
    if (!converted.ok()) {
      auto d = NewError("Incorrect key type",
                        "Can't use this value as a key: " + converted.error().Message() + ".",
                        item.KeyExpr->Range());
      d->Expression = item.KeyExpr;
      d->EvalContext = ctx;
      diags.Append(d);
      known = false;
      continue;
    }
    // Not an error, so no diagnostic is added; only the object's shape is lost.
    if (!converted->IsKnown()) {
      known = false;
      continue;
    }
    // Assignment lets the last duplicate win: { a = 1, "a" = 2 } gives {a=2}.
    vals[converted->AsString()] = std::move(val);
  }
  if (!known) return {value::DynamicVal(), std::move(diags)};
  return {value::ObjectVal(std::move(vals)).WithMarks(keyMarks), std::move(diags)};
}

std::vector<zeft::KeyValuePair> ObjectConsExpr::ExprMap() const {
  std::vector<zeft::KeyValuePair> out;
  out.reserve(Items.size());
  for (const auto& item : Items) out.push_back({item.KeyExpr, item.ValueExpr});
  return out;
}

std::pair<value::Value, Diagnostics> ObjectConsKeyExpr::Value(const EvalContextPtr& ctx) const {
  // Makes { null = 1 } define an attribute called "null" instead of failing on a null key.
  if (IsBareName() && !ForceNonLiteral) return {value::StringVal(literalName()), {}};
  const ExpressionPtr wrapped = Wrapped();
  if (!ForceNonLiteral) {
    // A single-step reference is just a name; with two or more, as in a.b, it could be a reference
    // or a dotted name, so neither is assumed.
    if (const auto* ref = dynamic_cast<const ScopeTraversalExpr*>(wrapped.get()); ref && ref->Traversal.size() > 1) {
      Diagnostics diags;
      diags.Append(NewError("Ambiguous attribute key",
                            "If this expression is intended to be a reference, wrap it in parentheses. If it's instead "
                            "intended as a literal name containing periods, wrap it in quotes to create a string "
                            "literal.",
                            Range()));
      return {value::DynamicVal(), std::move(diags)};
    }
    // An empty name means the key is no literal, and it is evaluated like any other expression.
    if (std::string name = literalName(); !name.empty()) return {value::StringVal(name), {}};
  }
  return wrapped->Value(ctx);
}

std::optional<zeft::Traversal> ObjectConsKeyExpr::AsTraversal() const {
  if (ForceNonLiteral) return std::nullopt;
  // A bare key becomes a traversal of one root step, which lets callers read it as a keyword.
  if (IsBareName()) return zeft::Traversal{Root(literalName(), Range())};
  auto [t, diags] = AbsTraversalForExpr(Wrapped());
  if (diags.HasErrors()) return std::nullopt;
  return t;
}

}  // namespace zeft::zeftsyntax
