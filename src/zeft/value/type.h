// Types of the configuration language's dynamic values.
//
// A Type is an immutable, cheaply copied handle. Kinds: the primitives string,
// number and bool; list, set and map of one element type; object (named
// attribute types); tuple (positional element types); the dynamic type (any
// type, decided at evaluation); and capsule types (opaque native objects).
// Types compare structurally, except capsule types, which are equal only to
// themselves. A default-constructed Type is the absent type (IsNil()).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace zeft::value {

class Value;

enum class Kind { kNil, kString, kNumber, kBool, kList, kSet, kMap, kObject, kTuple, kDynamic, kCapsule };

// Optional behaviour of a capsule type. Every member may be left empty.
struct CapsuleOps {
  // Extension data for a key (empty std::any when the type offers none).
  std::function<std::any(const std::any& key)> ExtensionData;
  // Debugging text of the type (defaults to its name).
  std::function<std::string()> TypeGoString;
  // Debugging text of a value's payload.
  std::function<std::string(const std::any& payload)> GoString;
  // Raw equality of two payloads (defaults to "never equal" unless they are
  // the very same value object).
  std::function<bool(const std::any& a, const std::any& b)> RawEquals;
};

struct TypeImpl;

class Type {
 public:
  Type() = default;  // the absent type

  static Type String();
  static Type Number();
  static Type Bool();
  static Type Dynamic();
  static Type List(Type elem);
  static Type Set(Type elem);
  static Type Map(Type elem);
  static Type Object(std::map<std::string, Type> attrs);
  static Type EmptyObject() { return Object({}); }
  static Type Tuple(std::vector<Type> elems);
  static Type EmptyTuple() { return Tuple({}); }
  // A new capsule type, distinct from every other one, holding native
  // payloads of the given C++ type.
  static Type Capsule(std::string name, std::type_index native, CapsuleOps ops = {});

  Kind kind() const;
  bool IsNil() const { return impl_ == nullptr; }
  bool IsPrimitive() const;  // string, number or bool
  bool IsString() const { return kind() == Kind::kString; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsList() const { return kind() == Kind::kList; }
  bool IsSet() const { return kind() == Kind::kSet; }
  bool IsMap() const { return kind() == Kind::kMap; }
  bool IsObject() const { return kind() == Kind::kObject; }
  bool IsTuple() const { return kind() == Kind::kTuple; }
  bool IsDynamic() const { return kind() == Kind::kDynamic; }
  bool IsCapsule() const { return kind() == Kind::kCapsule; }
  bool IsCollection() const { return IsList() || IsSet() || IsMap(); }
  // True when the type is or contains the dynamic type.
  bool HasDynamicTypes() const;

  // Element type of a list, set or map (absent type otherwise).
  const Type& ElementType() const;
  // Attribute types of an object (empty for other kinds).
  const std::map<std::string, Type>& AttributeTypes() const;
  bool HasAttribute(const std::string& name) const;
  // The attribute's type, or the absent type.
  const Type& AttributeType(const std::string& name) const;
  // Element types of a tuple (empty for other kinds).
  const std::vector<Type>& TupleElementTypes() const;

  // Capsule details.
  const std::string& CapsuleName() const;
  std::type_index CapsuleNativeType() const;
  const CapsuleOps& CapsuleOperations() const;
  std::any CapsuleExtensionData(const std::any& key) const;

  // Structural equality (capsules by identity).
  bool Equals(const Type& o) const;
  friend bool operator==(const Type& a, const Type& b) { return a.Equals(b); }
  friend bool operator!=(const Type& a, const Type& b) { return !a.Equals(b); }

  // The short name used in messages: "string", "number", "bool", "list of X",
  // "set of X", "map of X", "object", "tuple", "dynamic", or the capsule name.
  std::string FriendlyName() const;
  // A longer, complete name: like FriendlyName but with object attributes and
  // tuple elements spelled out ("object({a: string})", "tuple([number, bool])").
  std::string FullName() const;
  // Source-like debugging text, e.g. "zeft.List(zeft.String)".
  std::string GoString() const;
  // Formatting hook for base::Sprintf: %#v gives GoString, others FriendlyName.
  std::string GoFormat(char verb, bool plus, bool sharp) const;

  const TypeImpl* impl() const { return impl_.get(); }

 private:
  explicit Type(std::shared_ptr<const TypeImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const TypeImpl> impl_;
};

// Checks whether a value of type `given` can be used where `want` is
// expected without conversion: the types are equal where the dynamic type in
// `want` matches anything. Returns the empty text on success, otherwise a
// message describing the first mismatch.
std::string TestConformance(const Type& given, const Type& want);

}  // namespace zeft::value
