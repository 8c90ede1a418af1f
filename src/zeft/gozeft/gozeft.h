// Filling a program's own records and maps from configuration bodies.
//
// A record tells the decoder what it expects through a small table of field
// descriptors written next to it: for each field its name, where it lives and
// its `zeft` tag ("name" or "name,kind" with kind one of attr, optional,
// block, label, remain, body). The table is returned by a function named
// ZeftRecord taking a pointer to the record type, found by argument-dependent
// lookup:
//
//   const zeft::gozeft::RecordDesc& ZeftRecord(const Server*) {
//     static const auto* d = new zeft::gozeft::RecordDesc(zeft::gozeft::Record<Server>("Server", {
//         zeft::gozeft::Field("Name", &Server::Name, "name,label"),
//         zeft::gozeft::Field("Port", &Server::Port, "port"),
//     }));
//     return *d;
//   }
//
// Field types understood: std::string, bool, integers, floating point,
// std::vector<T>, std::map<std::string, T>, std::optional<T> (a reference:
// absent when no value was given), records with a ZeftRecord table,
// zeft::value::Value (any value), and zeft::ExpressionPtr, zeft::BodyPtr,
// zeft::AttributePtr, zeft::Attributes (kept unevaluated).
#pragma once

#include <atomic>

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zeft/diagnostic.h"
#include "zeft/structure.h"
#include "zeft/value/value.h"

namespace zeft::gozeft {

enum class TypeKind {
  kOther,
  kRecord,
  kMap,
  kList,
  kOptional,
  kString,
  kBool,
  kInt,
  kFloat,
  kValue,
  kExpression,
  kBody,
  kAttributeRef,
  kAttributes,
};

struct RecordDesc;

// How the decoder sees one native type. Places are untyped pointers to
// storage of that type.
struct TypeDesc {
  TypeKind kind = TypeKind::kOther;
  std::string name;
  const TypeDesc* (*elem)() = nullptr;       // list, map and optional
  const RecordDesc* (*record)() = nullptr;   // record
  // Integer range (kInt).
  int64_t imin = 0;
  uint64_t imax = 0;

  // Optional: has a value / make a fresh value when absent and return it /
  // the held value / drop it.
  std::function<bool(const void*)> has;
  std::function<void*(void*)> emplace;
  std::function<void(void*)> reset;
  // List: length / resize (fresh elements appended) / element i.
  std::function<size_t(const void*)> size;
  std::function<void(void*, size_t)> resize;
  std::function<void*(void*, size_t)> at;
  // Map: drop every entry / a fresh entry for key (replacing any).
  std::function<void(void*)> clear;
  std::function<void*(void*, const std::string&)> insert;
  // Scalars and language objects.
  std::function<void(void*, const std::string&)> setString;
  std::function<void(void*, bool)> setBool;
  std::function<void(void*, int64_t)> setInt;
  std::function<void(void*, uint64_t)> setUint;
  std::function<void(void*, double)> setFloat;
  std::function<void(void*, const value::Value&)> setValue;
  std::function<void(void*, const ExpressionPtr&)> setExpr;
  std::function<void(void*, const BodyPtr&)> setBody;
  std::function<void(void*, const AttributePtr&)> setAttr;
  std::function<void(void*, const Attributes&)> setAttrs;
  // Labels are stored into text fields (or optional text fields).
};

struct FieldDesc {
  std::string name;
  std::string tag;  // the `zeft` tag; empty: not decoded
  const TypeDesc* (*type)() = nullptr;
  std::function<void*(void*)> at;  // the field's place inside the record's place
};

struct recordPlan;
// Where a record keeps what the decoder derives from its fields (tags,
// schema), worked out on first use and shared by every decode after it.
// Copies start empty.
struct recordPlanSlot {
  recordPlanSlot() = default;
  recordPlanSlot(const recordPlanSlot&) {}
  recordPlanSlot& operator=(const recordPlanSlot&) { return *this; }
  mutable std::atomic<std::shared_ptr<const recordPlan>> plan;
};

struct RecordDesc {
  std::string name;
  std::vector<FieldDesc> fields;
  recordPlanSlot plan;
};

template <class T>
const TypeDesc& TypeOf();

namespace detail {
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
concept HasRecord = requires { ZeftRecord(static_cast<const T*>(nullptr)); };

template <class T>
const TypeDesc* typeOfPtr() {
  return &TypeOf<T>();
}

TypeDesc* makeDesc(TypeKind kind, std::string name);
}  // namespace detail

// The decoder's view of T, built once.
template <class T>
const TypeDesc& TypeOf() {
  static const TypeDesc* desc = [] {
    TypeDesc d;
    if constexpr (std::is_same_v<T, std::string>) {
      d.kind = TypeKind::kString;
      d.name = "string";
      d.setString = [](void* p, const std::string& s) { *static_cast<T*>(p) = s; };
    } else if constexpr (std::is_same_v<T, bool>) {
      d.kind = TypeKind::kBool;
      d.name = "bool";
      d.setBool = [](void* p, bool b) { *static_cast<T*>(p) = b; };
    } else if constexpr (std::is_integral_v<T>) {
      d.kind = TypeKind::kInt;
      d.name = std::is_signed_v<T> ? "int" + std::to_string(sizeof(T) * 8) : "uint" + std::to_string(sizeof(T) * 8);
      d.imin = static_cast<int64_t>(std::numeric_limits<T>::min());
      d.imax = static_cast<uint64_t>(std::numeric_limits<T>::max());
      d.setInt = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
      d.setUint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else if constexpr (std::is_floating_point_v<T>) {
      d.kind = TypeKind::kFloat;
      d.name = "float" + std::to_string(sizeof(T) * 8);
      d.setFloat = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
    } else if constexpr (std::is_same_v<T, value::Value>) {
      d.kind = TypeKind::kValue;
      d.name = "zeft.Value";
      d.setValue = [](void* p, const value::Value& v) { *static_cast<T*>(p) = v; };
    } else if constexpr (std::is_same_v<T, ExpressionPtr>) {
      d.kind = TypeKind::kExpression;
      d.name = "zeft.Expression";
      d.setExpr = [](void* p, const ExpressionPtr& e) { *static_cast<T*>(p) = e; };
    } else if constexpr (std::is_same_v<T, BodyPtr>) {
      d.kind = TypeKind::kBody;
      d.name = "zeft.Body";
      d.setBody = [](void* p, const BodyPtr& b) { *static_cast<T*>(p) = b; };
    } else if constexpr (std::is_same_v<T, AttributePtr>) {
      d.kind = TypeKind::kAttributeRef;
      d.name = "*zeft.Attribute";
      d.setAttr = [](void* p, const AttributePtr& a) { *static_cast<T*>(p) = a; };
    } else if constexpr (std::is_same_v<T, Attributes>) {
      d.kind = TypeKind::kAttributes;
      d.name = "zeft.Attributes";
      d.setAttrs = [](void* p, const Attributes& a) { *static_cast<T*>(p) = a; };
    } else if constexpr (detail::IsOptional<T>::value) {
      using E = typename T::value_type;
      d.kind = TypeKind::kOptional;
      d.name = "*" + TypeOf<E>().name;
      d.elem = &detail::typeOfPtr<E>;
      d.has = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
      d.emplace = [](void* p) -> void* {
        auto* o = static_cast<T*>(p);
        if (!o->has_value()) o->emplace();
        return &**o;
      };
      d.reset = [](void* p) { static_cast<T*>(p)->reset(); };
    } else if constexpr (detail::IsVector<T>::value) {
      using E = typename T::value_type;
      d.kind = TypeKind::kList;
      d.name = "[]" + TypeOf<E>().name;
      d.elem = &detail::typeOfPtr<E>;
      d.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
      d.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
      d.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    } else if constexpr (detail::IsStringMap<T>::value) {
      using E = typename T::mapped_type;
      d.kind = TypeKind::kMap;
      d.name = "map[string]" + TypeOf<E>().name;
      d.elem = &detail::typeOfPtr<E>;
      d.clear = [](void* p) { static_cast<T*>(p)->clear(); };
      d.insert = [](void* p, const std::string& k) -> void* {
        auto& m = *static_cast<T*>(p);
        m[k] = E{};
        return &m[k];
      };
    } else if constexpr (detail::HasRecord<T>) {
      d.kind = TypeKind::kRecord;
      d.record = [] { return &ZeftRecord(static_cast<const T*>(nullptr)); };
      d.name = ZeftRecord(static_cast<const T*>(nullptr)).name;
    } else {
      d.kind = TypeKind::kOther;
      d.name = typeid(T).name();
    }
    return new TypeDesc(std::move(d));
  }();
  return *desc;
}

// A field of record R: its name, member and tag.
template <class R, class F>
FieldDesc Field(std::string name, F R::*member, std::string tag) {
  FieldDesc f;
  f.name = std::move(name);
  f.tag = std::move(tag);
  f.type = &detail::typeOfPtr<F>;
  f.at = [member](void* rec) -> void* { return &(static_cast<R*>(rec)->*member); };
  return f;
}

// A record table for R.
template <class R>
RecordDesc Record(std::string name, std::vector<FieldDesc> fields) {
  return RecordDesc{std::move(name), std::move(fields), {}};
}

// ---------------------------------------------------------------- field tags

struct labelField {
  size_t FieldIndex = 0;
  std::string Name;
};

struct fieldTags {
  std::map<std::string, size_t> Attributes;
  std::map<std::string, size_t> Blocks;
  std::vector<labelField> Labels;
  std::optional<size_t> Remain;
  std::optional<size_t> Body;
  std::map<std::string, bool> Optional;
};

// The tags of a record's fields. Aborts on a badly declared record.
fieldTags getFieldTags(const RecordDesc& rec);

// The schema a body is asked for when decoding into the record, and whether
// the record keeps what it does not name (a remain field).
std::pair<BodySchema, bool> ImpliedBodySchema(const TypeDesc& type);
template <class T>
std::pair<BodySchema, bool> ImpliedBodySchema() {
  return ImpliedBodySchema(TypeOf<T>());
}

// The field tags and body schema of a record as the decoder works them out,
// once per record; the references stay good as long as the record table.
const fieldTags& FieldTagsOf(const RecordDesc& rec);
const BodySchema& BodySchemaOf(const RecordDesc& rec);

// ---------------------------------------------------------------- decoding

// Decodes body into the record or map at place (of the described type).
Diagnostics DecodeBody(const BodyPtr& body, const EvalContextPtr& ctx, const TypeDesc& type, void* place);
template <class T>
Diagnostics DecodeBody(const BodyPtr& body, const EvalContextPtr& ctx, T* target) {
  return DecodeBody(body, ctx, TypeOf<T>(), static_cast<void*>(target));
}

// Evaluates expr and stores its value into place.
Diagnostics DecodeExpression(const ExpressionPtr& expr, const EvalContextPtr& ctx, const TypeDesc& type, void* place);
template <class T>
Diagnostics DecodeExpression(const ExpressionPtr& expr, const EvalContextPtr& ctx, T* target) {
  return DecodeExpression(expr, ctx, TypeOf<T>(), static_cast<void*>(target));
}

// The native-record mapping: the value type a native type takes (an error
// when it takes none) and storing a value of that type into a place.
base::Result<value::Type> ImpliedType(const TypeDesc& type);
base::Error StoreValue(const value::Value& v, const TypeDesc& type, void* place);

}  // namespace zeft::gozeft
