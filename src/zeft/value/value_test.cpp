/*
 * Checks types and values first against hand-written expectations, then against general laws on
 * pseudo-random input. The fixed tests cover type naming, value states, iteration order, indexing,
 * marks, refinements and equality, several of them as tables walked by one loop. RandomValue then
 * feeds the two property tests, which pass its values through Convert, Equals and UnifyUnsafe. No
 * state is shared between tests: each property test owns a generator with its own fixed seed, so a
 * failure recurs on the next run.
 */
#include "zeft/value/value.h"

#include <gtest/gtest.h>

#include <random>

#include "base/fmt.h"
#include "zeft/value/convert.h"

namespace zeft::value {
namespace {

// Each row is checked through FriendlyName and through the %v verb, so the two outputs have to
// stay identical. Object and tuple rows expect the bare kind, while list, map and set rows spell
// out the element type at every level.
TEST(TypeTest, FriendlyNamesAndEquality) {
  struct Case {
    Type t;
    const char* name;
  } cases[] = {
      {Type::String(), "string"},
      {Type::Number(), "number"},
      {Type::Bool(), "bool"},
      {Type::List(Type::String()), "list of string"},
      {Type::Map(Type::Number()), "map of number"},
      {Type::Set(Type::List(Type::Bool())), "set of list of bool"},
      {Type::Object({{"a", Type::String()}}), "object"},
      {Type::Tuple({Type::Number()}), "tuple"},
      {Type::Dynamic(), "dynamic"},
      {Type::Capsule("expression", typeid(int)), "expression"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FriendlyName(), c.name);
    EXPECT_EQ(base::Sprintf("%v", c.t), c.name);
  }
  EXPECT_EQ(Type::List(Type::String()), Type::List(Type::String()));
  EXPECT_NE(Type::List(Type::String()), Type::Set(Type::String()));
  // The order in which attributes are written is no part of an object type's identity, but the
  // attribute types are, as the next check shows.
  EXPECT_EQ(Type::Object({{"a", Type::String()}, {"b", Type::Bool()}}),
            Type::Object({{"b", Type::Bool()}, {"a", Type::String()}}));
  EXPECT_NE(Type::Object({{"a", Type::String()}}), Type::Object({{"a", Type::Number()}}));
  Type c1 = Type::Capsule("x", typeid(int)), c2 = Type::Capsule("x", typeid(int));
  EXPECT_EQ(c1, c1);
  EXPECT_NE(c1, c2);  // capsule types are equal only to themselves
  EXPECT_EQ(base::Sprintf("%#v", Type::List(Type::String())), "zeft.List(zeft.String)");
}

TEST(ValueTest, StatesAndAccessors) {
  // The literal is a plain e followed by the combining acute accent (two bytes, cc 81). NFC joins
  // them into the single character encoded as c3 a9, so the stored text differs from the bytes
  // passed in.
  Value s = StringVal("e\xcc\x81");
  EXPECT_EQ(s.AsString(), "\xc3\xa9");  // normalised when made
  EXPECT_TRUE(s.IsKnown());
  EXPECT_FALSE(s.IsNull());
  Value n = NullVal(Type::String());
  EXPECT_TRUE(n.IsNull());
  EXPECT_TRUE(n.IsKnown());
  Value u = UnknownVal(Type::Number());
  EXPECT_FALSE(u.IsKnown());
  EXPECT_FALSE(u.IsNull());
  EXPECT_TRUE(Value().IsNil());
  // The tuple itself is known; the unknown second element alone makes IsWhollyKnown false.
  EXPECT_FALSE(TupleVal({True(), DynamicVal()}).IsWhollyKnown());
  EXPECT_THROW(NumberIntVal(1).AsString(), std::logic_error);
  EXPECT_THROW(ListVal({StringVal("a"), NumberIntVal(1)}), std::logic_error);
}

TEST(ValueTest, IterationOrders) {
  // Z is byte 5a, a is 61, b is 62 and the accented letter starts with c3, so upper case comes
  // first and non-ASCII text last. Bytes have to compare as unsigned: as signed chars, c3 would be
  // negative and sort to the front.
  Value m = MapVal({{"b", NumberIntVal(2)}, {"a", NumberIntVal(1)}, {"\xc3\xa9", NumberIntVal(3)}, {"Z", NumberIntVal(0)}});
  std::vector<std::string> keys;
  for (auto& [k, v] : m.ElementPairs()) keys.push_back(k.AsString());
  EXPECT_EQ(keys, (std::vector<std::string>{"Z", "a", "b", "\xc3\xa9"}));  // byte order

  // Six elements go in and five come out, because the second 2 merges with the first. Sorting is
  // by numeric value, so 2 precedes 10, which text order would reverse. The null and the unknown
  // follow the known numbers.
  Value set = SetVal({NumberIntVal(10), NumberIntVal(2), UnknownVal(Type::Number()), NullVal(Type::Number()),
                      NumberIntVal(-1), NumberIntVal(2)});
  std::vector<std::string> got;
  for (const Value& e : set.Elements()) got.push_back(e.GoString());
  EXPECT_EQ(got, (std::vector<std::string>{"zeft.NumberIntVal(-1)", "zeft.NumberIntVal(2)", "zeft.NumberIntVal(10)",
                                           "zeft.NullVal(zeft.Number)", "zeft.UnknownVal(zeft.Number)"}));
  Value bools = SetVal({True(), False(), True()});
  EXPECT_EQ(bools.LengthInt(), 2);
  EXPECT_FALSE(bools.Elements()[0].True());

  Value strs = SetVal({StringVal("b"), StringVal("a"), StringVal("B")});
  EXPECT_EQ(strs.Elements()[0].AsString(), "B");
  EXPECT_EQ(strs.Elements()[2].AsString(), "b");

  Value tup = TupleVal({StringVal("x"), True()});
  auto pairs = tup.ElementPairs();
  EXPECT_EQ(pairs[1].first.AsNumber().ToInt64().value(), 1);
  EXPECT_TRUE(pairs[1].second.True());
}

TEST(ValueTest, IndexLengthAndAttributes) {
  Value l = ListVal({StringVal("a"), StringVal("b")});
  EXPECT_TRUE(l.HasIndex(NumberIntVal(1)).True());
  EXPECT_FALSE(l.HasIndex(NumberIntVal(2)).True());
  // A fractional number has the right key type but names no position, so the answer is a known
  // false and not a throw or an unknown.
  EXPECT_FALSE(l.HasIndex(*ParseNumberVal("0.5")).True());
  EXPECT_FALSE(l.HasIndex(UnknownVal(Type::Number())).IsKnown());
  EXPECT_EQ(l.Index(NumberIntVal(1)).AsString(), "b");
  EXPECT_EQ(l.Length().AsNumber().ToInt64().value(), 2);
  // Bounds on the list's length say nothing about its elements, so Index gives a plain unknown
  // string. Length does carry them over, as a number between 2 and 5.
  Value ul = UnknownVal(Type::List(Type::String())).Refine().NotNull().CollectionLengthLowerBound(2).CollectionLengthUpperBound(5).NewValue();
  EXPECT_EQ(ul.Index(NumberIntVal(0)).GoString(), "zeft.UnknownVal(zeft.String)");
  Value len = ul.Length();
  bool inc;
  EXPECT_EQ(len.Range().NumberLowerBound(&inc).String(), "2");
  EXPECT_TRUE(inc);
  EXPECT_EQ(len.Range().NumberUpperBound(&inc).String(), "5");

  Value obj = ObjectVal({{"a", NumberIntVal(1)}});
  EXPECT_EQ(obj.GetAttr("a").AsNumber().ToInt64().value(), 1);
  EXPECT_EQ(UnknownVal(obj.type()).GetAttr("a").GoString(), "zeft.UnknownVal(zeft.Number)");
  EXPECT_THROW(obj.GetAttr("b"), std::logic_error);

  // Marks of the collection and of the key travel to the element.
  Value marked = l.WithMark("sensitive");
  Value e = marked.Index(NumberIntVal(0).WithMark("k"));
  EXPECT_EQ(e.Marks(), (MarkSet{"k", "sensitive"}));
}

TEST(ValueTest, MarksDeepAndShallow) {
  Value inner = StringVal("s").WithMark("a");
  Value list = ListVal({inner}).WithMark("b");
  EXPECT_TRUE(list.IsMarked());
  auto [shallow, m1] = list.Unmark();
  EXPECT_EQ(m1, MarkSet{"b"});
  EXPECT_TRUE(shallow.ContainsMarked());
  auto [deep, m2] = list.UnmarkDeep();
  EXPECT_EQ(m2, (MarkSet{"a", "b"}));
  EXPECT_FALSE(deep.ContainsMarked());
  // WithSameMarks copies the list's own mark only; the mark "a" on the nested element stays
  // behind.
  EXPECT_EQ(NumberIntVal(1).WithSameMarks(list).Marks(), MarkSet{"b"});
  // Sets keep their marks on the set itself.
  Value set = SetVal({inner, StringVal("s")});
  // Marks play no part in deciding that two elements are equal: the marked and the unmarked "s"
  // merge into one, and the mark "a" moves up to the set.
  EXPECT_EQ(set.LengthInt(), 1);
  EXPECT_EQ(set.Marks(), MarkSet{"a"});
  // Unmarking a map or object deeply leaves the original's entries marked.
  for (const Value& v : {MapVal({{"k", inner}, {"l", StringVal("t")}}), ObjectVal({{"k", inner}})}) {
    // WithMark returns a new value, so "b" never reaches v. The checks on v after the unmarking
    // would fail if UnmarkDeep changed entries that the two values share.
    auto [plain, marks] = v.WithMark("b").UnmarkDeep();
    EXPECT_EQ(marks, (MarkSet{"a", "b"}));
    EXPECT_FALSE(plain.ContainsMarked());
    EXPECT_EQ(plain.Attributes().at("k").AsString(), "s");
    EXPECT_TRUE(v.ContainsMarked());
    EXPECT_EQ(v.Attributes().at("k").Marks(), MarkSet{"a"});
    EXPECT_EQ(v.LengthInt(), static_cast<int64_t>(v.Attributes().size()));
  }
}

TEST(ValueTest, StringPrefixRefinement) {
  // A stored prefix must hold whatever text is appended later. For example, "id" followed by a
  // combining caron normalises so that the d becomes a different character, and the text no longer
  // starts with "id"; only "i" can be promised.
  struct Case {
    const char* given;
    const char* stored;
  } cases[] = {
      {"id-", "id-"},          // a final hyphen is kept
      {"id", "i"},             // a final letter may still grow: dropped
      {"a b", "a "},           // a final letter is dropped, the space kept
      {"x=", "x"},             // '=' can compose with a following mark
      {"path/", "path/"},
      {"caf\xc3\xa9", "caf"},  // a final accented letter is dropped
      {"cafe\xcc\x81", "caf"}, // same after NFC
      {"ab\xe2\x82", "a"},     // incomplete final character, then the final letter
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d", ""},  // a cluster that may still grow
      {"x\t", "x\t"},
      {"", ""},
  };
  for (const auto& c : cases) {
    Value v = UnknownVal(Type::String()).Refine().StringPrefix(c.given).NewValue();
    EXPECT_EQ(v.Range().StringPrefix(), c.stored) << c.given;
  }
  // Prefix refinements only apply to strings and only to unknowns.
  EXPECT_EQ(StringVal("abc").Refine().StringPrefix("x").NewValue().AsString(), "abc");
  // The dynamic unknown has no settled type to refine, so NotNull is ignored and the range still
  // allows null.
  EXPECT_EQ(DynamicVal().Refine().NotNull().NewValue().Range().DefinitelyNotNull(), false);
}

TEST(ValueTest, NumberAndLengthRefinements) {
  Value n = UnknownVal(Type::Number()).Refine().NotNull().NumberRangeInclusive(Number(1), Number(5)).NewValue();
  EXPECT_TRUE(n.Range().DefinitelyNotNull());
  bool inc;
  EXPECT_EQ(n.Range().NumberLowerBound(&inc).String(), "1");
  EXPECT_TRUE(inc);
  // Equal inclusive bounds decide the value.
  Value k = UnknownVal(Type::Number()).Refine().NumberRangeInclusive(Number(3), Number(3)).NewValue();
  // NotNull was not called here: the bounds 3 and 3 settle the value by themselves, whereas the
  // list below needs NotNull as well. ASSERT stops the test at this point because AsNumber throws
  // on an unknown value.
  ASSERT_TRUE(k.IsKnown());
  EXPECT_EQ(k.AsNumber().String(), "3");
  // A non-null collection of at most zero elements is the empty collection.
  Value l = UnknownVal(Type::List(Type::String())).Refine().NotNull().CollectionLengthUpperBound(0).NewValue();
  ASSERT_TRUE(l.IsKnown());
  EXPECT_EQ(l.LengthInt(), 0);
  Value nul = UnknownVal(Type::String()).Refine().Null().NewValue();
  EXPECT_TRUE(nul.IsNull());
  // Known values tell what is known of them.
  EXPECT_EQ(StringVal("abc").Range().StringPrefix(), "abc");
  EXPECT_TRUE(NullVal(Type::String()).Range().CouldBeNull());
}

TEST(ValueTest, Equality) {
  Value u = UnknownVal(Type::Number());
  Value bounded = u.Refine().NotNull().NumberRangeInclusive(Number(1), Number(5)).NewValue();
  // An answer is "?" only while both outcomes remain possible. A null may equal u but not bounded,
  // which is refined as not null; 9 lies outside 1 to 5 while 3 lies inside. The prefix row needs
  // StringPrefixFull, since StringPrefix would cut "ab" to "a", which "ax" also matches. For
  // lists, the differing first elements 1 and 2 settle the result although the second pair is
  // undecided.
  struct Case {
    Value a, b;
    const char* want;  // "true", "false", "?"
  } cases[] = {
      {NumberIntVal(1), NumberIntVal(1), "true"},
      {NumberIntVal(1), StringVal("1"), "false"},
      {NullVal(Type::Dynamic()), NullVal(Type::String()), "true"},
      {NullVal(Type::String()), StringVal("a"), "false"},
      {NullVal(Type::Number()), u, "?"},
      {NullVal(Type::Number()), bounded, "false"},
      {u, NumberIntVal(1), "?"},
      {bounded, NumberIntVal(9), "false"},
      {bounded, NumberIntVal(3), "?"},
      {UnknownVal(Type::String()).Refine().StringPrefixFull("ab").NewValue(), StringVal("ax"), "false"},
      {ListVal({NumberIntVal(1), u}), ListVal({NumberIntVal(2), u}), "false"},
      {ListVal({NumberIntVal(1), u}), ListVal({NumberIntVal(1), u}), "?"},
      {ObjectVal({{"a", True()}}), ObjectVal({{"a", True()}}), "true"},
      {ObjectVal({{"a", True()}}), ObjectVal({{"b", True()}}), "false"},
      {SetVal({NumberIntVal(1), NumberIntVal(2)}), SetVal({NumberIntVal(2), NumberIntVal(1)}), "true"},
      {DynamicVal(), NumberIntVal(1), "?"},
  };
  for (const auto& c : cases) {
    // Each pair is compared in both directions, so a rule that handles an unknown or null on one
    // side only is caught.
    for (int flip = 0; flip < 2; flip++) {
      Value r = flip ? c.b.Equals(c.a) : c.a.Equals(c.b);
      // IsKnown has to be tested first, because True() throws on an unknown result.
      std::string got = !r.IsKnown() ? "?" : (r.True() ? "true" : "false");
      EXPECT_EQ(got, c.want) << c.a.GoString() << " == " << c.b.GoString();
    }
  }
  Value r = NumberIntVal(1).WithMark("m").Equals(NumberIntVal(1));
  EXPECT_EQ(r.Marks(), MarkSet{"m"});
}

// ---- property test: conversion to dynamic and back is the identity, and
// equality is symmetric.

Value RandomValue(std::mt19937& rng, int depth) {
  // Picks 0 to 5 build leaves, and only 6 and 7 recurse. From depth 3 on just the leaves can be
  // picked, which guarantees that the recursion ends.
  int pick = static_cast<int>(rng() % (depth > 2 ? 6 : 11));
  Value v;
  switch (pick) {
    case 0: v = StringVal(std::string(1, static_cast<char>('a' + rng() % 3))); break;
    case 1: v = NumberIntVal(static_cast<int64_t>(rng() % 5) - 2); break;
    case 2: v = BoolVal(rng() % 2); break;
    case 3: v = NullVal(rng() % 2 ? Type::String() : Type::Dynamic()); break;
    case 4: v = UnknownVal(rng() % 2 ? Type::Number() : Type::Dynamic()); break;
    // The trailing hyphen lets "ab-" pass the safe-prefix cut whole, so this value really carries
    // a prefix refinement.
    case 5: v = UnknownVal(Type::String()).Refine().NotNull().StringPrefix("ab-").NewValue(); break;
    case 6: {
      std::vector<Value> elems;
      for (unsigned i = rng() % 3; i > 0; i--) elems.push_back(RandomValue(rng, depth + 1));
      v = TupleVal(elems);
      break;
    }
    case 7: {
      std::map<std::string, Value> attrs;
      // Keys come from three letters, so two draws may collide. The later value then replaces the
      // earlier one, and the object ends up with one attribute.
      for (unsigned i = rng() % 3; i > 0; i--) attrs[std::string(1, static_cast<char>('a' + rng() % 3))] = RandomValue(rng, depth + 1);
      v = ObjectVal(attrs);
      break;
    }
    case 8: {
      std::vector<Value> elems;
      // The count starts at 1 and all elements are numbers, because ListVal and SetVal need a
      // non-empty input of one type. Drawing from 0 to 3 makes duplicates likely, which exercises
      // merging in sets.
      for (unsigned i = 1 + rng() % 3; i > 0; i--) elems.push_back(NumberIntVal(static_cast<int64_t>(rng() % 4)));
      v = rng() % 2 ? ListVal(elems) : SetVal(elems);
      break;
    }
    case 9: v = MapVal({{"k", StringVal("v")}, {"j", UnknownVal(Type::String())}}); break;
    default: v = ListValEmpty(Type::String()); break;
  }
  // This also runs for values built in recursive calls, so marks can sit at any level of a tuple
  // or object, not just on the outermost value.
  if (rng() % 5 == 0) v = v.WithMark(rng() % 2 ? "m1" : "m2");
  return v;
}

TEST(ValuePropertyTest, DynamicRoundTripAndSymmetricEquality) {
  // Adding, removing or reordering draws in RandomValue changes every value that follows, even
  // with the same seed.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; i++) {
    Value v = RandomValue(rng, 0);
    auto toDyn = Convert(v, Type::Dynamic());
    ASSERT_TRUE(toDyn.ok());
    auto back = Convert(*toDyn, v.type());
    ASSERT_TRUE(back.ok()) << v.GoString();
    // RawEquals is needed here, since Equals would give an unknown for undecided values and could
    // not show a lost refinement.
    EXPECT_TRUE(back->RawEquals(v)) << v.GoString() << " -> " << back->GoString();

    Value w = RandomValue(rng, 0);
    Value ab = v.Equals(w), ba = w.Equals(v);
    // Comparing the two results with RawEquals requires their marks and refinements to match too,
    // not just the answer.
    EXPECT_TRUE(ab.RawEquals(ba)) << v.GoString() << " vs " << w.GoString() << ": " << ab.GoString() << " / "
                                  << ba.GoString();
    // A value holding an unknown may not be decidably equal even to itself, so true is demanded
    // only of wholly known values. Nulls count as known and must equal themselves.
    Value self = v.Equals(v);
    if (v.IsWhollyKnown()) {
      EXPECT_TRUE(self.IsKnown() && self.True()) << v.GoString();
    }
  }
}

TEST(ValuePropertyTest, ConversionsAndUnificationNeverThrow) {
  std::mt19937 rng(99);
  for (int i = 0; i < 3000; i++) {
    Value v = RandomValue(rng, 0);
    Value w = RandomValue(rng, 0);
    const Type targets[] = {Type::String(), Type::Number(), Type::Bool(), Type::List(Type::Dynamic()),
                            Type::Set(Type::String()), Type::Map(Type::Dynamic()), Type::List(Type::List(Type::Dynamic())),
                            Type::Object({{"a", Type::Dynamic()}}), Type::Tuple({Type::Dynamic()}), w.type()};
    for (const Type& t : targets) {
      // The variable is declared outside the macro because ASSERT_NO_THROW runs its statement in
      // an inner block, where a declaration would be out of reach for the checks below.
      base::Result<Value> r = base::Error();
      ASSERT_NO_THROW(r = Convert(v, t)) << v.GoString() << " to " << t.FullName();
      // A failed conversion is an acceptable outcome; only a throw is not. A target with dynamic
      // parts does not pin down the result's type, so exact equality is checked for fully concrete
      // targets alone.
      if (r.ok() && !t.HasDynamicTypes()) {
        EXPECT_TRUE(r->type().Equals(t)) << v.GoString() << " to " << t.FullName();
      }
    }
    // A nil type means the two types have no common one, and nothing is left to try. Conversion k
    // belongs to input type k, and an empty slot is skipped because calling it would throw. The
    // result is discarded, as a conversion may fail but not throw.
    Unified u = UnifyUnsafe({v.type(), w.type()});
    if (!u.type.IsNil()) {
      const Value* vals[] = {&v, &w};
      for (size_t k = 0; k < 2; k++) {
        if (u.conversions[k]) {
          ASSERT_NO_THROW((void)u.conversions[k](*vals[k])) << vals[k]->GoString() << " to " << u.type.FullName();
        }
      }
    }
  }
}

}  // namespace
}  // namespace zeft::value
