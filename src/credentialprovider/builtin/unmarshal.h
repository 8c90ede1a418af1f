// Decoding of structured configuration values (google.protobuf.Struct) into
// a provider's own configuration records.
//
// A record lists its fields by JSON name in a Fields member:
//
//     struct AccessToken {
//       std::string Token;
//       void Fields(builtin::FieldSet& f) { f.Add("token", &Token); }
//     };
//     struct ProviderConfig {
//       AccessToken AccessToken;
//       std::optional<int64_t> Port;   // absent unless given
//       void Fields(builtin::FieldSet& f) {
//         f.Add("access_token", &AccessToken);
//         f.Add("port", &Port);
//       }
//     };
//     ProviderConfig cfg;
//     if (auto err = builtin::UnmarshalStruct(req.has_provider_config() ? &req.provider_config() : nullptr, &cfg)) ...
//
// The rules are those of a JSON object read into a record: keys match a
// field's JSON name exactly, or else without regard to case; keys that match
// no field are ignored; null leaves a field as it is; a value of the wrong
// kind, or a fraction (or an out-of-range number) for an integer field, fails
// with an error naming the field. An absent Struct reads as the empty object.
//
// Supported field types: std::string, bool, the integer types, float/double,
// std::optional<T>, std::vector<T>, std::map<std::string, T>, nlohmann::json
// (any value, kept as it is), google::protobuf::Struct and nested records
// (anything with a Fields(FieldSet&) member).
//
// Records handled through the provider framework derive from Record, so that
// they can travel type-erased and be recovered with ConfigAs<T>.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace credentialprovider::builtin {

class FieldSet;

// A configuration record that can be held and decoded without knowing its type.
class Record {
 public:
  virtual ~Record() = default;
  virtual void Fields(FieldSet& f) = 0;
};

template <class T>
std::shared_ptr<T> ConfigAs(const std::shared_ptr<Record>& r) {
  return std::dynamic_pointer_cast<T>(r);
}

template <class T>
concept HasFields = requires(T& t, FieldSet& f) { t.Fields(f); };

namespace detail {
// "json: cannot unmarshal <kind> into field <path> of type <type>"
base::Error TypeError(const nlohmann::json& v, const std::string& path, std::string_view type);
std::string_view KindOf(const nlohmann::json& v);
std::string JoinPath(const std::string& path, std::string_view name);
}  // namespace detail

// The fields of one record, by JSON name.
class FieldSet {
 public:
  using Decoder = std::function<base::Error(const nlohmann::json&, const std::string& path)>;

  template <class T>
  void Add(std::string_view json_name, T* field) {
    entries_.push_back(Entry{std::string(json_name), [field](const nlohmann::json& v, const std::string& path) {
                               return FieldSet::Decode(v, path, field);
                             }});
  }

  // Decodes a JSON object into the fields. The JSON value must be an object.
  base::Error DecodeObject(const nlohmann::json& obj, const std::string& path, std::string_view type) const;

  template <class T>
  static base::Error Decode(const nlohmann::json& v, const std::string& path, T* out);

 private:
  struct Entry {
    std::string name;
    Decoder decode;
  };
  std::vector<Entry> entries_;
};

// A structured value as JSON (numbers that are whole and within 64 bits
// become integers). Non-finite numbers cannot be written and fail.
base::Result<nlohmann::json> StructToJSON(const google::protobuf::Struct& s);
base::Result<nlohmann::json> ValueToJSON(const google::protobuf::Value& v);
// JSON as a structured value; fails for values a structured value cannot hold.
base::Result<google::protobuf::Value> JSONToValue(const nlohmann::json& j);
base::Result<google::protobuf::Struct> JSONToStruct(const nlohmann::json& j);  // j must be an object

// Decodes JSON (an object, or null) into a record.
template <HasFields T>
base::Error DecodeJSON(const nlohmann::json& j, T* target) {
  return FieldSet::Decode(j, "", target);
}

// Decodes a structured value (null: the empty object) into a record.
template <HasFields T>
base::Error UnmarshalStruct(const google::protobuf::Struct* s, T* target) {
  if (s == nullptr) return DecodeJSON(nlohmann::json::object(), target);
  auto j = StructToJSON(*s);
  if (!j.ok()) return j.error();
  return DecodeJSON(*j, target);
}

// ---- implementation of the field decoders ---------------------------------

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
base::Error FieldSet::Decode(const nlohmann::json& v, const std::string& path, T* out) {
  if (v.is_null()) return nullptr;  // null leaves the field as it is
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    *out = v;
    return nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return detail::TypeError(v, path, "string");
    *out = v.get<std::string>();
    return nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return detail::TypeError(v, path, "bool");
    *out = v.get<bool>();
    return nullptr;
  } else if constexpr (std::is_integral_v<T>) {
    constexpr std::string_view tname = std::is_signed_v<T> ? "int" : "uint";
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return detail::TypeError(v, path, tname);
      *out = static_cast<T>(u);
      return nullptr;
    }
    if (v.is_number_integer()) {
      auto i = v.get<int64_t>();
      if constexpr (std::is_signed_v<T>) {
        if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
          return detail::TypeError(v, path, tname);
        }
      } else {
        if (i < 0 || static_cast<uint64_t>(i) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
          return detail::TypeError(v, path, tname);
        }
      }
      *out = static_cast<T>(i);
      return nullptr;
    }
    return detail::TypeError(v, path, tname);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return detail::TypeError(v, path, "float64");
    *out = v.get<T>();
    return nullptr;
  } else if constexpr (std::is_same_v<T, google::protobuf::Struct>) {
    if (!v.is_object()) return detail::TypeError(v, path, "object");
    auto s = JSONToStruct(v);
    if (!s.ok()) return s.error();
    *out = std::move(*s);
    return nullptr;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    if (out->has_value()) inner = **out;
    if (auto err = Decode(v, path, &inner)) return err;
    *out = std::move(inner);
    return nullptr;
  } else if constexpr (IsVector<T>::value) {
    if (!v.is_array()) return detail::TypeError(v, path, "array");
    T result;
    result.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (auto err = Decode(e, path, &item)) return err;
      result.push_back(std::move(item));
    }
    *out = std::move(result);
    return nullptr;
  } else if constexpr (IsStringMap<T>::value) {
    if (!v.is_object()) return detail::TypeError(v, path, "map");
    for (auto it = v.begin(); it != v.end(); ++it) {
      typename T::mapped_type item{};
      if (auto existing = out->find(it.key()); existing != out->end()) item = existing->second;
      if (auto err = Decode(it.value(), detail::JoinPath(path, it.key()), &item)) return err;
      (*out)[it.key()] = std::move(item);
    }
    return nullptr;
  } else if constexpr (HasFields<T>) {
    FieldSet fs;
    out->Fields(fs);
    return fs.DecodeObject(v, path, "object");
  } else {
    static_assert(sizeof(T) == 0, "unsupported configuration field type");
  }
}

}  // namespace credentialprovider::builtin
