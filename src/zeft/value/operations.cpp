/*
 * Turns a few C++ callables into shared Function objects for logic, equality, ordering and
 * arithmetic. A factory fills a FunctionSpec with parameter flags, return type, not-null
 * refinement and an Impl, and the public accessors keep the result in a function-local static,
 * built on the first call. The flags and the Impl belong together: where AllowUnknown is left
 * unset, the Impl reads its arguments without testing for an unknown.
 */
#include "zeft/value/operations.h"

namespace zeft::value {

namespace {

RefinementBuilder& NotNullResult(RefinementBuilder& b) { return b.NotNull(); }

Parameter Param(const char* name, Type t) {
  Parameter p;
  p.Name = name;
  p.Type = std::move(t);
  return p;
}

Value UnknownBool() { return UnknownVal(Type::Bool()).Refine().NotNull().NewValue(); }

// Both operands are already evaluated when op runs, so nothing is short-circuited. The result
// carries the marks of both, even where one operand decides: false && a marked true is false with
// that mark.
Function Logical(std::function<bool(bool, bool)> op) {
  FunctionSpec s;
  for (const char* n : {"a", "b"}) {
    Parameter p = Param(n, Type::Bool());
    p.AllowDynamicType = true;
    p.AllowMarked = true;
    s.Params.push_back(p);
  }
  s.ReturnType = Type::Bool();
  s.RefineResult = NotNullResult;
  s.Impl = [op](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    auto [a, ma] = args[0].Unmark();
    auto [b, mb] = args[1].Unmark();
    ma.insert(mb.begin(), mb.end());
    return BoolVal(op(a.True(), b.True())).WithMarks(ma);
  };
  return Function::New(std::move(s));
}

Function Equality(bool negate) {
  FunctionSpec s;
  for (const char* n : {"a", "b"}) {
    Parameter p = Param(n, Type::Dynamic());
    p.AllowNull = true;
    p.AllowUnknown = true;
    p.AllowDynamicType = true;
    s.Params.push_back(p);
  }
  s.ReturnType = Type::Bool();
  s.RefineResult = NotNullResult;
  s.Impl = [negate](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    Value r = args[0].Equals(args[1]);
    // The opposite of an undecided comparison is just as undecided, so an unknown r goes back as
    // it is. WithSameMarks carries r's marks over to the negated value.
    if (negate && r.IsKnown()) r = BoolVal(!r.True()).WithSameMarks(r);
    return r;
  };
  return Function::New(std::move(s));
}

// a < b (strict) or a <= b, decided from known values or from bounds.
Value Less(const Value& a, const Value& b, bool orEqual) {
  if (a.IsKnown() && b.IsKnown()) {
    int c = a.AsNumber().Compare(b.AsNumber());
    return BoolVal(orEqual ? c <= 0 : c < 0);
  }
  // Reached as soon as one operand is unknown. The bounds are held by reference, so ra and rb stay
  // in scope to the end of the function.
  ValueRange ra = a.Range(), rb = b.Range();
  bool aLoInc, aUpInc, bLoInc, bUpInc;
  const Number& aLo = ra.NumberLowerBound(&aLoInc);
  const Number& aUp = ra.NumberUpperBound(&aUpInc);
  const Number& bLo = rb.NumberLowerBound(&bLoInc);
  const Number& bUp = rb.NumberUpperBound(&bUpInc);
  // Certainly true: a's upper bound lies below b's lower bound.
  if (!aUp.IsInf() && !bLo.IsInf()) {
    // With a <= 5 and b >= 5 both can be 5, so a <= b is certain but a < b isn't. If either bound
    // excludes 5, a < b is certain too.
    int c = aUp.Compare(bLo);
    if (c < 0 || (c == 0 && (orEqual || !(aUpInc && bLoInc)))) return True();
  }
  // Certainly false: a's lower bound lies above b's upper bound.
  if (!aLo.IsInf() && !bUp.IsInf()) {
    // The mirror case: with a >= 5 and b <= 5, a < b is certainly false, while a <= b still holds
    // if both are 5; it is false once either bound excludes 5.
    int c = aLo.Compare(bUp);
    if (c > 0 || (c == 0 && (!orEqual || !(aLoInc && bUpInc)))) return False();
  }
  // Overlapping ranges settle nothing: a in 1..5 and b in 3..9 allow either answer.
  return UnknownBool();
}

// Gets four operators out of Less: a > b is asked as b < a, so swap just turns the operands round.
// 5 > 3 runs Less(3, 5, false).
Function Comparison(bool swap, bool orEqual) {
  FunctionSpec s;
  for (const char* n : {"a", "b"}) {
    Parameter p = Param(n, Type::Number());
    p.AllowUnknown = true;
    p.AllowDynamicType = true;
    p.AllowMarked = true;
    s.Params.push_back(p);
  }
  s.ReturnType = Type::Bool();
  s.RefineResult = NotNullResult;
  s.Impl = [swap, orEqual](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    auto [a, ma] = args[0].Unmark();
    auto [b, mb] = args[1].Unmark();
    ma.insert(mb.begin(), mb.end());
    // An operand of dynamic type isn't yet known to be a number, so this returns before Less asks
    // for a number or its bounds.
    if (a.type().IsDynamic() || b.type().IsDynamic()) return UnknownBool().WithMarks(ma);
    return (swap ? Less(b, a, orEqual) : Less(a, b, orEqual)).WithMarks(ma);
  };
  return Function::New(std::move(s));
}

using NumOp = base::Result<Number> (Number::*)(const Number&) const;

// Serves both the Function objects and the direct forms below. A failure such as 0/0 returns from
// ASSIGN_OR_RETURN, before the merged marks are put on a value, so the error doesn't carry them.
base::Result<Value> Arith(const Value& a, const Value& b, NumOp op) {
  auto [ua, ma] = a.UnmarkDeep();
  auto [ub, mb] = b.UnmarkDeep();
  ma.insert(mb.begin(), mb.end());
  ASSIGN_OR_RETURN(Number n, (ua.AsNumber().*op)(ub.AsNumber()));
  return NumberVal(std::move(n)).WithMarks(ma);
}

Function Arithmetic(NumOp op) {
  FunctionSpec s;
  for (const char* n : {"a", "b"}) {
    Parameter p = Param(n, Type::Number());
    p.AllowDynamicType = true;
    s.Params.push_back(p);
  }
  s.ReturnType = Type::Number();
  s.RefineResult = NotNullResult;
  s.Impl = [op](const std::vector<Value>& args, const Type&) { return Arith(args[0], args[1], op); };
  return Function::New(std::move(s));
}

}  // namespace

const Function& OrFunc() {
  static const Function f = Logical([](bool a, bool b) { return a || b; });
  return f;
}
const Function& AndFunc() {
  static const Function f = Logical([](bool a, bool b) { return a && b; });
  return f;
}
const Function& NotFunc() {
  static const Function f = [] {
    FunctionSpec s;
    Parameter p = Param("val", Type::Bool());
    p.AllowDynamicType = true;
    p.AllowMarked = true;
    s.Params.push_back(p);
    s.ReturnType = Type::Bool();
    s.RefineResult = NotNullResult;
    s.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
      auto [v, m] = args[0].Unmark();
      return BoolVal(!v.True()).WithMarks(m);
    };
    return Function::New(std::move(s));
  }();
  return f;
}
const Function& EqualFunc() {
  static const Function f = Equality(false);
  return f;
}
const Function& NotEqualFunc() {
  static const Function f = Equality(true);
  return f;
}
const Function& GreaterThanFunc() {
  static const Function f = Comparison(true, false);
  return f;
}
const Function& GreaterThanOrEqualToFunc() {
  static const Function f = Comparison(true, true);
  return f;
}
const Function& LessThanFunc() {
  static const Function f = Comparison(false, false);
  return f;
}
const Function& LessThanOrEqualToFunc() {
  static const Function f = Comparison(false, true);
  return f;
}
const Function& AddFunc() {
  static const Function f = Arithmetic(&Number::Add);
  return f;
}
const Function& SubtractFunc() {
  static const Function f = Arithmetic(&Number::Sub);
  return f;
}
const Function& MultiplyFunc() {
  static const Function f = Arithmetic(&Number::Mul);
  return f;
}
const Function& DivideFunc() {
  static const Function f = Arithmetic(&Number::Div);
  return f;
}
const Function& ModuloFunc() {
  static const Function f = Arithmetic(&Number::Mod);
  return f;
}
const Function& NegateFunc() {
  static const Function f = [] {
    FunctionSpec s;
    Parameter p = Param("num", Type::Number());
    p.AllowDynamicType = true;
    p.AllowMarked = true;
    s.Params.push_back(p);
    s.ReturnType = Type::Number();
    s.RefineResult = NotNullResult;
    s.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
      auto [v, m] = args[0].Unmark();
      // Neg has no undefined result, so unlike Arith there is no error to pass on.
      return NumberVal(v.AsNumber().Neg()).WithMarks(m);
    };
    return Function::New(std::move(s));
  }();
  return f;
}

// These go straight to Arith, without the parameter flags and the refinement a Function carries,
// so the caller has to bring operands that AsNumber can read.
base::Result<Value> Add(const Value& a, const Value& b) { return Arith(a, b, &Number::Add); }
base::Result<Value> Subtract(const Value& a, const Value& b) { return Arith(a, b, &Number::Sub); }
base::Result<Value> Multiply(const Value& a, const Value& b) { return Arith(a, b, &Number::Mul); }
base::Result<Value> Divide(const Value& a, const Value& b) { return Arith(a, b, &Number::Div); }
base::Result<Value> Modulo(const Value& a, const Value& b) { return Arith(a, b, &Number::Mod); }

}  // namespace zeft::value
