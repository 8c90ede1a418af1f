// Evaluation of for expressions and splats.
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/value/convert.h"
#include "zeft/zeftsyntax/eval_budget.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// A child of parent whose own variables are the for expression's names.
EvalContextPtr iterationContext(const EvalContextPtr& parent, const std::string& keyVar, const value::Value& key,
                                const std::string& valVar, const value::Value& val) {
  EvalContextPtr child = NewChildContext(parent);
  // Gives the child a variable map of its own, which must exist before the assignments below
  // dereference it.
  child->Variables.emplace();
  // The key name is optional and is empty when the expression declares none. The value is stored
  // afterwards, so it wins if both names are the same.
  if (!keyVar.empty()) (*child->Variables)[keyVar] = key;
  (*child->Variables)[valVar] = val;
  return child;
}

}  // namespace

// Builds an object when KeyExpr is set and a tuple otherwise. The collection is checked first,
// then the if clause is tried once with unknown names, and then the elements are walked, each in
// its own child context. Marks from the collection, the if clause and the keys are gathered in
// marks and put on the whole result; marks on a produced value stay with that value. If an outcome
// that shapes the result cannot be determined, the walk goes on to collect diagnostics but the
// result is DynamicVal.
std::pair<value::Value, Diagnostics> ForExpr::Value(const EvalContextPtr& ctx) const {
  // Must stay a named local, so that the scope is open for the chargeIteration calls in the loops
  // below.
  EvalBudgetScope budget;
  auto [coll, diags] = CollExpr->Value(ctx);
  const zeft::Range collRange = CollExpr->Range();

  // Null is tested before the dynamic type because a null can itself be of dynamic type. In the
  // other order it would yield an unknown result and no error.
  if (coll.IsNull()) {
    diags.Append(evalError("Iteration over null value",
                           "A null value cannot be used as the collection in a 'for' expression.", collRange,
                           &SrcRange, CollExpr, ctx));
    return {value::DynamicVal(), std::move(diags)};
  }
  if (coll.type().IsDynamic()) return {value::DynamicVal(), std::move(diags)};

  auto [bareColl, collMarks] = coll.Unmark();
  value::MarkSet marks = collMarks;
  const value::Type& ct = bareColl.type();
  if (!(ct.IsList() || ct.IsSet() || ct.IsMap() || ct.IsTuple() || ct.IsObject())) {
    diags.Append(evalError("Iteration over non-iterable value",
                           base::Sprintf("A value of type %s cannot be used as the collection in a 'for' expression.",
                                         ct.FriendlyName()),
                           collRange, &SrcRange, CollExpr, ctx));
    return {value::DynamicVal(), std::move(diags)};
  }
  // Comes after the type check, so that an unknown number, say, is still reported as non-iterable.
  if (!bareColl.IsKnown()) return {value::DynamicVal(), std::move(diags)};

  if (CondExpr) {
    // One check of the condition with unknown names, so that a condition that
    // can never work is reported once rather than once per element.
    EvalContextPtr child = iterationContext(ctx, KeyVar, value::DynamicVal(), ValVar, value::DynamicVal());
    // An unknown result is acceptable here, since the names are unknown too. A null, a value that
    // cannot become a bool, or an error diagnostic ends the evaluation before the first element.
    auto [cond, condDiags] = CondExpr->Value(child);
    diags.Extend(condDiags);
    if (cond.IsNull()) {
      diags.Append(evalError("Condition is null", "The value of the 'if' clause must not be null.",
                             CondExpr->Range(), &SrcRange, CondExpr, ctx));
      return {value::DynamicVal(), std::move(diags)};
    }
    auto converted = value::Convert(cond, value::Type::Bool());
    if (!converted.ok()) {
      diags.Append(evalError("Invalid 'for' condition", "The 'if' clause value is invalid: " +
                                                            converted.error().Message() + ".",
                             CondExpr->Range(), &SrcRange, CondExpr, ctx));
      return {value::DynamicVal(), std::move(diags)};
    }
    if (condDiags.HasErrors()) return {value::DynamicVal(), std::move(diags)};
  }

  // Each iteration is counted before going on (and, within a decode, the
  // decode's memory and time are checked: see chargeIteration).
  uint64_t iterations = 0;
  // diags is a structured binding, which C++17 does not let a lambda capture implicitly, hence the
  // explicit reference capture here and in the lambdas below.
  auto charge = [&, &diags = diags]() {
    // Counts up to and including kMaxForElements pass, and the next one is refused without calling
    // chargeIteration. Both loops charge before testing the if clause, so skipped elements count
    // too.
    if (++iterations <= kMaxForElements && chargeIteration()) return true;
    diags.Append(evalTooLargeError(SrcRange, nullptr, "'for' expression"));
    return false;
  };

  // Once false it stays false, and errors sent through appendWhileKnown stop. If the if clause is
  // null for elements 1 and 4, only element 1 is reported. This relies on the loops clearing the
  // flag after the error has been added, not before.
  bool known = true;
  auto appendWhileKnown = [&, &diags = diags](DiagnosticPtr d) {
    if (known) diags.Append(std::move(d));
  };
  // Applies the if clause in child: 1 include, 0 skip, -1 the result can no
  // longer be known. The object form converts before looking for unknowns.
  auto checkCond = [&, &diags = diags](const EvalContextPtr& child, bool convertFirst) -> int {
    if (!CondExpr) return 1;
    auto [cond, condDiags] = CondExpr->Value(child);
    diags.Extend(condDiags);
    if (cond.IsNull()) {
      appendWhileKnown(evalError("Invalid 'for' condition", "The value of the 'if' clause must not be null.",
                                 CondExpr->Range(), &SrcRange, CondExpr, child));
      return -1;
    }
    // In the tuple form an unknown condition ends here without an error, whatever its type. In the
    // object form it is converted first, so an unknown of a type that cannot become a bool is
    // reported.
    if (!convertFirst && !cond.IsKnown()) return -1;
    auto converted = value::Convert(cond, value::Type::Bool());
    if (!converted.ok()) {
      appendWhileKnown(evalError("Invalid 'for' condition",
                                 "The 'if' clause value is invalid: " + converted.error().Message() + ".",
                                 CondExpr->Range(), &SrcRange, CondExpr, child));
      return -1;
    }
    if (!converted->IsKnown()) return -1;
    auto [b, condMarks] = converted->Unmark();
    // Marks are kept even when the answer is to skip, since leaving an element out shapes the
    // result as much as including it.
    marks.insert(condMarks.begin(), condMarks.end());
    return b.True() ? 1 : 0;
  };

  if (KeyExpr) {
    std::map<std::string, value::Value> vals;
    std::map<std::string, std::vector<value::Value>> groups;
    for (const auto& [k, v] : bareColl.ElementPairs()) {
      if (!charge()) return {value::DynamicVal(), std::move(diags)};
      EvalContextPtr child = iterationContext(ctx, KeyVar, k, ValVar, v);
      int include = checkCond(child, true);
      if (include < 0) {
        known = false;
        continue;
      }
      if (include == 0) continue;

      auto [key, keyDiags] = KeyExpr->Value(child);
      diags.Extend(keyDiags);
      if (key.IsNull()) {
        appendWhileKnown(evalError("Invalid object key",
                                   "Key expression in 'for' expression must not produce a null value.",
                                   KeyExpr->Range(), &SrcRange, KeyExpr, child));
        known = false;
        continue;
      }
      // Attribute names are part of an object's type, so a single unknown key leaves the type of
      // the whole result undetermined.
      if (!key.IsKnown()) {
        known = false;
        continue;
      }
      // Duplicates and groups are judged on the converted string, so keys of different types that
      // convert to the same text collide.
      auto keyStr = value::Convert(key, value::Type::String());
      if (!keyStr.ok()) {
        appendWhileKnown(evalError("Invalid object key",
                                   "The key expression produced an invalid result: " + keyStr.error().Message() + ".",
                                   KeyExpr->Range(), &SrcRange, KeyExpr, child));
        known = false;
        continue;
      }
      auto [bareKey, keyMarks] = keyStr->Unmark();
      // The maps are keyed by plain strings, which cannot carry marks, so the key's marks move to
      // the whole object.
      marks.insert(keyMarks.begin(), keyMarks.end());

      auto [val, valDiags] = ValExpr->Value(child);
      diags.Extend(valDiags);
      const std::string& ks = bareKey.AsString();
      // Values with the same key are kept in iteration order: keys a, b, a with values 1, 2, 3
      // give a = [1, 3] and b = [2].
      if (Group) {
        groups[ks].push_back(std::move(val));
        continue;
      }
      // The first value for a key is kept and each later one adds an error, so three items with
      // key "a" give two errors. The value was evaluated before this test, so its diagnostics are
      // reported for duplicates as well.
      if (vals.count(ks)) {
        diags.Append(evalError("Duplicate object key",
                               base::Sprintf("Two different items produced the key %q in this 'for' expression. If "
                                             "duplicates are expected, use the ellipsis (...) after the value "
                                             "expression to enable grouping by key.",
                                             ks),
                               KeyExpr->Range(), &SrcRange, KeyExpr, child));
        continue;
      }
      vals[ks] = std::move(val);
    }
    if (!known) return {value::DynamicVal(), std::move(diags)};
    if (Group) {
      // In grouping mode the loop fills groups and leaves vals empty, so nothing is overwritten
      // here.
      for (auto& [k, list] : groups) vals[k] = value::TupleVal(std::move(list));
    }
    return {value::ObjectVal(std::move(vals)).WithMarks(marks), std::move(diags)};
  }

  std::vector<value::Value> vals;
  for (const auto& [k, v] : bareColl.ElementPairs()) {
    if (!charge()) return {value::DynamicVal(), std::move(diags)};
    EvalContextPtr child = iterationContext(ctx, KeyVar, k, ValVar, v);
    int include = checkCond(child, false);
    if (include < 0) {
      known = false;
      continue;
    }
    if (include == 0) continue;
    auto [val, valDiags] = ValExpr->Value(child);
    diags.Extend(valDiags);
    // An unknown value is a valid element and leaves the tuple itself known; only an undecided if
    // clause clears known.
    vals.push_back(std::move(val));
  }
  // An undecided if clause leaves the number of elements open, and with it the tuple's type.
  if (!known) return {value::DynamicVal(), std::move(diags)};
  return {value::TupleVal(std::move(vals)).WithMarks(marks), std::move(diags)};
}

// ---- Splats.
//
// Each evaluation of a splat binds its current element to a context made for
// that evaluation alone, so evaluations of one tree on several threads, even
// from the same context, never see each other's elements.

std::pair<value::Value, Diagnostics> AnonSymbolExpr::Value(const EvalContextPtr& ctx) const {
  // Without a context there can be no binding, so the symbol is simply unknown, with no error.
  if (!ctx) return {value::DynamicVal(), {}};
  std::shared_lock lock(valuesLock);
  // Expressions inside the splat may evaluate the symbol in a child of the context it was bound
  // to, as a for expression does, so the search climbs the parents. The nearest binding wins,
  // which keeps nested evaluations apart.
  for (const EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
    auto it = values.find(c);
    if (it != values.end()) return {it->second, {}};
  }
  return {value::DynamicVal(), {}};
}

// The map is keyed by the context's address and does not keep the context alive. An entry must be
// cleared before its context is destroyed, or a later context at the same address would find the
// old element.
void AnonSymbolExpr::setValue(const EvalContextPtr& ctx, value::Value val) const {
  std::unique_lock lock(valuesLock);
  if (!ctx) throw std::logic_error("can't setValue for a nil EvalContext");
  values[ctx.get()] = std::move(val);
}

void AnonSymbolExpr::clearValue(const EvalContextPtr& ctx) const {
  std::unique_lock lock(valuesLock);
  if (!ctx) throw std::logic_error("can't clearValue for a nil EvalContext");
  // Erasing a context that was never bound does nothing, so clearing without an earlier setValue
  // is allowed.
  values.erase(ctx.get());
}

namespace {

// Clears the splat's binding on every way out.
class itemBinding {
 public:
  // The context must not be null: the destructor calls clearValue, which throws on null, and an
  // exception leaving a destructor terminates the program.
  itemBinding(const AnonSymbolExpr& item, EvalContextPtr ctx) : item_(item), ctx_(std::move(ctx)) {}
  ~itemBinding() { item_.clearValue(ctx_); }
  // A copy would clear the binding when it is destroyed, while the first object is still using it.
  itemBinding(const itemBinding&) = delete;
  itemBinding& operator=(const itemBinding&) = delete;
  // May be called repeatedly; the new element replaces the previous one for the same context.
  void Set(value::Value v) { item_.setValue(ctx_, std::move(v)); }
  const EvalContextPtr& ctx() const { return ctx_; }

 private:
  // Held by reference, so the symbol must outlive the binding.
  const AnonSymbolExpr& item_;
  // Keeps the context alive until the destructor body has cleared its entry, since members are
  // destroyed after that body runs.
  EvalContextPtr ctx_;
};

}  // namespace

// Applies Each to the elements of Source by binding them, one after another, to Item in a fresh
// child context. A list or set gives a list and a tuple gives a tuple; any other non-null value of
// known type is treated as a tuple of one. When the result cannot be computed, the resultType
// lambda still works out its type by running Each on unknown elements.
std::pair<value::Value, Diagnostics> SplatExpr::Value(const EvalContextPtr& ctx) const {
  EvalBudgetScope budget;
  auto [source, diags] = Source->Value(ctx);
  if (diags.HasErrors()) return {value::DynamicVal(), std::move(diags)};

  const value::Type& st = source.type();
  const bool isSeq = st.IsTuple() || st.IsList() || st.IsSet();
  if (source.IsNull()) {
    // For a value that is not a sequence, null means "no elements", so the result is an empty
    // tuple. A null list, set or tuple is an error instead.
    if (!isSeq) return {value::EmptyTupleVal().WithSameMarks(source), std::move(diags)};
    zeft::Range srcRange = Source->Range();
    zeft::Range context{srcRange.Filename, srcRange.Start, MarkerRange.End()};
    diags.Append(evalError("Splat of null value",
                           "Splat expressions (with the * symbol) cannot be applied to null sequences.", srcRange,
                           &context, Source, ctx));
    return {value::DynamicVal(), std::move(diags)};
  }
  // A dynamic type could turn out to be a sequence or a single value, so not even the shape of the
  // result is known.
  if (st.IsDynamic()) return {value::DynamicVal().WithSameMarks(source), std::move(diags)};

  bool autoUpgrade = false;
  if (!isSeq) {
    // An unknown single value that may be null could end up giving an empty tuple or a tuple of
    // one. The flag remembers this, because after the wrapping below the source looks like a known
    // tuple of length one.
    if (!source.IsKnown() && source.Range().CouldBeNull()) autoUpgrade = true;
    auto [bare, m] = source.Unmark();
    // Maps and objects are wrapped too: the splat sees them as one element, not as their entries.
    // The marks move from the value to the tuple around it.
    source = value::TupleVal({bare}).WithMarks(m);
  }

  // The type of the result, found by evaluating Each on unknown elements.
  auto resultType = [&, &source = source](Diagnostics* typeDiags) -> value::Type {
    const value::Type& t = source.type();
    auto eachType = [&](const value::Type& elemType) {
      itemBinding bind(*Item, NewChildContext(ctx));
      bind.Set(value::UnknownVal(elemType));
      auto [v, d] = Each->Value(bind.ctx());
      typeDiags->Extend(d);
      return v.type();
    };
    // A list or set has one element type, so a single evaluation is enough, and a set also yields
    // a list. Tuple elements can differ in type, so Each is evaluated once per element.
    if (t.IsList() || t.IsSet()) return value::Type::List(eachType(t.ElementType()));
    std::vector<value::Type> types;
    for (const auto& et : t.TupleElementTypes()) types.push_back(eachType(et));
    return value::Type::Tuple(std::move(types));
  };

  if (!source.IsKnown()) {
    Diagnostics typeDiags;
    value::Type ty = resultType(&typeDiags);
    diags.Extend(typeDiags);
    auto b = value::UnknownVal(ty).Refine();
    b.NotNull();
    // Each element yields one result, so the length bounds carry over: a source of 2 to 4 elements
    // gives a list of 2 to 4. A tuple's length is already part of its type.
    if (source.type().IsList() || source.type().IsSet()) {
      auto r = source.Range();
      b.CollectionLengthLowerBound(r.LengthLowerBound());
      b.CollectionLengthUpperBound(r.LengthUpperBound());
    }
    return {b.NewValue().WithSameMarks(source), std::move(diags)};
  }

  auto [bareSource, sourceMarks] = source.Unmark();
  bool allKnown = true;
  std::vector<value::Value> results;
  {
    // One binding serves the whole loop, and its block ends before resultType can run again, so
    // the last element is cleared by then.
    itemBinding bind(*Item, NewChildContext(ctx));
    uint64_t count = 0;
    for (const auto& [_, elem] : bareSource.ElementPairs()) {
      if (++count > kMaxForElements || !chargeIteration()) {
        diags.Append(evalTooLargeError(Range(), nullptr, "splat expression"));
        return {value::DynamicVal(), std::move(diags)};
      }
      bind.Set(elem);
      auto [v, d] = Each->Value(bind.ctx());
      // An error does not stop the loop, so problems in later elements are reported in the same
      // pass.
      if (d.HasErrors()) allKnown = false;
      diags.Extend(d);
      results.push_back(std::move(v));
    }
  }

  // Decided only after the loop, so that diagnostics from Each are still reported.
  if (autoUpgrade) return {value::DynamicVal().WithMarks(sourceMarks), std::move(diags)};
  if (!allKnown) {
    // The loop has already reported the errors, so diagnostics from this type-only pass are thrown
    // away rather than shown twice.
    Diagnostics dropped;
    return {value::UnknownVal(resultType(&dropped)).WithMarks(sourceMarks), std::move(diags)};
  }
  const value::Type& bt = bareSource.type();
  if (bt.IsList() || bt.IsSet()) {
    // With no results to take a type from, the element type comes from running Each on an unknown
    // element, and the diagnostics of that run are kept.
    if (results.empty()) {
      Diagnostics typeDiags;
      value::Type ty = resultType(&typeDiags);
      diags.Extend(typeDiags);
      return {value::ListValEmpty(ty.ElementType()).WithMarks(sourceMarks), std::move(diags)};
    }
    // A list holds one element type; results of differing types share the
    // type they unify to.
    std::vector<value::Type> types;
    for (const auto& r : results) types.push_back(r.type());
    auto unified = value::Unify(types);
    // If the results share no type, the answer is an unknown list and no error is added.
    if (unified.type.IsNil()) return {value::UnknownVal(value::Type::List(value::Type::Dynamic())), std::move(diags)};
    for (size_t i = 0; i < results.size(); i++) {
      // The conversions list may be shorter than results or hold empty entries; those results are
      // kept as they are.
      if (i < unified.conversions.size() && unified.conversions[i]) {
        auto c = unified.conversions[i](results[i]);
        if (!c.ok()) return {value::UnknownVal(value::Type::List(unified.type)), std::move(diags)};
        results[i] = std::move(*c);
      }
    }
    return {value::ListVal(std::move(results)).WithMarks(sourceMarks), std::move(diags)};
  }
  // Tuple results keep their own types and positions, so no unification is needed.
  return {value::TupleVal(std::move(results)).WithMarks(sourceMarks), std::move(diags)};
}

}  // namespace zeft::zeftsyntax
