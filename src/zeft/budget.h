// The evaluation budget: what evaluating expressions may build on one
// thread. The outermost evaluation scope on a thread sets it; everything
// built inside (values, iterations, and every diagnostic made, see
// NewError) is charged to it, and once it is spent evaluations stop with an
// error instead of growing further. The native syntax's evaluators say how
// much each step costs (zeftsyntax/eval_budget.h).
#pragma once

#include <cstdint>

namespace zeft {

// The budget of a scope that names none: total weight (see
// value::Value::Weight) of the values built and iterations made, and of the
// diagnostics made (see DiagnosticWeight).
inline constexpr uint64_t kDefaultEvalBudget = uint64_t{16} << 20;

// Opens an evaluation scope for the life of the object. The outermost scope
// on a thread sets the budget; scopes opened inside it share that budget.
class EvalBudgetScope {
 public:
  explicit EvalBudgetScope(uint64_t budget = kDefaultEvalBudget);
  ~EvalBudgetScope();
  EvalBudgetScope(const EvalBudgetScope&) = delete;
  EvalBudgetScope& operator=(const EvalBudgetScope&) = delete;

 private:
  bool outermost_;
  uint64_t savedLeft_;
};

// Takes units from the current budget; false (leaving it spent) when it does
// not hold that many. Without an open scope every charge succeeds.
bool chargeEval(uint64_t units);
// Whether the current budget holds units (changes nothing).
bool canChargeEval(uint64_t units);

}  // namespace zeft
