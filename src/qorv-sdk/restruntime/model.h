// Helpers shared by generated REST models: JSON reading and writing with the
// models' omission rules, and binary (JSON text) conversion.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/fmt.h"
#include "base/error.h"
#include "qorv-sdk/restruntime/validate.h"

namespace qorvsdk::restruntime {

using OrderedJSON = nlohmann::ordered_json;
using JSON = nlohmann::json;

// Parses JSON text after removing NUL bytes from both ends.
base::Result<JSON> ParseModelJSON(std::string_view data);

// Reading fields; a missing key or null leaves the target unchanged. Wrong JSON
// types give errors naming the field.
base::Error ReadString(const JSON& j, const char* key, std::string* out);
base::Error ReadInt32(const JSON& j, const char* key, int32_t* out);
base::Error ReadBool(const JSON& j, const char* key, bool* out);
// Standard base64 with padding.
base::Error ReadBytes(const JSON& j, const char* key, std::string* out);
base::Error ReadStringList(const JSON& j, const char* key, std::optional<std::vector<std::string>>* out);

// Writing fields with omission of empty values.
inline void WriteString(OrderedJSON& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void WriteInt(OrderedJSON& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void WriteBool(OrderedJSON& j, const char* key, bool v) {
  if (v) j[key] = true;
}
void WriteBytes(OrderedJSON& j, const char* key, const std::string& v);

// Strict standard base64 (RFC 4648 alphabet with padding).
bool DecodeStdBase64(std::string_view in, std::string* out);

// Generic binary conversion of a model with ToJSON()/FromJSON().
template <class T>
base::Result<std::string> MarshalBinaryOf(const T* m) {
  if (m == nullptr) return std::string();
  return m->ToJSON().dump();
}
template <class T>
base::Error UnmarshalBinaryInto(std::string_view data, T* m) {
  ASSIGN_OR_RETURN(JSON j, ParseModelJSON(data));
  T fresh;
  RETURN_IF_ERROR(fresh.FromJSON(j));
  *m = std::move(fresh);
  return nullptr;
}

// An instant with its zone, as REST models carry dates and times. The default
// value is the zero time (year 1, UTC).
struct DateTime {
  bool zero = true;
  base::SystemTime instant{};  // meaningful unless zero
  int offset_seconds = 0;      // the value's own zone

  bool IsZero() const { return zero; }
  static DateTime At(base::SystemTime t, int offset_seconds = 0) { return DateTime{false, t, offset_seconds}; }
  // "2006-01-02T15:04:05.000Z07:00" in the value's zone; the zero time is
  // "0001-01-01T00:00:00.000Z".
  std::string String() const;
  // Reads the accepted layouts (RFC 3339 with 6, 3 or any fraction digits, with or
  // without a colon in the offset, and UTC date-times, dates); "" gives the Unix epoch.
  static base::Result<DateTime> Parse(const std::string& text);
  bool operator==(const DateTime& o) const {
    return zero == o.zero && (zero || (instant == o.instant && offset_seconds == o.offset_seconds));
  }
};
// Reads a date-time field: null or missing leaves it unchanged.
base::Error ReadDateTime(const JSON& j, const char* key, DateTime* out);

// A pointer as "%v" prints it inside a record: "0x" and hex digits.
std::string PointerText(const void* p);

// "%+v" text of a reference: "&{...}" or "<nil>".
template <class T>
std::string FormatRef(const std::shared_ptr<T>& p) {
  if (!p) return "<nil>";
  return "&" + p->GoFormat('v', true, false);
}

}  // namespace qorvsdk::restruntime
