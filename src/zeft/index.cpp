/*
 * Looks up an element by key or an attribute by name in a value, and answers with either the
 * result or one error. Both functions rule out null first, then branch on the type of the value,
 * and build failures through the shared helper Fail. When type or content is not known yet, they
 * return an unknown value, as precisely typed as the branch allows, mostly without an error. The
 * order of the checks matters, since it decides which message the user sees when several would
 * apply.
 */
#include "zeft/index.h"

#include "base/fmt.h"
#include "zeft/value/convert.h"

namespace zeft {

namespace {

using value::Type;
using value::Value;

// The range pointer is stored as given, so a null range simply leaves the error without a subject.
std::pair<Value, Diagnostics> Fail(const std::string& summary, const std::string& detail, const RangePtr& rng) {
  auto d = NewError(summary, detail);
  d->Subject = rng;
  Diagnostics diags;
  diags.Append(d);
  return {value::DynamicVal(), diags};
}

// Has no final period, because callers continue it with a colon and a reason, or close it
// themselves.
constexpr const char* kNoElement = "The given key does not identify an element in this collection value";

}  // namespace

std::pair<Value, Diagnostics> Index(const Value& collection, const Value& key, const RangePtr& srcRange) {
  // Tested before the key, so when both are null the message is about the collection.
  if (collection.IsNull()) {
    return Fail("Attempt to index null value", "This value is null, so it does not have any indices.", srcRange);
  }
  if (key.IsNull()) return Fail("Invalid index", "Can't use a null value as an indexing key.", srcRange);
  const Type& ty = collection.type();
  const Type& kty = key.type();
  // With a dynamic type on either side nothing can be checked yet, so the result is unknown and no
  // error is raised. A null of dynamic type has already been refused above.
  if (kty.IsDynamic() || ty.IsDynamic()) return {value::DynamicVal(), {}};

  if (ty.IsList() || ty.IsTuple() || ty.IsMap()) {
    // Keys are converted, not matched by type: "1" reaches element 1 of a list, and the number 1
    // finds the map key "1".
    Type wantKey = ty.IsMap() ? Type::String() : Type::Number();
    auto converted = value::Convert(key, wantKey);
    if (!converted.ok()) {
      return Fail("Invalid index", base::Sprintf("%s: %s.", kNoElement, converted.error().Message()), srcRange);
    }
    const Value& k = *converted;
    // The answer is stripped of marks before it is tested; the lookup below still uses the marked
    // collection and key, so their marks can reach the result.
    Value has = collection.HasIndex(k).Unmark().first;
    if (!has.IsKnown()) {
      // Tuple elements may each have their own type, so the result type stays open; lists and maps
      // have one element type to report.
      if (ty.IsTuple()) return {value::DynamicVal(), {}};
      return {value::UnknownVal(ty.ElementType()), {}};
    }
    if (has.True()) return {collection.Index(k), {}};
    // The key is known to match nothing from here on; the rest only picks the reason. The fraction
    // test precedes the sign test, so -1.5 is reported as fractional, not negative.
    if (ty.IsList() || ty.IsTuple()) {
      // Unmark gives a new value: keep it while its number is read.
      const Value bareKey = k.Unmark().first;
      const value::Number& n = bareKey.AsNumber();
      if (!n.IsInteger()) {
        return Fail("Invalid index",
                    std::string(kNoElement) +
                        ": indexing a sequence requires a whole number, but the given index has a fractional part.",
                    srcRange);
      }
      if (n.Sign() < 0) {
        return Fail("Invalid index",
                    std::string(kNoElement) + ": a negative number is not a valid index for a sequence.", srcRange);
      }
      // The length is read only from a known, unmarked collection. Otherwise the error falls
      // through to the general wording below, which reveals nothing about the length.
      if (collection.IsKnown() && !collection.IsMarked()) {
        if (collection.LengthInt() == 0) {
          return Fail("Invalid index", std::string(kNoElement) + ": the collection has no elements.", srcRange);
        }
        return Fail("Invalid index",
                    std::string(kNoElement) + ": the given index is greater than or equal to the length of the collection.",
                    srcRange);
      }
    }
    return Fail("Invalid index", std::string(kNoElement) + ".", srcRange);
  }

  if (ty.IsObject()) {
    // Must be noted before the conversion, after which 0 is just the name "0" and the hint about
    // numeric indexes could not be chosen.
    bool wasNumber = kty.IsNumber();
    auto converted = value::Convert(key, Type::String());
    if (!converted.ok()) {
      return Fail("Invalid index", base::Sprintf("%s: %s.", kNoElement, converted.error().Message()), srcRange);
    }
    if (!collection.IsKnown() || !converted->IsKnown()) return {value::DynamicVal(), {}};
    // Named so that the unmarked copy outlives the reference taken from it on the next line.
    const Value bareName = converted->Unmark().first;
    const std::string& name = bareName.AsString();
    if (!ty.HasAttribute(name)) {
      return Fail("Invalid index",
                  base::Sprintf("%s.%s", kNoElement,
                                wasNumber ? " An object only supports looking up attributes by name, not by numeric index."
                                          : ""),
                  srcRange);
    }
    return {collection.GetAttr(name), {}};
  }

  if (ty.IsSet()) {
    return Fail("Invalid index",
                "Elements of a set are identified only by their value and don't have any separate index or key to "
                "select with, so it's only possible to perform operations across all elements of the set.",
                srcRange);
  }
  return Fail("Invalid index", "This value does not have any indices.", srcRange);
}

std::pair<Value, Diagnostics> GetAttr(const Value& obj, const std::string& attrName, const RangePtr& srcRange) {
  if (obj.IsNull()) {
    return Fail("Attempt to get attribute from null value", "This value is null, so it does not have any attributes.",
                srcRange);
  }
  const Type& ty = obj.type();
  if (ty.IsObject()) {
    // Decided from the type alone, so a missing attribute is reported even when the object's value
    // is unknown.
    if (!ty.HasAttribute(attrName)) {
      return Fail("Unsupported attribute", base::Sprintf("This object does not have an attribute named %q.", attrName),
                  srcRange);
    }
    return {obj.GetAttr(attrName), {}};
  }
  if (ty.IsMap()) {
    // The element type is known although the content is not, and the marks of the map are carried
    // over to the result.
    if (!obj.IsKnown()) return {value::UnknownVal(ty.ElementType()).WithMarks(obj.Marks()), {}};
    // The name passes through StringVal, which normalizes it, so a decomposed "é" finds a composed
    // key. The error text below quotes the name as it was given.
    Value key = value::StringVal(attrName);
    Value has = obj.HasIndex(key).Unmark().first;
    if (has.IsKnown() && has.True()) return {obj.Index(key), {}};
    return Fail("Missing map element", base::Sprintf("This map does not have an element with the key %q.", attrName),
                srcRange);
  }
  if (ty.IsDynamic()) return {value::DynamicVal(), {}};
  if (ty.IsList() && ty.ElementType().IsObject()) {
    // The name is repeated in the suggestion only if the elements really have it; otherwise the
    // advice stays general.
    if (ty.ElementType().HasAttribute(attrName)) {
      return Fail("Unsupported attribute",
                  base::Sprintf("Can't access attributes on a list of objects. Did you mean to access attribute %q for "
                                "a specific element of the list, or across all elements of the list?",
                                attrName),
                  srcRange);
    }
    return Fail("Unsupported attribute",
                "Can't access attributes on a list of objects. Did you mean to access an attribute for a specific "
                "element of the list, or across all elements of the list?",
                srcRange);
  }
  if (ty.IsSet() && ty.ElementType().IsObject()) {
    return Fail("Unsupported attribute",
                "Can't access attributes on a set of objects. Did you mean to access an attribute across all elements "
                "of the set?",
                srcRange);
  }
  if (ty.IsPrimitive()) {
    return Fail("Unsupported attribute",
                base::Sprintf("Can't access attributes on a primitive-typed value (%s).", ty.FriendlyName()), srcRange);
  }
  // Reached by tuples, and by lists and sets whose elements are not objects.
  return Fail("Unsupported attribute", "This value does not have any attributes.", srcRange);
}

}  // namespace zeft
