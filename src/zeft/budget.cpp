/*
 * Keeps the count of iterations for each thread. The outermost EvalBudgetScope resets it, inner
 * scopes only raise the depth, and chargeIteration adds to it until the limit is passed;
 * evalBudgetSpent then stays true until that outermost scope closes.
 */
#include "zeft/budget.h"

#include "costscope/costscope.h"

namespace zeft {
namespace {

struct budgetState {
  int depth = 0;
  uint64_t iterations = 0;  // past kMaxEvalIterations once the budget is spent
  const void* stopReport = nullptr;
};
thread_local budgetState tlsBudget;

}  // namespace

EvalBudgetScope::EvalBudgetScope() : outermost_(tlsBudget.depth == 0) {
  if (outermost_) tlsBudget.iterations = 0;
  tlsBudget.depth++;
}

EvalBudgetScope::~EvalBudgetScope() {
  tlsBudget.depth--;
  if (outermost_) tlsBudget.stopReport = nullptr;
}

void setEvalStopReport(const void* report) {
  if (tlsBudget.depth > 0) tlsBudget.stopReport = report;
}
const void* evalStopReport() { return tlsBudget.stopReport; }

bool chargeIteration() {
  costscope::Check();
  if (tlsBudget.depth == 0) return true;
  if (tlsBudget.iterations > kMaxEvalIterations) return false;
  // Iteration 4,000,000 is still allowed; the next one lifts the count to 4,000,001 and is
  // refused, and the check above keeps it there.
  return ++tlsBudget.iterations <= kMaxEvalIterations;
}

bool evalBudgetSpent() { return tlsBudget.depth > 0 && tlsBudget.iterations > kMaxEvalIterations; }

}  // namespace zeft
