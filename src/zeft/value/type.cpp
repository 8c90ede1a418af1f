/*
 * Describes types through a shared TypeImpl, whose kind says which of its fields count; a Type
 * without one is the nil type. The factories fill a description and hand it out as const, so
 * handles can share it without seeing it change. The queries check the kind before they reach into
 * it and answer with a nil type or an empty value where it doesn't fit. Equality, naming and
 * TestConformance recurse through element, attribute and tuple types.
 */
#include "zeft/value/type.h"

#include "base/fmt.h"

namespace zeft::value {

// What only a capsule type has, kept apart: a type is made with every tuple
// and object value, and those stay small.
struct CapsuleInfo {
  std::string name;
  std::type_index native = typeid(void);
  CapsuleOps ops;
};

// One struct serves the whole range of kinds. A field that doesn't belong to the kind stays empty,
// and capsule stays null, so it may be read only after the kind was checked.
struct TypeImpl {
  Kind kind = Kind::kNil;
  Type elem;                              // list, set, map
  // Sorted by name, which Equals relies on to walk two objects in step and which fixes the order
  // of attributes in printed types.
  std::map<std::string, Type> attrs;      // object
  std::vector<Type> elems;                // tuple
  std::unique_ptr<const CapsuleInfo> capsule;  // capsule
};

namespace {

// This and the two fallbacks below are statics because the accessors return references, which have
// to outlive the call.
const Type& NilType() {
  static const Type t;
  return t;
}
const std::map<std::string, Type>& NoAttrs() {
  static const std::map<std::string, Type> m;
  return m;
}
const std::vector<Type>& NoElems() {
  static const std::vector<Type> v;
  return v;
}

}  // namespace

static std::shared_ptr<const TypeImpl> Basic(Kind k) {
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = k;
  return impl;
}

std::string Type::GoFormat(char verb, bool, bool sharp) const {
  return verb == 'v' && sharp ? GoString() : FriendlyName();
}

Type Type::String() {
  // One description per basic type: two string types share it, and Equals is done at its pointer
  // test.
  static const Type t(Basic(Kind::kString));
  return t;
}
Type Type::Number() {
  static const Type t(Basic(Kind::kNumber));
  return t;
}
Type Type::Bool() {
  static const Type t(Basic(Kind::kBool));
  return t;
}
Type Type::Dynamic() {
  static const Type t(Basic(Kind::kDynamic));
  return t;
}
Type Type::List(Type elem) {
  // A new description on each call, so two lists of string made apart differ in pointer and Equals
  // has to compare their elements.
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kList;
  impl->elem = std::move(elem);
  return Type(std::move(impl));
}
Type Type::Set(Type elem) {
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kSet;
  impl->elem = std::move(elem);
  return Type(std::move(impl));
}
Type Type::Map(Type elem) {
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kMap;
  impl->elem = std::move(elem);
  return Type(std::move(impl));
}
Type Type::Object(std::map<std::string, Type> attrs) {
  // Every empty object type is the same: one copy serves them all (and so
  // for tuples).
  static const Type empty(Basic(Kind::kObject));
  if (attrs.empty()) return empty;
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kObject;
  impl->attrs = std::move(attrs);
  return Type(std::move(impl));
}
Type Type::Tuple(std::vector<Type> elems) {
  static const Type empty(Basic(Kind::kTuple));
  if (elems.empty()) return empty;
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kTuple;
  impl->elems = std::move(elems);
  return Type(std::move(impl));
}
Type Type::Capsule(std::string name, std::type_index native, CapsuleOps ops) {
  // Calling this twice with the same name and native type makes two types that aren't equal, since
  // capsules are compared by identity. Keep the returned Type and copy it wherever the same
  // capsule is meant.
  auto impl = std::make_shared<TypeImpl>();
  impl->kind = Kind::kCapsule;
  impl->capsule = std::make_unique<const CapsuleInfo>(CapsuleInfo{std::move(name), native, std::move(ops)});
  return Type(std::move(impl));
}

Kind Type::kind() const { return impl_ ? impl_->kind : Kind::kNil; }

bool Type::IsPrimitive() const {
  Kind k = kind();
  return k == Kind::kString || k == Kind::kNumber || k == Kind::kBool;
}

// Looks at every depth: a list of object({a: dynamic}) answers true through the list, the object
// and its attribute. An empty object or tuple holds nothing dynamic and gives false.
bool Type::HasDynamicTypes() const {
  switch (kind()) {
    case Kind::kDynamic:
      return true;
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return impl_->elem.HasDynamicTypes();
    case Kind::kObject:
      for (const auto& [k, t] : impl_->attrs) {
        if (t.HasDynamicTypes()) return true;
      }
      return false;
    case Kind::kTuple:
      for (const auto& t : impl_->elems) {
        if (t.HasDynamicTypes()) return true;
      }
      return false;
    default:
      return false;
  }
}

// The reference points into the shared description, so it lasts as long as some Type still holds
// that description. A type that isn't a collection gives the nil type instead of an error.
const Type& Type::ElementType() const { return IsCollection() ? impl_->elem : NilType(); }
const std::map<std::string, Type>& Type::AttributeTypes() const {
  return IsObject() ? impl_->attrs : NoAttrs();
}
bool Type::HasAttribute(const std::string& name) const {
  return IsObject() && impl_->attrs.count(name) > 0;
}
const Type& Type::AttributeType(const std::string& name) const {
  // The nil type is the answer both for a type that isn't an object and for a missing name;
  // HasAttribute tells a missing name from an attribute whose own type is nil.
  if (!IsObject()) return NilType();
  auto it = impl_->attrs.find(name);
  return it == impl_->attrs.end() ? NilType() : it->second;
}
const std::vector<Type>& Type::TupleElementTypes() const {
  return IsTuple() ? impl_->elems : NoElems();
}

const std::string& Type::CapsuleName() const {
  static const std::string empty;
  return IsCapsule() ? impl_->capsule->name : empty;
}
std::type_index Type::CapsuleNativeType() const {
  return IsCapsule() ? impl_->capsule->native : std::type_index(typeid(void));
}
const CapsuleOps& Type::CapsuleOperations() const {
  static const CapsuleOps none;
  return IsCapsule() ? impl_->capsule->ops : none;
}
std::any Type::CapsuleExtensionData(const std::any& key) const {
  if (!IsCapsule() || !impl_->capsule->ops.ExtensionData) return {};
  return impl_->capsule->ops.ExtensionData(key);
}

bool Type::Equals(const Type& o) const {
  // Decides capsules for good, as two of them are equal just when they share a description. For
  // the other kinds it is a short cut, and two nil types meet here as null pointers.
  if (impl_ == o.impl_) return true;
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kNil:
    case Kind::kString:
    case Kind::kNumber:
    case Kind::kBool:
    case Kind::kDynamic:
      return true;
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap:
      return impl_->elem.Equals(o.impl_->elem);
    case Kind::kObject: {
      if (impl_->attrs.size() != o.impl_->attrs.size()) return false;
      // Sizes match and both maps are sorted, so equal objects line up pair by pair and b needs no
      // end test. {a, b} against {a, c} stops at the second name.
      auto a = impl_->attrs.begin();
      auto b = o.impl_->attrs.begin();
      for (; a != impl_->attrs.end(); ++a, ++b) {
        if (a->first != b->first || !a->second.Equals(b->second)) return false;
      }
      return true;
    }
    case Kind::kTuple: {
      if (impl_->elems.size() != o.impl_->elems.size()) return false;
      for (size_t i = 0; i < impl_->elems.size(); i++) {
        if (!impl_->elems[i].Equals(o.impl_->elems[i])) return false;
      }
      return true;
    }
    case Kind::kCapsule:
      return false;  // identity was checked above
  }
  return false;
}

// Names objects and tuples without their contents, so a list of object({a: string}) reads "list of
// object" here; FullName spells it out.
std::string Type::FriendlyName() const {
  switch (kind()) {
    case Kind::kNil:
      return "nil type";
    case Kind::kString:
      return "string";
    case Kind::kNumber:
      return "number";
    case Kind::kBool:
      return "bool";
    case Kind::kDynamic:
      return "dynamic";
    case Kind::kList:
      return "list of " + impl_->elem.FriendlyName();
    case Kind::kSet:
      return "set of " + impl_->elem.FriendlyName();
    case Kind::kMap:
      return "map of " + impl_->elem.FriendlyName();
    case Kind::kObject:
      return "object";
    case Kind::kTuple:
      return "tuple";
    case Kind::kCapsule:
      return impl_->capsule->name;
  }
  return "";
}

std::string Type::FullName() const {
  switch (kind()) {
    case Kind::kList:
      return "list of " + impl_->elem.FullName();
    case Kind::kSet:
      return "set of " + impl_->elem.FullName();
    case Kind::kMap:
      return "map of " + impl_->elem.FullName();
    case Kind::kObject: {
      std::string s = "object({";
      bool first = true;
      for (const auto& [k, t] : impl_->attrs) {
        if (!first) s += ", ";
        first = false;
        // Names go in as they are, while GoString quotes them.
        s += k + ": " + t.FullName();
      }
      return s + "})";
    }
    case Kind::kTuple: {
      std::string s = "tuple([";
      for (size_t i = 0; i < impl_->elems.size(); i++) {
        if (i) s += ", ";
        s += impl_->elems[i].FullName();
      }
      return s + "])";
    }
    default:
      return FriendlyName();
  }
}

std::string Type::GoString() const {
  switch (kind()) {
    case Kind::kNil:
      return "zeft.NilType";
    case Kind::kString:
      return "zeft.String";
    case Kind::kNumber:
      return "zeft.Number";
    case Kind::kBool:
      return "zeft.Bool";
    case Kind::kDynamic:
      return "zeft.DynamicPseudoType";
    case Kind::kList:
      return "zeft.List(" + impl_->elem.GoString() + ")";
    case Kind::kSet:
      return "zeft.Set(" + impl_->elem.GoString() + ")";
    case Kind::kMap:
      return "zeft.Map(" + impl_->elem.GoString() + ")";
    case Kind::kObject: {
      if (impl_->attrs.empty()) return "zeft.EmptyObject";
      std::string s = "zeft.Object(map[string]zeft.Type{";
      bool first = true;
      for (const auto& [k, t] : impl_->attrs) {
        if (!first) s += ", ";
        first = false;
        s += base::Quote(k) + ":" + t.GoString();
      }
      return s + "})";
    }
    case Kind::kTuple: {
      if (impl_->elems.empty()) return "zeft.EmptyTuple";
      std::string s = "zeft.Tuple([]zeft.Type{";
      for (size_t i = 0; i < impl_->elems.size(); i++) {
        if (i) s += ", ";
        s += impl_->elems[i].GoString();
      }
      return s + "})";
    }
    case Kind::kCapsule:
      if (impl_->capsule->ops.TypeGoString) return impl_->capsule->ops.TypeGoString();
      return "zeft.Capsule(" + base::Quote(impl_->capsule->name) + ")";
  }
  return "";
}

// Returns an empty text when given fits want, otherwise a message for the first mismatch found.
// The check is one-way: a dynamic want takes anything, but a dynamic given doesn't fit a want of
// string, because the kinds differ.
std::string TestConformance(const Type& given, const Type& want) {
  if (want.IsDynamic()) return "";
  if (given.kind() != want.kind()) {
    return want.FriendlyName() + " required";
  }
  switch (want.kind()) {
    case Kind::kList:
    case Kind::kSet:
    case Kind::kMap: {
      std::string e = TestConformance(given.ElementType(), want.ElementType());
      // The inner message is dropped for one about the whole collection: a list of number given
      // for a list of string says "list of string required".
      if (!e.empty()) return want.FriendlyName() + " required";
      return "";
    }
    case Kind::kObject: {
      // Wanted attributes come first, so {b} given for {a} reports that a is required, not that b
      // is unsupported.
      for (const auto& [name, t] : want.AttributeTypes()) {
        if (!given.HasAttribute(name)) return base::Sprintf("attribute %q is required", name);
        std::string e = TestConformance(given.AttributeType(name), t);
        // Messages nest from the outside in, as in attribute "a": attribute "b": string required.
        if (!e.empty()) return base::Sprintf("attribute %q: %s", name, e);
      }
      for (const auto& [name, t] : given.AttributeTypes()) {
        if (!want.HasAttribute(name)) return base::Sprintf("unsupported attribute %q", name);
      }
      return "";
    }
    case Kind::kTuple: {
      const auto& g = given.TupleElementTypes();
      const auto& w = want.TupleElementTypes();
      if (g.size() != w.size()) return base::Sprintf("tuple required with %d elements", w.size());
      for (size_t i = 0; i < w.size(); i++) {
        std::string e = TestConformance(g[i], w[i]);
        // Counts from zero: a wrong first element is reported as element 0.
        if (!e.empty()) return base::Sprintf("element %d: %s", i, e);
      }
      return "";
    }
    case Kind::kCapsule:
      // Identity again: another capsule type of the same name fails, with a message giving that
      // very name.
      return given.Equals(want) ? "" : want.FriendlyName() + " required";
    default:
      return "";
  }
}

}  // namespace zeft::value
