// Capsule types that carry an argument expression unevaluated.
//
// A function that declares a parameter of ExpressionType() receives the
// argument's expression instead of its value; one that declares
// ExpressionClosureType() receives the expression together with the
// evaluation context it would have been evaluated in, and may evaluate it
// later (or never). Any capsule type may offer its own decoder the same way:
// CustomExpressionDecoderForType finds it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "zeft/diagnostic.h"
#include "zeft/structure.h"
#include "zeft/value/type.h"
#include "zeft/value/value.h"

namespace zeft::ext::customdecode {

// Decodes an argument expression into a value of a capsule type. It may
// return the absent value (IsNil()) when its diagnostics make a value
// impossible.
using CustomExpressionDecoderFunc =
    std::function<std::pair<value::Value, Diagnostics>(const ExpressionPtr& expr, const EvalContextPtr& ctx)>;

// The extension-data key under which a capsule type offers a decoder: pass
// CustomDecoderKey() to Type::CapsuleExtensionData, answer with a
// CustomExpressionDecoderFunc wrapped in std::any.
std::any CustomDecoderKey();
// True when key is CustomDecoderKey() (for capsule types of host code).
bool IsCustomDecoderKey(const std::any& key);

// The decoder a type offers, or an empty function for every other type.
CustomExpressionDecoderFunc CustomExpressionDecoderForType(const value::Type& t);

// An expression bound to the context it is to be evaluated in.
struct ExpressionClosure {
  ExpressionPtr Expression;
  EvalContextPtr EvalContext;  // may be absent
  // Evaluates Expression in EvalContext.
  std::pair<value::Value, Diagnostics> Value() const;
};
using ExpressionClosurePtr = std::shared_ptr<const ExpressionClosure>;

// The capsule type "expression" and its values.
const value::Type& ExpressionType();
value::Value ExpressionVal(ExpressionPtr expr);
// The expression of a known value of ExpressionType(); null otherwise.
ExpressionPtr ExpressionFromVal(const value::Value& v);

// The capsule type "expression closure" and its values.
const value::Type& ExpressionClosureType();
value::Value ExpressionClosureVal(ExpressionClosurePtr closure);
// The closure of a known value of ExpressionClosureType(); null otherwise.
ExpressionClosurePtr ExpressionClosureFromVal(const value::Value& v);

// Expressions that can compare themselves with another one node by node and
// print a debugging form of themselves.
class StructuralExprCap {
 public:
  virtual ~StructuralExprCap() = default;
  virtual bool StructurallyEquals(const zeft::Expression& other) const = 0;
  virtual std::string GoString() const = 0;
};

// Structural equality: the same object, or equal by StructuralExprCap.
// Expressions without that capability equal only themselves.
bool ExpressionsEqual(const ExpressionPtr& a, const ExpressionPtr& b);
// A debugging form of an expression.
std::string ExpressionGoString(const ExpressionPtr& e);

}  // namespace zeft::ext::customdecode
