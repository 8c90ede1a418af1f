/*
 * Pins down how values convert between types and how types unify, by comparing printed results.
 * The first test drives Convert through a table that pairs an input and a wanted type with either
 * the GoString of the result or the failure message. The second asks only whether a conversion
 * exists, which separates safe pairs from unsafe ones. The third gives lists of types to
 * UnifyUnsafe, compares the common type by name and checks which inputs come with a conversion.
 * Texts are compared whole, so a change of wording or of GoString output fails here too.
 */
#include "zeft/value/convert.h"

#include <gtest/gtest.h>

namespace zeft::value {
namespace {

TEST(ConvertTest, Table) {
  // Target of the object and map rows. Its attributes have different types, so from a map of
  // strings only b is changed: "2" becomes the number 2, while "z" fails with the attribute's name
  // put before the message.
  Type objAB = Type::Object({{"a", Type::String()}, {"b", Type::Number()}});
  // A row sets either out or err and leaves the other null. The loop picks its branch by out
  // alone, so a row with both would have its err ignored.
  struct Case {
    // Order and duplicates are not kept on the way into a set: the tuple 2, 1, 2 becomes the set
    // 1, 2, and a set built from "b", "a" becomes the list "a", "b".
    Value in;
    // A dynamic element type is worked out from the input. The tuple 1, "a" gives a list of
    // strings, and an untyped unknown or null beside "a" becomes an unknown or null string. A lone
    // DynamicVal has nothing to take a type from and stays dynamic, and 1 beside true fails for
    // want of a common type.
    Type want;
    const char* out;  // GoString of the result, or nullptr on failure
    // Includes the path to the part that failed, with elements counted from 0: "1", "x" to a list
    // of numbers fails at "element 1".
    const char* err;
  } cases[] = {
      {NumberIntVal(5), Type::String(), "zeft.StringVal(\"5\")", nullptr},
      {*ParseNumberVal("1.25"), Type::String(), "zeft.StringVal(\"1.25\")", nullptr},
      {True(), Type::String(), "zeft.StringVal(\"true\")", nullptr},
      {StringVal("12"), Type::Number(), "zeft.NumberIntVal(12)", nullptr},
      {StringVal("1.e2"), Type::Number(), "zeft.NumberIntVal(100)", nullptr},
      {StringVal("x"), Type::Number(), nullptr, "a number is required"},
      {StringVal("1..2"), Type::Number(), nullptr, "a number is required"},
      {StringVal("true"), Type::Bool(), "zeft.True", nullptr},
      {StringVal("yes"), Type::Bool(), nullptr, "a bool is required"},
      {True(), Type::Number(), nullptr, "number required"},
      {NumberIntVal(1), Type::Bool(), nullptr, "bool required"},
      {ListValEmpty(Type::String()), Type::String(), nullptr, "string required"},
      {EmptyObjectVal(), Type::String(), nullptr, "string required"},
      {TupleVal({NumberIntVal(1), StringVal("a")}), Type::List(Type::String()),
       "zeft.ListVal([]zeft.Value{zeft.StringVal(\"1\"), zeft.StringVal(\"a\")})", nullptr},
      {TupleVal({NumberIntVal(1), StringVal("a")}), Type::List(Type::Dynamic()),
       "zeft.ListVal([]zeft.Value{zeft.StringVal(\"1\"), zeft.StringVal(\"a\")})", nullptr},
      {TupleVal({StringVal("a"), DynamicVal(), NullVal(Type::Dynamic())}), Type::List(Type::Dynamic()),
       "zeft.ListVal([]zeft.Value{zeft.StringVal(\"a\"), zeft.UnknownVal(zeft.String), zeft.NullVal(zeft.String)})",
       nullptr},
      {TupleVal({DynamicVal()}), Type::List(Type::Dynamic()), "zeft.ListVal([]zeft.Value{zeft.DynamicVal})", nullptr},
      {ObjectVal({{"a", DynamicVal()}, {"b", NumberIntVal(1)}}), Type::Map(Type::Dynamic()),
       "zeft.MapVal(map[string]zeft.Value{\"a\":zeft.UnknownVal(zeft.Number), \"b\":zeft.NumberIntVal(1)})", nullptr},
      {TupleVal({TupleVal({StringVal("a")}), TupleVal({NumberIntVal(1)})}), Type::List(Type::List(Type::Dynamic())),
       "zeft.ListVal([]zeft.Value{zeft.ListVal([]zeft.Value{zeft.StringVal(\"a\")}), "
       "zeft.ListVal([]zeft.Value{zeft.StringVal(\"1\")})})",
       nullptr},
      {TupleVal({TupleVal({True()}), TupleVal({NumberIntVal(1)})}), Type::List(Type::List(Type::Dynamic())), nullptr,
       "all list elements must have the same type"},
      {TupleVal({NumberIntVal(1), True()}), Type::List(Type::Dynamic()), nullptr,
       "all list elements must have the same type"},
      {TupleVal({StringVal("1"), StringVal("x")}), Type::List(Type::Number()), nullptr,
       "element 1: a number is required"},
      {TupleVal({NumberIntVal(2), NumberIntVal(1), NumberIntVal(2)}), Type::Set(Type::Number()),
       "zeft.SetVal([]zeft.Value{zeft.NumberIntVal(1), zeft.NumberIntVal(2)})", nullptr},
      {ListVal({StringVal("b"), StringVal("a")}), Type::Set(Type::String()),
       "zeft.SetVal([]zeft.Value{zeft.StringVal(\"a\"), zeft.StringVal(\"b\")})", nullptr},
      {SetVal({StringVal("b"), StringVal("a")}), Type::List(Type::String()),
       "zeft.ListVal([]zeft.Value{zeft.StringVal(\"a\"), zeft.StringVal(\"b\")})", nullptr},
      {ObjectVal({{"a", NumberIntVal(1)}}), Type::Map(Type::String()),
       "zeft.MapVal(map[string]zeft.Value{\"a\":zeft.StringVal(\"1\")})", nullptr},
      {ObjectVal({{"a", StringVal("x")}}), objAB, nullptr, "attribute \"b\" is required"},
      {ObjectVal({{"a", StringVal("x")}, {"b", StringVal("z")}}), objAB, nullptr, "attribute \"b\": a number is required"},
      {MapVal({{"a", StringVal("x")}, {"b", StringVal("2")}}), objAB,
       "zeft.ObjectVal(map[string]zeft.Value{\"a\":zeft.StringVal(\"x\"), \"b\":zeft.NumberIntVal(2)})", nullptr},
      {ListVal({True()}), Type::Tuple({Type::Bool(), Type::Bool()}), nullptr, "tuple required with 2 elements"},
      {NullVal(Type::String()), Type::Number(), "zeft.NullVal(zeft.Number)", nullptr},
      {NullVal(Type::Dynamic()), Type::List(Type::String()), "zeft.NullVal(zeft.List(zeft.String))", nullptr},
      {UnknownVal(Type::String()).WithMark("m"), Type::Number(), "zeft.UnknownVal(zeft.Number).Mark(\"m\")", nullptr},
      {DynamicVal(), Type::Bool(), "zeft.UnknownVal(zeft.Bool)", nullptr},
      {StringVal("7").WithMark("s"), Type::Number(), "zeft.NumberIntVal(7).Mark(\"s\")", nullptr},
      {NumberIntVal(3), Type::Dynamic(), "zeft.NumberIntVal(3)", nullptr},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.in, c.want);
    if (c.out) {
      // Must be an ASSERT, since the next check reads the value through r. The streamed text is
      // evaluated only on failure, so error() is not called on a successful result.
      ASSERT_TRUE(r.ok()) << c.in.GoString() << ": " << r.error().Message();
      EXPECT_EQ(r->GoString(), c.out);
    } else {
      ASSERT_FALSE(r.ok()) << c.in.GoString() << " -> " << r->GoString();
      // Message() returns a std::string, so this compares the text and not the pointers.
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

// A Conversion is a std::function, so its truth value tells whether one exists for the pair of
// types; no value is converted here.
TEST(ConvertTest, SafeAndUnsafeConversions) {
  EXPECT_TRUE(GetConversion(Type::Number(), Type::String()));
  // Whether text is a number depends on the value ("12" is, "x" is not), so this pair exists only
  // among the unsafe conversions.
  EXPECT_FALSE(GetConversion(Type::String(), Type::Number()));
  EXPECT_TRUE(GetConversionUnsafe(Type::String(), Type::Number()));
  EXPECT_FALSE(GetConversionUnsafe(Type::Bool(), Type::Number()));
  // Safety carries over from the elements: number to string cannot fail, so neither can a tuple of
  // numbers to a list of strings.
  EXPECT_TRUE(GetConversion(Type::Tuple({Type::Number()}), Type::List(Type::String())));
}

// Bool and number each convert to string, yet string is not taken as their common type. For
// collections the result may be a type that no input has: a map of number and an object with a
// string attribute meet at a map of string.
TEST(ConvertTest, Unification) {
  // These two share an attribute name but not its type, so they unify attribute by attribute to a
  // string. An object with b in place of a has no common type with objA, whether directly or as a
  // list element.
  Type objA = Type::Object({{"a", Type::String()}});
  Type objA2 = Type::Object({{"a", Type::Number()}});
  struct Case {
    std::vector<Type> in;
    const char* want;  // FullName, or nullptr when there is no common type
  } cases[] = {
      {{Type::Number(), Type::Number()}, "number"},
      {{Type::Number(), Type::String()}, "string"},
      {{Type::Bool(), Type::Number()}, nullptr},
      {{Type::String(), Type::EmptyObject()}, nullptr},
      {{objA, objA2}, "object({a: string})"},
      {{objA, Type::Object({{"b", Type::String()}})}, nullptr},
      {{Type::Tuple({Type::Number()}), Type::Tuple({Type::Number(), Type::Number()})}, nullptr},
      {{Type::List(Type::String()), Type::Tuple({Type::Number()})}, "list of string"},
      {{Type::List(Type::String()), Type::Set(Type::String())}, nullptr},
      {{Type::List(objA), Type::List(Type::Object({{"b", Type::String()}}))}, nullptr},
      {{Type::Map(Type::Number()), objA}, "map of string"},
      {{Type::Dynamic(), Type::Number()}, "dynamic"},
  };
  for (const auto& c : cases) {
    Unified u = UnifyUnsafe(c.in);
    if (!c.want) {
      EXPECT_TRUE(u.type.IsNil()) << u.type.FullName();
      continue;
    }
    ASSERT_FALSE(u.type.IsNil()) << c.want;
    EXPECT_EQ(u.type.FullName(), c.want);
    // Empty conversions take up a slot too. The loop below indexes conversions by input position
    // and would read past the end of a shorter vector.
    ASSERT_EQ(u.conversions.size(), c.in.size());
    for (size_t i = 0; i < c.in.size(); i++) {
      // For number and string, slot 0 is filled and slot 1 is empty, as string is already the
      // common type. For dynamic and number both are empty, since any value already fits the
      // dynamic type.
      EXPECT_EQ(static_cast<bool>(u.conversions[i]), !c.in[i].Equals(u.type) && !u.type.IsDynamic());
    }
  }
  // The conversions a unification gives work on values.
  Unified u = UnifyUnsafe({Type::Number(), Type::String()});
  // Slot 0 belongs to the number. Calling an empty std::function would throw, so this relies on
  // that slot being filled.
  EXPECT_EQ((*u.conversions[0](NumberIntVal(4))).AsString(), "4");
}

}  // namespace
}  // namespace zeft::value
