/*
 * Turns one arbitrary byte string into many evaluations and throws the results away: what counts
 * is that the parser, the evaluators and the value operations run to their end. EvaluateFuzzInput
 * builds a root context over variables and functions kept for the whole process, then evaluateAll
 * parses the input in three ways and hands the expressions it finds to evaluate, which passes each
 * result on to useValue. All of this runs inside a cost scope and an evaluation budget, which have
 * to be open before parsing starts.
 */
#include "zeft/zeftsyntax/eval_fuzz_input.h"

#include <map>
#include <string>
#include <vector>

#include "base/strings.h"
#include "costscope/costscope.h"
#include "zeft/budget.h"
#include "zeft/index.h"
#include "zeft/value/function.h"
#include "zeft/zeftsyntax/body.h"
#include "zeft/zeftsyntax/nodes.h"
#include "zeft/zeftsyntax/peeker.h"

namespace zeft::zeftsyntax {

namespace {

using value::Type;
using value::Value;

std::map<std::string, Value> fuzzVariables() {
  // Has the same attributes as the known object below, so one object type appears as a known, a
  // null and an unknown value.
  const Type obj = Type::Object({{"a", Type::Number()}, {"s", Type::String()}});
  // The attribute "a" is also the name that useValue looks up, so those lookups find something on
  // this object.
  const Value known = value::ObjectVal({{"a", value::NumberIntVal(1)}, {"s", value::StringVal("x")}});
  return {
      // Known values of every kind.
      {"s", value::StringVal("h\xC3\xA9llo")},
      {"n", value::NumberIntVal(2)},
      {"f", *value::ParseNumberVal("1.5")},
      {"b", value::True()},
      {"xs", value::ListVal({value::StringVal("p"), value::StringVal("q")})},
      {"tp", value::TupleVal({value::StringVal("a"), value::NumberIntVal(1), value::False()})},
      {"mp", value::MapVal({{"a", value::NumberIntVal(1)}, {"b", value::NumberIntVal(2)}})},
      {"o", known},
      {"os", value::ListVal({known, known})},
      {"st", value::SetVal({value::StringVal("a"), value::StringVal("b")})},
      {"empty", value::ListValEmpty(Type::String())},
      // Nulls.
      {"ns", value::NullVal(Type::String())},
      {"nn", value::NullVal(Type::Number())},
      {"nl", value::NullVal(Type::List(Type::String()))},
      {"no", value::NullVal(obj)},
      {"nd", value::NullVal(Type::Dynamic())},
      // Unknowns, plain and refined.
      {"us", value::UnknownVal(Type::String())},
      {"un", value::UnknownVal(Type::Number())},
      {"ub", value::UnknownVal(Type::Bool())},
      {"ul", value::UnknownVal(Type::List(Type::String()))},
      {"um", value::UnknownVal(Type::Map(Type::Number()))},
      {"uo", value::UnknownVal(obj)},
      {"ut", value::UnknownVal(Type::Tuple({Type::String(), Type::Number()}))},
      {"ud", value::DynamicVal()},
      {"rs", value::UnknownVal(Type::String()).Refine().NotNull().StringPrefix("ab").NewValue()},
      {"rn", value::UnknownVal(Type::Number()).Refine().NotNull().NumberRangeInclusive(value::Number(0),
                                                                                   value::Number(10)).NewValue()},
      {"rl", value::UnknownVal(Type::List(Type::String())).Refine().NotNull().CollectionLength(2).NewValue()},
      // Marked, at the top, inside, and on nulls and unknowns.
      {"ms", value::StringVal("a").WithMark("m")},
      {"mn", value::NumberIntVal(5).WithMark("m")},
      {"mi", value::NumberIntVal(1).WithMark("m")},
      {"mf", value::ParseNumberVal("0.5")->WithMark("m")},
      {"mb", value::True().WithMark("m")},
      {"mxs", value::ListVal({value::StringVal("p"), value::StringVal("q")}).WithMark("m")},
      {"mo", known.WithMark("m")},
      {"mmp", value::MapVal({{"a", value::NumberIntVal(1)}}).WithMark("m")},
      {"deep", value::TupleVal({value::StringVal("a").WithMark("m"), value::NumberIntVal(1).WithMark("k")})},
      {"deepo", value::ObjectVal({{"a", value::NumberIntVal(1).WithMark("m")}, {"s", value::StringVal("x")}})},
      {"mns", value::NullVal(Type::String()).WithMark("m")},
      {"mus", value::UnknownVal(Type::String()).WithMark("m")},
      {"mud", value::DynamicVal().WithMark("m")},
  };
}

// allowAll sets the four trailing flags of the parameter together. With variadic set, the
// parameter goes into VarParam and Params stays empty, so a call without arguments reaches the
// body.
value::Function fuzzFunction(Type param, bool allowAll, bool variadic) {
  value::FunctionSpec echo;
  value::Parameter p{"v", "", param, allowAll, allowAll, allowAll, allowAll};
  if (variadic) {
    echo.VarParam = p;
  } else {
    echo.Params = {p};
  }
  // Dynamic because the result is a tuple whose type follows from the arguments.
  echo.ReturnType = Type::Dynamic();
  echo.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    if (args.empty()) return value::EmptyTupleVal();
    // Whatever it was given, without marks (the call puts them back on).
    return value::TupleVal(args).UnmarkDeep().first;
  };
  return value::Function::New(echo);
}

std::map<std::string, value::Function> fuzzFunctions() {
  value::FunctionSpec upper;
  upper.Params = {value::Parameter{"s", "", Type::String()}};
  upper.ReturnType = Type::String();
  upper.Impl = [](const std::vector<Value>& args, const Type&) -> base::Result<Value> {
    // Reads the string without a check and so relies on the call to deal with nulls and unknowns
    // first, as the parameter's flags are left at their defaults.
    return value::StringVal(base::ToUpperASCII(args[0].AsString()));
  };
  value::FunctionSpec fail;
  fail.Params = {value::Parameter{"n", "", Type::Number()}};
  fail.ReturnType = Type::Number();
  fail.Impl = [](const std::vector<Value>&, const Type&) -> base::Result<Value> {
    // Blames argument 0 whatever number came in, which sends the caller down its path for a
    // refused argument.
    return value::NewArgErrorf(0, "refused");
  };
  return {
      {"upper", value::Function::New(upper)},
      {"fail", value::Function::New(fail)},
      {"strict", fuzzFunction(Type::String(), false, false)},
      {"any", fuzzFunction(Type::Dynamic(), true, false)},
      {"all", fuzzFunction(Type::Dynamic(), true, true)},
      {"nums", fuzzFunction(Type::Number(), false, true)},
  };
}

void useValue(const Value& v) {
  // A nil Value has no type or content to inspect, so none of the calls below may see it.
  if (v.IsNil()) return;
  (void)v.GoString();
  (void)v.IsWhollyKnown();
  (void)v.UnmarkDeep();
  (void)Index(v, value::NumberIntVal(0).WithMark("i"), nullptr);
  (void)Index(v, value::StringVal("a").WithMark("i"), nullptr);
  (void)GetAttr(v, "a", nullptr);
}

void evaluate(const ExpressionPtr& expr, const EvalContextPtr& ctx) {
  // Input that does not parse may leave no expression to evaluate.
  if (!expr) return;
  (void)expr->Variables();
  auto [v, diags] = expr->Value(ctx);
  useValue(v);
  (void)diags.Error();
}

}  // namespace

namespace {

// The three readings are independent: errors in one do not stop the next, and a tree recovered
// from faulty input is evaluated too.
void evaluateAll(std::string_view src, const EvalContextPtr& root) {
  // The child defines no names of its own, so lookups have to walk up to the root.
  const EvalContextPtr child = NewChildContext(root);
  const Pos start{1, 1, 0};

  auto [expr, exprDiags] = ParseExpression(src, "fuzz.zeft", start);
  evaluate(expr, child);
  // Without a context, variables and function calls are refused, which reaches the "not allowed"
  // diagnostics.
  evaluate(expr, nullptr);
  (void)exprDiags.Error();

  auto [tmpl, tmplDiags] = ParseTemplate(src, "fuzz.zeft", start);
  evaluate(tmpl, child);

  auto [file, fileDiags] = ParseConfig(src, "fuzz.zeft", start);
  // Evaluates just the attributes directly in this body, with the root as context; nested blocks
  // are not entered.
  if (auto body = std::dynamic_pointer_cast<Body>(file->Body)) {
    for (const auto& [name, attr] : body->Attributes->items) evaluate(attr->Expr, root);
  }
}

}  // namespace

void EvaluateFuzzInput(std::string_view src) {
  // Built on the first call and never destroyed, so no destructor runs at exit. Later inputs share
  // these same values.
  static const auto* vars = new std::map<std::string, Value>(fuzzVariables());
  static const auto* funcs = new std::map<std::string, value::Function>(fuzzFunctions());
  const EvalContextPtr root = NewEvalContext(*vars, *funcs);
  // Keeps what nested expressions may build small, so that every input runs
  // quickly; the limit itself is exercised all the same.
  try {
    // The shift gives 67,108,864, computed in 64 bits. Both scopes sit inside the try block, so
    // they are closed again before the handler runs and the next input starts afresh.
    costscope::Scope cost(uint64_t{64} << 20);
    EvalBudgetScope budget;
    evaluateAll(src, root);
  } catch (const costscope::MemoryLimitExceeded&) {
  }
}

}  // namespace zeft::zeftsyntax
