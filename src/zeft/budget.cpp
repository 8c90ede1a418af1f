#include "zeft/budget.h"

#include "costscope/costscope.h"

namespace zeft {
namespace {

struct budgetState {
  int depth = 0;
  uint64_t iterations = 0;
  bool spent = false;
  const void* stopReport = nullptr;
};
thread_local budgetState tlsBudget;

}  // namespace

EvalBudgetScope::EvalBudgetScope() : outermost_(tlsBudget.depth == 0) {
  if (outermost_) {
    tlsBudget.iterations = 0;
    tlsBudget.spent = false;
  }
  tlsBudget.depth++;
}

EvalBudgetScope::~EvalBudgetScope() {
  tlsBudget.depth--;
  if (outermost_) {
    tlsBudget.spent = false;
    tlsBudget.stopReport = nullptr;
  }
}

void setEvalStopReport(const void* report) {
  if (tlsBudget.depth > 0) tlsBudget.stopReport = report;
}
const void* evalStopReport() { return tlsBudget.stopReport; }

bool chargeIteration() {
  costscope::Check();
  if (tlsBudget.depth == 0) return true;
  if (tlsBudget.spent || ++tlsBudget.iterations > kMaxEvalIterations) {
    tlsBudget.spent = true;
    return false;
  }
  return true;
}

bool evalBudgetSpent() { return tlsBudget.depth > 0 && tlsBudget.spent; }

}  // namespace zeft
