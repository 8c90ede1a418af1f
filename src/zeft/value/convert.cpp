/*
 * Converts values from one type to another and finds a common type for several. CanConvert first
 * judges by types alone; ConvertImpl then deals with marks, nulls and unknowns, and ConvertKnown
 * builds the result, going back to ConvertImpl for each element. Unification works out a common
 * type and one conversion per input, and collection conversions use it in turn when the wanted
 * element type is dynamic. The unsafe flag is passed down the whole recursion and admits
 * conversions that can fail on the value itself, such as string to number.
 */
#include "zeft/value/convert.h"

#include "base/fmt.h"
#include "costscope/costscope.h"

namespace zeft::value {

namespace {

// Declared ahead because AllConvert and CanConvert call each other.
bool CanConvert(const Type& in, const Type& out, bool unsafe);

// With no input types the answer is true, so an empty tuple may become a list of any element type.
bool AllConvert(const std::vector<Type>& ins, const Type& out, bool unsafe) {
  for (const Type& t : ins) {
    if (!CanConvert(t, out, unsafe)) return false;
  }
  return true;
}

std::vector<Type> AttrTypes(const Type& t) {
  std::vector<Type> v;
  for (const auto& [k, a] : t.AttributeTypes()) v.push_back(a);
  return v;
}

// True means only that a conversion may be tried. With unsafe set, string to number passes here,
// yet the text "abc" is still refused by ConvertKnown.
bool CanConvert(const Type& in, const Type& out, bool unsafe) {
  // A dynamic type on either side passes, since the types alone cannot settle the matter.
  if (out.IsDynamic() || in.IsDynamic() || in.Equals(out)) return true;
  switch (out.kind()) {
    case Kind::kString:
      // Needs no unsafe flag, as a number or bool can be written as text whatever its value.
      return in.IsNumber() || in.IsBool();
    case Kind::kNumber:
    case Kind::kBool:
      return unsafe && in.IsString();
    case Kind::kList:
    case Kind::kSet:
      if (in.IsList() || in.IsSet()) return CanConvert(in.ElementType(), out.ElementType(), unsafe);
      if (in.IsTuple()) return AllConvert(in.TupleElementTypes(), out.ElementType(), unsafe);
      return false;
    case Kind::kMap:
      if (in.IsMap()) return CanConvert(in.ElementType(), out.ElementType(), unsafe);
      if (in.IsObject()) return AllConvert(AttrTypes(in), out.ElementType(), unsafe);
      return false;
    case Kind::kTuple: {
      const auto& want = out.TupleElementTypes();
      if (in.IsTuple()) {
        const auto& have = in.TupleElementTypes();
        if (have.size() != want.size()) return false;
        for (size_t i = 0; i < want.size(); i++) {
          if (!CanConvert(have[i], want[i], unsafe)) return false;
        }
        return true;
      }
      // A list or set type does not tell its length, so only the element type is checked here;
      // ConvertKnown compares the counts.
      if (unsafe && (in.IsList() || in.IsSet())) {
        for (const Type& w : want) {
          if (!CanConvert(in.ElementType(), w, unsafe)) return false;
        }
        return true;
      }
      return false;
    }
    case Kind::kObject: {
      if (in.IsObject()) {
        // Only the wanted attributes are looked at, so an object with extra ones still passes.
        for (const auto& [name, w] : out.AttributeTypes()) {
          if (!in.HasAttribute(name) || !CanConvert(in.AttributeType(name), w, unsafe)) return false;
        }
        return true;
      }
      // Which keys a map holds is known only from the value, so missing and surplus keys are found
      // later, in ConvertKnown.
      if (unsafe && in.IsMap()) {
        for (const auto& [name, w] : out.AttributeTypes()) {
          if (!CanConvert(in.ElementType(), w, unsafe)) return false;
        }
        return true;
      }
      return false;
    }
    default:
      return false;
  }
}

// Why v's type cannot become want at all.
std::string MismatchMessage(const Type& in, const Type& want) {
  // Missing attributes are reported before mismatched ones. The first loop also guarantees that
  // each name asked of in.AttributeType in the second one exists.
  if (want.IsObject() && in.IsObject()) {
    for (const auto& [name, w] : want.AttributeTypes()) {
      if (!in.HasAttribute(name)) return base::Sprintf("attribute %q is required", name);
    }
    for (const auto& [name, w] : want.AttributeTypes()) {
      if (!CanConvert(in.AttributeType(name), w, true)) {
        return base::Sprintf("attribute %q: %s", name, MismatchMessage(in.AttributeType(name), w));
      }
    }
  }
  if (want.IsTuple() && in.IsTuple()) {
    const auto& w = want.TupleElementTypes();
    const auto& h = in.TupleElementTypes();
    if (w.size() != h.size()) return base::Sprintf("tuple required with %d elements", w.size());
    for (size_t i = 0; i < w.size(); i++) {
      // The recursion names the path to the mismatch, putting "element 1: " before the message for
      // the inner types, with indexes from 0.
      if (!CanConvert(h[i], w[i], true)) return base::Sprintf("element %d: %s", i, MismatchMessage(h[i], w[i]));
    }
  }
  if (want.IsObject()) return "object required";
  if (want.IsTuple()) return "tuple required";
  return want.FriendlyName() + " required";
}

// Declared ahead because the element helpers below unify types, while unification makes
// conversions that lead back to them.
Unified UnifyImpl(const std::vector<Type>& types, bool unsafe);

base::Result<Value> ConvertImpl(const Value& v, const Type& want, bool unsafe);

// The prefix is only made when there is an error to put it on.
template <class Prefix>
base::Result<Value> WithPrefix(base::Result<Value> r, Prefix&& prefix) {
  if (r.ok()) return r;
  // Each level adds its own prefix on the way out, so the outermost comes first, as in: element 2:
  // attribute "a": a number is required.
  return base::Wrap(prefix() + r.error().Message(), r.error());
}

// The element type a collection conversion aims at: want's element type, or,
// where that has dynamic parts, the unification of the value's element types.
base::Result<Type> TargetElementType(const Type& wantElem, const std::vector<Type>& have, bool unsafe,
                                     const char* kind) {
  // A fully decided element type is used as it stands, without looking at the elements.
  if (!wantElem.HasDynamicTypes()) return wantElem;
  if (!wantElem.IsDynamic()) {
    // Partly dynamic (e.g. list of list of dynamic): convert elements as asked.
    return wantElem;
  }
  // Elements of the dynamic type (unknown or null, type undecided) take the
  // type the others agree on.
  std::vector<Type> decided;
  for (const Type& t : have) {
    if (!t.IsDynamic()) decided.push_back(t);
  }
  // With no elements, or only undecided ones, there is nothing to unify and the element type stays
  // dynamic.
  if (decided.empty()) return wantElem;
  // For a tuple of a number and a string, the unified type is string, so the number is turned into
  // text.
  Unified u = UnifyImpl(decided, unsafe);
  if (u.type.IsNil()) return base::New(base::Sprintf("all %s elements must have the same type", kind));
  return u.type;
}

// Elements converted towards a partly dynamic type may still differ in type
// (list of list of string beside list of list of number); bring them to one
// common type or fail.
base::Result<std::vector<Value>> Homogeneous(std::vector<Value> elems, bool unsafe, const char* kind) {
  // Must come before the loop, which compares against front().
  if (elems.empty()) return elems;
  std::vector<Type> types;
  bool same = true;
  for (const Value& e : elems) {
    if (!e.type().Equals(elems.front().type())) same = false;
    types.push_back(e.type());
  }
  if (same) return elems;
  Unified u = UnifyImpl(types, unsafe);
  // A dynamic common type is refused as well, because it would leave the elements with differing
  // types.
  if (u.type.IsNil() || u.type.IsDynamic()) {
    return base::New(base::Sprintf("all %s elements must have the same type", kind));
  }
  for (size_t i = 0; i < elems.size(); i++) {
    // An empty conversion marks an element that needs no change.
    if (!u.conversions[i]) continue;
    ASSIGN_OR_RETURN(elems[i], u.conversions[i](elems[i]));
  }
  // A conversion towards a type with dynamic parts can return a value of a more definite type, so
  // the results are compared with the common type once more.
  for (const Value& e : elems) {
    if (!e.type().Equals(u.type)) return base::New(base::Sprintf("all %s elements must have the same type", kind));
  }
  return elems;
}

// Expects a value that is known, not null and stripped of marks, with a type pair CanConvert has
// accepted. ConvertImpl sees to all of this before the call.
base::Result<Value> ConvertKnown(const Value& v, const Type& want, bool unsafe) {
  const Type& in = v.type();
  switch (want.kind()) {
    case Kind::kString:
      if (in.IsNumber()) return StringVal(v.AsNumber().String());
      if (in.IsBool()) return StringVal(v.True() ? "true" : "false");
      break;
    case Kind::kNumber:
      if (in.IsString()) {
        auto n = Number::Parse(v.AsString());
        // The type check let the string through, so text that is not a number is first refused
        // here.
        if (!n) return base::New("a number is required");
        return NumberVal(std::move(*n));
      }
      break;
    case Kind::kBool:
      if (in.IsString()) {
        // Only these two exact spellings count; "True" or "1" is an error.
        if (v.AsString() == "true") return True();
        if (v.AsString() == "false") return False();
        return base::New("a bool is required");
      }
      break;
    case Kind::kList:
    case Kind::kSet: {
      const char* kind = want.IsList() ? "list" : "set";
      const auto& elems = v.Elements();
      std::vector<Type> have;
      // The types come from the elements themselves, so a tuple with mixed element types is
      // handled by the same code as a list or set.
      for (const Value& e : elems) have.push_back(e.type());
      ASSIGN_OR_RETURN(Type et, TargetElementType(want.ElementType(), have, unsafe, kind));
      std::vector<Value> out;
      out.reserve(elems.size());
      for (size_t i = 0; i < elems.size(); i++) {
        ASSIGN_OR_RETURN(Value e,
                         WithPrefix(ConvertImpl(elems[i], et, unsafe), [&] { return base::Sprintf("element %d: ", i); }));
        out.push_back(std::move(e));
      }
      // An empty collection has no element to take a type from, so the element type is passed in
      // explicitly.
      if (out.empty()) return want.IsList() ? ListValEmpty(et) : SetValEmpty(et);
      // The elements may still differ in type when the target was partly dynamic, and must agree
      // before a list or set is built.
      ASSIGN_OR_RETURN(out, Homogeneous(std::move(out), unsafe, kind));
      return want.IsList() ? ListVal(std::move(out)) : SetVal(std::move(out));
    }
    case Kind::kMap: {
      // Maps and objects are both read through Attributes, so one loop serves either input.
      const auto& attrs = v.Attributes();
      std::vector<Type> have;
      for (const auto& [k, e] : attrs) have.push_back(e.type());
      ASSIGN_OR_RETURN(Type et, TargetElementType(want.ElementType(), have, unsafe, "map"));
      std::map<std::string, Value> out;
      for (const auto& [k, e] : attrs) {
        // A plain reference is made for the lambda, because structured bindings cannot be captured
        // before C++20.
        const std::string& key = k;
        ASSIGN_OR_RETURN(Value c,
                         WithPrefix(ConvertImpl(e, et, unsafe), [&] { return base::Sprintf("element %q: ", key); }));
        out.emplace(k, std::move(c));
      }
      if (out.empty()) return MapValEmpty(et);
      std::vector<std::string> keys;
      std::vector<Value> vals;
      // Homogeneous takes a vector, so the map is split into two lists in the same order, and
      // index i pairs key and value again afterwards.
      for (auto& [k, e] : out) keys.push_back(k), vals.push_back(e);
      ASSIGN_OR_RETURN(vals, Homogeneous(std::move(vals), unsafe, "map"));
      for (size_t i = 0; i < keys.size(); i++) out[keys[i]] = vals[i];
      return MapVal(std::move(out));
    }
    case Kind::kTuple: {
      const auto& w = want.TupleElementTypes();
      const auto& elems = v.Elements();
      // This catches lists and sets of the wrong length, which CanConvert could not see.
      if (elems.size() != w.size()) return base::New(base::Sprintf("tuple required with %d elements", w.size()));
      std::vector<Value> out;
      for (size_t i = 0; i < w.size(); i++) {
        ASSIGN_OR_RETURN(Value e,
                         WithPrefix(ConvertImpl(elems[i], w[i], unsafe), [&] { return base::Sprintf("element %d: ", i); }));
        out.push_back(std::move(e));
      }
      return TupleVal(std::move(out));
    }
    case Kind::kObject: {
      const auto& attrs = v.Attributes();
      std::map<std::string, Value> out;
      // The result is built from the wanted names, so extra attributes of an input object are
      // dropped without an error.
      for (const auto& [name, w] : want.AttributeTypes()) {
        auto it = attrs.find(name);
        if (it == attrs.end()) return base::New(base::Sprintf("attribute %q is required", name));
        const std::string& attr = name;
        ASSIGN_OR_RETURN(Value e, WithPrefix(ConvertImpl(it->second, w, unsafe),
                                             [&] { return base::Sprintf("attribute %q: ", attr); }));
        out.emplace(name, std::move(e));
      }
      // A map is treated more strictly than an object. If only a is wanted, a map with keys a and
      // b fails on "b", while an object with a and b becomes one with just a.
      if (in.IsMap()) {
        for (const auto& [k, e] : attrs) {
          if (!want.HasAttribute(k)) return base::New(base::Sprintf("unsupported attribute %q", k));
        }
      }
      return ObjectVal(std::move(out));
    }
    default:
      break;
  }
  return base::New(MismatchMessage(in, want));
}

base::Result<Value> ConvertImpl(const Value& v, const Type& want, bool unsafe) {
  // Within a decode, each conversion (of each element) checks the decode's
  // memory and time.
  costscope::Check();
  if (v.IsNil()) return base::New("no value to convert");
  // Returned untouched, with its marks still on. This also keeps a value's own type when a dynamic
  // one is asked for.
  if (want.IsDynamic() || v.type().Equals(want)) return v;
  // The marks come off so that the value can be inspected, and each successful return below puts
  // them back; a new return path must do the same.
  auto [u, marks] = v.Unmark();
  const Type& in = u.type();
  // Has to precede the null and unknown cases, otherwise a null of an unsuited type would be
  // accepted.
  if (!CanConvert(in, want, unsafe)) return base::New(MismatchMessage(in, want));
  // A null stays null and only takes on the wanted type.
  if (u.IsNull()) return NullVal(want).WithMarks(marks);
  if (!u.IsKnown()) {
    Value r = UnknownVal(want);
    // The knowledge that an unknown value is not null survives the change of type; no other
    // refinement is carried over.
    if (u.Range().DefinitelyNotNull()) r = r.Refine().NotNull().NewValue();
    return r.WithMarks(marks);
  }
  ASSIGN_OR_RETURN(Value r, ConvertKnown(u, want, unsafe));
  return r.WithMarks(marks);
}

Conversion MakeConversion(const Type& in, const Type& out, bool unsafe) {
  // An empty function tells the caller that the types cannot be converted.
  if (!CanConvert(in, out, unsafe)) return nullptr;
  // The target type is captured by copy, so the function may outlive the arguments it was made
  // from.
  return [out, unsafe](const Value& v) { return ConvertImpl(v, out, unsafe); };
}

// Callers recognise failure by the nil type of a default Unified.
Unified Fail() { return Unified{}; }

// The common type of the given types, or the absent type.
Type CommonType(const std::vector<Type>& types, bool unsafe) {
  // Needs at least one type: UnifyImpl turns away an empty list, and the recursive calls pass one
  // entry per input or check first.
  const Type& first = types.front();
  bool allEqual = true;
  for (const Type& t : types) {
    // A single dynamic type decides the whole result, whatever the others are.
    if (t.IsDynamic()) return Type::Dynamic();
    if (!t.Equals(first)) allEqual = false;
  }
  if (allEqual) return first;

  // The all-flags start true and are cleared by the first type that does not fit; anyString works
  // the other way round.
  bool allPrimitive = true, anyString = false;
  bool allObject = true, allTuple = true, allList = true, allSet = true, allMap = true;
  bool listOrTuple = true, setOrTuple = true, mapOrObject = true;
  for (const Type& t : types) {
    allPrimitive &= t.IsPrimitive();
    anyString |= t.IsString();
    allObject &= t.IsObject();
    allTuple &= t.IsTuple();
    allList &= t.IsList();
    allSet &= t.IsSet();
    allMap &= t.IsMap();
    listOrTuple &= t.IsList() || t.IsTuple();
    setOrTuple &= t.IsSet() || t.IsTuple();
    mapOrObject &= t.IsMap() || t.IsObject();
  }
  // Number and string meet as string, but number and bool without a string have no common type.
  if (allPrimitive) return anyString ? Type::String() : Type();
  if (allObject) {
    const auto& names = first.AttributeTypes();
    for (const Type& t : types) {
      // Equal counts together with every name of the first being present mean that the sets of
      // names are the same.
      if (t.AttributeTypes().size() != names.size()) return Type();
      for (const auto& [n, a] : names) {
        if (!t.HasAttribute(n)) return Type();
      }
    }
    std::map<std::string, Type> attrs;
    for (const auto& [n, a] : names) {
      std::vector<Type> ts;
      for (const Type& t : types) ts.push_back(t.AttributeType(n));
      // Attributes are unified one by one, so an object with a number a and one with a string a
      // give an object with a string a.
      Type c = CommonType(ts, unsafe);
      if (c.IsNil()) return Type();
      attrs.emplace(n, c);
    }
    return Type::Object(std::move(attrs));
  }
  if (allTuple) {
    size_t n = first.TupleElementTypes().size();
    for (const Type& t : types) {
      // Tuples of different lengths have no common type; they are not turned into a list here.
      if (t.TupleElementTypes().size() != n) return Type();
    }
    std::vector<Type> elems;
    for (size_t i = 0; i < n; i++) {
      std::vector<Type> ts;
      for (const Type& t : types) ts.push_back(t.TupleElementTypes()[i]);
      Type c = CommonType(ts, unsafe);
      if (c.IsNil()) return Type();
      elems.push_back(c);
    }
    return Type::Tuple(std::move(elems));
  }
  // Pools the element types of all inputs. A list of number beside a tuple of string and bool
  // gives number, string and bool, hence a list of string.
  auto elementTypes = [&]() {
    std::vector<Type> ts;
    for (const Type& t : types) {
      if (t.IsTuple()) {
        for (const Type& e : t.TupleElementTypes()) ts.push_back(e);
      } else if (t.IsObject()) {
        for (const auto& [n, e] : t.AttributeTypes()) ts.push_back(e);
      } else {
        ts.push_back(t.ElementType());
      }
    }
    return ts;
  };
  if (allList || allSet || allMap || listOrTuple || setOrTuple || mapOrObject) {
    std::vector<Type> ts = elementTypes();
    Type c = ts.empty() ? Type::Dynamic() : CommonType(ts, unsafe);
    if (c.IsNil()) return Type();
    // Tuples follow the collection they are mixed with and become a list or a set. The cases with
    // only tuples or only objects have already returned above.
    if (allList || listOrTuple) return Type::List(c);
    if (allSet || setOrTuple) return Type::Set(c);
    return Type::Map(c);
  }
  // Reached by mixtures such as a list with a set, or a string with a list.
  return Type();
}

Unified UnifyImpl(const std::vector<Type>& types, bool unsafe) {
  if (types.empty()) return Fail();
  for (const Type& t : types) {
    // Nil types are refused up front, so CommonType can use nil to mean that nothing was found.
    if (t.IsNil()) return Fail();
  }
  Type common = CommonType(types, unsafe);
  if (common.IsNil()) return Fail();
  Unified u;
  u.type = common;
  for (const Type& t : types) {
    if (t.Equals(common) || common.IsDynamic()) {
      // Here an empty conversion means that none is needed, not that none exists. The entry is
      // still added so that conversions[i] belongs to types[i].
      u.conversions.push_back(nullptr);
      continue;
    }
    Conversion c = MakeConversion(t, common, unsafe);
    // One input that cannot reach the common type fails the whole unification; no partial list is
    // returned.
    if (!c) return Fail();
    u.conversions.push_back(std::move(c));
  }
  return u;
}

}  // namespace

Conversion GetConversion(const Type& in, const Type& out) { return MakeConversion(in, out, false); }
Conversion GetConversionUnsafe(const Type& in, const Type& out) { return MakeConversion(in, out, true); }

// Works under the unsafe rules, so the string "true" becomes a bool, and text that does not fit
// gives an error.
base::Result<Value> Convert(const Value& v, const Type& want) { return ConvertImpl(v, want, true); }

// Differs from UnifyUnsafe in which conversions to the common type it may use.
Unified Unify(const std::vector<Type>& types) { return UnifyImpl(types, false); }
Unified UnifyUnsafe(const std::vector<Type>& types) { return UnifyImpl(types, true); }

}  // namespace zeft::value
