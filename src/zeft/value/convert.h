// Conversion of values between types, and unification of types.
//
// Conversion rules:
//   - to the dynamic type, or to the value's own type: the value unchanged;
//   - an unknown value becomes an unknown of the target type (refinements
//     kept where they still apply), a null a null of the target type; marks
//     are always kept;
//   - number and bool to string (safe); string to number (decimal text) and
//     to bool ("true"/"false") (unsafe: may fail for particular values);
//   - list <-> set, tuple -> list/set, object -> map, element by element;
//     list -> tuple and map -> object when the value fits (unsafe);
//   - list/set/map of T to list/set/map of U when T converts to U;
//   - object -> object attribute by attribute: every wanted attribute must be
//     present, attributes the target type lacks are left out; tuple -> tuple
//     element by element when the lengths match.
// Failure messages read like "a number is required", "string required",
// "attribute \"name\" is required", "element 2: bool required".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zeft/value/value.h"

namespace zeft::value {

// A conversion of values of one type to another; fails with a message.
using Conversion = std::function<base::Result<Value>(const Value&)>;

// The conversion from `in` to `out` using safe conversions only (those that
// never fail for a known value), or an empty function when there is none.
Conversion GetConversion(const Type& in, const Type& out);
// The same, also admitting conversions that may fail for particular values.
Conversion GetConversionUnsafe(const Type& in, const Type& out);

// Converts v to `want`, unsafe conversions included.
base::Result<Value> Convert(const Value& v, const Type& want);

// The common type of several types and, for each input type that differs
// from it, the conversion to it (empty where no conversion is needed). The
// type is absent (IsNil()) when no common type exists.
struct Unified {
  Type type;
  std::vector<Conversion> conversions;
};
Unified Unify(const std::vector<Type>& types);
Unified UnifyUnsafe(const std::vector<Type>& types);

}  // namespace zeft::value
