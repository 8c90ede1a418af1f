// Evaluation of the infix and prefix operators.
#include "zeft/value/convert.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// The "Operation failed" report of a call that returned an error.
DiagnosticPtr operationFailed(const SelfExpression& node, const base::Error& err, const EvalContextPtr& ctx) {
  return evalError("Operation failed", "Error during operation: " + err.Message() + ".", node.Range(), nullptr,
                   &node, ctx);
}

}  // namespace

// Evaluates and converts both sides before giving up, so one run reports the faults of both: true
// + false yields two "Invalid operand" errors. Nothing is short-circuited: false && x still
// reports x.
std::pair<value::Value, Diagnostics> BinaryOpExpr::Value(const EvalContextPtr& ctx) const {
  const auto& params = Op->Impl.Params();
  const value::Type& lhsType = params.at(0).Type;
  const value::Type& rhsType = params.at(1).Type;

  auto [lhsVal, diags] = LHS->Value(ctx);
  auto [rhsVal, rhsDiags] = RHS->Value(ctx);
  diags.Extend(rhsDiags);

  // An operand that failed on its own usually arrives as an unknown value, which converts without
  // a second error. Conversion is also what makes "1" + 2 equal 3.
  auto lhs = value::Convert(lhsVal, lhsType);
  if (!lhs.ok()) {
    diags.Append(evalError("Invalid operand", "Unsuitable value for left operand: " + lhs.error().Message() + ".",
                           LHS->Range(), &SrcRange, LHS, ctx));
  }
  auto rhs = value::Convert(rhsVal, rhsType);
  if (!rhs.ok()) {
    diags.Append(evalError("Invalid operand", "Unsuitable value for right operand: " + rhs.error().Message() + ".",
                           RHS->Range(), &SrcRange, RHS, ctx));
  }
  // Must come before lhs and rhs are dereferenced, since either may hold an error. The unknown
  // keeps the operator's result type, so an enclosing expression can still check types.
  if (diags.HasErrors()) return {value::UnknownVal(Op->Type), std::move(diags)};

  // Converted operands can still be refused here, as in 1 + null or 0 / 0.
  auto result = Op->Impl.Call({*lhs, *rhs});
  if (!result.ok()) {
    diags.Append(operationFailed(*this, result.error(), ctx));
    return {value::UnknownVal(Op->Type), std::move(diags)};
  }
  return {*result, std::move(diags)};
}

// Works like the binary form with one operand: -"5" converts to a number and gives -5, while !1
// fails the conversion and gives an unknown bool.
std::pair<value::Value, Diagnostics> UnaryOpExpr::Value(const EvalContextPtr& ctx) const {
  const value::Type& paramType = Op->Impl.Params().at(0).Type;
  auto [val, diags] = Val->Value(ctx);
  auto converted = value::Convert(val, paramType);
  if (!converted.ok()) {
    diags.Append(evalError("Invalid operand",
                           "Unsuitable value for unary operand: " + converted.error().Message() + ".", Val->Range(),
                           &SrcRange, Val, ctx));
  }
  if (diags.HasErrors()) return {value::UnknownVal(Op->Type), std::move(diags)};
  auto result = Op->Impl.Call({*converted});
  if (!result.ok()) {
    diags.Append(operationFailed(*this, result.error(), ctx));
    return {value::UnknownVal(Op->Type), std::move(diags)};
  }
  return {*result, std::move(diags)};
}

}  // namespace zeft::zeftsyntax
