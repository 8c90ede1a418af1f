// The iteration budget: how many iterations of for expressions and splats
// the evaluations on one thread may go through. The outermost evaluation
// scope on a thread sets it; once it is spent, evaluations stop with an
// error instead of going on. Memory and time are not estimated here: within
// a configuration decode they are measured where they are spent, against
// the decode's limits (costscope, zeftsimple::DecodeInto).
#pragma once

#include <cstdint>

namespace zeft {

// Most iterations of for expressions and splats in one outermost scope, all
// expressions together.
inline constexpr uint64_t kMaxEvalIterations = 4'000'000;

// Opens an evaluation scope for the life of the object. The outermost scope
// on a thread starts the count; scopes opened inside it share it.
class EvalBudgetScope {
 public:
  EvalBudgetScope();
  ~EvalBudgetScope();
  EvalBudgetScope(const EvalBudgetScope&) = delete;
  EvalBudgetScope& operator=(const EvalBudgetScope&) = delete;

 private:
  bool outermost_;
};

// Counts one iteration; false, leaving the budget spent, once there were
// kMaxEvalIterations. Within a cost scope (costscope) it also checks the
// scope's memory and time (throwing as costscope::Check does). Without an
// open evaluation scope every iteration is allowed.
bool chargeIteration();
// Whether a scope is open and its budget is spent: what is made from then on
// is let go as soon as the evaluation reports it (see Diagnostics::Append).
bool evalBudgetSpent();
// The one report of the spent budget (a diagnostic, see
// zeft::NoteBudgetStop): lists keep it whatever else they drop, so that the
// error a user reads says why the evaluation stopped. Cleared when the
// outermost scope closes.
void setEvalStopReport(const void* report);
const void* evalStopReport();

}  // namespace zeft
