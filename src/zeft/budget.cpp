#include "zeft/budget.h"

namespace zeft {
namespace {

struct budgetState {
  int depth = 0;
  uint64_t left = 0;
  uint64_t total = 0;
  uint64_t iterations = 0;
  const void* stopReport = nullptr;
};
thread_local budgetState tlsBudget;

}  // namespace

EvalBudgetScope::EvalBudgetScope(uint64_t budget) : outermost_(tlsBudget.depth == 0), savedLeft_(tlsBudget.left) {
  if (outermost_) {
    tlsBudget.left = tlsBudget.total = budget;
    tlsBudget.iterations = 0;
  }
  tlsBudget.depth++;
}

EvalBudgetScope::~EvalBudgetScope() {
  tlsBudget.depth--;
  if (outermost_) {
    tlsBudget.left = savedLeft_;
    tlsBudget.stopReport = nullptr;
  }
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

void setEvalStopReport(const void* report) {
  if (tlsBudget.depth > 0) tlsBudget.stopReport = report;
}
const void* evalStopReport() { return tlsBudget.stopReport; }

bool chargeIteration() {
  if (tlsBudget.depth == 0) return true;
  if (++tlsBudget.iterations > kMaxEvalIterations) {
    tlsBudget.left = 0;
    return false;
  }
  return chargeEval(kIterationWeight);
}

void refundEval(uint64_t units) {
  if (tlsBudget.depth == 0 || tlsBudget.left == 0) return;
  tlsBudget.left = units >= tlsBudget.total - tlsBudget.left ? tlsBudget.total : tlsBudget.left + units;
}

uint64_t evalBudgetLeft() { return tlsBudget.depth == 0 ? UINT64_MAX : tlsBudget.left; }

bool evalBudgetSpent() { return tlsBudget.depth > 0 && tlsBudget.left == 0; }

namespace {

struct syntaxState {
  bool open = false;
  uint64_t left = 0;
  uint64_t total = 0;
};
thread_local syntaxState tlsSyntax;

}  // namespace

SyntaxBudgetScope::SyntaxBudgetScope(uint64_t budget)
    : savedOpen_(tlsSyntax.open), savedLeft_(tlsSyntax.left), savedTotal_(tlsSyntax.total) {
  tlsSyntax = syntaxState{true, budget, budget};
}

SyntaxBudgetScope::~SyntaxBudgetScope() { tlsSyntax = syntaxState{savedOpen_, savedLeft_, savedTotal_}; }

uint64_t SyntaxBudgetScope::Used() const { return tlsSyntax.total - tlsSyntax.left; }

void chargeSyntax(uint64_t bytes) {
  if (!tlsSyntax.open) return;
  if (bytes > tlsSyntax.left) {
    tlsSyntax.left = 0;
    throw SyntaxTooLarge{tlsSyntax.total};
  }
  tlsSyntax.left -= bytes;
}

void refundSyntax(uint64_t bytes) {
  if (!tlsSyntax.open) return;
  tlsSyntax.left = bytes >= tlsSyntax.total - tlsSyntax.left ? tlsSyntax.total : tlsSyntax.left + bytes;
}

void capEvalBudget(uint64_t total) {
  if (tlsBudget.depth == 0 || total >= tlsBudget.total) return;
  const uint64_t used = tlsBudget.total - tlsBudget.left;
  tlsBudget.total = total;
  tlsBudget.left = total > used ? total - used : 0;
}

}  // namespace zeft
