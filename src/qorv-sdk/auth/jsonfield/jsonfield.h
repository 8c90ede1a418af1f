// Field lookup for the credential and cache files: keys match without regard
// to ASCII case, an exact match winning, as the files have always been read.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qorvsdk::auth::jsonfield {

// The value under key in obj (exact key first, then any key equal but for
// ASCII case), or nullptr when obj is not an object or has no such key.
const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key);

// Reads a string field found by FindFold; a missing or null field leaves *out
// unchanged, any other type is an error naming the field.
base::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out);

}  // namespace qorvsdk::auth::jsonfield
