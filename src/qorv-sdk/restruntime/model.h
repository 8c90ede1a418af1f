// The model runtime every REST model stands on (the secrets API's generated
// models, the identity and shared cloud models): the date-time value, JSON
// reading (a member's key matched exactly or without regard to letter case,
// the last such member counting) and writing (empty members left out, lists
// written as null when absent), validation failures with their field paths,
// and the "%+v" texts.
//
// A record is thin: each field is one call into this header.
//
//     base::Error Thing::FromJSON(const Value& j) {
//       bool object = false;
//       RETURN_IF_ERROR(CheckRecordValue(j, kName, &object));
//       if (!object) return nullptr;
//       RETURN_IF_ERROR(ReadText(j, kName, "name", &Name));
//       return ReadRecord(j, kName, "owner", &Owner);
//     }
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "base/heapcost.h"
#include "base/json.h"
#include "qorv-sdk/restruntime/validate.h"
#include "qorv-sdk/restruntime/value.h"

namespace qorvsdk::restruntime {

// ---- date-time ----

// A point in time with its own zone offset. The zero value is
// 0001-01-01T00:00:00 UTC.
struct DateTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z in Unix seconds

  int64_t unix = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nanos = 0;         // 0..999999999
  int32_t offset = 0;        // zone offset in seconds east of UTC

  static DateTime FromUnix(int64_t unix_seconds, int32_t nanos = 0, int32_t offset_seconds = 0);
  static DateTime FromSystemTime(base::SystemTime t, int32_t offset_seconds = 0);
  // A civil time in the given offset (month 1..12, day 1..31).
  static DateTime FromCivil(int64_t year, int month, int day, int hour, int minute, int second, int32_t nanos = 0,
                            int32_t offset_seconds = 0);

  // The zero time held in UTC.
  bool IsZero() const { return unix == kZeroUnix && nanos == 0 && offset == 0; }
  // YYYY-MM-DDThh:mm:ss.sss and Z or +hh:mm, in the value's own offset;
  // finer parts of a second are truncated.
  std::string String() const;
  std::string GoFormat(char, bool, bool) const { return String(); }
  bool operator==(const DateTime& o) const { return unix == o.unix && nanos == o.nanos && offset == o.offset; }
};

// Reads a date-time text: an empty text is 1970-01-01T00:00:00Z; otherwise the
// first accepted form that matches the whole text.
base::Result<DateTime> ParseDateTime(std::string_view text);

// ---- what reading records may cost ----

// A few bytes of JSON can stand for far more memory once read ("{}" in a
// listing is a whole record), so the records read from one JSON value are
// charged as they are made: each record, list element, map entry and text at
// what it takes, against a budget that the reader of an answer (ConsumeInto)
// or of a model's text (UnmarshalBinaryInto) opens for the reading. The
// first charge beyond it fails the reading with
// "records read from JSON would take more than %d bytes of memory"
// (base::ErrJSONLimit is its cause). Reading with no budget open charges nothing.
class RecordBudget {
 public:
  // Opens a budget of max_bytes for the records read on this thread while it
  // lives (an outer budget is set aside meanwhile).
  explicit RecordBudget(size_t max_bytes);
  ~RecordBudget();
  RecordBudget(const RecordBudget&) = delete;
  RecordBudget& operator=(const RecordBudget&) = delete;

  // Charges bytes to this thread's open budget.
  static base::Error Charge(size_t bytes);

 private:
  size_t max_;
  size_t used_ = 0;
  RecordBudget* outer_;
};

// What a record held by reference takes: the record and the reference's
// shared block, with the allocator's overhead.
template <class T>
constexpr size_t RecordCost() {
  return sizeof(T) + 32;
}

// ---- JSON reading ----

// The member for key: the last one whose key equals it without regard to
// letter case (an exact match is one of those). Null when there is none.
const Value* FindMember(const Value& obj, std::string_view key);

// The failure of a record read from a JSON value of another kind.
base::Error RecordKindError(const Value& v, std::string_view model);
// The failure of a member of the wrong kind; a number is named with its text.
base::Error FieldKindError(const Value& v, std::string_view model, std::string_view key, std::string_view want);

// Readers of one field. A missing member or null leaves the field as it is.
base::Error ReadText(const Value& obj, std::string_view model, const char* key, std::string* out);
// A number written as a plain decimal integer within the type's range.
base::Error ReadInt32(const Value& obj, std::string_view model, const char* key, int32_t* out);
base::Error ReadInt64(const Value& obj, std::string_view model, const char* key, int64_t* out);
base::Error ReadBool(const Value& obj, std::string_view model, const char* key, bool* out);
// Standard base64 with padding; line breaks inside are skipped.
base::Error ReadBytes(const Value& obj, std::string_view model, const char* key, std::string* out);
base::Error ReadDateTime(const Value& obj, std::string_view model, const char* key, DateTime* out);
// An optional date-time: null makes it absent.
base::Error ReadDateTimeRef(const Value& obj, std::string_view model, const char* key,
                            std::shared_ptr<DateTime>* out);
// A null element reads as an empty text.
base::Error ReadTextList(const Value& obj, std::string_view model, const char* key,
                         std::optional<std::vector<std::string>>* out);
base::Error ReadTextMap(const Value& obj, std::string_view model, const char* key,
                        std::map<std::string, std::string>* out);
// Readers of fields that hold a secret: as ReadText and ReadTextMap, but a
// member of the wrong kind is reported without quoting its value.
base::Error ReadSecretText(const Value& obj, std::string_view model, const char* key, std::string* out);
base::Error ReadSecretTextMap(const Value& obj, std::string_view model, const char* key,
                              std::map<std::string, std::string>* out);

// Checks the whole value read for a record: null gives an empty record, an
// object is read member by member, anything else fails.
inline base::Error CheckRecordValue(const Value& j, std::string_view model, bool* is_object) {
  *is_object = j.is_object();
  if (j.is_null() || j.is_object()) return nullptr;
  return RecordKindError(j, model);
}

// A nested record: a JSON object fills a fresh record; null makes it absent.
template <class T>
base::Error ReadRecord(const Value& obj, std::string_view model, const char* key, std::shared_ptr<T>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return FieldKindError(*v, model, key, T::kName);
  RETURN_IF_ERROR(RecordBudget::Charge(RecordCost<T>()));
  auto fresh = std::make_shared<T>();
  RETURN_IF_ERROR(fresh->FromJSON(*v));
  *out = std::move(fresh);
  return nullptr;
}

template <class T>
base::Error ReadRecordList(const Value& obj, std::string_view model, const char* key,
                           std::optional<std::vector<std::shared_ptr<T>>>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return FieldKindError(*v, model, key, std::string("[]*models.") + T::kName);
  RETURN_IF_ERROR(RecordBudget::Charge(v->size() * sizeof(std::shared_ptr<T>)));
  std::vector<std::shared_ptr<T>> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); i++) {
    const Value& e = (*v)[i];
    if (e.is_null()) {
      list.push_back(nullptr);
      continue;
    }
    if (!e.is_object()) return FieldKindError(e, model, key, T::kName);
    RETURN_IF_ERROR(RecordBudget::Charge(RecordCost<T>()));
    auto fresh = std::make_shared<T>();
    RETURN_IF_ERROR(fresh->FromJSON(e));
    list.push_back(std::move(fresh));
  }
  *out = std::move(list);
  return nullptr;
}

template <class T>
base::Error ReadRecordMap(const Value& obj, std::string_view model, const char* key, std::map<std::string, T>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return FieldKindError(*v, model, key, std::string("map[string]models.") + T::kName);
  std::map<std::string, T> m;
  for (size_t i = 0; i < v->size(); i++) {
    const Value& e = (*v)[i];
    // A tree node holding the key and the record.
    RETURN_IF_ERROR(RecordBudget::Charge(sizeof(std::pair<const std::string, T>) + 48 + base::StringHeapBytes(v->key(i).size())));
    T fresh;
    if (!e.is_null()) {
      if (!e.is_object()) return FieldKindError(e, model, key, T::kName);
      RETURN_IF_ERROR(fresh.FromJSON(e));
    }
    m.insert_or_assign(std::string(v->key(i)), std::move(fresh));  // a repeated key: the last counts
  }
  *out = std::move(m);
  return nullptr;
}

// An enumeration value: any text is accepted while reading.
template <class E>
base::Error ReadEnum(const Value& obj, std::string_view model, const char* key, std::shared_ptr<E>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_string()) return FieldKindError(*v, model, key, E::kName);
  RETURN_IF_ERROR(RecordBudget::Charge(RecordCost<E>() + base::StringHeapBytes(v->text().size())));
  auto e = std::make_shared<E>();
  e->value = std::string(v->text());
  *out = std::move(e);
  return nullptr;
}

template <class E>
base::Error ReadEnumList(const Value& obj, std::string_view model, const char* key,
                         std::optional<std::vector<std::shared_ptr<E>>>* out) {
  const Value* v = FindMember(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return FieldKindError(*v, model, key, std::string("[]*models.") + E::kName);
  RETURN_IF_ERROR(RecordBudget::Charge(v->size() * sizeof(std::shared_ptr<E>)));
  std::vector<std::shared_ptr<E>> list;
  for (size_t i = 0; i < v->size(); i++) {
    const Value& e = (*v)[i];
    if (e.is_null()) {
      list.push_back(nullptr);
      continue;
    }
    if (!e.is_string()) return FieldKindError(e, model, key, E::kName);
    RETURN_IF_ERROR(RecordBudget::Charge(RecordCost<E>() + base::StringHeapBytes(e.text().size())));
    auto value = std::make_shared<E>();
    value->value = std::string(e.text());
    list.push_back(std::move(value));
  }
  *out = std::move(list);
  return nullptr;
}

// ---- JSON writing ----

// Text with invalid UTF-8 replaced by U+FFFD.
std::string ValidUTF8(std::string_view s);

void WriteText(Value& j, const char* key, const std::string& v);
void WriteInt32(Value& j, const char* key, int32_t v);
void WriteInt64(Value& j, const char* key, int64_t v);
void WriteBool(Value& j, const char* key, bool v);
void WriteBytes(Value& j, const char* key, const std::string& v);
// Always written, the zero time included.
void WriteDateTime(Value& j, const char* key, const DateTime& v);
// Written when present.
void WriteDateTimeRef(Value& j, const char* key, const std::shared_ptr<DateTime>& v);
// null when absent, [] when present and empty.
void WriteTextList(Value& j, const char* key, const std::optional<std::vector<std::string>>& v);
// Keys in ascending byte order.
void WriteTextMap(Value& j, const char* key, const std::map<std::string, std::string>& v);

template <class T>
void WriteRecord(Value& j, const char* key, const std::shared_ptr<T>& v) {
  if (v) j.Add(key, v->ToJSON());
}

template <class T>
void WriteRecordList(Value& j, const char* key, const std::optional<std::vector<std::shared_ptr<T>>>& v) {
  if (!v) {
    j.Add(key, Value());
    return;
  }
  Value a = Value::Array();
  for (const auto& e : *v) a.Append(e ? e->ToJSON() : Value());
  j.Add(key, std::move(a));
}

template <class T>
void WriteRecordMap(Value& j, const char* key, const std::map<std::string, T>& v) {
  if (v.empty()) return;
  Value o = Value::Object();
  for (const auto& [k, e] : v) o.Add(k, e.ToJSON());
  j.Add(key, std::move(o));
}

template <class E>
void WriteEnum(Value& j, const char* key, const std::shared_ptr<E>& v) {
  if (v) j.Add(key, Value::String(v->value));
}

template <class E>
void WriteEnumList(Value& j, const char* key, const std::optional<std::vector<std::shared_ptr<E>>>& v) {
  if (!v) {
    j.Add(key, Value());
    return;
  }
  Value a = Value::Array();
  for (const auto& e : *v) a.Append(e ? Value::String(e->value) : Value());
  j.Add(key, std::move(a));
}

// ---- conversion to and from JSON text ----

// The largest JSON text UnmarshalBinary reads, and the deepest nesting of
// objects and arrays in it. Larger or deeper texts are refused before they
// are read.
inline constexpr size_t kMaxModelJSONBytes = 32u << 20;
inline constexpr int kMaxModelJSONDepth = 512;
inline constexpr base::JSONLimits kModelJSONLimits{kMaxModelJSONBytes, kMaxModelJSONDepth, false};

// MarshalBinary of a record reached through a reference: no bytes for none;
// otherwise the compact JSON text, with less-than, greater-than and ampersand
// written as \u003c, \u003e, \u0026.
template <class T>
base::Result<std::string> MarshalBinaryOf(const T* m) {
  if (m == nullptr) return std::string();
  return m->ToJSON().Write(/*escape_html=*/true);
}

// Parses JSON text after removing NUL bytes from both ends (the text of
// UnmarshalBinary).
base::Result<Value> ParseModelJSON(std::string_view data);

// UnmarshalBinary: reads a fresh record and replaces the target only on success.
template <class T>
base::Error UnmarshalBinaryInto(std::string_view data, T* m) {
  ASSIGN_OR_RETURN(Value j, ParseModelJSON(data));
  RecordBudget budget(base::MemoryLimit(kModelJSONLimits));
  T fresh;
  RETURN_IF_ERROR(fresh.FromJSON(j));
  *m = std::move(fresh);
  return nullptr;
}

// ---- validation ----

// Failure codes of model validation.
inline constexpr int kCodeFormat = 601;    // a text that fails its named format, or an unknown format
inline constexpr int kCodeRequired = 602;  // a required value that is empty
inline constexpr int kCodeEnum = kCodeEnumFail;

// A single failure.
base::Error NewValidationError(int code, std::string name, std::string in, std::string value,
                               std::vector<std::string> values, std::string message);

// The date-time check: skipped for the zero time; otherwise the written text
// must pass the registry's "date-time" format (default registry when null).
base::Error ValidateDateTime(const char* key, const DateTime& v, const RegistryPtr& formats);
// As ValidateDateTime for an optional date-time; skipped when absent.
base::Error ValidateDateTimeRef(const char* key, const std::shared_ptr<DateTime>& v, const RegistryPtr& formats);

template <class T>
base::Error ValidateRecord(const char* key, const std::shared_ptr<T>& v, const RegistryPtr& formats) {
  if (!v) return nullptr;
  return Prefix(v->Validate(formats), key);
}

template <class T>
base::Error ValidateRecordList(const char* key, const std::optional<std::vector<std::shared_ptr<T>>>& v,
                               const RegistryPtr& formats) {
  if (!v) return nullptr;
  for (size_t i = 0; i < v->size(); i++) {
    if (!(*v)[i]) continue;
    if (base::Error err = (*v)[i]->Validate(formats)) return Prefix(err, key + ("." + std::to_string(i)));
  }
  return nullptr;
}

// Enumerations validate as records do (their own Validate, under the key).
template <class E>
base::Error ValidateEnum(const char* key, const std::shared_ptr<E>& v, const RegistryPtr& formats) {
  return ValidateRecord(key, v, formats);
}

template <class E>
base::Error ValidateEnumList(const char* key, const std::optional<std::vector<std::shared_ptr<E>>>& v,
                             const RegistryPtr& formats) {
  return ValidateRecordList(key, v, formats);
}

// A map of records: each value must not be the empty record, and must validate.
template <class T>
base::Error ValidateRecordMap(const char* key, const std::map<std::string, T>& v, const RegistryPtr& formats) {
  for (const auto& [k, e] : v) {
    std::string name = std::string(key) + "." + k;
    if (e.IsZero()) {
      return NewValidationError(kCodeRequired, name, "body", "&" + e.GoFormat('v', true, false), {},
                                base::Sprintf("%s in %s is required", name, "body"));
    }
    if (base::Error err = e.Validate(formats)) return Prefix(err, name);
  }
  return nullptr;
}

// ContextValidate of an optional record, an optional enumeration value and
// the present elements of a list of either: their failure under the key.
template <class T>
base::Error ContextValidateRef(const char* key, const std::shared_ptr<T>& v, const base::Context& ctx,
                               const RegistryPtr& formats) {
  if (!v) return nullptr;
  return Prefix(v->ContextValidate(ctx, formats), key);
}
template <class T>
base::Error ContextValidateList(const char* key, const std::optional<std::vector<std::shared_ptr<T>>>& v,
                                const base::Context& ctx, const RegistryPtr& formats) {
  if (!v) return nullptr;
  for (size_t i = 0; i < v->size(); i++) {
    if (!(*v)[i]) continue;
    if (base::Error err = (*v)[i]->ContextValidate(ctx, formats)) return Prefix(err, key + ("." + std::to_string(i)));
  }
  return nullptr;
}

// Checks an enumeration value against its allowed list.
base::Error ValidateEnumValue(const std::string& value, const std::vector<std::string>& allowed);
// Reads an enumeration's fixed JSON array of texts into its allowed list.
std::vector<std::string> ParseAllowedList(std::string_view json_array);

// Collects the failures of a record's fields into one composite.
inline base::Error Collect(std::vector<base::Error> errs) {
  std::vector<base::Error> failed;
  for (auto& e : errs)
    if (e) failed.push_back(std::move(e));
  return CompositeValidationError(std::move(failed));
}

// ---- "%+v" texts (the default value notation of records) ----

// A pointer as "%v" prints it inside a record: "0x" and hex digits.
std::string PointerText(const void* p);

inline std::string FmtText(const std::string& v) { return v; }
inline std::string FmtSensitive(const std::string& v) { return v.empty() ? "" : "[REDACTED]"; }
// A text map of secret values: the keys are shown, every value redacted.
std::string FmtSensitiveMap(const std::map<std::string, std::string>& v);
inline std::string FmtInt(int64_t v) { return std::to_string(v); }
inline std::string FmtBool(bool v) { return v ? "true" : "false"; }
std::string FmtBytes(const std::string& v);
inline std::string FmtDateTime(const DateTime& v) { return v.String(); }
std::string FmtTextList(const std::optional<std::vector<std::string>>& v);
std::string FmtTextMap(const std::map<std::string, std::string>& v);
// A JSON value of any kind: objects as map[k:v], arrays as [a b], null as
// <nil>, numbers as written.
inline std::string FmtAny(const Value& v) { return FormatValue(v); }

// A reference inside a record prints as its address.
template <class T>
std::string FmtRef(const std::shared_ptr<T>& v) {
  return v ? PointerText(v.get()) : "<nil>";
}
template <class T>
std::string FmtRefList(const std::optional<std::vector<std::shared_ptr<T>>>& v) {
  std::string out = "[";
  if (v) {
    for (size_t i = 0; i < v->size(); i++) {
      if (i) out += " ";
      out += FmtRef((*v)[i]);
    }
  }
  return out + "]";
}
template <class T>
std::string FmtRecordMap(const std::map<std::string, T>& v, bool plus) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, e] : v) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + e.GoFormat('v', plus, false);
  }
  return out + "]";
}

// A reference at "%+v": "&{...}" for a present record, "<nil>" for none.
template <class T>
std::string RefText(const std::shared_ptr<T>& p) {
  if (!p) return "<nil>";
  return "&" + p->GoFormat('v', true, false);
}

// A record's fields as "{Name:value ...}" (plus) or "{value ...}".
std::string FmtRecord(const std::vector<std::pair<const char*, std::string>>& fields, bool plus);

}  // namespace qorvsdk::restruntime
