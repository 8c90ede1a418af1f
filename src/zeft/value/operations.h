// The value-system functions behind the language's operators. Each is built
// once and shared; all return bool or number and refine unknown results as
// not null.
//
//   Or, And, Not            bool params; accept the dynamic type and marks
//   Equal, NotEqual         dynamic params; accept null, unknown, dynamic
//   GreaterThan, GreaterThanOrEqualTo, LessThan, LessThanOrEqualTo
//                           number params; accept unknown, dynamic, marks;
//                           decide unknown operands from their bounds
//   Add, Subtract, Multiply, Divide, Modulo
//                           number params; accept the dynamic type
//   Negate                  number param; accepts the dynamic type and marks
#pragma once

#include "zeft/value/function.h"

namespace zeft::value {

const Function& OrFunc();
const Function& AndFunc();
const Function& NotFunc();
const Function& EqualFunc();
const Function& NotEqualFunc();
const Function& GreaterThanFunc();
const Function& GreaterThanOrEqualToFunc();
const Function& LessThanFunc();
const Function& LessThanOrEqualToFunc();
const Function& AddFunc();
const Function& SubtractFunc();
const Function& MultiplyFunc();
const Function& DivideFunc();
const Function& ModuloFunc();
const Function& NegateFunc();

// Direct forms of the arithmetic (known, non-null numbers; marks carried).
base::Result<Value> Add(const Value& a, const Value& b);
base::Result<Value> Subtract(const Value& a, const Value& b);
base::Result<Value> Multiply(const Value& a, const Value& b);
base::Result<Value> Divide(const Value& a, const Value& b);
base::Result<Value> Modulo(const Value& a, const Value& b);

}  // namespace zeft::value
