// Value types of the MessagePack codec: nullable byte strings, points in time,
// raw values and extensions, the dynamic value, the codec's error records and
// the kind table that sizes first allocations.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"

namespace codec {

class Encoder;
class Decoder;

// ---------------------------------------------------------------------------
// Failures. Inside an encode or decode a failure unwinds to the public Encode or
// Decode as a Failure; that call turns it into the returned error. Failures never
// leave the codec's public calls, except MustEncode/MustDecode which exist for
// self-coding types calling back into the codec.
struct Failure {
  base::Error err;
};
[[noreturn]] void Fail(base::Error err);
[[noreturn]] void Fail(std::string text);
template <class... Args>
[[noreturn]] void Failf(std::string_view format, const Args&... args) {
  Fail(base::Sprintf(format, args...));
}

// Returned unchanged by Encode and Decode.
extern const base::Error ErrEncoderNotInitialized;  // "Encoder not initialized"
extern const base::Error ErrDecoderNotInitialized;  // "Decoder not initialized"

// "<name> error: <cause>"; the encode and decode kinds add their own words.
class CodecError : public base::ErrorImpl {
 public:
  CodecError(std::string name, base::Error cause) : name_(std::move(name)), cause_(std::move(cause)) {}
  std::string Message() const override { return name_ + " error: " + cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const base::Error& cause() const { return cause_; }
  const std::string& name() const { return name_; }

 protected:
  std::string name_;
  base::Error cause_;
};

// "msgpack encode error: <cause>"
class EncodeError : public CodecError {
 public:
  using CodecError::CodecError;
  std::string Message() const override { return name_ + " encode error: " + cause_.Message(); }
};

// "msgpack decode error [pos N]: <cause>"
class DecodeError : public CodecError {
 public:
  DecodeError(std::string name, base::Error cause, int64_t pos)
      : CodecError(std::move(name), std::move(cause)), pos_(pos) {}
  std::string Message() const override {
    return name_ + " decode error [pos " + std::to_string(pos_) + "]: " + cause_.Message();
  }
  int64_t pos() const { return pos_; }

 private:
  int64_t pos_;
};

// ---------------------------------------------------------------------------
// A byte string whose absence (nil, written c0) differs from emptiness.
class Bytes {
 public:
  Bytes() = default;  // nil
  Bytes(std::string s) : s_(std::move(s)), nil_(false) {}  // NOLINT
  Bytes(std::string_view s) : s_(s), nil_(false) {}        // NOLINT
  Bytes(const char* s) : s_(s), nil_(false) {}             // NOLINT
  Bytes(const char* p, size_t n) : s_(p, n), nil_(false) {}
  static Bytes Nil() { return Bytes(); }
  static Bytes Empty() { return Bytes(std::string()); }

  bool nil() const { return nil_; }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  const char* data() const { return s_.data(); }
  std::string_view view() const { return s_; }
  const std::string& str() const { return s_; }
  // The storage; using it makes the byte string present.
  std::string& mutable_str() {
    nil_ = false;
    return s_;
  }
  void set_nil() {
    s_.clear();
    nil_ = true;
  }
  void assign(std::string_view v) {
    s_.assign(v.data(), v.size());
    nil_ = false;
  }
  friend bool operator==(const Bytes& a, const Bytes& b) { return a.nil_ == b.nil_ && a.s_ == b.s_; }
  friend bool operator<(const Bytes& a, const Bytes& b) {
    if (a.nil_ != b.nil_) return a.nil_;
    return a.s_ < b.s_;
  }
  // "[1 2 3]", the way the failure texts print byte strings.
  std::string String() const;

 private:
  std::string s_;
  bool nil_ = true;
};

// Exactly one already-encoded value.
class Raw : public Bytes {
 public:
  using Bytes::Bytes;
  Raw() = default;
  Raw(Bytes b) : Bytes(std::move(b)) {}  // NOLINT
};

// An extension value that no registered type takes.
struct RawExt {
  uint64_t Tag = 0;
  Bytes Data;
  friend bool operator==(const RawExt& a, const RawExt& b) { return a.Tag == b.Tag && a.Data == b.Data; }
  friend bool operator<(const RawExt& a, const RawExt& b) {
    if (a.Tag != b.Tag) return a.Tag < b.Tag;
    return a.Data < b.Data;
  }
};

// A point in time in UTC: whole seconds since 1970-01-01T00:00:00Z and the
// nanoseconds after them (0 to 999999999). The default value is the zero time,
// January 1 of year 1, which the codec writes as nil.
struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t sec = kZeroUnix;
  int64_t nsec = 0;

  Time() = default;
  Time(int64_t unix_sec, int64_t ns) : sec(unix_sec), nsec(ns) { Normalize(); }
  static Time Unix(int64_t unix_sec, int64_t ns = 0) { return Time(unix_sec, ns); }
  static Time FromSystem(base::SystemTime t);
  // Fails for points outside what base::SystemTime can hold (about 1678..2262).
  base::Result<base::SystemTime> ToSystem() const;
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  std::string String() const;  // RFC 3339 with nanoseconds, "0001-01-01T00:00:00Z" for zero

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec != b.sec ? a.sec < b.sec : a.nsec < b.nsec;
  }

 private:
  void Normalize();
};

// ---------------------------------------------------------------------------
// A value of a declared C++ type held by a dynamic value: an extension decoded
// as the type registered for its tag, or a map or sequence built as the type a
// handle configures for dynamic values (DecodeOptions::MapType, SliceType).
// Copies are deep (the held object is copied when its type can be).
class TypedValue {
 public:
  // What the codec needs of the held type; one table per type, from TypeOf<T>().
  struct Ops {
    const void* rtid;                                  // TypeId<T>()
    std::string (*name)();                             // the type's name, for messages
    std::shared_ptr<void> (*make)();                   // a new zero value
    std::shared_ptr<void> (*clone)(const void*);       // a copy (shared when not copyable)
    int (*compare)(const void*, const void*);          // by content when ordered, else by address
    void (*encode)(Encoder&, const void*);             // as EncodeAny of the type
    void (*decode)(Decoder&, void*);                   // as DecodeInto of the type
    bool is_map;                                       // the type is a map
    bool is_seq;                                       // the type is a sequence
  };

  TypedValue() = default;
  TypedValue(const Ops* ops, std::shared_ptr<void> obj) : ops_(ops), obj_(std::move(obj)) {}
  TypedValue(const TypedValue& o) : ops_(o.ops_), obj_(o.obj_ ? o.ops_->clone(o.obj_.get()) : nullptr) {}
  TypedValue(TypedValue&&) noexcept = default;
  TypedValue& operator=(const TypedValue& o) {
    if (this != &o) *this = TypedValue(o);
    return *this;
  }
  TypedValue& operator=(TypedValue&&) noexcept = default;

  const Ops* ops() const { return ops_; }
  const void* get() const { return obj_.get(); }
  void* get() { return obj_.get(); }
  // The held object as T, or null when it holds another type.
  template <class T>
  const T* as() const;
  template <class T>
  T* as();

 private:
  const Ops* ops_ = nullptr;
  std::shared_ptr<void> obj_;
};

// The address that identifies type T for the life of the process.
template <class T>
const void* TypeId() {
  static const char id = 0;
  return &id;
}

template <class T>
const T* TypedValue::as() const {
  return ops_ && ops_->rtid == TypeId<T>() ? static_cast<const T*>(obj_.get()) : nullptr;
}
template <class T>
T* TypedValue::as() {
  return ops_ && ops_->rtid == TypeId<T>() ? static_cast<T*>(obj_.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// A value of no declared type, as the stream decides it.
class Value {
 public:
  enum class Kind : uint8_t { Nil, Int, Uint, Float32, Float64, Bool, String, Bytes, Array, Map, Time, Ext, Typed };
  using Array = std::vector<Value>;
  using Map = std::map<Value, Value>;

  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  // Copying, comparing and destroying take constant stack whatever the
  // depth of the value: arrays and maps are walked with work lists.
  Value(const Value& o);
  Value(Value&& o) noexcept = default;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value();
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>,
                                      int> = 0>
  Value(I v) : v_(std::in_place_index<1>, static_cast<int64_t>(v)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>,
                                      int> = 0>
  Value(I v) : v_(std::in_place_index<2>, static_cast<uint64_t>(v)) {}  // NOLINT
  Value(float v) : v_(std::in_place_index<3>, v) {}                    // NOLINT
  Value(double v) : v_(std::in_place_index<4>, v) {}                   // NOLINT
  Value(bool v) : v_(std::in_place_index<5>, v) {}                     // NOLINT
  Value(std::string v) : v_(std::in_place_index<6>, std::move(v)) {}   // NOLINT
  Value(std::string_view v) : v_(std::in_place_index<6>, std::string(v)) {}  // NOLINT
  Value(const char* v) : v_(std::in_place_index<6>, std::string(v)) {}       // NOLINT
  Value(codec::Bytes v) : v_(std::in_place_index<7>, std::move(v)) {}        // NOLINT
  Value(Array v) : v_(std::in_place_index<8>, std::move(v)) {}               // NOLINT
  Value(Map v) : v_(std::in_place_index<9>, std::move(v)) {}                 // NOLINT
  Value(codec::Time v) : v_(std::in_place_index<10>, v) {}                   // NOLINT
  Value(RawExt v) : v_(std::in_place_index<11>, std::move(v)) {}             // NOLINT
  Value(TypedValue v) : v_(std::in_place_index<12>, std::move(v)) {}         // NOLINT

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_nil() const { return v_.index() == 0; }

  // Typed access: null when the value holds another kind.
  const int64_t* int_value() const { return std::get_if<1>(&v_); }
  const uint64_t* uint_value() const { return std::get_if<2>(&v_); }
  const float* float32_value() const { return std::get_if<3>(&v_); }
  const double* float64_value() const { return std::get_if<4>(&v_); }
  const bool* bool_value() const { return std::get_if<5>(&v_); }
  const std::string* string_value() const { return std::get_if<6>(&v_); }
  const codec::Bytes* bytes_value() const { return std::get_if<7>(&v_); }
  const Array* array_value() const { return std::get_if<8>(&v_); }
  const Map* map_value() const { return std::get_if<9>(&v_); }
  const codec::Time* time_value() const { return std::get_if<10>(&v_); }
  const RawExt* ext_value() const { return std::get_if<11>(&v_); }
  const TypedValue* typed_value() const { return std::get_if<12>(&v_); }
  // The held object of a typed value when it is a T, else null.
  template <class T>
  const T* as() const {
    const TypedValue* t = typed_value();
    return t ? t->as<T>() : nullptr;
  }
  int64_t* int_value() { return std::get_if<1>(&v_); }
  uint64_t* uint_value() { return std::get_if<2>(&v_); }
  float* float32_value() { return std::get_if<3>(&v_); }
  double* float64_value() { return std::get_if<4>(&v_); }
  bool* bool_value() { return std::get_if<5>(&v_); }
  std::string* string_value() { return std::get_if<6>(&v_); }
  codec::Bytes* bytes_value() { return std::get_if<7>(&v_); }
  Array* array_value() { return std::get_if<8>(&v_); }
  Map* map_value() { return std::get_if<9>(&v_); }
  codec::Time* time_value() { return std::get_if<10>(&v_); }
  RawExt* ext_value() { return std::get_if<11>(&v_); }
  TypedValue* typed_value() { return std::get_if<12>(&v_); }

  // The held value's type with its zero value (used when the stream holds nil
  // for a dynamic value that already holds something).
  void ResetToZeroOfKind();

  // Total order: by kind, then by value (every NaN before every number).
  static int Compare(const Value& a, const Value& b);
  friend bool operator<(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b);
  friend bool operator!=(const Value& a, const Value& b) { return !(a == b); }
  // A readable rendering for messages and tests.
  std::string String() const;

 private:
  // True for an array or map with elements.
  bool HasElements() const;
  // Moves every element that has elements of its own out of the value, into
  // pending (maps are emptied on the way).
  void TakeNested(std::vector<Value>& pending);

  std::variant<std::monostate, int64_t, uint64_t, float, double, bool, std::string, codec::Bytes, Array, Map,
               codec::Time, RawExt, TypedValue>
      v_;
};

// ---------------------------------------------------------------------------
// Kinds of the wire (the decoder's value kinds).
enum class ValueType : uint8_t {
  Unset = 0, Nil, Int, Uint, Float, Bool, String, Symbol, Bytes, Map, Array, Timestamp, Ext
};
std::string ValueTypeName(ValueType t);

// ---------------------------------------------------------------------------
// First allocations. A container announced with n elements gets at most this
// many elements' storage before its elements arrive; larger containers grow as
// the data really comes. One rule for every container: the byte budget is
// 256 KiB of elements (MaxInitLen, when positive, is an element count instead);
// units of 64 bytes or more are capped at 4096 elements.
inline constexpr int64_t kInitBudgetBytes = 262144;
inline int64_t InferLen(int64_t n, int64_t max_init_len, size_t unit) {
  if (n <= 0) return 0;
  if (unit == 0) return n;
  int64_t limit = max_init_len > 0 ? max_init_len
                  : unit < 64      ? kInitBudgetBytes / static_cast<int64_t>(unit)
                                   : 4096;
  return n < limit ? n : limit;
}

// The element size the caps are computed with: the storage an element really
// takes (a dynamic value or a text is larger than a pointer and a length).
template <class T>
constexpr size_t KindSize() {
  return sizeof(T);
}

// Scalars and texts are decoded into one reused temporary; everything else is
// decoded over the existing element.
template <class T>
constexpr bool ImmutableKind() {
  return std::is_arithmetic_v<T> || std::is_enum_v<T> || std::is_same_v<T, std::string> ||
         requires { typename T::rep; typename T::period; };
}

// Growth of a sequence that outgrows its storage while it is decoded.
int64_t GrowCap(int64_t old_cap, int64_t unit, int64_t add);

// Range checks applied before a wide decoded number is stored into a narrower target.
double CheckFloat32(double v);
uint64_t CheckUint(uint64_t v, unsigned bits);
int64_t CheckInt(int64_t v, unsigned bits);

// Go-like name of a C++ type for messages.
std::string DemangledName(const char* mangled);
template <class T>
std::string TypeName() {
  return DemangledName(typeid(T).name());
}

}  // namespace codec
