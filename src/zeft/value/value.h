// Dynamic values of the configuration language.
//
// A Value is an immutable, cheaply copied handle. Every value has a Type and
// is in one of three states: known, null (of its type) or unknown (of its
// type; not yet decided). Any value may carry marks (plain texts that travel
// with the value through operations); an unknown value may carry refinements
// stating what is already known of it (not null, a string prefix, number
// bounds, collection length bounds). A default-constructed Value is the
// absent value (IsNil()), distinct from null and from unknown.
//
// Values are made by the free functions below (StringVal, NumberIntVal,
// ListVal, NullVal, UnknownVal, ...). String values are normalised to NFC
// when made. Maps and objects iterate by key in ascending byte order, lists
// and tuples by position, sets in their canonical order: known elements
// before nulls before unknowns; strings and numbers ascending, false before
// true; other element types by their debugging text.
//
// Misuse that only a programming error can cause (AsString of a number,
// a list of mixed element types, Index of a missing element, ...) throws
// std::logic_error; a function call turns such a throw into a call error.
#pragma once

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zeft/value/number.h"
#include "zeft/value/type.h"

namespace zeft::value {

using Mark = std::string;
using MarkSet = std::set<Mark>;

class Value;
class RefinementBuilder;

// What is known of a value: exact facts for a known value, the refinements
// for an unknown one, nothing beyond the type for an unrefined unknown.
class ValueRange {
 public:
  const Type& type() const { return type_; }
  bool CouldBeNull() const { return !notNull_; }
  bool DefinitelyNotNull() const { return notNull_; }
  // Known prefix of a string value (the whole text when known).
  const std::string& StringPrefix() const { return prefix_; }
  // Number bounds; +-Inf (exclusive) where nothing is known.
  const Number& NumberLowerBound(bool* inclusive) const {
    *inclusive = lowerInc_;
    return lower_;
  }
  const Number& NumberUpperBound(bool* inclusive) const {
    *inclusive = upperInc_;
    return upper_;
  }
  // Collection length bounds; 0 and INT64_MAX where nothing is known.
  int64_t LengthLowerBound() const { return lenLower_; }
  int64_t LengthUpperBound() const { return lenUpper_; }

 private:
  friend class Value;
  friend class RefinementBuilder;
  Type type_;
  bool notNull_ = false;
  std::string prefix_;
  Number lower_ = Number::Infinity(-1);
  bool lowerInc_ = false;
  Number upper_ = Number::Infinity(1);
  bool upperInc_ = false;
  int64_t lenLower_ = 0;
  int64_t lenUpper_ = INT64_MAX;
};

struct ValueImpl;

class Value {
 public:
  Value() = default;  // the absent value

  bool IsNil() const { return impl_ == nullptr; }
  const Type& type() const;

  bool IsNull() const;   // null (marks ignored)
  bool IsKnown() const;  // not unknown (a null is known)
  // Known, and every nested element or attribute wholly known too.
  bool IsWhollyKnown() const;

  // ---- Accessors of known, non-null values (throw std::logic_error otherwise).
  const std::string& AsString() const;
  const Number& AsNumber() const;
  bool True() const;  // the bool's value
  // Elements of a list, set (canonical order) or tuple.
  const std::vector<Value>& Elements() const;
  // Elements of a map or attributes of an object, by key.
  const std::map<std::string, Value>& Attributes() const;
  const std::any& CapsulePayload() const;

  // ---- Collections. Results carry the receiver's marks (and the key's).
  // Length of a list, set, map or tuple as a number value (unknown, refined
  // with the known bounds, when not known). Throws for other kinds or null.
  Value Length() const;
  // Length of a known collection, tuple or object.
  int64_t LengthInt() const;
  // Whether a list/tuple/map has an element at key: a bool value, unknown
  // when the collection or the key is unknown. The key must already have the
  // collection's key type (number for sequences, string for maps).
  Value HasIndex(const Value& key) const;
  // The element at key (see HasIndex); unknown of the element type for an
  // unknown list or map; throws when there is no such element.
  Value Index(const Value& key) const;
  // The attribute of an object; unknown of its type for an unknown object.
  Value GetAttr(const std::string& name) const;
  // True for known, non-null lists, sets, maps, tuples and objects.
  bool CanIterateElements() const;
  // (key, element) pairs in iteration order: positions for lists and
  // tuples, keys for maps and objects, the element itself for sets.
  std::vector<std::pair<Value, Value>> ElementPairs() const;

  // ---- Marks.
  const MarkSet& Marks() const;  // the value's own marks
  bool IsMarked() const;
  bool ContainsMarked() const;  // own or nested marks
  Value WithMark(const Mark& m) const;
  Value WithMarks(const MarkSet& marks) const;
  Value WithSameMarks(const Value& other) const;  // adds other's own marks
  // The value without its own marks, and those marks.
  std::pair<Value, MarkSet> Unmark() const;
  // The value without any marks at any depth, and all those marks.
  std::pair<Value, MarkSet> UnmarkDeep() const;

  // ---- Refinements.
  RefinementBuilder Refine() const;
  ValueRange Range() const;

  // ---- Equality.
  // Structural identity: same type, state, marks, refinements and content.
  bool RawEquals(const Value& o) const;
  // Language equality as a bool value: unknown when it cannot be decided
  // yet; nulls are equal to each other only; values of different types are
  // unequal. Carries the marks of both operands.
  Value Equals(const Value& o) const;

  // Source-like debugging text ("zeft.StringVal(\"a\")").
  std::string GoString() const;
  std::string String() const { return GoString(); }

  const ValueImpl* impl() const { return impl_.get(); }

 private:
  friend struct ValueFactory;
  friend class RefinementBuilder;
  explicit Value(std::shared_ptr<const ValueImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const ValueImpl> impl_;
};

// ---- Making values.
Value StringVal(std::string_view s);  // normalised to NFC
Value NumberVal(Number n);
Value NumberIntVal(int64_t n);
Value NumberFloatVal(double f);
// Parses decimal text (see Number::Parse); fails with "a number is required".
base::Result<Value> ParseNumberVal(std::string_view text);
Value BoolVal(bool b);
Value True();
Value False();
Value Zero();
Value PositiveInfinity();
Value NegativeInfinity();
// Non-empty collections; every element must have the same type.
Value ListVal(std::vector<Value> elems);
Value ListValEmpty(Type elem);
// Sets: equal known elements are merged; element marks move onto the set.
Value SetVal(std::vector<Value> elems);
Value SetValEmpty(Type elem);
Value MapVal(std::map<std::string, Value> elems);
Value MapValEmpty(Type elem);
Value ObjectVal(std::map<std::string, Value> attrs);
Value EmptyObjectVal();
Value TupleVal(std::vector<Value> elems);
Value EmptyTupleVal();
Value CapsuleVal(Type capsuleType, std::any payload);
Value NullVal(Type t);
Value UnknownVal(Type t);
// The unknown value of the dynamic type.
Value DynamicVal();

// A prefix of s that no text appended to s can change under NFC and
// grapheme segmentation (the rule a string-prefix refinement stores).
std::string SafeStringPrefix(std::string_view s);

// Builds a refined copy of an unknown value. On known values (and on the
// unknown value of the dynamic type) every refinement is ignored.
class RefinementBuilder {
 public:
  explicit RefinementBuilder(Value v);
  RefinementBuilder& NotNull();
  // Makes the value null of its type.
  RefinementBuilder& Null();
  // A known prefix, cut to a safe prefix first (SafeStringPrefix).
  RefinementBuilder& StringPrefix(std::string_view prefix);
  // A known prefix taken exactly as given (the caller knows it is safe).
  RefinementBuilder& StringPrefixFull(std::string_view prefix);
  RefinementBuilder& NumberRangeLowerBound(const Number& n, bool inclusive);
  RefinementBuilder& NumberRangeUpperBound(const Number& n, bool inclusive);
  RefinementBuilder& NumberRangeInclusive(const Number& lo, const Number& hi) {
    NumberRangeLowerBound(lo, true);
    return NumberRangeUpperBound(hi, true);
  }
  RefinementBuilder& CollectionLengthLowerBound(int64_t n);
  RefinementBuilder& CollectionLengthUpperBound(int64_t n);
  RefinementBuilder& CollectionLength(int64_t n) {
    CollectionLengthLowerBound(n);
    return CollectionLengthUpperBound(n);
  }
  // The refined value (a known value where the refinements decide it:
  // equal inclusive number bounds, or a non-null collection of length 0).
  Value NewValue() const;

 private:
  Value v_;
  bool active_;
  bool null_ = false;
  ValueRange r_;
};

// Canonical total order of set elements (negative, 0, positive).
int CompareSetElements(const Value& a, const Value& b);

}  // namespace zeft::value
