// Evaluation of the conditional operator.
#include <algorithm>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/value/convert.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// Evaluates a conditional expression. Both result arms are evaluated first, because the result
// type is settled from the two of them before the condition is looked at. If no common type
// exists, evaluation ends there and describeConditionalTypeMismatch words the error by walking
// both types down to the first difference. Otherwise the condition is evaluated: a known one picks
// an arm, whose diagnostics are added and whose value is converted if needed. An unknown one goes
// to refinedUnknownResult, which states what holds whichever arm would win.
bool isUnmarkedDynamicNull(const value::Value& v) {
  return v.IsNull() && v.type().IsDynamic() && !v.IsMarked();
}

// Sorting makes the first difference found, and so the error text, independent of the order in
// which AttributeTypes iterates.
std::vector<std::string> sortedAttrNames(const value::Type& t) {
  std::vector<std::string> names;
  for (const auto& [name, _] : t.AttributeTypes()) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Gives null for a type that is not a list, map or set, and the caller passes the result straight
// to %s, so check the type first.
const char* collectionKind(const value::Type& t) {
  if (t.IsList()) return "list";
  if (t.IsMap()) return "map";
  if (t.IsSet()) return "set";
  return nullptr;
}

}  // namespace

// Explains why two result types have no common type.
std::string describeConditionalTypeMismatch(const value::Type& trueTy, const value::Type& falseTy) {
  // Attributes are compared in name order and the first difference ends the search. For {a, b}
  // against {b}, the absent "a" is reported even if the types of "b" differ too.
  if (trueTy.IsObject() && falseTy.IsObject()) {
    for (const auto& name : sortedAttrNames(trueTy)) {
      if (!falseTy.HasAttribute(name)) {
        return base::Sprintf("The 'true' value includes object attribute %q, which is absent in the 'false' value",
                             name);
      }
      const value::Type& ta = trueTy.AttributeType(name);
      const value::Type& fa = falseTy.AttributeType(name);
      if (ta != fa) {
        return base::Sprintf("Type mismatch for object attribute %q: %s", name,
                             describeConditionalTypeMismatch(ta, fa));
      }
    }
    // Reached once each 'true' attribute has an equal partner in the 'false' type, so an extra
    // attribute on the 'false' side is the one difference left to find.
    for (const auto& name : sortedAttrNames(falseTy)) {
      if (!trueTy.HasAttribute(name)) {
        return base::Sprintf("The 'false' value includes object attribute %q, which is absent in the 'true' value",
                             name);
      }
    }
  } else if (trueTy.IsTuple() && falseTy.IsTuple()) {
    const auto& te = trueTy.TupleElementTypes();
    const auto& fe = falseTy.TupleElementTypes();
    // Unequal lengths must return here, since the loop below indexes both lists with the same i.
    if (te.size() != fe.size()) {
      return base::Sprintf("The 'true' tuple has length %d, but the 'false' tuple has length %d", te.size(),
                           fe.size());
    }
    for (size_t i = 0; i < te.size(); i++) {
      if (te[i] != fe[i]) {
        return base::Sprintf("Type mismatch for tuple element %d: %s", i,
                             describeConditionalTypeMismatch(te[i], fe[i]));
      }
    }
  } else if (trueTy.IsCollection() && falseTy.IsCollection() && trueTy.kind() == falseTy.kind()) {
    const value::Type& te = trueTy.ElementType();
    const value::Type& fe = falseTy.ElementType();
    // Descends only if both element types are objects or both are tuples, where a nested
    // explanation can point at an attribute or position. Other element types fall through to the
    // general wording.
    if ((te.IsObject() && fe.IsObject()) || (te.IsTuple() && fe.IsTuple())) {
      return base::Sprintf("Mismatched %s element types: %s", collectionKind(trueTy),
                           describeConditionalTypeMismatch(te, fe));
    }
  }
  std::string tn = trueTy.FriendlyName();
  std::string fn = falseTy.FriendlyName();
  // Types can differ and still have the same friendly name. Naming both would then read as "is X,
  // but is X", so a general hint is returned instead.
  if (tn == fn) {
    return "At least one deeply-nested attribute or element is not compatible across both the 'true' and the 'false' "
           "value";
  }
  return base::Sprintf("The 'true' value is %s, but the 'false' value is %s", tn, fn);
}

namespace {

// What an unknown condition still lets us say about the result.
value::Value refinedUnknownResult(const value::Type& resultType, const value::Value& cond, const value::Value& trueVal,
                                  const value::Value& falseVal) {
  // Either arm could turn out to be the result and the condition decides which, so the marks of
  // all three end up on it.
  value::MarkSet marks = cond.Marks();
  auto [t, tMarks] = trueVal.Unmark();
  auto [f, fMarks] = falseVal.Unmark();
  marks.insert(tMarks.begin(), tMarks.end());
  marks.insert(fMarks.begin(), fMarks.end());

  // Null in both arms means the result is null whatever the condition becomes, so a definite value
  // can be returned instead of an unknown.
  if (t.IsNull() && f.IsNull()) return value::NullVal(resultType).WithMarks(marks);

  auto tr = t.Range();
  auto fr = f.Range();
  // One arm that may be null is enough to make the result possibly null.
  const bool notNull = tr.DefinitelyNotNull() && fr.DefinitelyNotNull();

  // The result's range must cover both arms: with arms in 2 to 5 and 4 to 9, the result lies in 2
  // to 9.
  if (t.type().IsNumber() && f.type().IsNumber()) {
    auto b = value::UnknownVal(value::Type::Number()).Refine();
    if (notNull) b.NotNull();
    bool tli = false, fli = false, tui = false, fui = false;
    value::Number tlo = tr.NumberLowerBound(&tli), flo = fr.NumberLowerBound(&fli);
    value::Number tup = tr.NumberUpperBound(&tui), fup = fr.NumberUpperBound(&fui);
    // A bound is known when it is not the open infinity that stands for "nothing known".
    auto knownLower = [](const value::Number& n, bool inc) { return !(n.IsInf() && n.Sign() < 0 && !inc); };
    auto knownUpper = [](const value::Number& n, bool inc) { return !(n.IsInf() && n.Sign() > 0 && !inc); };
    // Both lower bounds must be known. If one arm is at least 2 and the other has no lower bound,
    // the result has none either.
    if (knownLower(tlo, tli) && knownLower(flo, fli)) {
      // The smaller bound wins and keeps its own inclusiveness. On a tie the bound is inclusive if
      // either side is: "at least 3" and "more than 3" combine to "at least 3".
      int c = tlo.Compare(flo);
      if (c < 0) b.NumberRangeLowerBound(tlo, tli);
      else if (c > 0) b.NumberRangeLowerBound(flo, fli);
      else b.NumberRangeLowerBound(tlo, tli || fli);
    }
    if (knownUpper(tup, tui) && knownUpper(fup, fui)) {
      // Mirror image of the lower bound: the larger value wins, and a tie is inclusive if either
      // side is.
      int c = tup.Compare(fup);
      if (c > 0) b.NumberRangeUpperBound(tup, tui);
      else if (c < 0) b.NumberRangeUpperBound(fup, fui);
      else b.NumberRangeUpperBound(tup, tui || fui);
    }
    return b.NewValue().WithMarks(marks);
  }

  // The arms' types must be equal, so no length bound is carried across a conversion. Lengths of 2
  // and 5 give a result between 2 and 5 long.
  if (t.type().IsCollection() && f.type().IsCollection() && t.type() == f.type()) {
    auto b = value::UnknownVal(resultType).Refine();
    if (notNull) b.NotNull();
    b.CollectionLengthLowerBound(std::min(tr.LengthLowerBound(), fr.LengthLowerBound()));
    b.CollectionLengthUpperBound(std::max(tr.LengthUpperBound(), fr.LengthUpperBound()));
    return b.NewValue().WithMarks(marks);
  }

  auto b = value::UnknownVal(resultType).Refine();
  if (notNull) b.NotNull();
  return b.NewValue().WithMarks(marks);
}

}  // namespace

std::pair<value::Value, Diagnostics> ConditionalExpr::Value(const EvalContextPtr& ctx) const {
  auto [trueVal, trueDiags] = TrueResult->Value(ctx);
  auto [falseVal, falseDiags] = FalseResult->Value(ctx);

  value::Type resultType;
  value::Conversion convTrue, convFalse;
  // An untyped null takes the type of the other arm, so a null beside a string becomes a null
  // string. If both arms are untyped nulls, this branch is taken and the result type stays
  // dynamic.
  if (isUnmarkedDynamicNull(trueVal)) {
    resultType = falseVal.type();
    convTrue = value::GetConversionUnsafe(value::Type::Dynamic(), resultType);
  } else if (isUnmarkedDynamicNull(falseVal)) {
    resultType = trueVal.type();
    convFalse = value::GetConversionUnsafe(value::Type::Dynamic(), resultType);
  } else if (trueVal.type().IsDynamic() || falseVal.type().IsDynamic()) {
    resultType = value::Type::Dynamic();
  } else {
    // Conversions come back in argument order, 0 for the true arm and 1 for the false arm. A
    // missing or empty entry leaves that arm unconverted.
    auto unified = value::UnifyUnsafe({trueVal.type(), falseVal.type()});
    resultType = unified.type;
    if (!resultType.IsNil()) {
      if (unified.conversions.size() > 0) convTrue = unified.conversions[0];
      if (unified.conversions.size() > 1) convFalse = unified.conversions[1];
    }
  }

  // Returns before the condition is evaluated, so a type mismatch is reported whatever the
  // condition is, and without the condition's own diagnostics.
  if (resultType.IsNil()) {
    Diagnostics diags;
    diags.Append(evalError("Inconsistent conditional result types",
                           "The true and false result expressions must have consistent types. " +
                               describeConditionalTypeMismatch(trueVal.type(), falseVal.type()) + ".",
                           RangeBetween(TrueResult->Range(), FalseResult->Range()), &SrcRange, this, ctx));
    return {value::DynamicVal(), std::move(diags)};
  }

  auto [condVal, diags] = Condition->Value(ctx);
  if (condVal.IsNull()) {
    diags.Append(evalError("Null condition", "The condition value is null. Conditions must either be true or false.",
                           Condition->Range(), &SrcRange, Condition, ctx));
    return {value::UnknownVal(resultType), std::move(diags)};
  }
  // Must precede the conversion and truth test below, which need a definite condition. Neither
  // arm's diagnostics are added on this path.
  if (!condVal.IsKnown()) {
    return {refinedUnknownResult(resultType, condVal, trueVal, falseVal), std::move(diags)};
  }
  auto cond = value::Convert(condVal, value::Type::Bool());
  if (!cond.ok()) {
    diags.Append(evalError("Incorrect condition type", "The condition expression must be of type bool.",
                           Condition->Range(), &SrcRange, Condition, ctx));
    return {value::UnknownVal(resultType), std::move(diags)};
  }
  auto [bareCond, _] = cond->UnmarkDeep();

  const bool chooseTrue = bareCond.True();
  const value::Value& chosen = chooseTrue ? trueVal : falseVal;
  const Diagnostics& chosenDiags = chooseTrue ? trueDiags : falseDiags;
  const value::Conversion& conv = chooseTrue ? convTrue : convFalse;
  const ExpressionPtr& chosenExpr = chooseTrue ? TrueResult : FalseResult;
  // Only the chosen arm's diagnostics are passed on; an error in the arm not taken does not fail
  // the expression.
  diags.Extend(chosenDiags);
  if (!conv) return {chosen, std::move(diags)};
  // Agreement on a type does not guarantee that this particular value converts. On failure the
  // result is an unknown of the agreed type, so callers still learn the type.
  auto converted = conv(chosen);
  if (!converted.ok()) {
    diags.Append(evalError("Inconsistent conditional result types",
                           std::string(chooseTrue ? "The true" : "The false") +
                               " result value has the wrong type: " + converted.error().Message() + ".",
                           chosenExpr->Range(), &SrcRange, chosenExpr, ctx));
    return {value::UnknownVal(resultType), std::move(diags)};
  }
  return {*converted, std::move(diags)};
}

}  // namespace zeft::zeftsyntax
