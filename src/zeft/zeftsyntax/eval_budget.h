// Bounds on what evaluating native expressions may do. A for expression or
// a splat multiplies the work of its body, and nesting them multiplies
// again, so a few hundred bytes of text can ask for more elements, or more
// diagnostics, than any machine holds. Every iteration is counted against
// the iteration budget of the outermost evaluation scope on its thread (see
// zeft/budget.h); once that is spent, evaluations stop with an error
// diagnostic instead of going on. What they build is memory measured where
// it is allocated, within a decode's limit (costscope).
#pragma once

#include <cstdint>
#include <string>

#include "zeft/budget.h"
#include "zeft/diagnostic.h"

namespace zeft::zeftsyntax {

// Most elements (iterations) one for expression or splat may go through.
inline constexpr uint64_t kMaxForElements = 1'000'000;
using zeft::chargeIteration;
using zeft::EvalBudgetScope;

// The error an evaluation reports when its iteration budget or its element
// cap is spent.
DiagnosticPtr evalTooLargeError(const zeft::Range& subject, const zeft::Range* context, const std::string& what);

}  // namespace zeft::zeftsyntax
