/*
 * Runs Index and GetAttr over tables of values and checks the exact result or the exact error
 * wording. A row with a wanted text must succeed without diagnostics; a row without one must give
 * a single error with the listed summary and detail, placed at the given range, along with the
 * dynamic unknown value. Because messages are compared in full, any change of wording or of the
 * order of checks in the lookups shows up here.
 */
#include "zeft/index.h"

#include <gtest/gtest.h>

#include "zeft/value/value.h"

namespace zeft {
namespace {

using namespace zeft::value;  // NOLINT

// The wording without a reason, closed by a period. It is expected where the lookup fails but no
// closer cause is given.
const char* kGeneric = "The given key does not identify an element in this collection value.";

// Whether want is null decides which half of the loop body judges the row, so a row fills either
// want or the summary and detail pair, and leaves the others null.
struct Case {
  const char* name;
  Value coll;
  Value key;
  const char* want;     // GoString of the result on success
  const char* summary;  // on failure
  const char* detail;
};

TEST(IndexTest, Table) {
  Value list = ListVal({StringVal("a"), StringVal("b"), StringVal("c")});
  // An empty list still needs an element type, which has to be given because there is no element
  // to take it from.
  Value empty = ListValEmpty(Type::String());
  Value tup = TupleVal({StringVal("a"), True()});
  // The key "1" is there so that a lookup by the number 1 can succeed after conversion to a
  // string.
  Value map = MapVal({{"1", StringVal("one")}, {"k", StringVal("v")}});
  Value obj = ObjectVal({{"a", NumberIntVal(1)}});
  // A plain copy of the object value, not a type, unlike the variable of the same name in the
  // attribute test below.
  Value objT = obj;
  Value ul = UnknownVal(Type::List(Type::String()));
  // The list has three elements, so 2 is the last valid index; 3 tests the first one past the end
  // and 7 one further out. Index -1.5 is both fractional and negative, and its row fixes that the
  // fraction is reported. A marked list out of range gets only the general wording, while a marked
  // key on a plain list still gets the exact reason. The unknown rows show the difference in
  // precision: a list yields an unknown string, a tuple or an object only the dynamic value.
  Case cases[] = {
      {"list by 1", list, NumberIntVal(1), "zeft.StringVal(\"b\")", nullptr, nullptr},
      {"list by string 1", list, StringVal("1"), "zeft.StringVal(\"b\")", nullptr, nullptr},
      {"list by word", list, StringVal("x"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: a number is required."},
      {"list by 1.5", list, *ParseNumberVal("1.5"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: indexing a sequence requires a whole "
       "number, but the given index has a fractional part."},
      {"list by -1.5", list, *ParseNumberVal("-1.5"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: indexing a sequence requires a whole "
       "number, but the given index has a fractional part."},
      {"list by -1", list, NumberIntVal(-1), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: a negative number is not a valid index "
       "for a sequence."},
      {"list by 3", list, NumberIntVal(3), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: the given index is greater than or "
       "equal to the length of the collection."},
      {"list by 7", list, NumberIntVal(7), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: the given index is greater than or "
       "equal to the length of the collection."},
      {"empty by 0", empty, NumberIntVal(0), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: the collection has no elements."},
      {"empty by 5", empty, NumberIntVal(5), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: the collection has no elements."},
      {"marked list out of range", list.WithMark("m"), NumberIntVal(5), nullptr, "Invalid index", kGeneric},
      {"marked list in range", list.WithMark("m"), NumberIntVal(0), "zeft.StringVal(\"a\").Mark(\"m\")", nullptr, nullptr},
      // A marked key is read without its marks (those copies must stay alive).
      {"list by marked 5", list, NumberIntVal(5).WithMark("m"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: the given index is greater than or "
       "equal to the length of the collection."},
      {"list by marked 1.5", list, ParseNumberVal("1.5")->WithMark("m"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: indexing a sequence requires a whole "
       "number, but the given index has a fractional part."},
      {"tuple by marked -1", tup, NumberIntVal(-1).WithMark("m"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: a negative number is not a valid index "
       "for a sequence."},
      {"tuple by 1", tup, NumberIntVal(1), "zeft.True", nullptr, nullptr},
      {"map by number 1", map, NumberIntVal(1), "zeft.StringVal(\"one\")", nullptr, nullptr},
      {"map missing", map, StringVal("zz"), nullptr, "Invalid index", kGeneric},
      {"map by list", map, ListValEmpty(Type::String()), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value: string required."},
      {"object by 0", obj, NumberIntVal(0), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value. An object only supports looking up "
       "attributes by name, not by numeric index."},
      {"object by missing name", obj, StringVal("b"), nullptr, "Invalid index", kGeneric},
      {"object by a", objT, StringVal("a"), "zeft.NumberIntVal(1)", nullptr, nullptr},
      {"object by marked a", objT, StringVal("a").WithMark("m"), "zeft.NumberIntVal(1)", nullptr, nullptr},
      {"object by marked b", obj, StringVal("b").WithMark("m"), nullptr, "Invalid index", kGeneric},
      {"object by marked 0", obj, NumberIntVal(0).WithMark("m"), nullptr, "Invalid index",
       "The given key does not identify an element in this collection value. An object only supports looking up "
       "attributes by name, not by numeric index."},
      {"unknown object", UnknownVal(obj.type()), StringVal("a"), "zeft.DynamicVal", nullptr, nullptr},
      {"unknown list", ul, NumberIntVal(0), "zeft.UnknownVal(zeft.String)", nullptr, nullptr},
      {"unknown tuple", UnknownVal(tup.type()), NumberIntVal(0), "zeft.DynamicVal", nullptr, nullptr},
      {"unknown key", list, UnknownVal(Type::Number()), "zeft.UnknownVal(zeft.String)", nullptr, nullptr},
      {"dynamic key", list, DynamicVal(), "zeft.DynamicVal", nullptr, nullptr},
      {"dynamic collection", DynamicVal(), NumberIntVal(0), "zeft.DynamicVal", nullptr, nullptr},
      {"null collection and key", NullVal(list.type()), NullVal(Type::Number()), nullptr, "Attempt to index null value",
       "This value is null, so it does not have any indices."},
      {"null key", list, NullVal(Type::Number()), nullptr, "Invalid index", "Can't use a null value as an indexing key."},
      {"set", SetVal({StringVal("a")}), NumberIntVal(0), nullptr, "Invalid index",
       "Elements of a set are identified only by their value and don't have any separate index or key to select "
       "with, so it's only possible to perform operations across all elements of the set."},
      {"string", StringVal("abc"), NumberIntVal(0), nullptr, "Invalid index", "This value does not have any indices."},
  };
  Range rng{"a.zeft", {3, 5, 20}, {3, 9, 24}};
  for (const auto& c : cases) {
    auto [v, diags] = Index(c.coll, c.key, rng.Ptr());
    if (c.want) {
      EXPECT_TRUE(diags.empty()) << c.name << ": " << diags.Error();
      // Comparing the printed form checks type, content and marks in one step, as in the row that
      // expects a string with the mark "m".
      EXPECT_EQ(v.GoString(), c.want) << c.name;
      // Success rows end here; the checks below would index into an empty list of diagnostics.
      continue;
    }
    // ASSERT, not EXPECT, since the next lines read the first diagnostic.
    ASSERT_EQ(diags.size(), 1u) << c.name;
    EXPECT_EQ(diags[0]->Severity, DiagError);
    EXPECT_EQ(diags[0]->Summary, c.summary) << c.name;
    EXPECT_EQ(diags[0]->Detail, c.detail) << c.name;
    EXPECT_EQ(diags[0]->Subject->String(), "a.zeft:3,5-9") << c.name;
    EXPECT_EQ(diags[0]->Context, nullptr);
    // A failed lookup must still return a value, and it has to be the dynamic unknown, not one
    // typed after the collection.
    EXPECT_TRUE(v.RawEquals(DynamicVal())) << c.name;
  }
  // No source range: no subject.
  auto [v, diags] = Index(StringVal("x"), NumberIntVal(0), nullptr);
  ASSERT_EQ(diags.size(), 1u);
  // The null range must come through as a null subject, which the printed error shows as "<nil>"
  // in place of a position.
  EXPECT_EQ(diags[0]->Subject, nullptr);
  EXPECT_EQ(diags[0]->Error(), "<nil>: Invalid index; This value does not have any indices.");
}

TEST(GetAttrTest, Table) {
  // Kept as a type so that null and unknown objects can be built from it. These rows show that a
  // missing attribute is found from the type alone, while an existing one gives an unknown of the
  // attribute's type.
  Type objT = Type::Object({{"id", Type::String()}});
  Value obj = ObjectVal({{"id", StringVal("x")}});
  // Follows the same convention as the table above: a null want marks a row that must fail. The
  // byte sequences in the map rows are two encodings of "é": the key is stored composed and looked
  // up decomposed, and must be found. When the map lacks it, the message has to quote the
  // decomposed form as it was passed in. The two list-of-objects rows differ only in whether the
  // elements have the attribute, which decides if the message names it.
  struct AttrCase {
    const char* name;
    Value v;
    const char* attr;
    const char* want;
    const char* summary;
    const char* detail;
  } cases[] = {
      {"object", obj, "id", "zeft.StringVal(\"x\")", nullptr, nullptr},
      {"unknown object", UnknownVal(objT), "id", "zeft.UnknownVal(zeft.String)", nullptr, nullptr},
      {"missing attribute", obj, "nope", nullptr, "Unsupported attribute",
       "This object does not have an attribute named \"nope\"."},
      {"unknown object missing attribute", UnknownVal(objT), "nope", nullptr, "Unsupported attribute",
       "This object does not have an attribute named \"nope\"."},
      {"null", NullVal(objT), "id", nullptr, "Attempt to get attribute from null value",
       "This value is null, so it does not have any attributes."},
      {"map", MapVal({{"k", True()}}), "k", "zeft.True", nullptr, nullptr},
      {"map NFC key", MapVal({{"\xc3\xa9", True()}}), "e\xcc\x81", "zeft.True", nullptr, nullptr},
      {"map missing", MapVal({{"k", True()}}), "e\xcc\x81", nullptr, "Missing map element",
       "This map does not have an element with the key \"e\xcc\x81\"."},
      {"unknown map", UnknownVal(Type::Map(Type::Bool())), "k", "zeft.UnknownVal(zeft.Bool)", nullptr, nullptr},
      {"dynamic", DynamicVal(), "k", "zeft.DynamicVal", nullptr, nullptr},
      {"list of objects, known name", ListVal({obj}), "id", nullptr, "Unsupported attribute",
       "Can't access attributes on a list of objects. Did you mean to access attribute \"id\" for a specific element "
       "of the list, or across all elements of the list?"},
      {"list of objects, other name", ListVal({obj}), "x", nullptr, "Unsupported attribute",
       "Can't access attributes on a list of objects. Did you mean to access an attribute for a specific element of "
       "the list, or across all elements of the list?"},
      {"set of objects", SetVal({obj}), "id", nullptr, "Unsupported attribute",
       "Can't access attributes on a set of objects. Did you mean to access an attribute across all elements of the "
       "set?"},
      {"number", NumberIntVal(1), "a", nullptr, "Unsupported attribute",
       "Can't access attributes on a primitive-typed value (number)."},
      {"string", StringVal("s"), "a", nullptr, "Unsupported attribute",
       "Can't access attributes on a primitive-typed value (string)."},
      {"tuple", TupleVal({True()}), "a", nullptr, "Unsupported attribute", "This value does not have any attributes."},
      {"list of strings", ListVal({StringVal("s")}), "a", nullptr, "Unsupported attribute",
       "This value does not have any attributes."},
  };
  // This range ends on another line, so both line numbers are printed: "3,5-4,2". The table above
  // covers the single-line form.
  Range rng{"a.zeft", {3, 5, 20}, {4, 2, 30}};
  for (const auto& c : cases) {
    auto [v, diags] = GetAttr(c.v, c.attr, rng.Ptr());
    if (c.want) {
      EXPECT_TRUE(diags.empty()) << c.name << ": " << diags.Error();
      EXPECT_EQ(v.GoString(), c.want) << c.name;
      continue;
    }
    // Exactly one error is required, so a lookup that reported a second, more general one would
    // fail here before its text is compared.
    ASSERT_EQ(diags.size(), 1u) << c.name;
    EXPECT_EQ(diags[0]->Summary, c.summary) << c.name;
    EXPECT_EQ(diags[0]->Detail, c.detail) << c.name;
    EXPECT_EQ(diags[0]->Subject->String(), "a.zeft:3,5-4,2") << c.name;
    // The same rule as for Index: the result of a failure is the dynamic unknown, even where the
    // element type is known, as with the missing map key.
    EXPECT_TRUE(v.RawEquals(DynamicVal())) << c.name;
  }
}

}  // namespace
}  // namespace zeft
