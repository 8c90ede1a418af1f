/*
 * Checks the call rules on two small functions and the operator functions on a table. Concat
 * counts its runs through a pointer, which tells a result the implementation computed from one
 * that Call gave without running it. A variadic sum covers argument positions and thrown
 * exceptions. The table compares printed results of arithmetic, logic and comparison, and Show
 * turns failures into text so that both outcomes fit one column.
 */
#include "zeft/value/function.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "zeft/value/operations.h"

namespace zeft::value {
namespace {

// A function of two strings that records whether it ran.
Function Concat(int* calls, bool allowMarked = false) {
  FunctionSpec s;
  for (const char* n : {"a", "b"}) {
    // The Allow flags not set below stay false, so a null fails the call, and an unknown or
    // dynamic argument settles the result before Impl is reached.
    Parameter p;
    p.Name = n;
    p.Type = Type::String();
    p.AllowMarked = allowMarked;
    s.Params.push_back(p);
  }
  s.ReturnType = Type::String();
  // Shows up only in unknown results, as Refine().NotNull() in the printed value; a known result
  // is left as it is.
  s.RefineResult = [](RefinementBuilder& b) -> RefinementBuilder& { return b.NotNull(); };
  // Keeps the pointer, so the counter must outlive the function.
  s.Impl = [calls](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    (*calls)++;
    // AsString needs no checks here, because Call has already refused nulls and other types and
    // held back unknowns.
    return StringVal(args[0].AsString() + args[1].AsString());
  };
  return Function::New(std::move(s));
}

TEST(FunctionTest, CallRules) {
  int calls = 0;
  Function f = Concat(&calls);
  EXPECT_EQ(f.Call({StringVal("a"), StringVal("b")})->AsString(), "ab");
  EXPECT_EQ(calls, 1);

  // Argument count.
  EXPECT_FALSE(f.Call({StringVal("a")}).ok());
  EXPECT_FALSE(f.Call({StringVal("a"), StringVal("b"), StringVal("c")}).ok());

  // A null for a parameter that does not accept null: an argument error at its position.
  auto r = f.Call({StringVal("a"), NullVal(Type::String())});
  ASSERT_FALSE(r.ok());
  // Call returns a plain base::Error; base::As finds the ArgError in it, which holds the position.
  auto ae = base::As<ArgError>(r.error());
  ASSERT_TRUE(ae);
  EXPECT_EQ(ae->index(), 1u);
  EXPECT_EQ(r.error().Message(), "argument must not be null");

  // Wrong type: argument error.
  r = f.Call({NumberIntVal(1), StringVal("b")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::As<ArgError>(r.error())->index(), 0u);
  EXPECT_EQ(r.error().Message(), "string required");

  // An unknown argument: unknown of the return type, refined, without calling.
  calls = 0;
  // The mark sits on the known argument, ahead of the unknown one. The expected text has no mark,
  // since an unknown argument ends the call before marks are gathered.
  r = f.Call({StringVal("a").WithMark("m"), UnknownVal(Type::String())});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->GoString(), "zeft.UnknownVal(zeft.String).Refine().NotNull().NewValue()");
  EXPECT_EQ(calls, 0);

  // An argument of the dynamic type: the unknown value of the dynamic type, unrefined.
  r = f.Call({StringVal("a"), DynamicVal()});
  ASSERT_TRUE(r.ok());
  // RawEquals against a plain DynamicVal also shows that Concat's not-null refinement was not
  // applied.
  EXPECT_TRUE(r->RawEquals(DynamicVal()));
  EXPECT_EQ(calls, 0);

  // Marks are taken off before the call and put on the result.
  r = f.Call({StringVal("a").WithMark("x"), StringVal("b").WithMark("y")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->AsString(), "ab");
  // One mark comes from each argument, so the result must gather them from both and not just from
  // the first.
  EXPECT_EQ(r->Marks(), (MarkSet{"x", "y"}));
}

TEST(FunctionTest, VariadicAndFaults) {
  FunctionSpec s;
  Parameter vp;
  vp.Name = "nums";
  vp.Type = Type::Number();
  // With no fixed parameters, a call without arguments is valid and each argument given is checked
  // against this one.
  s.VarParam = vp;
  s.ReturnType = Type::Number();
  s.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    // Four arguments pass the count and type checks, so the exception comes from the
    // implementation itself.
    if (args.size() > 3) throw std::runtime_error("too many to count");
    // A default Number counts as 0, which makes the sum of no arguments 0.
    Number sum;
    for (const Value& a : args) sum = *sum.Add(a.AsNumber());
    return NumberVal(sum);
  };
  Function f = Function::New(std::move(s));
  EXPECT_EQ(f.Call({})->AsNumber().String(), "0");
  EXPECT_EQ(f.Call({NumberIntVal(1), NumberIntVal(2)})->AsNumber().String(), "3");
  auto r = f.Call({NumberIntVal(1), NumberIntVal(2), StringVal("x")});
  ASSERT_FALSE(r.ok());
  // Variadic arguments are numbered from the start of the whole list, so the third one has index
  // 2.
  EXPECT_EQ(base::As<ArgError>(r.error())->index(), 2u);
  r = f.Call({NumberIntVal(1), NumberIntVal(1), NumberIntVal(1), NumberIntVal(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "function failed: too many to count");
}

// The "error: " prefix keeps a failure apart from the printed form of a value in the same column.
std::string Show(const base::Result<Value>& r) {
  if (!r.ok()) return "error: " + r.error().Message();
  return r->GoString();
}

TEST(OperationsTest, Table) {
  Value u = UnknownVal(Type::Number());
  Value ub = UnknownVal(Type::Bool());
  // An unknown number from 1 to 5, both ends included. The range alone settles some comparisons:
  // less than 9 is true and greater than 5 is false. At least 5 stays unknown, because 5 would
  // satisfy it and 4 would not.
  Value bounded = u.Refine().NotNull().NumberRangeInclusive(Number(1), Number(5)).NewValue();
  // Some rows fix choices that are easy to get wrong. True or an unknown bool stays unknown,
  // although no value could make it false. Equality accepts nulls and mixed types, so 1 and "1"
  // are simply unequal, while addition refuses a null. Comparing 1 with DynamicVal gives an
  // unknown bool and not the dynamic unknown that Concat returns.
  struct Case {
    const Function& f;
    std::vector<Value> args;
    const char* want;
  } cases[] = {
      {AddFunc(), {NumberIntVal(1), *MultiplyFunc().Call({NumberIntVal(2), NumberIntVal(3)})}, "zeft.NumberIntVal(7)"},
      {SubtractFunc(), {NumberIntVal(1), NumberIntVal(3)}, "zeft.NumberIntVal(-2)"},
      {DivideFunc(), {NumberIntVal(1), NumberIntVal(4)}, "zeft.NumberVal(0.25)"},
      {DivideFunc(), {NumberIntVal(0), NumberIntVal(0)}, "error: can't divide zero by zero or infinity by infinity"},
      {ModuloFunc(), {NumberIntVal(5), NumberIntVal(0)}, "error: can't compute the remainder of a division by zero"},
      {ModuloFunc(), {NumberIntVal(5), NumberIntVal(3)}, "zeft.NumberIntVal(2)"},
      {AddFunc(), {NumberIntVal(1), NullVal(Type::Number())}, "error: argument must not be null"},
      {AddFunc(), {NumberIntVal(1), u}, "zeft.UnknownVal(zeft.Number).Refine().NotNull().NewValue()"},
      {AddFunc(), {PositiveInfinity(), NegativeInfinity()}, "error: can't compute the sum of opposing infinities"},
      {AddFunc(), {NumberIntVal(1).WithMark("a"), NumberIntVal(2)}, "zeft.NumberIntVal(3).Mark(\"a\")"},
      {NegateFunc(), {NumberIntVal(5)}, "zeft.NumberIntVal(-5)"},
      {OrFunc(), {True(), ub}, "zeft.UnknownVal(zeft.Bool).Refine().NotNull().NewValue()"},
      {OrFunc(), {False(), True()}, "zeft.True"},
      {AndFunc(), {True(), False()}, "zeft.False"},
      {NotFunc(), {True().WithMark("m")}, "zeft.False.Mark(\"m\")"},
      {EqualFunc(), {NullVal(Type::Dynamic()), NullVal(Type::Dynamic())}, "zeft.True"},
      {EqualFunc(), {NumberIntVal(1), StringVal("1")}, "zeft.False"},
      {NotEqualFunc(), {NumberIntVal(1), StringVal("1")}, "zeft.True"},
      {EqualFunc(), {u, NumberIntVal(1)}, "zeft.UnknownVal(zeft.Bool).Refine().NotNull().NewValue()"},
      {LessThanFunc(), {NumberIntVal(1), NumberIntVal(2)}, "zeft.True"},
      {GreaterThanFunc(), {NumberIntVal(1), NumberIntVal(2)}, "zeft.False"},
      {LessThanOrEqualToFunc(), {NumberIntVal(2), NumberIntVal(2)}, "zeft.True"},
      {GreaterThanOrEqualToFunc(), {NumberIntVal(1), NumberIntVal(2)}, "zeft.False"},
      {LessThanFunc(), {bounded, NumberIntVal(9)}, "zeft.True"},
      {GreaterThanFunc(), {bounded, NumberIntVal(5)}, "zeft.False"},
      {GreaterThanOrEqualToFunc(), {bounded, NumberIntVal(5)}, "zeft.UnknownVal(zeft.Bool).Refine().NotNull().NewValue()"},
      {LessThanFunc(), {u, NumberIntVal(9)}, "zeft.UnknownVal(zeft.Bool).Refine().NotNull().NewValue()"},
      {LessThanFunc(), {NumberIntVal(1), DynamicVal()}, "zeft.UnknownVal(zeft.Bool).Refine().NotNull().NewValue()"},
  };
  for (const auto& c : cases) {
    std::string args;
    // Rows have no names, so the printed arguments identify the one that failed.
    for (const Value& a : c.args) args += a.GoString() + " ";
    // An EXPECT, so one wrong row does not keep the later ones from running.
    EXPECT_EQ(Show(c.f.Call(c.args)), c.want) << args;
  }
}

}  // namespace
}  // namespace zeft::value
