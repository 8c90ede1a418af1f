// Element access and attribute access on values, with the language's wording
// for every way such an access can fail. On failure the value is the unknown
// value of the dynamic type and the diagnostics hold exactly one error whose
// subject is srcRange (absent when srcRange is absent).
#pragma once

#include <string>
#include <utility>

#include "zeft/diagnostic.h"
#include "zeft/pos.h"
#include "zeft/value/value.h"

namespace zeft {

std::pair<value::Value, Diagnostics> Index(const value::Value& collection, const value::Value& key,
                                           const RangePtr& srcRange);

std::pair<value::Value, Diagnostics> GetAttr(const value::Value& obj, const std::string& attrName,
                                             const RangePtr& srcRange);

}  // namespace zeft
