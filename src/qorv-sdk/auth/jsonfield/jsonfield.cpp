/*
 * Looks up JSON object fields by key with a fallback that ignores ASCII case, and reads strings
 * through that lookup.
 */
#include "qorv-sdk/auth/jsonfield/jsonfield.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::auth::jsonfield {

const nlohmann::json* FindFold(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // When several keys match only by folding, the first in the object's sorted order wins: for
  // "key", "KEY" comes before "Key".
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

base::Error ReadString(const nlohmann::json& obj, const char* key, std::string* out) {
  const nlohmann::json* v = FindFold(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) {
    return base::Errorf("json: cannot unmarshal %s into Go struct field .%s of type string",
                        std::string(v->type_name()), key);
  }
  *out = v->get<std::string>();
  return nullptr;
}

}  // namespace qorvsdk::auth::jsonfield
