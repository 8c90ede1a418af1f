/*
 * Implements immutable values that are known, null or unknown, have a type and may carry marks. A
 * Value points to a shared ValueImpl; operations that change something copy that implementation,
 * edit the copy and wrap it again, so other holders see no change. Builders derive the type from
 * the elements, accessors check presence, state and type before reading the payload, and marks on
 * containers and keys flow onto results. An unknown can hold a range of what is still possible,
 * narrowed through RefinementBuilder and read back by Range, which Length and Equals use to answer
 * as exactly as they can. Misuse throws std::logic_error.
 */
#include "zeft/value/value.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <variant>

#include "base/fmt.h"
#include "zeft/value/unicode.h"

namespace zeft::value {

// Null counts as known: its content is settled, there is just nothing in it. The absent value is
// none of these states; it is a Value with no implementation at all.
enum class State : uint8_t { kKnown, kNull, kUnknown };

// A map's or object's entries, kept apart so that the payload stays as wide
// as a string or number rather than a map. Copies are deep.
class BoxedMap {
 public:
  using Map = std::map<std::string, Value>;
  explicit BoxedMap(Map m) : m_(std::make_unique<Map>(std::move(m))) {}
  BoxedMap(const BoxedMap& o) : m_(std::make_unique<Map>(o.get())) {}
  BoxedMap(BoxedMap&&) noexcept = default;
  BoxedMap& operator=(const BoxedMap& o) {
    if (this != &o) m_ = std::make_unique<Map>(o.get());
    return *this;
  }
  BoxedMap& operator=(BoxedMap&&) noexcept = default;
  // A moved-from box holds a null pointer, so the read-only accessor falls back to a shared empty
  // map instead of dereferencing it.
  const Map& get() const {
    static const Map none;
    return m_ ? *m_ : none;
  }
  // Has no such fallback: it must not be called on a box that has been moved from.
  Map& get() { return *m_; }

 private:
  std::unique_ptr<Map> m_;
};

// An unknown value's refinements, absent when it has none.
using Refinements = std::shared_ptr<const ValueRange>;

using Payload = std::variant<std::monostate, std::string, bool, Number, std::vector<Value>, BoxedMap, std::any,
                             Refinements>;

// Both overloads give null when the payload holds something other than a map, so callers use them
// as a type test and an accessor in one.
const std::map<std::string, Value>* MapOf(const Payload& p) {
  const auto* m = std::get_if<BoxedMap>(&p);
  return m ? &m->get() : nullptr;
}
std::map<std::string, Value>* MapOf(Payload& p) {
  auto* m = std::get_if<BoxedMap>(&p);
  return m ? &m->get() : nullptr;
}

// A value's own marks. Most values have none, and then nothing is allocated
// and the implementation stays small (an empty set alone would take 48 bytes).
class ImplMarks {
 public:
  ImplMarks() = default;
  ImplMarks(const ImplMarks& o) : set_(copyOf(o)) {}
  ImplMarks(ImplMarks&&) noexcept = default;
  ImplMarks& operator=(const ImplMarks& o) {
    if (this != &o) set_ = copyOf(o);
    return *this;
  }
  ImplMarks& operator=(ImplMarks&&) noexcept = default;

  // A null set_ reads as one shared static empty set, so callers need not tell "no marks" from
  // "nothing allocated".
  operator const MarkSet&() const {  // NOLINT: reads as the set
    static const MarkSet none;
    return set_ ? *set_ : none;
  }
  bool empty() const { return !set_ || set_->empty(); }
  // begin() and end() must come from the same set object to form a valid range; with nothing
  // allocated both refer to the static one.
  MarkSet::const_iterator begin() const { return static_cast<const MarkSet&>(*this).begin(); }
  MarkSet::const_iterator end() const { return static_cast<const MarkSet&>(*this).end(); }
  template <class It>
  void insert(It first, It last) {
    // Returning before the allocation keeps set_ null when there is nothing to add.
    if (first == last) return;
    if (!set_) set_ = std::make_unique<MarkSet>();
    set_->insert(first, last);
  }
  void clear() { set_.reset(); }
  // Compares contents rather than pointers, so a null set_ equals an allocated set that is empty.
  friend bool operator==(const ImplMarks& a, const ImplMarks& b) {
    return static_cast<const MarkSet&>(a) == static_cast<const MarkSet&>(b);
  }

 private:
  // An empty source yields null, so copying also drops a set that was allocated but holds nothing.
  static std::unique_ptr<MarkSet> copyOf(const ImplMarks& o) {
    return o.empty() ? nullptr : std::make_unique<MarkSet>(*o.set_);
  }
  std::unique_ptr<MarkSet> set_;
};

// What data holds follows from state and type: monostate for null, monostate or Refinements for
// unknown. A known list, set or tuple holds a vector, a map or object a BoxedMap, and a capsule a
// std::any. The accessors' std::get calls rely on this pairing and throw bad_variant_access if it
// is broken.
struct ValueImpl {
  Type type;
  State state = State::kKnown;
  Payload data;
  ImplMarks marks;
};

// Make and Modified both end here, where the finished implementation becomes const and shared.
// Changes have to be made before this call.
struct ValueFactory {
  static Value Make(ValueImpl impl) { return Value(std::make_shared<const ValueImpl>(std::move(impl))); }
};

namespace {

[[noreturn]] void Misuse(const std::string& what) { throw std::logic_error(what); }

// The default payload is monostate, which is what null and unrefined unknown values carry.
Value Make(Type t, State s, Payload p = {}) {
  ValueImpl impl;
  impl.type = std::move(t);
  impl.state = s;
  impl.data = std::move(p);
  return ValueFactory::Make(std::move(impl));
}

// A copy of v's implementation with something changed.
template <class F>
Value Modified(const Value& v, F&& change) {
  // Copies the payload's vector or map, but the Values inside still share their implementations
  // with the original. v must be present, since its implementation is dereferenced unchecked;
  // callers test that first.
  ValueImpl impl = *v.impl();
  change(impl);
  return ValueFactory::Make(std::move(impl));
}

const MarkSet& NoMarks() {
  static const MarkSet m;
  return m;
}

void CheckPresent(const Value& v, const char* op) {
  if (v.IsNil()) Misuse(std::string(op) + " on the absent value");
}

// The order matters for the message: IsKnown is false for an absent value too, so absence has to
// be ruled out first.
void CheckKnownNotNull(const Value& v, const char* op) {
  CheckPresent(v, op);
  if (!v.IsKnown()) Misuse(std::string(op) + " on an unknown value");
  if (v.IsNull()) Misuse(std::string(op) + " on a null value");
}

}  // namespace

// ---------------------------------------------------------------- basics

const Type& Value::type() const {
  // The absent value reports a default-constructed Type, so type() can be called without a check;
  // the static gives the returned reference something lasting to refer to.
  static const Type nil;
  return impl_ ? impl_->type : nil;
}

// False for both the absent value and unknowns, even an unknown that may turn out to be null.
bool Value::IsNull() const { return impl_ && impl_->state == State::kNull; }
bool Value::IsKnown() const { return impl_ && impl_->state != State::kUnknown; }

// Looks through nested elements, where IsKnown sees the top level only: a list holding one unknown
// element is known but not wholly known. A null is wholly known, and the absent value is not.
bool Value::IsWhollyKnown() const {
  if (!IsKnown()) return false;
  if (IsNull()) return true;
  if (auto* v = std::get_if<std::vector<Value>>(&impl_->data)) {
    for (const Value& e : *v) {
      if (!e.IsWhollyKnown()) return false;
    }
  } else if (auto* m = MapOf(impl_->data)) {
    for (const auto& [k, e] : *m) {
      if (!e.IsWhollyKnown()) return false;
    }
  }
  return true;
}

// The reference points into the shared implementation, so it lasts only while some Value still
// holds that implementation. The same goes for the other accessors that return references.
const std::string& Value::AsString() const {
  CheckKnownNotNull(*this, "AsString");
  if (!type().IsString()) Misuse("AsString on a value of type " + type().FriendlyName());
  return std::get<std::string>(impl_->data);
}

const Number& Value::AsNumber() const {
  CheckKnownNotNull(*this, "AsNumber");
  if (!type().IsNumber()) Misuse("AsNumber on a value of type " + type().FriendlyName());
  return std::get<Number>(impl_->data);
}

bool Value::True() const {
  CheckKnownNotNull(*this, "True");
  if (!type().IsBool()) Misuse("True on a value of type " + type().FriendlyName());
  return std::get<bool>(impl_->data);
}

// Serves lists, sets and tuples alike, since they share the vector payload. A set's elements come
// in the order MakeSet sorted them, not the order given.
const std::vector<Value>& Value::Elements() const {
  CheckKnownNotNull(*this, "Elements");
  auto* v = std::get_if<std::vector<Value>>(&impl_->data);
  if (!v) Misuse("Elements on a value of type " + type().FriendlyName());
  return *v;
}

// Serves maps and objects alike; iteration is in key order.
const std::map<std::string, Value>& Value::Attributes() const {
  CheckKnownNotNull(*this, "Attributes");
  auto* m = MapOf(impl_->data);
  if (!m) Misuse("Attributes on a value of type " + type().FriendlyName());
  return *m;
}

const std::any& Value::CapsulePayload() const {
  CheckKnownNotNull(*this, "CapsulePayload");
  auto* a = std::get_if<std::any>(&impl_->data);
  if (!a) Misuse("CapsulePayload on a value of type " + type().FriendlyName());
  return *a;
}

// ---------------------------------------------------------------- making values

Value StringVal(std::string_view s) { return Make(Type::String(), State::kKnown, NormalizeNFC(s)); }
Value NumberVal(Number n) { return Make(Type::Number(), State::kKnown, std::move(n)); }
Value NumberIntVal(int64_t n) { return NumberVal(Number(n)); }
Value NumberFloatVal(double f) { return NumberVal(Number::FromDouble(f)); }
// Bad text is an expected input here, so it comes back as an error result rather than through
// Misuse.
base::Result<Value> ParseNumberVal(std::string_view text) {
  auto n = Number::Parse(text);
  if (!n) return base::New("a number is required");
  return NumberVal(std::move(*n));
}
Value BoolVal(bool b) { return b ? True() : False(); }
// The two bool values are built once and shared, so results of BoolVal cost no allocation and
// RawEquals can match them by pointer.
Value True() {
  static const Value v = Make(Type::Bool(), State::kKnown, true);
  return v;
}
Value False() {
  static const Value v = Make(Type::Bool(), State::kKnown, false);
  return v;
}
Value Zero() { return NumberIntVal(0); }
Value PositiveInfinity() { return NumberVal(Number::Infinity(1)); }
Value NegativeInfinity() { return NumberVal(Number::Infinity(-1)); }

namespace {
// Checks each element against the first one's type and returns a copy of that type, because
// callers move the elements away afterwards. An empty vector is refused as it gives no type to go
// by; the ValEmpty builders take the type explicitly.
Type CommonElementType(const std::vector<Value>& elems, const char* what) {
  if (elems.empty()) Misuse(std::string(what) + " needs at least one element");
  const Type& t = elems.front().type();
  for (const Value& e : elems) {
    // Tested before the type comparison, so that an absent element is reported as such and not as
    // an inconsistent type.
    if (e.IsNil()) Misuse(std::string(what) + " with an absent element");
    if (!e.type().Equals(t)) Misuse(std::string("inconsistent ") + what + " element types");
  }
  return t;
}
}  // namespace

Value ListVal(std::vector<Value> elems) {
  // The type has to be taken in its own statement, before elems is moved into the payload.
  Type t = CommonElementType(elems, "list");
  return Make(Type::List(t), State::kKnown, std::move(elems));
}
Value ListValEmpty(Type elem) { return Make(Type::List(std::move(elem)), State::kKnown, std::vector<Value>{}); }

namespace {
// Builds the form other code relies on: elements unmarked, sorted and without known duplicates.
// Marks found on or inside elements move to the set as a whole. For example "b", a marked "a" and
// a plain "a" become the set "a", "b", with the mark on the set.
Value MakeSet(Type elem, std::vector<Value> elems) {
  MarkSet marks;
  for (Value& e : elems) {
    auto [u, m] = e.UnmarkDeep();
    if (!m.empty()) {
      marks.insert(m.begin(), m.end());
      e = u;
    }
  }
  // The sort must be stable because CompareSetElements calls two unknowns equal, which leaves them
  // in the order given. It also brings equal elements together, which the loop below needs, as it
  // compares neighbours only.
  std::stable_sort(elems.begin(), elems.end(),
                   [](const Value& a, const Value& b) { return CompareSetElements(a, b) < 0; });
  std::vector<Value> out;
  for (Value& e : elems) {
    // Unknown elements are kept even if they look alike, since they may turn out to be different
    // values. Nulls count as known, so repeated nulls of one type fold into one.
    if (!out.empty() && e.IsKnown() && out.back().IsKnown() && e.RawEquals(out.back())) continue;
    out.push_back(std::move(e));
  }
  Value v = Make(Type::Set(std::move(elem)), State::kKnown, std::move(out));
  return marks.empty() ? v : v.WithMarks(marks);
}
}  // namespace

Value SetVal(std::vector<Value> elems) {
  Type t = CommonElementType(elems, "set");
  return MakeSet(t, std::move(elems));
}
Value SetValEmpty(Type elem) { return MakeSet(std::move(elem), {}); }

Value MapVal(std::map<std::string, Value> elems) {
  // CommonElementType takes a vector, so the values are copied into one; the copies share their
  // implementations with the map's entries.
  std::vector<Value> vs;
  for (const auto& [k, v] : elems) vs.push_back(v);
  Type t = CommonElementType(vs, "map");
  return Make(Type::Map(t), State::kKnown, BoxedMap(std::move(elems)));
}
Value MapValEmpty(Type elem) {
  return Make(Type::Map(std::move(elem)), State::kKnown, BoxedMap({}));
}

// The object type is derived from the attributes themselves, so a known object has a value for
// each attribute its type names. GetAttr depends on this when it looks up by name.
Value ObjectVal(std::map<std::string, Value> attrs) {
  std::map<std::string, Type> types;
  for (const auto& [k, v] : attrs) {
    if (v.IsNil()) Misuse("object with an absent attribute value");
    types.emplace(k, v.type());
  }
  return Make(Type::Object(std::move(types)), State::kKnown, BoxedMap(std::move(attrs)));
}
Value EmptyObjectVal() { return ObjectVal({}); }

// The tuple type records each element's type in order, and with it the length, so Length and Index
// can answer from the type when the value is unknown.
Value TupleVal(std::vector<Value> elems) {
  std::vector<Type> types;
  types.reserve(elems.size());
  for (const Value& v : elems) {
    if (v.IsNil()) Misuse("tuple with an absent element");
    types.push_back(v.type());
  }
  return Make(Type::Tuple(std::move(types)), State::kKnown, std::move(elems));
}
Value EmptyTupleVal() { return TupleVal({}); }

Value CapsuleVal(Type capsuleType, std::any payload) {
  if (!capsuleType.IsCapsule()) Misuse("CapsuleVal needs a capsule type");
  return Make(std::move(capsuleType), State::kKnown, std::move(payload));
}

Value NullVal(Type t) { return Make(std::move(t), State::kNull); }
// Starts with no refinements; Refine adds them.
Value UnknownVal(Type t) { return Make(std::move(t), State::kUnknown); }
Value DynamicVal() {
  static const Value v = UnknownVal(Type::Dynamic());
  return v;
}

// ---------------------------------------------------------------- marks

const MarkSet& Value::Marks() const { return impl_ ? static_cast<const MarkSet&>(impl_->marks) : NoMarks(); }
// Looks at the value's own marks only. ContainsMarked also searches the elements.
bool Value::IsMarked() const { return impl_ && !impl_->marks.empty(); }

bool Value::ContainsMarked() const {
  if (IsMarked()) return true;
  if (!impl_) return false;
  if (auto* v = std::get_if<std::vector<Value>>(&impl_->data)) {
    for (const Value& e : *v) {
      if (e.ContainsMarked()) return true;
    }
  } else if (auto* m = MapOf(impl_->data)) {
    for (const auto& [k, e] : *m) {
      if (e.ContainsMarked()) return true;
    }
  }
  return false;
}

Value Value::WithMark(const Mark& m) const { return WithMarks(MarkSet{m}); }

// Adds to the marks already there and never removes any. A value marked a and b, given b, is
// returned as it is; given c, a copy marked a, b and c results.
Value Value::WithMarks(const MarkSet& marks) const {
  CheckPresent(*this, "WithMarks");
  if (marks.empty()) return *this;
  // std::includes needs both ranges sorted in the same order, which iterating ordered sets
  // provides. The test avoids copying the payload when no mark is new.
  bool all = std::includes(impl_->marks.begin(), impl_->marks.end(), marks.begin(), marks.end());
  if (all) return *this;
  return Modified(*this, [&](ValueImpl& i) { i.marks.insert(marks.begin(), marks.end()); });
}

Value Value::WithSameMarks(const Value& other) const { return WithMarks(other.Marks()); }

// Removes the value's own marks and hands them back, so that the caller can put them on whatever
// it computes. Marks on elements stay in place.
std::pair<Value, MarkSet> Value::Unmark() const {
  if (!IsMarked()) return {*this, {}};
  MarkSet m = impl_->marks;
  return {Modified(*this, [](ValueImpl& i) { i.marks.clear(); }), std::move(m)};
}

// Returns the value without marks at any depth, together with the union of the marks removed.
// Which element had which mark is lost.
std::pair<Value, MarkSet> Value::UnmarkDeep() const {
  // Stops the copying early: a subtree without marks keeps its shared implementation.
  if (!ContainsMarked()) return {*this, {}};
  MarkSet all = impl_->marks;
  Value out = Modified(*this, [&](ValueImpl& i) {
    i.marks.clear();
    if (auto* v = std::get_if<std::vector<Value>>(&i.data)) {
      for (Value& e : *v) {
        auto [u, m] = e.UnmarkDeep();
        // Only the copy made by Modified is written to. Elements keep their positions, and a set
        // needs no new sort because MakeSet left no marks in its elements.
        e = u;
        all.insert(m.begin(), m.end());
      }
    } else if (auto* mp = MapOf(i.data)) {
      for (auto& [k, e] : *mp) {
        auto [u, m] = e.UnmarkDeep();
        e = u;
        all.insert(m.begin(), m.end());
      }
    }
  });
  return {out, all};
}

// ---------------------------------------------------------------- collections

bool Value::CanIterateElements() const {
  // An empty collection can still be iterated; null and unknown ones cannot, and ElementPairs
  // refuses them on the strength of this test.
  if (!IsKnown() || IsNull()) return false;
  const Type& t = type();
  return t.IsList() || t.IsSet() || t.IsMap() || t.IsTuple() || t.IsObject();
}

// Counts the stored entries, objects included, and ignores marks. For a set with unknown elements
// this is the largest possible size, where Length gives a range.
int64_t Value::LengthInt() const {
  CheckKnownNotNull(*this, "LengthInt");
  if (auto* v = std::get_if<std::vector<Value>>(&impl_->data)) return static_cast<int64_t>(v->size());
  if (auto* m = MapOf(impl_->data)) {
    return static_cast<int64_t>(m->size());
  }
  Misuse("LengthInt on a value of type " + type().FriendlyName());
}

// The length as a value, carrying the container's marks. It is unknown when the size is not
// settled, so callers that need a plain integer use LengthInt on a known value.
Value Value::Length() const {
  CheckPresent(*this, "Length");
  const Type& t = type();
  if (!(t.IsList() || t.IsSet() || t.IsMap() || t.IsTuple())) {
    Misuse("Length on a value of type " + t.FriendlyName());
  }
  if (IsNull()) Misuse("Length on a null value");
  // The type fixes a tuple's length, so even an unknown tuple gets a known answer.
  if (t.IsTuple()) {
    return NumberIntVal(static_cast<int64_t>(t.TupleElementTypes().size())).WithMarks(Marks());
  }
  if (!IsKnown()) {
    // Carries the length limits over to an unknown number: limits of 2 and 5 give a number from 2
    // to 5. INT64_MAX stands for no upper limit and becomes an exclusive infinity. If both limits
    // are 3, NewValue returns the known number 3.
    ValueRange r = Range();
    Value n = UnknownVal(Type::Number())
                  .Refine()
                  .NotNull()
                  .NumberRangeLowerBound(Number(r.LengthLowerBound()), true)
                  .NumberRangeUpperBound(r.LengthUpperBound() == INT64_MAX ? Number::Infinity(1)
                                                                           : Number(r.LengthUpperBound()),
                                         r.LengthUpperBound() != INT64_MAX)
                  .NewValue();
    return n.WithMarks(Marks());
  }
  if (t.IsSet()) {
    const auto& elems = Elements();
    int64_t known = 0, unknown = 0;
    for (const Value& e : elems) (e.IsKnown() ? known : unknown)++;
    if (unknown > 0) {
      // An unknown element may equal a known one or another unknown, so the size can shrink,
      // though not below 1. A set of one known and two unknown elements has a length from 1 to 3.
      int64_t lo = std::max<int64_t>(known, 1);
      return UnknownVal(Type::Number())
          .Refine()
          .NotNull()
          .NumberRangeInclusive(Number(lo), Number(known + unknown))
          .NewValue()
          .WithMarks(Marks());
    }
  }
  return NumberIntVal(LengthInt()).WithMarks(Marks());
}

namespace {
// The sequence index a number key denotes, if it is a whole number in range.
std::optional<size_t> SequenceIndex(const Value& key, size_t len) {
  const Number& n = key.AsNumber();
  auto i = n.ToInt64();
  if (!i || *i < 0 || static_cast<uint64_t>(*i) >= len) return std::nullopt;
  return static_cast<size_t>(*i);
}
}  // namespace

// Tells whether Index would find an element. A key of an unsuitable type gives false instead of
// throwing, and so does any kind of value other than list, tuple, map or dynamic. The result
// carries the marks of both the container and the key.
Value Value::HasIndex(const Value& key) const {
  CheckPresent(*this, "HasIndex");
  CheckPresent(key, "HasIndex");
  auto [k, kmarks] = key.Unmark();
  MarkSet marks = Marks();
  marks.insert(kmarks.begin(), kmarks.end());
  const Type& t = type();
  if (t.IsList() || t.IsTuple()) {
    if (!k.type().IsNumber() && !k.type().IsDynamic()) return False().WithMarks(marks);
    // Unknowns are handled before nulls, so a null list with an unknown key gives an unknown
    // result, not a Misuse. The result is refined as not null because the answer can only be true
    // or false.
    if (!IsKnown() || !k.IsKnown()) return UnknownVal(Type::Bool()).Refine().NotNull().NewValue().WithMarks(marks);
    if (IsNull() || k.IsNull()) Misuse("HasIndex with a null value");
    return BoolVal(SequenceIndex(k, Elements().size()).has_value()).WithMarks(marks);
  }
  if (t.IsMap()) {
    if (!k.type().IsString() && !k.type().IsDynamic()) return False().WithMarks(marks);
    if (!IsKnown() || !k.IsKnown()) return UnknownVal(Type::Bool()).Refine().NotNull().NewValue().WithMarks(marks);
    if (IsNull() || k.IsNull()) Misuse("HasIndex with a null value");
    return BoolVal(Attributes().count(k.AsString()) > 0).WithMarks(marks);
  }
  if (t.IsDynamic()) return UnknownVal(Type::Bool()).Refine().NotNull().NewValue().WithMarks(marks);
  return False().WithMarks(marks);
}

// Unlike HasIndex, treats a missing element or an unsuitable known key as Misuse, so callers test
// first. Marks of the container and the key are added to those the element already has.
Value Value::Index(const Value& key) const {
  CheckPresent(*this, "Index");
  CheckPresent(key, "Index");
  auto [k, kmarks] = key.Unmark();
  MarkSet marks = Marks();
  marks.insert(kmarks.begin(), kmarks.end());
  const Type& t = type();
  if (t.IsList() || t.IsMap()) {
    // A list or map has one element type, so the result's type is certain even when the container
    // or the key is unknown.
    if (!IsKnown() || !k.IsKnown()) return UnknownVal(t.ElementType()).WithMarks(marks);
    if (IsNull() || k.IsNull()) Misuse("Index with a null value");
    if (t.IsList()) {
      if (!k.type().IsNumber()) Misuse("list index must be a number");
      auto i = SequenceIndex(k, Elements().size());
      if (!i) Misuse("list index out of range");
      return Elements()[*i].WithMarks(marks);
    }
    if (!k.type().IsString()) Misuse("map key must be a string");
    auto it = Attributes().find(k.AsString());
    if (it == Attributes().end()) Misuse("map has no element for key " + base::Quote(k.AsString()));
    return it->second.WithMarks(marks);
  }
  if (t.IsTuple()) {
    if (!k.type().IsNumber() && !k.type().IsDynamic()) Misuse("tuple index must be a number");
    // Tuple elements can differ in type, so without the key not even the result's type is known.
    if (!k.IsKnown()) return DynamicVal().WithMarks(marks);
    if (k.IsNull()) Misuse("Index with a null key");
    // Checked against the type, not the stored elements, so an index past the end is caught for an
    // unknown tuple as well.
    auto i = SequenceIndex(k, t.TupleElementTypes().size());
    if (!i) Misuse("tuple index out of range");
    // With a known index the element's type is certain although its value is not.
    if (!IsKnown()) return UnknownVal(t.TupleElementTypes()[*i]).WithMarks(marks);
    if (IsNull()) Misuse("Index on a null value");
    return Elements()[*i].WithMarks(marks);
  }
  if (t.IsDynamic()) return DynamicVal().WithMarks(marks);
  Misuse("Index on a value of type " + t.FriendlyName());
}

Value Value::GetAttr(const std::string& name) const {
  CheckPresent(*this, "GetAttr");
  const Type& t = type();
  if (t.IsDynamic()) return DynamicVal().WithMarks(Marks());
  if (!t.IsObject()) Misuse("GetAttr on a value of type " + t.FriendlyName());
  // The attribute is checked against the type before the state is looked at, so a wrong name
  // throws for unknown and null objects too.
  if (!t.HasAttribute(name)) Misuse("object has no attribute " + base::Quote(name));
  if (!IsKnown()) return UnknownVal(t.AttributeType(name)).WithMarks(Marks());
  if (IsNull()) Misuse("GetAttr on a null value");
  return Attributes().at(name).WithMarks(Marks());
}

// Lists and tuples pair each element with its index, sets pair it with itself, and maps and
// objects with its key as a string. The container's marks go onto both halves, so taking a value
// apart does not lose them.
std::vector<std::pair<Value, Value>> Value::ElementPairs() const {
  if (!CanIterateElements()) Misuse("ElementPairs on a value that cannot be iterated");
  std::vector<std::pair<Value, Value>> out;
  const MarkSet& marks = Marks();
  const Type& t = type();
  if (t.IsList() || t.IsTuple()) {
    const auto& elems = Elements();
    for (size_t i = 0; i < elems.size(); i++) {
      out.emplace_back(NumberIntVal(static_cast<int64_t>(i)).WithMarks(marks), elems[i].WithMarks(marks));
    }
  } else if (t.IsSet()) {
    for (const Value& e : Elements()) out.emplace_back(e.WithMarks(marks), e.WithMarks(marks));
  } else {
    for (const auto& [k, e] : Attributes()) {
      out.emplace_back(StringVal(k).WithMarks(marks), e.WithMarks(marks));
    }
  }
  return out;
}

// ---------------------------------------------------------------- refinements

std::string SafeStringPrefix(std::string_view s) {
  // Normalized first because StringVal stores strings in this form, and prefixes are later
  // compared with them byte by byte.
  std::string p = NormalizeNFC(s);
  // Drop an incomplete character at the end (a truncated UTF-8 sequence).
  for (size_t back = 1; back <= 3 && back <= p.size(); back++) {
    // Walks back to the last character's lead byte. If p ends in the bytes E2 82, the first step
    // sees a continuation byte, the second finds the lead E2 with a byte missing, and both are
    // cut. Three steps are enough, as a UTF-8 character has at most four bytes and a truncated one
    // at most three.
    auto c = static_cast<unsigned char>(p[p.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    if (c >= 0xC0 && !ValidUTF8(std::string_view(p).substr(p.size() - back))) p.resize(p.size() - back);
    break;
  }
  // Cutting the tail may have left nothing, and clusters.back() below needs at least one cluster.
  if (p.empty()) return p;
  int64_t lb = LastNFCBoundary(p);
  if (lb > 0 && lb < static_cast<int64_t>(p.size())) return p.substr(0, static_cast<size_t>(lb));
  // Drop the last grapheme cluster unless it is one character that nothing
  // can extend: a tab, a space or common punctuation.
  auto clusters = GraphemeClusters(p);
  std::string_view last = clusters.back();
  // Text that follows could join the last character, so it is kept only if it is in this list.
  // Here "ab-" stays whole because '-' is 45, while "abc" loses its 'c', which is 99, and becomes
  // "ab".
  if (last.size() == 1) {
    unsigned char c = static_cast<unsigned char>(last[0]);
    bool safe = c == '\t' || (c >= 32 && c <= 47) || c == 58 || c == 59 || c == 63 || c == 64 ||
                (c >= 91 && c <= 95) || (c >= 123 && c <= 126);
    if (safe) return p;
  }
  p.resize(p.size() - last.size());
  return p;
}

// Refining applies only to unknown values of a definite type. For others the builder stays
// inactive: its setters do nothing and NewValue returns the value as given. Starting from the
// current Range means a second round of refining narrows the first and does not replace it.
RefinementBuilder::RefinementBuilder(Value v) : v_(std::move(v)) {
  CheckPresent(v_, "Refine");
  active_ = !v_.IsKnown() && !v_.type().IsDynamic();
  if (active_) r_ = v_.Range();
}

RefinementBuilder& RefinementBuilder::NotNull() {
  if (active_) r_.notNull_ = true;
  return *this;
}

RefinementBuilder& RefinementBuilder::Null() {
  if (active_) null_ = true;
  return *this;
}

// For a prefix whose last character might still change with what follows, which is trimmed first.
// StringPrefixFull takes the text as it stands, so its caller must know the end is final.
RefinementBuilder& RefinementBuilder::StringPrefix(std::string_view prefix) {
  return StringPrefixFull(SafeStringPrefix(prefix));
}

RefinementBuilder& RefinementBuilder::StringPrefixFull(std::string_view prefix) {
  if (!active_ || !v_.type().IsString()) return *this;
  // Accepts only a longer prefix that extends the present one: after "ab", "abc" is taken, while
  // "a" and "xyz" are ignored.
  if (prefix.size() > r_.prefix_.size() && prefix.substr(0, r_.prefix_.size()) == r_.prefix_) {
    r_.prefix_ = std::string(prefix);
  }
  return *this;
}

RefinementBuilder& RefinementBuilder::NumberRangeLowerBound(const Number& n, bool inclusive) {
  if (!active_ || !v_.type().IsNumber()) return *this;
  int c = n.Compare(r_.lower_);
  // Bounds only tighten. After an inclusive 3, a 2 is ignored, and an exclusive 3 is taken because
  // it rules out 3 itself.
  if (c > 0 || (c == 0 && !inclusive && r_.lowerInc_)) {
    r_.lower_ = n;
    // An infinite bound means no limit and is never stored as inclusive, so NewValue cannot take
    // two equal infinite bounds for a single number.
    r_.lowerInc_ = inclusive && !n.IsInf();
  }
  return *this;
}

RefinementBuilder& RefinementBuilder::NumberRangeUpperBound(const Number& n, bool inclusive) {
  if (!active_ || !v_.type().IsNumber()) return *this;
  int c = n.Compare(r_.upper_);
  // Mirrors the lower bound: a smaller number wins, and at equal numbers exclusive wins over
  // inclusive.
  if (c < 0 || (c == 0 && !inclusive && r_.upperInc_)) {
    r_.upper_ = n;
    r_.upperInc_ = inclusive && !n.IsInf();
  }
  return *this;
}

RefinementBuilder& RefinementBuilder::CollectionLengthLowerBound(int64_t n) {
  const Type& t = v_.type();
  if (!active_ || !(t.IsList() || t.IsSet() || t.IsMap())) return *this;
  // A negative n counts as 0, and the larger of the old and new limit stays.
  r_.lenLower_ = std::max(r_.lenLower_, std::max<int64_t>(n, 0));
  return *this;
}

RefinementBuilder& RefinementBuilder::CollectionLengthUpperBound(int64_t n) {
  const Type& t = v_.type();
  if (!active_ || !(t.IsList() || t.IsSet() || t.IsMap())) return *this;
  r_.lenUpper_ = std::min(r_.lenUpper_, std::max<int64_t>(n, 0));
  return *this;
}

// Returns the simplest value that the refinements leave possible, so the result may be known even
// though the builder began with an unknown. Marks are kept on each path.
Value RefinementBuilder::NewValue() const {
  if (!active_) return v_;
  const Type& t = v_.type();
  const MarkSet& marks = v_.Marks();
  // Null comes first and overrides other refinements, since none of them says anything about a
  // null value.
  if (null_) return NullVal(t).WithMarks(marks);
  // Two inclusive bounds of 4 leave just the number 4. If either bound is exclusive, nothing
  // collapses.
  if (t.IsNumber() && r_.lowerInc_ && r_.upperInc_ && r_.lower_ == r_.upper_) {
    return NumberVal(r_.lower_).WithMarks(marks);
  }
  // An unknown list of at most 0 elements could still be null, so it becomes the empty list only
  // when null is ruled out.
  if (r_.notNull_ && r_.lenUpper_ == 0) {
    if (t.IsList()) return ListValEmpty(t.ElementType()).WithMarks(marks);
    if (t.IsSet()) return SetValEmpty(t.ElementType()).WithMarks(marks);
    if (t.IsMap()) return MapValEmpty(t.ElementType()).WithMarks(marks);
  }
  // Compares with an unrefined range to see whether anything was learned. If not, the original
  // comes back, and no refinement payload is stored or printed.
  ValueRange fresh;
  fresh.type_ = t;
  bool any = r_.notNull_ != fresh.notNull_ || r_.prefix_ != fresh.prefix_ ||
             r_.lower_ != fresh.lower_ || r_.upper_ != fresh.upper_ || r_.lenLower_ != fresh.lenLower_ ||
             r_.lenUpper_ != fresh.lenUpper_;
  if (!any) return v_;
  // Stores a copy of the range, so later calls on this builder do not alter values it has already
  // produced.
  auto refined = std::make_shared<ValueRange>(r_);
  return Modified(v_, [&](ValueImpl& i) { i.data = Refinements(std::move(refined)); });
}

RefinementBuilder Value::Refine() const { return RefinementBuilder(*this); }

// Describes what the value can still be. Known values give exact limits and unknown ones their
// refinements, which lets Equals treat both sides alike. A null gives the default range, not
// refined as not null.
ValueRange Value::Range() const {
  CheckPresent(*this, "Range");
  ValueRange r;
  r.type_ = type();
  if (!IsKnown()) {
    if (const auto* refined = std::get_if<Refinements>(&impl_->data); refined && *refined) {
      r = **refined;
      r.type_ = type();
    }
    return r;
  }
  if (IsNull()) return r;
  r.notNull_ = true;
  const Type& t = type();
  if (t.IsString()) {
    // A known string is its own prefix in full; comparisons that need its exact length also check
    // IsKnown.
    r.prefix_ = AsString();
  } else if (t.IsNumber()) {
    r.lower_ = r.upper_ = AsNumber();
    r.lowerInc_ = r.upperInc_ = !AsNumber().IsInf();
  } else if (t.IsList() || t.IsMap() || t.IsSet()) {
    r.lenLower_ = r.lenUpper_ = LengthInt();
    if (t.IsSet()) {
      int64_t known = 0;
      for (const Value& e : Elements()) known += e.IsKnown() ? 1 : 0;
      // Fewer known elements than stored ones means some are unknown and may coincide with others:
      // two known and one unknown give 2 to 3. Length works out the same limits.
      if (known < r.lenUpper_) r.lenLower_ = std::max<int64_t>(known, 1);
    }
  }
  return r;
}

// ---------------------------------------------------------------- equality

bool Value::RawEquals(const Value& o) const {
  // Also covers two absent values, whose pointers are both null.
  if (impl_ == o.impl_) return true;
  if (!impl_ || !o.impl_) return false;
  if (!type().Equals(o.type()) || impl_->state != o.impl_->state || impl_->marks != o.impl_->marks) {
    return false;
  }
  if (impl_->state == State::kNull) return true;
  if (impl_->state == State::kUnknown) {
    // Compares the ranges, not the payload pointers, so refinements built separately but alike
    // count as the same.
    ValueRange a = Range(), b = o.Range();
    return a.notNull_ == b.notNull_ && a.prefix_ == b.prefix_ && a.lower_ == b.lower_ &&
           a.lowerInc_ == b.lowerInc_ && a.upper_ == b.upper_ && a.upperInc_ == b.upperInc_ &&
           a.lenLower_ == b.lenLower_ && a.lenUpper_ == b.lenUpper_;
  }
  const Type& t = type();
  switch (t.kind()) {
    case Kind::kString:
      return AsString() == o.AsString();
    case Kind::kNumber:
      return AsNumber() == o.AsNumber();
    case Kind::kBool:
      return True() == o.True();
    case Kind::kList:
    case Kind::kSet:
    case Kind::kTuple: {
      const auto &a = Elements(), &b = o.Elements();
      if (a.size() != b.size()) return false;
      // Comparing by position works for sets too, because MakeSet puts their elements in sorted
      // order.
      for (size_t i = 0; i < a.size(); i++) {
        if (!a[i].RawEquals(b[i])) return false;
      }
      return true;
    }
    case Kind::kMap:
    case Kind::kObject: {
      const auto &a = Attributes(), &b = o.Attributes();
      if (a.size() != b.size()) return false;
      // Both maps iterate in key order, so equal maps line up pair by pair. The size check above
      // keeps j from running past its end.
      for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || !i->second.RawEquals(j->second)) return false;
      }
      return true;
    }
    case Kind::kCapsule: {
      const CapsuleOps& ops = t.CapsuleOperations();
      if (ops.RawEquals) return ops.RawEquals(CapsulePayload(), o.CapsulePayload());
      // Without a comparison of its own, a capsule equals only itself, through the pointer test at
      // the top.
      return false;
    }
    default:
      return false;
  }
}

namespace {

Value UnknownBool() { return UnknownVal(Type::Bool()).Refine().NotNull().NewValue(); }

// Equality of two unmarked values: a bool value, possibly unknown.
Value EqualsUnmarked(const Value& a, const Value& b) {
  // Answers false as soon as the known facts rule equality out, true when all is known and
  // matches, and unknown otherwise.
  const Type& ta = a.type();
  const Type& tb = b.type();
  // Nulls.
  if (a.IsNull() || b.IsNull()) {
    // Two nulls are equal whatever their types, so this comes before the type checks.
    if (a.IsNull() && b.IsNull()) return True();
    const Value& other = a.IsNull() ? b : a;
    // A null differs from a known non-null value and from an unknown refined as not null. Any
    // other unknown could still become null.
    if (other.IsKnown() || other.Range().DefinitelyNotNull()) return False();
    return UnknownBool();
  }
  bool dyn = ta.IsDynamic() || tb.IsDynamic();
  if (!dyn && ta.kind() != tb.kind()) return False();
  if (!dyn && !ta.Equals(tb)) {
    // Different types never compare equal, except that an unknown may still
    // hide a type with dynamic parts.
    if (!ta.HasDynamicTypes() && !tb.HasDynamicTypes()) return False();
    // When something is unknown, the comparison goes on although the types differ. An object whose
    // attribute is an unknown of dynamic type may still match one with a string there, and the
    // element loop then finds that pair undecided.
    if (a.IsWhollyKnown() && b.IsWhollyKnown()) return False();
  }
  if (!a.IsKnown() || !b.IsKnown()) {
    if (dyn) return UnknownBool();
    // Decide from what is known of the unknown side, where possible.
    ValueRange ra = a.Range(), rb = b.Range();
    if (ta.IsString()) {
      const std::string& pa = ra.StringPrefix();
      const std::string& pb = rb.StringPrefix();
      size_t n = std::min(pa.size(), pb.size());
      // Only the shared length is compared: a known "dog" and the prefix "ca" differ at the first
      // byte, so the strings cannot be equal.
      if (pa.compare(0, n, pb, 0, n) != 0) return False();
      // A known string shorter than the other side's prefix cannot match: "ca" agrees with "cat"
      // as far as it goes but lacks a character.
      if (a.IsKnown() && a.AsString().size() < pb.size()) return False();
      if (b.IsKnown() && b.AsString().size() < pa.size()) return False();
    } else if (ta.IsNumber()) {
      bool ali, aui, bli, bui;
      const Number& al = ra.NumberLowerBound(&ali);
      const Number& au = ra.NumberUpperBound(&aui);
      const Number& bl = rb.NumberLowerBound(&bli);
      const Number& bu = rb.NumberUpperBound(&bui);
      int c1 = au.Compare(bl);
      // The ranges do not meet if one ends below the other's start, or if they touch at a number
      // that one side excludes. An unknown below an exclusive 5 therefore cannot equal 5.
      if (c1 < 0 || (c1 == 0 && !(aui && bli))) return False();
      int c2 = bu.Compare(al);
      if (c2 < 0 || (c2 == 0 && !(bui && ali))) return False();
    } else if (ta.IsCollection()) {
      // Length ranges that do not overlap settle it: a list of two elements differs from an
      // unknown list of at least three.
      if (ra.LengthUpperBound() < rb.LengthLowerBound() || rb.LengthUpperBound() < ra.LengthLowerBound()) {
        return False();
      }
    }
    return UnknownBool();
  }
  if (dyn) return UnknownBool();
  switch (ta.kind()) {
    case Kind::kString:
      return BoolVal(a.AsString() == b.AsString());
    case Kind::kNumber:
      return BoolVal(a.AsNumber() == b.AsNumber());
    case Kind::kBool:
      return BoolVal(a.True() == b.True());
    case Kind::kList:
    case Kind::kTuple: {
      const auto &ea = a.Elements(), &eb = b.Elements();
      if (ea.size() != eb.size()) return False();
      // A definite mismatch wins over an undecided pair, so the loop runs on after an unknown.
      // [unknown, 1] against [unknown, 2] is false, while [unknown, 1] against [1, 1] is unknown.
      bool unknown = false;
      for (size_t i = 0; i < ea.size(); i++) {
        Value r = EqualsUnmarked(ea[i], eb[i]);
        if (!r.IsKnown()) {
          unknown = true;
        } else if (!r.True()) {
          return False();
        }
      }
      return unknown ? UnknownBool() : True();
    }
    case Kind::kMap:
    case Kind::kObject: {
      const auto &ma = a.Attributes(), &mb = b.Attributes();
      if (ma.size() != mb.size()) return False();
      bool unknown = false;
      for (auto i = ma.begin(), j = mb.begin(); i != ma.end(); ++i, ++j) {
        if (i->first != j->first) return False();
        Value r = EqualsUnmarked(i->second, j->second);
        if (!r.IsKnown()) {
          unknown = true;
        } else if (!r.True()) {
          return False();
        }
      }
      return unknown ? UnknownBool() : True();
    }
    case Kind::kSet: {
      // Unknown elements cannot be paired by position, so only the sizes can decide. A set of two
      // known elements has size 2 and a set of one unknown has size 1, so they differ; overlapping
      // sizes leave the answer unknown.
      if (!a.IsWhollyKnown() || !b.IsWhollyKnown()) {
        ValueRange ra = a.Range(), rb = b.Range();
        if (ra.LengthUpperBound() < rb.LengthLowerBound() || rb.LengthUpperBound() < ra.LengthLowerBound()) {
          return False();
        }
        return UnknownBool();
      }
      // Both sets are unmarked, sorted and without duplicates at this point, so strict comparison
      // gives the right answer.
      return BoolVal(a.RawEquals(b));
    }
    case Kind::kCapsule:
      return BoolVal(a.RawEquals(b));
    default:
      return False();
  }
}

}  // namespace

Value Value::Equals(const Value& o) const {
  CheckPresent(*this, "Equals");
  CheckPresent(o, "Equals");
  // Marks are stripped at all depths for the comparison and then put on the result, because the
  // answer depends on the marked parts. This holds for a false result as well.
  auto [a, ma] = UnmarkDeep();
  auto [b, mb] = o.UnmarkDeep();
  ma.insert(mb.begin(), mb.end());
  return EqualsUnmarked(a, b).WithMarks(ma);
}

// ---------------------------------------------------------------- ordering

int CompareSetElements(const Value& a, const Value& b) {
  // Known non-null values sort first, then nulls, then unknowns, so the parts of a set that can be
  // compared come together at the front.
  auto rank = [](const Value& v) { return !v.IsKnown() ? 2 : (v.IsNull() ? 1 : 0); };
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 2) return 0;  // unknowns keep their relative order
  const Type& ta = a.type();
  const Type& tb = b.type();
  if (!ta.Equals(tb)) {
    // Elements of different types are ordered by the text of their types, which gives a fixed
    // order though it has no meaning of its own.
    std::string na = ta.GoString(), nb = tb.GoString();
    return na < nb ? -1 : (na > nb ? 1 : 0);
  }
  if (ra == 1) return 0;
  switch (ta.kind()) {
    case Kind::kString: {
      int c = a.AsString().compare(b.AsString());
      return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case Kind::kNumber:
      return a.AsNumber().Compare(b.AsNumber());
    case Kind::kBool:
      // False sorts before true.
      return a.True() == b.True() ? 0 : (a.True() ? 1 : -1);
    default: {
      // Other kinds are ordered by their debugging text, so a change to GoString's format also
      // changes the order of such sets. As text, a list holding 10 comes before one holding 2.
      std::string ga = a.GoString(), gb = b.GoString();
      return ga < gb ? -1 : (ga > gb ? 1 : 0);
    }
  }
}

// ---------------------------------------------------------------- debugging text

std::string Value::GoString() const {
  if (!impl_) return "zeft.NilVal";
  std::string s;
  const Type& t = type();
  if (impl_->state == State::kNull) {
    s = "zeft.NullVal(" + t.GoString() + ")";
  } else if (impl_->state == State::kUnknown) {
    s = t.IsDynamic() ? "zeft.DynamicVal" : "zeft.UnknownVal(" + t.GoString() + ")";
    // Only limits that were actually narrowed are printed; infinite bounds, a lower length of 0
    // and an upper length of INT64_MAX mean no limit and are left out.
    if (const auto* refined = std::get_if<Refinements>(&impl_->data); refined && *refined) {
      const ValueRange& r = **refined;
      s += ".Refine()";
      if (r.notNull_) s += ".NotNull()";
      if (!r.prefix_.empty()) s += ".StringPrefix(" + base::Quote(r.prefix_) + ")";
      if (!r.lower_.IsInf()) s += ".NumberLowerBound(" + r.lower_.String() + (r.lowerInc_ ? ", true)" : ", false)");
      if (!r.upper_.IsInf()) s += ".NumberUpperBound(" + r.upper_.String() + (r.upperInc_ ? ", true)" : ", false)");
      if (r.lenLower_ > 0) s += ".CollectionLengthLowerBound(" + std::to_string(r.lenLower_) + ")";
      if (r.lenUpper_ != INT64_MAX) s += ".CollectionLengthUpperBound(" + std::to_string(r.lenUpper_) + ")";
      s += ".NewValue()";
    }
  } else {
    switch (t.kind()) {
      case Kind::kString:
        s = "zeft.StringVal(" + base::Quote(AsString()) + ")";
        break;
      case Kind::kNumber: {
        // Numbers that fit a 64-bit integer print as integers, the rest through the number's own
        // text.
        auto i = AsNumber().ToInt64();
        s = i ? "zeft.NumberIntVal(" + std::to_string(*i) + ")" : "zeft.NumberVal(" + AsNumber().String() + ")";
        break;
      }
      case Kind::kBool:
        s = True() ? "zeft.True" : "zeft.False";
        break;
      case Kind::kList:
      case Kind::kSet:
      case Kind::kTuple: {
        const char* fn = t.IsList() ? "zeft.ListVal" : (t.IsSet() ? "zeft.SetVal" : "zeft.TupleVal");
        const auto& elems = Elements();
        // With no elements to show the type, an empty list or set prints its element type instead.
        // An empty tuple has none to print.
        if (elems.empty()) {
          s = t.IsTuple() ? "zeft.EmptyTupleVal"
                          : std::string(fn) + "Empty(" + t.ElementType().GoString() + ")";
          break;
        }
        s = std::string(fn) + "([]zeft.Value{";
        for (size_t i = 0; i < elems.size(); i++) {
          if (i) s += ", ";
          s += elems[i].GoString();
        }
        s += "})";
        break;
      }
      case Kind::kMap:
      case Kind::kObject: {
        const auto& attrs = Attributes();
        if (attrs.empty()) {
          s = t.IsObject() ? "zeft.EmptyObjectVal" : "zeft.MapValEmpty(" + t.ElementType().GoString() + ")";
          break;
        }
        s = std::string(t.IsMap() ? "zeft.MapVal" : "zeft.ObjectVal") + "(map[string]zeft.Value{";
        bool first = true;
        for (const auto& [k, v] : attrs) {
          if (!first) s += ", ";
          first = false;
          s += base::Quote(k) + ":" + v.GoString();
        }
        s += "})";
        break;
      }
      case Kind::kCapsule: {
        const CapsuleOps& ops = t.CapsuleOperations();
        s = ops.GoString ? ops.GoString(CapsulePayload()) : "zeft.CapsuleVal(" + t.GoString() + ", ...)";
        break;
      }
      default:
        s = "zeft.?";
    }
  }
  // Added after the text for any state, so marked nulls and unknowns show their marks too. Marks
  // on nested elements are already part of the elements' own text.
  for (const Mark& m : impl_->marks) s += ".Mark(" + base::Quote(m) + ")";
  return s;
}

}  // namespace zeft::value
