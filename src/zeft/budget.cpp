#include "zeft/budget.h"

namespace zeft {
namespace {

struct budgetState {
  int depth = 0;
  uint64_t left = 0;
};
thread_local budgetState tlsBudget;

}  // namespace

EvalBudgetScope::EvalBudgetScope(uint64_t budget) : outermost_(tlsBudget.depth == 0), savedLeft_(tlsBudget.left) {
  if (outermost_) tlsBudget.left = budget;
  tlsBudget.depth++;
}

EvalBudgetScope::~EvalBudgetScope() {
  tlsBudget.depth--;
  if (outermost_) tlsBudget.left = savedLeft_;
}

bool chargeEval(uint64_t units) {
  if (tlsBudget.depth == 0) return true;
  if (units > tlsBudget.left) {
    tlsBudget.left = 0;
    return false;
  }
  tlsBudget.left -= units;
  return true;
}

bool canChargeEval(uint64_t units) { return tlsBudget.depth == 0 || units <= tlsBudget.left; }

}  // namespace zeft
