// Records: fields described once next to the record, resolved once per type by
// the struct-tag rules (tag keys "codec" then "json"; "-" skips; "omitempty";
// the "_struct" options toarray, omitempty, int, uint, float, string; embedding
// with its depth and conflict rules).
//
//   struct RequestHeader {
//     std::string ServiceMethod;
//     uint64_t Seq = 0;
//     CODEC_FIELDS(RequestHeader, CODEC_F(ServiceMethod), CODEC_F(Seq))
//   };
//
// CODEC_FT(name, tag) gives a field its tag text (`codec:"seq,omitempty" json:"s"`),
// CODEC_EMBED(name, TypeName[, tag]) declares an embedded record (by value or
// through a std::unique_ptr / std::shared_ptr / std::optional), and
// CODEC_OPTIONS(tag) gives the record's "_struct" options.
// A field whose name starts with a lower-case letter is not exported: it is
// never coded, but an unexported embedded record is still inlined.
#pragma once

#include <array>
#include <concepts>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "codec/handle.h"
#include "codec/types.h"

namespace codec {

// Type-erased operations on one member type.
struct FieldOps {
  void (*encode)(Encoder&, const void*);
  void (*decode)(Decoder&, void*);  // the stream's next value is not nil
  bool (*empty)(const void*, bool recursive);
  bool (*is_zero)(const void*);  // equals the zero value; null for types without equality
  void (*zero)(void*);
  bool nil_when_empty_in_array;  // records, dynamic values, references, arrays, maps, sequences
};
template <class M>
const FieldOps* OpsFor();

using StepFn = void* (*)(void* parent, bool update);

struct FieldDesc {
  std::string_view name;  // the member's name
  std::string_view tag;   // Go-style tag text
  bool embedded = false;
  bool is_options = false;  // the "_struct" pseudo field
  bool via_reference = false;
  bool record = false;  // the member's type (references stripped) is a record
  const void* rtid = nullptr;
  std::vector<FieldDesc> (*nested)() = nullptr;
  StepFn member = nullptr;  // the member's own address
  StepFn into = nullptr;    // the embedded record's address (allocating when update)
  const FieldOps* ops = nullptr;
};

struct FieldInfo {
  std::string enc_name;
  std::string field_name;
  std::vector<StepFn> path;
  const FieldOps* ops = nullptr;
  bool omit_empty = false;
  bool ready = false;
  bool ascii_alnum = false;
  std::string key_legacy;  // the key pre-encoded in the legacy raw form
  std::string key_str;     // and in the str form (WriteExt)
};

struct RecordInfo {
  std::string type_name;
  std::vector<FieldInfo> fields;  // walk order, including fields that lost a conflict
  std::vector<const FieldInfo*> src;   // coded fields in source order
  std::vector<const FieldInfo*> sort;  // coded fields by encoded name
  bool to_array = false;
  bool omit_empty_all = false;  // "_struct" says omitempty
  bool any_omit_empty = false;
  bool comparable = true;       // every listed member has equality
  ValueType key_type = ValueType::String;
  std::vector<const FieldOps*> all_members;  // every listed member (for the zero test)
  std::vector<StepFn> all_steps;
  base::Error err;  // a failure building the information, raised at first use
  // The missing-field hooks of the record, when it has them.
  std::map<std::string, Value> (*missing_fields)(const void* rec) = nullptr;
  bool (*missing_field)(void* rec, const std::string& name, const Value& v) = nullptr;

  // Position in sort of the field coded under name, or -1.
  int IndexForEncName(std::string_view name) const;
};

// Reaches a field along its path; null when a null embedded reference is met
// and update is false (with update, such references get fresh records).
void* ReachField(const FieldInfo& f, void* rec, bool update);
RecordInfo BuildRecordInfo(const std::vector<FieldDesc>& descs, const void* rtid, std::string type_name);
// Parses a tag value for key ("codec", "json"): Go's StructTag.Get.
std::string_view TagLookup(std::string_view tag, std::string_view key);

template <class T>
concept Record = requires { T::codec_fields(); };

// A record that takes map keys matching no field, and gives extra entries to
// write after its fields.
template <class T>
concept MissingFielder = requires(T& m, const T& c, const std::string& name, const Value& v) {
  { m.CodecMissingField(name, v) } -> std::convertible_to<bool>;
  { c.CodecMissingFields() } -> std::convertible_to<std::map<std::string, Value>>;
};

template <class T>
const RecordInfo& RecordInfoOf() {
  static const RecordInfo ri = [] {
    RecordInfo r = BuildRecordInfo(T::codec_fields(), TypeId<T>(), TypeName<T>());
    if constexpr (MissingFielder<T>) {
      r.missing_fields = [](const void* p) -> std::map<std::string, Value> {
        return static_cast<const T*>(p)->CodecMissingFields();
      };
      r.missing_field = [](void* p, const std::string& name, const Value& v) -> bool {
        return static_cast<T*>(p)->CodecMissingField(name, v);
      };
    }
    return r;
  }();
  return ri;
}

// ---- descriptor helpers ----
template <class P>
struct MemberPtr;
template <class C, class M>
struct MemberPtr<M C::*> {
  using Class = C;
  using Member = M;
};

template <class T>
struct RefTraits {
  static constexpr bool is_ref = false;
  using Pointee = T;
};
template <class T, class D>
struct RefTraits<std::unique_ptr<T, D>> {
  static constexpr bool is_ref = true;
  using Pointee = T;
  static T* Get(std::unique_ptr<T, D>& p, bool update) {
    if (!p && update) p = std::make_unique<T>();
    return p.get();
  }
};
template <class T>
struct RefTraits<std::shared_ptr<T>> {
  static constexpr bool is_ref = true;
  using Pointee = T;
  static T* Get(std::shared_ptr<T>& p, bool update) {
    if (!p && update) p = std::make_shared<T>();
    return p.get();
  }
};
template <class T>
struct RefTraits<std::optional<T>> {
  static constexpr bool is_ref = true;
  using Pointee = T;
  static T* Get(std::optional<T>& p, bool update) {
    if (!p && update) p.emplace();
    return p ? &*p : nullptr;
  }
};

template <class T>
std::vector<FieldDesc> NestedFields() {
  return T::codec_fields();
}

template <auto MP>
FieldDesc Field(std::string_view name, std::string_view tag = {}) {
  using C = typename MemberPtr<decltype(MP)>::Class;
  using M = typename MemberPtr<decltype(MP)>::Member;
  FieldDesc d;
  d.name = name;
  d.tag = tag;
  d.member = [](void* p, bool) -> void* { return &(static_cast<C*>(p)->*MP); };
  d.ops = OpsFor<M>();
  return d;
}

template <auto MP>
FieldDesc Embed(std::string_view type_name, std::string_view tag = {}) {
  using C = typename MemberPtr<decltype(MP)>::Class;
  using M = typename MemberPtr<decltype(MP)>::Member;
  using R = RefTraits<M>;
  using P = typename R::Pointee;
  FieldDesc d = Field<MP>(type_name, tag);
  d.embedded = true;
  d.via_reference = R::is_ref;
  d.rtid = TypeId<P>();
  if constexpr (Record<P>) {
    d.record = true;
    d.nested = &NestedFields<P>;
    if constexpr (R::is_ref) {
      d.into = [](void* p, bool update) -> void* { return R::Get(static_cast<C*>(p)->*MP, update); };
    } else {
      d.into = d.member;
    }
  }
  return d;
}

inline FieldDesc StructOptions(std::string_view tag) {
  FieldDesc d;
  d.name = "_struct";
  d.tag = tag;
  d.is_options = true;
  return d;
}

}  // namespace codec

#define CODEC_FIELDS(Type, ...)                                  \
  static std::vector<::codec::FieldDesc> codec_fields() {        \
    using CodecSelf_ [[maybe_unused]] = Type;                    \
    return std::vector<::codec::FieldDesc>{__VA_ARGS__};         \
  }
#define CODEC_F(name) ::codec::Field<&CodecSelf_::name>(#name)
#define CODEC_FT(name, tag) ::codec::Field<&CodecSelf_::name>(#name, tag)
#define CODEC_EMBED(name, ...) ::codec::Embed<&CodecSelf_::name>(__VA_ARGS__)
#define CODEC_OPTIONS(tag) ::codec::StructOptions(tag)
