// Bounds on what evaluating native expressions may build. A for expression
// or a splat multiplies the work of its body, and nesting them multiplies
// again, so a few hundred bytes of text can ask for more elements than any
// machine holds. Every evaluation charges what it builds to the budget of the
// outermost evaluation scope on its thread; once that is spent, evaluations
// stop with an error diagnostic instead of growing further.
#pragma once

#include <cstdint>
#include <string>

#include "zeft/diagnostic.h"

namespace zeft::zeftsyntax {

// Most elements (iterations) one for expression or splat may go through.
inline constexpr uint64_t kMaxForElements = 1'000'000;
// The budget of a scope that names none: total weight (see
// value::Value::Weight) of the values built and iterations made.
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

// The error an evaluation reports when its budget or its element cap is spent.
DiagnosticPtr evalTooLargeError(const zeft::Range& subject, const zeft::Range* context, const std::string& what);

}  // namespace zeft::zeftsyntax
