// Helpers shared by the evaluators of the native syntax tree.
#pragma once

#include <memory>
#include <string>

#include "zeft/diagnostic.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {

// Fills Expression and EvalContext of the diagnostics that name no expression yet.
void setDiagEvalContext(const Expression& expr, Diagnostics& diags, const EvalContextPtr& ctx);

// Explains why the two result types of a conditional have no common type.
std::string describeConditionalTypeMismatch(const value::Type& trueTy, const value::Type& falseTy);

// The shared handle of a node that lives in a tree (null for a node that is
// not held by a shared_ptr).
inline zeft::ExpressionPtr exprPtr(const Expression& e) {
  return std::const_pointer_cast<Expression>(e.weak_from_this().lock());
}

// An error diagnostic with the given subject, optional context, expression
// and evaluation context.
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject,
                               const zeft::Range* context, const Expression* expr, const EvalContextPtr& ctx) {
  auto d = NewError(std::move(summary), std::move(detail), subject);
  if (context) d->Context = context->Ptr();
  if (expr) d->Expression = exprPtr(*expr);
  d->EvalContext = ctx;
  return d;
}
// As above, with a context range as the tree keeps it.
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject,
                               const zeft::CompactRange* context, const Expression* expr, const EvalContextPtr& ctx) {
  const zeft::Range full = context ? zeft::Range(*context) : zeft::Range{};
  return evalError(std::move(summary), std::move(detail), subject, context ? &full : nullptr, expr, ctx);
}
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject, std::nullptr_t,
                               const Expression* expr, const EvalContextPtr& ctx) {
  return evalError(std::move(summary), std::move(detail), subject, static_cast<const zeft::Range*>(nullptr), expr,
                   ctx);
}

}  // namespace zeft::zeftsyntax
