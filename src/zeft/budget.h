// The evaluation budget: what evaluating expressions may build on one
// thread. The outermost evaluation scope on a thread sets it; everything
// built inside (values, iterations, and every diagnostic made, see
// NewError) is charged to it, and once it is spent evaluations stop with an
// error instead of growing further. The native syntax's evaluators say how
// much each step costs (zeftsyntax/eval_budget.h).
#pragma once

#include <cstdint>

namespace zeft {

// The budget of a scope that names none, in bytes: the memory of the values
// built (see value::Value::Weight) and of the diagnostics made (see
// DiagnosticWeight), and a share for each iteration of a for expression or
// splat (kIterationWeight), so that the time spent is bounded too.
inline constexpr uint64_t kDefaultEvalBudget = uint64_t{64} << 20;
// What one iteration costs beside the value it keeps: its scope of
// variables, built and let go.
inline constexpr uint64_t kIterationWeight = 64;
// Most iterations of for expressions and splats in one outermost scope, all
// expressions together: what bounds the time, as bytes given back (see
// refundEval) are charged again.
inline constexpr uint64_t kMaxEvalIterations = 4'000'000;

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
// Gives back units that paid for something now let go (a value stored into
// a record and dropped), up to the budget the scope started with; a spent
// budget stays spent.
void refundEval(uint64_t units);
// What the current budget still holds (UINT64_MAX without an open scope).
uint64_t evalBudgetLeft();
// Charges one iteration (kIterationWeight, and one of kMaxEvalIterations);
// false, leaving the budget spent, when either runs out.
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

// The syntax budget: the memory one parse may take for what it keeps while
// it reads a text (tokens, tree nodes, the lists and texts they hold). An
// evaluation budget bounds what expressions build; this one bounds the tree
// they are built from, so that a file of millions of tiny elements is
// refused with a diagnostic instead of taking many times its size.
//
// Most bytes the syntax of one configuration file may take: long strings
// and comments take little, while a value of a few bytes takes a token or
// two and a node (about 100 bytes), so files of more than a few hundred
// thousand small elements, items or interpolations are refused.
inline constexpr uint64_t kMaxSyntaxBytes = uint64_t{64} << 20;

// Thrown by chargeSyntax once the budget is spent. Whoever opens a
// SyntaxBudgetScope catches it around the parse it bounds (the parsers hold
// everything they build in owning pointers, so unwinding frees it all).
struct SyntaxTooLarge {
  uint64_t budget = 0;
};

// Opens a syntax budget for the life of the object: parses on this thread
// charge it. Scopes do not nest; an inner one replaces the outer one until
// it closes.
class SyntaxBudgetScope {
 public:
  explicit SyntaxBudgetScope(uint64_t budget = kMaxSyntaxBytes);
  ~SyntaxBudgetScope();
  SyntaxBudgetScope(const SyntaxBudgetScope&) = delete;
  SyntaxBudgetScope& operator=(const SyntaxBudgetScope&) = delete;
  // What the parses in this scope have charged so far.
  uint64_t Used() const;

 private:
  bool savedOpen_;
  uint64_t savedLeft_;
  uint64_t savedTotal_;
};

// Takes bytes from the current syntax budget; throws SyntaxTooLarge when it
// does not hold them. Without an open scope nothing is counted.
void chargeSyntax(uint64_t bytes);

// Gives back bytes charged for something the parse has let go (tokens it
// has read past), up to the budget the scope started with.
void refundSyntax(uint64_t bytes);

// Lowers the current evaluation budget so that, all told, it holds at most
// total bytes (what is already spent stays spent). A file whose syntax took
// much of its share leaves less for its values.
void capEvalBudget(uint64_t total);

}  // namespace zeft
