/*
 * Converts protobuf structured values to JSON and back, and hands the members of a JSON object to
 * the record fields registered in a FieldSet. UnmarshalStruct goes through StructToJSON first;
 * FieldSet::Decode then collects a record's fields and calls DecodeObject, which is entered again
 * with a longer path for each nested record. The two conversion directions are each a pair of
 * mutually recursive functions, one for a single value and one for an object. The first failure
 * ends the work and is returned unchanged through every level.
 */
#include "credentialprovider/builtin/unmarshal.h"

#include "base/fmt.h"

namespace credentialprovider::builtin {

namespace detail {

// The three ways nlohmann::json stores a number share one word, so messages don't depend on the
// storage; binary and discarded values fall to "value".
std::string_view KindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

base::Error TypeError(const nlohmann::json& v, const std::string& path, std::string_view type) {
  std::string what(KindOf(v));
  // Only numbers show their value. A whole 1e12 from a Struct is already an integer here, so
  // dump() prints 1000000000000.
  if (v.is_number()) {
    if (v.is_number_float()) {
      what += " " + base::FormatFloat(v.get<double>(), 'g', -1, 64);
    } else {
      what += " " + v.dump();
    }
  }
  std::string text = "json: cannot unmarshal " + what + " into ";
  // An empty path means the outermost value, which has no field name to report.
  text += path.empty() ? "value" : "field " + path;
  text += " of type " + std::string(type);
  return base::New(text);
}

std::string JoinPath(const std::string& path, std::string_view name) {
  // Avoids a leading dot: "access_token" at the top, "access_token.token" one level down.
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

}  // namespace detail

namespace {

// Folds A to Z only; other bytes must be identical, whatever the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Fields are written as their keys are reached, so an error leaves earlier ones changed. Keys come
// in sorted order: if "TOKEN" and "token" both match one field, "TOKEN" is decoded first and
// "token" overwrites it.
base::Error FieldSet::DecodeObject(const nlohmann::json& obj, const std::string& path, std::string_view type) const {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) return detail::TypeError(obj, path, type);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const Entry* match = nullptr;
    // The exact pass must cover all entries before folding is tried, or a field added earlier
    // could take a key that spells a later field's name.
    for (const auto& e : entries_) {
      if (e.name == it.key()) {
        match = &e;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& e : entries_) {
        if (EqualFoldASCII(e.name, it.key())) {
          match = &e;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    // The path uses the registered name, not the key's spelling, so an error under "ACCESS_TOKEN"
    // reads access_token.
    if (auto err = match->decode(it.value(), detail::JoinPath(path, match->name))) return err;
  }
  return nullptr;
}

base::Result<nlohmann::json> ValueToJSON(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
    // A Value with no kind set reads as null, which later leaves the target field untouched.
    case google::protobuf::Value::KIND_NOT_SET:
      return nlohmann::json(nullptr);
    case google::protobuf::Value::kBoolValue:
      return nlohmann::json(v.bool_value());
    case google::protobuf::Value::kStringValue:
      return nlohmann::json(v.string_value());
    case google::protobuf::Value::kNumberValue: {
      double d = v.number_value();
      // JSON has no notation for NaN or infinity.
      if (!std::isfinite(d)) return base::New("invalid google.protobuf.Value: non-finite number");
      // Protobuf holds every number as a double, and integer fields refuse floats, so 5432.0 must
      // become 5432 here. The bound lies just below 2^63 (about 9.223e18), which keeps the cast
      // from overflowing; larger values and fractions stay doubles.
      if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return nlohmann::json(static_cast<int64_t>(d));
      return nlohmann::json(d);
    }
    case google::protobuf::Value::kStructValue:
      return StructToJSON(v.struct_value());
    case google::protobuf::Value::kListValue: {
      nlohmann::json arr = nlohmann::json::array();
      for (const auto& e : v.list_value().values()) {
        auto j = ValueToJSON(e);
        if (!j.ok()) return j.error();
        arr.push_back(std::move(*j));
      }
      return arr;
    }
  }
  return nlohmann::json(nullptr);
}

base::Result<nlohmann::json> StructToJSON(const google::protobuf::Struct& s) {
  nlohmann::json obj = nlohmann::json::object();
  // Protobuf map order is unspecified, but the JSON object sorts its keys, so the result is the
  // same. With several bad members, which error comes back may vary.
  for (const auto& [k, v] : s.fields()) {
    auto j = ValueToJSON(v);
    if (!j.ok()) return j.error();
    obj[k] = std::move(*j);
  }
  return obj;
}

base::Result<google::protobuf::Value> JSONToValue(const nlohmann::json& j) {
  google::protobuf::Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      v.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case nlohmann::json::value_t::boolean:
      v.set_bool_value(j.get<bool>());
      break;
    case nlohmann::json::value_t::string:
      v.set_string_value(j.get<std::string>());
      break;
    case nlohmann::json::value_t::number_integer:
      // Doubles are exact for integers only up to 2^53: 9007199254740993 comes out as
      // 9007199254740992.
      v.set_number_value(static_cast<double>(j.get<int64_t>()));
      break;
    case nlohmann::json::value_t::number_unsigned:
      v.set_number_value(static_cast<double>(j.get<uint64_t>()));
      break;
    case nlohmann::json::value_t::number_float: {
      double d = j.get<double>();
      if (!std::isfinite(d)) return base::New("proto: invalid value: non-finite number");
      v.set_number_value(d);
      break;
    }
    case nlohmann::json::value_t::array: {
      // Taken before the loop because this call selects the list kind; an empty array would
      // otherwise stay unset and read back as null.
      auto* list = v.mutable_list_value();
      for (const auto& e : j) {
        auto ev = JSONToValue(e);
        if (!ev.ok()) return ev.error();
        *list->add_values() = std::move(*ev);
      }
      break;
    }
    case nlohmann::json::value_t::object: {
      auto s = JSONToStruct(j);
      if (!s.ok()) return s.error();
      *v.mutable_struct_value() = std::move(*s);
      break;
    }
    // Reached by binary and discarded values, which have no structured counterpart.
    default:
      return base::New(std::string("proto: invalid type: ") + j.type_name());
  }
  return v;
}

base::Result<google::protobuf::Struct> JSONToStruct(const nlohmann::json& j) {
  // Null is refused here too, though DecodeObject accepts it.
  if (!j.is_object()) return base::New(std::string("proto: invalid type for a struct: ") + j.type_name());
  google::protobuf::Struct s;
  auto* fields = s.mutable_fields();
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto v = JSONToValue(it.value());
    if (!v.ok()) return v.error();
    (*fields)[it.key()] = std::move(*v);
  }
  return s;
}

}  // namespace credentialprovider::builtin
