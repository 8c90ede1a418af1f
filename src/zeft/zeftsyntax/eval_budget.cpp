/*
 * Builds the error diagnostic for an evaluation that has run past its limits and hands it to
 * NoteBudgetStop before returning it.
 */
#include "zeft/zeftsyntax/eval_budget.h"

#include "base/fmt.h"

namespace zeft::zeftsyntax {

DiagnosticPtr evalTooLargeError(const zeft::Range& subject, const zeft::Range* context, const std::string& what) {
  auto d = NewError("Value too large",
                    base::Sprintf("Evaluating this %s would build more elements than a configuration may hold; "
                                  "write the values out or make the collections smaller.",
                                  what),
                    subject);
  // A null context is allowed; the diagnostic then carries only its subject range.
  if (context) d->Context = context->Ptr();
  NoteBudgetStop(d);
  return d;
}

}  // namespace zeft::zeftsyntax
