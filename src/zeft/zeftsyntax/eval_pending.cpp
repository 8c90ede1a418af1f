// Evaluation of the node kinds whose evaluator has not landed yet: each
// reports that the expression cannot be evaluated, with the unknown value of
// the dynamic type, so a caller never mistakes it for a result. The
// evaluator replaces this file.
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// Evaluation of this node kind is not available in this build.
std::pair<value::Value, Diagnostics> NotEvaluable(const Expression& expr) {
  Diagnostics diags;
  diags.Append(NewError("Unsupported expression", "This kind of expression cannot be evaluated here.",
                        expr.StartRange()));
  return {value::DynamicVal(), diags};
}

}  // namespace

std::pair<value::Value, Diagnostics> RelativeTraversalExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> FunctionCallExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> ConditionalExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> IndexExpr::Value(const EvalContextPtr&) const { return NotEvaluable(*this); }
std::pair<value::Value, Diagnostics> TupleConsExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> ObjectConsKeyExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> ObjectConsExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> ForExpr::Value(const EvalContextPtr&) const { return NotEvaluable(*this); }
std::pair<value::Value, Diagnostics> AnonSymbolExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> SplatExpr::Value(const EvalContextPtr&) const { return NotEvaluable(*this); }
std::pair<value::Value, Diagnostics> BinaryOpExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> UnaryOpExpr::Value(const EvalContextPtr&) const { return NotEvaluable(*this); }
std::pair<value::Value, Diagnostics> TemplateExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> TemplateJoinExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}
std::pair<value::Value, Diagnostics> TemplateWrapExpr::Value(const EvalContextPtr&) const {
  return NotEvaluable(*this);
}

}  // namespace zeft::zeftsyntax
