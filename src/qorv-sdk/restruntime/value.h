// A JSON value of any kind, as the REST runtime reads answers and writes
// bodies: numbers keep the text they were written with ("1.10", "-0",
// "1E+2", "123456789012345678901234567890" and "1e400" stay as they are),
// strings are valid UTF-8 once read, objects keep their members in order.
//
//     base::Result<Value> v = Value::Parse(R"({"a":1.10})", base::kObjectAnswerLimits);
//     v->Find("a")->text();                          // "1.10"
//     Value body = Value::Object();
//     body.Set("ttl", *Value::Number("3600"));
//     std::string text = body.Write(/*escape_html=*/false);   // {"ttl":3600}
//
// Reading is bounded: a text larger than the limit is refused before it is
// read, and a container nested deeper than the limit stops the reading before
// it is built. A value costs 16 bytes, texts of up to 8 bytes included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qorvsdk::restruntime {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  Value() noexcept {}
  Value(std::nullptr_t) noexcept {}  // NOLINT: null converts
  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();

  static Value Bool(bool b);
  // A string; bytes that are not UTF-8 are kept and written as U+FFFD.
  static Value String(std::string_view s);
  // A number by its JSON text, which must follow the JSON number grammar
  // (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?); it is kept as given.
  static base::Result<Value> Number(std::string_view text);
  static Value Int(int64_t v);
  static Value Array(std::vector<Value> items = {});
  static Value Object();

  // Reads text as one JSON value, as the Go decoder reads it: invalid UTF-8
  // in a string and an unpaired surrogate escape read as U+FFFD; numbers of
  // any size keep their text. Text after the value is an error unless
  // limits.allow_trailing is set. Errors: "JSON text of %d bytes is over the
  // limit of %d bytes", "JSON nested deeper than %d levels", "JSON value
  // would take more than %d bytes of memory" (each value charged at its
  // place, text and container as it is made, against base::MemoryLimit),
  // "invalid JSON: <why>" (the text itself is never quoted); the first
  // three carry base::ErrJSONLimit (base::Is finds it).
  static base::Result<Value> Parse(std::string_view text, const base::JSONLimits& limits);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_bool() const { return kind_ == Kind::kBool; }
  bool is_number() const { return kind_ == Kind::kNumber; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_object() const { return kind_ == Kind::kObject; }

  bool bool_value() const { return kind_ == Kind::kBool && mode_ != 0; }
  // The text of a number or string; empty for other kinds.
  std::string_view text() const;
  // Items of an array, members of an object; 0 for other kinds.
  size_t size() const;
  // The i-th item of an array or the value of the i-th member of an object.
  const Value& operator[](size_t i) const;
  Value& operator[](size_t i);
  // The key of the i-th member of an object.
  std::string_view key(size_t i) const;
  // The value of the last member with exactly this key, or null.
  const Value* Find(std::string_view key) const;

  // Appends an item; a null value becomes an array first. No effect on
  // other kinds.
  void Append(Value v);
  // Appends a member (keys are not checked for repeats); a null value
  // becomes an object first. No effect on other kinds.
  void Add(std::string_view key, Value v);
  // Replaces the value of the last member with this key, or appends one.
  void Set(std::string_view key, Value v);

  // The compact JSON text: members in order, numbers as their text, strings
  // escaped as Go's encoder does (U+2028 and U+2029 escaped, invalid UTF-8
  // written as \ufffd; with escape_html also <, > and &).
  std::string Write(bool escape_html) const;

  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }

 private:
  struct Member;
  void Clear() noexcept;
  void SetText(std::string_view s);
  void CopyFrom(const Value& o);
  std::vector<Value>& items();
  const std::vector<Value>& items() const;
  std::vector<Member>& members();
  const std::vector<Member>& members() const;
  friend class ValueBuilder;

  // How a number's or string's text is held: in small (up to 8 bytes), in
  // text (n_ bytes), or in big (beyond 4 GiB).
  enum Mode : uint8_t { kInline = 1, kHeap = 2, kBig = 3 };

  Kind kind_ = Kind::kNull;
  uint8_t mode_ = 0;  // a bool's value, or how a text is held
  uint32_t n_ = 0;    // the text's length (inline or heap)
  union {
    char small[8];
    char* text;
    std::string* big;
    std::vector<Value>* items;
    std::vector<Member>* members;
  } u_{};
};

struct Value::Member {
  Value key;  // a string
  Value value;
};

// True when text follows the JSON number grammar.
bool IsJSONNumber(std::string_view text);

// The "%v" text of a value as Go prints a decoded value: null as <nil>,
// strings and numbers as their text, arrays as [a b], objects as map[k:v]
// with the keys in ascending order (a repeated key shows its last value).
std::string FormatValue(const Value& v);

}  // namespace qorvsdk::restruntime
