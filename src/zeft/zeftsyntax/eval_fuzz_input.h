// What the evaluating fuzzer does with one input, shared with the test that
// replays its seeds: the input is parsed as an expression, as a template and
// as a configuration body, and each is evaluated in a context whose
// variables hold every kind of value (known, null, unknown with and without
// refinements, the dynamic unknown, marked at the top and deep inside) and
// whose functions accept and refuse nulls, unknowns and marks.
#pragma once

#include <string_view>

namespace zeft::zeftsyntax {

void EvaluateFuzzInput(std::string_view src);

}  // namespace zeft::zeftsyntax
