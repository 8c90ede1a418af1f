/*
 * Evaluates variable references: the root name is looked up through a chain of contexts, and the
 * remaining steps are applied in turn, each to the result of the one before. Operations that need
 * an absolute or a relative traversal throw std::logic_error when given the other kind, while
 * failed lookups come back as diagnostics beside value::DynamicVal(). The last two functions get a
 * traversal or a bare name out of an expression by unwrapping it until a layer offers
 * AsTraversalCap.
 */
#include "zeft/traversal.h"

#include <stdexcept>

#include "base/fmt.h"
#include "zeft/index.h"
#include "zeft/structure.h"
#include "zeft/value/unicode.h"

namespace zeft {

namespace {
// Gives null for a step that is not a root. The pointer is borrowed and lives only as long as the
// step.
const TraverseRoot* AsRoot(const TraverserPtr& s) { return dynamic_cast<const TraverseRoot*>(s.get()); }
}  // namespace

std::pair<value::Value, Diagnostics> TraverseRoot::TraversalStep(const value::Value&) const {
  throw std::logic_error("Cannot traverse an absolute traversal");
}

std::pair<value::Value, Diagnostics> TraverseAttr::TraversalStep(const value::Value& val) const {
  return GetAttr(val, Name, SrcRange.Ptr());
}

std::pair<value::Value, Diagnostics> TraverseIndex::TraversalStep(const value::Value& val) const {
  return Index(val, Key, SrcRange.Ptr());
}

std::pair<value::Value, Diagnostics> TraverseSplat::TraversalStep(const value::Value&) const {
  throw std::logic_error("TraverseSplat not yet implemented");
}

// The empty test must come first, as front() on an empty vector is undefined.
bool Traversal::IsRelative() const { return steps_.empty() || AsRoot(steps_.front()) == nullptr; }

const std::string& Traversal::RootName() const {
  if (IsRelative()) throw std::logic_error("can't use RootName on a relative traversal");
  return AsRoot(steps_.front())->Name;
}

TraversalSplit Traversal::SimpleSplit() const {
  if (IsRelative()) throw std::logic_error("can't use SimpleSplit on a relative traversal");
  TraversalSplit split;
  split.Abs = Traversal({steps_.front()});
  // For a lone root this is the empty traversal, which counts as relative, so TraverseRel later
  // returns its input unchanged.
  split.Rel = Traversal(std::vector<TraverserPtr>(steps_.begin() + 1, steps_.end()));
  return split;
}

zeft::Range Traversal::SourceRange() const {
  if (steps_.empty()) return zeft::Range{};
  return RangeBetween(steps_.front()->SourceRange(), steps_.back()->SourceRange());
}

std::pair<value::Value, Diagnostics> Traversal::TraverseAbs(const EvalContextPtr& ctx) const {
  if (IsRelative()) throw std::logic_error("can't use TraverseAbs on a relative traversal");
  const TraverseRoot* root = AsRoot(steps_.front());
  const std::string& name = root->Name;
  Traversal rest(std::vector<TraverserPtr>(steps_.begin() + 1, steps_.end()));

  // Tells two failures apart: no context in the chain has a variable map, or maps exist but lack
  // the name. An empty map counts as a map.
  bool anyMap = false;
  for (EvalContext* c = ctx.get(); c; c = c->Parent().get()) {
    if (!c->Variables) continue;
    anyMap = true;
    auto it = c->Variables->find(name);
    // The nearest context wins, so a child's variable hides its parent's. If a later step fails,
    // that result is final and the parents are not tried.
    if (it != c->Variables->end()) return rest.TraverseRel(it->second);
  }

  Diagnostics diags;
  if (!anyMap) {
    auto d = NewError("Variables not allowed", "Variables may not be used here.", root->SrcRange);
    diags.Append(d);
    return {value::DynamicVal(), diags};
  }
  // Names from the whole chain can be suggested, not just those of the nearest context.
  std::vector<std::string> candidates;
  for (EvalContext* c = ctx.get(); c; c = c->Parent().get()) {
    if (!c->Variables) continue;
    for (const auto& [k, v] : *c->Variables) candidates.push_back(k);
  }
  std::string suggestion = value::NameSuggestion(name, candidates);
  std::string hint = suggestion.empty() ? "" : base::Sprintf(" Did you mean %q?", suggestion);
  diags.Append(NewError("Unknown variable", base::Sprintf("There is no variable named %q.%s", name, hint),
                        root->SrcRange));
  return {value::DynamicVal(), diags};
}

std::pair<value::Value, Diagnostics> Traversal::TraverseRel(const value::Value& val) const {
  if (!IsRelative()) throw std::logic_error("can't use TraverseRel on an absolute traversal");
  value::Value cur = val;
  Diagnostics diags;
  for (const TraverserPtr& step : steps_) {
    auto [next, stepDiags] = step->TraversalStep(cur);
    diags.Extend(stepDiags);
    // Only errors stop the loop; other diagnostics are collected and the next step still runs.
    if (stepDiags.HasErrors()) return {value::DynamicVal(), diags};
    cur = next;
  }
  return {cur, diags};
}

Traversal TraversalSplit::Join() const { return TraversalJoin(Abs, Rel); }

std::pair<value::Value, Diagnostics> TraversalSplit::Traverse(const EvalContextPtr& ctx) const {
  auto [v, diags] = Abs.TraverseAbs(ctx);
  // Stopping here keeps the relative steps from running on the placeholder value of a failed root
  // lookup.
  if (diags.HasErrors()) return {value::DynamicVal(), diags};
  auto [rv, relDiags] = Rel.TraverseRel(v);
  diags.Extend(relDiags);
  return {rv, diags};
}

Traversal TraversalJoin(const Traversal& abs, const Traversal& rel) {
  // An empty abs is refused too, since it counts as relative; an empty rel is accepted and adds
  // nothing.
  if (abs.IsRelative()) throw std::logic_error("first argument to TraversalJoin must be absolute");
  if (!rel.IsRelative()) throw std::logic_error("second argument to TraversalJoin must be relative");
  std::vector<TraverserPtr> steps = abs.steps();
  steps.insert(steps.end(), rel.begin(), rel.end());
  return Traversal(std::move(steps));
}

std::pair<Traversal, Diagnostics> AbsTraversalForExpr(const ExpressionPtr& expr) {
  ExpressionPtr found = UnwrapExpressionUntil(
      expr, [](const ExpressionPtr& e) { return Capability<AsTraversalCap>(e) != nullptr; });
  if (found) {
    // The capability may be present and still yield no traversal, which ends in the same error as
    // not finding it.
    if (auto t = Capability<AsTraversalCap>(found)->AsTraversal()) return {*t, {}};
  }
  Diagnostics diags;
  auto d = NewError("Invalid expression",
                    "A single static variable reference is required: only attribute access and indexing with "
                    "constant keys. No calculations, function calls, template expressions, etc are allowed here.");
  // With a null expression the error carries no subject.
  if (expr) d->Subject = expr->Range().Ptr();
  diags.Append(d);
  return {Traversal{}, diags};
}

std::string ExprAsKeyword(const ExpressionPtr& expr) {
  ExpressionPtr found = UnwrapExpressionUntil(
      expr, [](const ExpressionPtr& e) { return Capability<AsTraversalCap>(e) != nullptr; });
  if (!found) return "";
  auto t = Capability<AsTraversalCap>(found)->AsTraversal();
  // A keyword is exactly one root step, so foo gives "foo" while foo.bar, with two steps, gives
  // the empty text.
  if (!t || t->size() != 1 || t->IsRelative()) return "";
  return t->RootName();
}

}  // namespace zeft
