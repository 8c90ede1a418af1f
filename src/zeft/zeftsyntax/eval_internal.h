// Helpers shared by the evaluators of the native syntax tree.
#pragma once

#include <memory>
#include <string>

#include "zeft/diagnostic.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {

// Fills Expression and EvalContext of the diagnostics that name no expression yet.
void setDiagEvalContext(const SelfExpression& expr, Diagnostics& diags, const EvalContextPtr& ctx);

// Explains why the two result types of a conditional have no common type.
std::string describeConditionalTypeMismatch(const value::Type& trueTy, const value::Type& falseTy);

// The shared handle of a node that lives in a tree (null for a node that is
// not held by a shared_ptr).
inline zeft::ExpressionPtr exprPtr(const SelfExpression& e) {
  return std::const_pointer_cast<SelfExpression>(e.weak_from_this().lock());
}

// The expression a diagnostic names: a handle the caller holds, a node that
// keeps a handle to itself, or none.
class DiagExpr {
 public:
  DiagExpr(std::nullptr_t) {}                                // NOLINT: implicit by design
  DiagExpr(const ExpressionPtr& held) : ptr_(held) {}         // NOLINT
  DiagExpr(const SelfExpression* self) : ptr_(self ? exprPtr(*self) : nullptr) {}  // NOLINT
  zeft::ExpressionPtr take() && { return std::move(ptr_); }

 private:
  zeft::ExpressionPtr ptr_;
};

// An error diagnostic with the given subject, optional context, expression
// and evaluation context.
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject,
                               const zeft::Range* context, DiagExpr expr, const EvalContextPtr& ctx) {
  auto d = NewError(std::move(summary), std::move(detail), subject);
  if (context) d->Context = context->Ptr();
  d->Expression = std::move(expr).take();
  d->EvalContext = ctx;
  return d;
}
// As above, with a context range as the tree keeps it.
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject,
                               const zeft::CompactRange* context, DiagExpr expr, const EvalContextPtr& ctx) {
  const zeft::Range full = context ? zeft::Range(*context) : zeft::Range{};
  return evalError(std::move(summary), std::move(detail), subject, context ? &full : nullptr, std::move(expr), ctx);
}
inline DiagnosticPtr evalError(std::string summary, std::string detail, const zeft::Range& subject, std::nullptr_t,
                               DiagExpr expr, const EvalContextPtr& ctx) {
  return evalError(std::move(summary), std::move(detail), subject, static_cast<const zeft::Range*>(nullptr),
                   std::move(expr), ctx);
}

}  // namespace zeft::zeftsyntax
