// Evaluation of function calls.
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fmt.h"
#include "zeft/ext/customdecode/customdecode.h"
#include "zeft/value/convert.h"
#include "zeft/value/unicode.h"
#include "zeft/zeftsyntax/call_extra.h"
#include "zeft/zeftsyntax/eval_internal.h"
#include "zeft/zeftsyntax/nodes.h"

namespace zeft::zeftsyntax {
namespace {

// The "Call to unknown function" detail, with a hint from table's names.
std::string unknownFunctionDetail(const std::string& name, const std::map<std::string, value::Function>* table,
                                  std::shared_ptr<const FunctionCallUnknown>* extra) {
  // Splitting at the last "::" keeps nested namespaces whole: "a::b::f" gives the namespace
  // "a::b::" and the bare name "f".
  size_t sep = name.rfind("::");
  if (sep == std::string::npos) {
    *extra = std::make_shared<FunctionCallUnknown>(name, "");
    std::vector<std::string> candidates;
    // Without a table there are no candidates, so the message carries no hint.
    if (table) {
      for (const auto& [n, _] : *table) candidates.push_back(n);
    }
    std::string suggestion = value::NameSuggestion(name, candidates);
    std::string hint = suggestion.empty() ? "" : base::Sprintf(" Did you mean %q?", suggestion);
    return base::Sprintf("There is no function named %q.%s", name, hint);
  }
  std::string ns = name.substr(0, sep + 2);
  std::string bare = name.substr(sep + 2);
  *extra = std::make_shared<FunctionCallUnknown>(bare, ns);
  std::vector<std::string> candidates;
  if (table) {
    for (const auto& [n, _] : *table) {
      // Only names under the same prefix compete, and they are compared without it, so the
      // namespace does not count towards similarity. The hint at the end puts the prefix back.
      if (n.size() >= ns.size() && n.compare(0, ns.size(), ns) == 0) candidates.push_back(n.substr(ns.size()));
    }
  }
  if (candidates.empty()) return base::Sprintf("There are no functions in namespace %q.", ns);
  std::string suggestion = value::NameSuggestion(bare, candidates);
  std::string hint = suggestion.empty() ? "" : base::Sprintf(" Did you mean %s%s?", ns, suggestion);
  return base::Sprintf("There is no function named %q in namespace %s.%s", bare, ns, hint);
}

}  // namespace

// Looks the function up, expands a final "..." argument, checks the argument count, evaluates and
// converts each argument, then makes the call. Every failure returns DynamicVal with diagnostics,
// so a caller has to look at the diagnostics to tell an error from a result that is merely
// unknown.
std::pair<value::Value, Diagnostics> FunctionCallExpr::Value(const EvalContextPtr& ctx) const {
  const zeft::Range callRange = Range();

  // Find the function in the nearest context that has it; remember the
  // innermost function table for hints.
  value::Function fn;
  // Separates a place where no context offers functions at all from one where functions exist but
  // this name does not; each has its own error.
  bool anyTable = false;
  const std::map<std::string, value::Function>* hintTable =
      (ctx && ctx->Functions) ? &*ctx->Functions : nullptr;
  for (const EvalContext* c = ctx.get(); c != nullptr; c = c->Parent().get()) {
    // A context without a table is passed over, not treated as the end of the search. The first
    // match wins, so an inner function hides an outer one of the same name.
    if (!c->Functions) continue;
    anyTable = true;
    auto it = c->Functions->find(Name);
    if (it != c->Functions->end()) {
      fn = it->second;
      break;
    }
  }
  if (!anyTable) {
    Diagnostics diags;
    diags.Append(evalError("Function calls not allowed", "Functions may not be called here.", callRange, nullptr,
                           this, ctx));
    return {value::DynamicVal(), std::move(diags)};
  }
  if (fn.IsNil()) {
    std::shared_ptr<const FunctionCallUnknown> extra;
    std::string detail = unknownFunctionDetail(Name, hintTable, &extra);
    Diagnostics diags;
    auto d = evalError("Call to unknown function", detail, NameRange, &callRange, this, ctx);
    d->Extra = extra;
    diags.Append(d);
    return {value::DynamicVal(), std::move(diags)};
  }

  auto extra = std::make_shared<FunctionCallDiagExtra>(Name);
  // Attaches the shared pointer, not a copy, so an error stored in extra later shows through each
  // diagnostic that holds it. Diagnostics that come from evaluating an argument are merged in
  // without passing through here.
  auto withExtra = [&](DiagnosticPtr d) {
    d->Extra = extra;
    return d;
  };
  const auto& params = fn.Params();
  const value::Parameter* varParam = fn.VarParam();
  // Expansion removes and appends arguments, so it works on a copy and leaves the syntax node
  // unchanged for later evaluations.
  std::vector<ExpressionPtr> args = Args;
  Diagnostics diags;

  if (ExpandFinal) {
    if (args.empty()) throw std::logic_error("ExpandFinal set on function call with no arguments");
    ExpressionPtr expandExpr = args.back();
    args.pop_back();
    auto [expandVal, expandDiags] = expandExpr->Value(ctx);
    diags.Extend(expandDiags);
    if (expandDiags.HasErrors()) return {value::DynamicVal(), std::move(diags)};
    const zeft::Range expandRange = expandExpr->Range();
    auto nullErr = [&] {
      return withExtra(evalError("Invalid expanding argument value",
                                 "The expanding argument (indicated by ...) must not be null.", expandRange,
                                 &callRange, expandExpr, ctx));
    };
    const value::Type& et = expandVal.type();
    // This test must come before the one for collection types, which would reject a value whose
    // type is not yet known. With the number of arguments open, the call cannot be checked or
    // made, so the result is unknown without an error.
    if (et.IsDynamic()) {
      if (expandVal.IsNull()) diags.Append(nullErr());
      return {value::DynamicVal(), std::move(diags)};
    }
    if (et.IsTuple() || et.IsList() || et.IsSet()) {
      if (expandVal.IsNull()) {
        diags.Append(nullErr());
        return {value::DynamicVal(), std::move(diags)};
      }
      // The type is known here but the elements are not, so again there is nothing to pass on.
      if (!expandVal.IsKnown()) return {value::DynamicVal(), std::move(diags)};
      auto [coll, collMarks] = expandVal.Unmark();
      for (const auto& [_, elem] : coll.ElementPairs()) {
        // Each element becomes a literal argument, so f(a, [b, c]...) goes on with three
        // arguments. Marks on the collection move to every element, since Unmark took them off the
        // whole, and errors about an element point at the expanding expression.
        args.push_back(std::make_shared<LiteralValueExpr>(elem.WithMarks(collMarks), expandRange));
      }
    } else {
      diags.Append(withExtra(evalError("Invalid expanding argument value",
                                       "The expanding argument (indicated by ...) must be of a tuple, list, or set "
                                       "type.",
                                       expandRange, &callRange, expandExpr, ctx)));
      return {value::DynamicVal(), std::move(diags)};
    }
  }

  if (args.size() < params.size()) {
    // Arguments fill parameters from the left, so the count given is the index of the first one
    // missing: with one argument for two parameters, params[1] is named.
    const std::string& missing = params[args.size()].Name;
    Diagnostics only;
    only.Append(withExtra(evalError(
        "Not enough function arguments",
        base::Sprintf("Function %q expects%s %d argument(s). Missing value for %q.", Name,
                      varParam ? " at least" : "", params.size(), missing),
        CloseParenRange, &callRange, this, ctx)));
    return {value::DynamicVal(), std::move(only)};
  }
  if (!varParam && args.size() > params.size()) {
    Diagnostics only;
    only.Append(withExtra(evalError("Too many function arguments",
                                    base::Sprintf("Function %q expects only %d argument(s).", Name, params.size()),
                                    args[params.size()]->StartRange(), &callRange, this, ctx)));
    return {value::DynamicVal(), std::move(only)};
  }

  std::vector<value::Value> argVals;
  argVals.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    // varParam is not null when i is past the fixed parameters, because the check above has
    // already returned for surplus arguments without one.
    const value::Parameter& param = i < params.size() ? params[i] : *varParam;
    const ExpressionPtr& argExpr = args[i];
    // A custom decoder receives the expression itself instead of its value, and its result skips
    // the conversion below.
    if (auto decode = ext::customdecode::CustomExpressionDecoderForType(param.Type)) {
      auto [v, d] = decode(argExpr, ctx);
      diags.Extend(d);
      argVals.push_back(v.IsNil() ? value::UnknownVal(param.Type) : std::move(v));
      continue;
    }
    auto [v, d] = argExpr->Value(ctx);
    diags.Extend(d);
    auto converted = value::Convert(v, param.Type);
    if (!converted.ok()) {
      diags.Append(withExtra(evalError(
          "Invalid function argument",
          base::Sprintf("Invalid value for %q parameter: %s.", param.Name, converted.error().Message()),
          argExpr->StartRange(), &callRange, argExpr, ctx)));
      // The placeholder keeps one value per argument while the loop goes on, so a single pass
      // reports the problems of all arguments.
      argVals.push_back(value::UnknownVal(param.Type));
      continue;
    }
    argVals.push_back(std::move(*converted));
  }
  // Placeholders never reach the function, because the errors that came with them stop the call
  // here. Warnings alone let it proceed.
  if (diags.HasErrors()) return {value::DynamicVal(), std::move(diags)};

  auto result = fn.Call(argVals);
  if (result.ok()) return {*result, std::move(diags)};

  base::Error err = result.error();
  extra->functionCallError = err;
  if (auto argErr = base::As<value::ArgError>(err)) {
    // The index counts arguments after expansion. With two fixed parameters and a variadic one,
    // index 4 names the variadic parameter and points at args[4].
    size_t i = argErr->index();
    const value::Parameter* param = i < params.size() ? &params[i] : varParam;
    if (param) {
      std::string detail = base::Sprintf("Invalid value for %q parameter: %s.", param->Name, err.Message());
      if (i < args.size()) {
        diags.Append(withExtra(evalError("Invalid function argument", detail, args[i]->StartRange(), &callRange,
                                         args[i], ctx)));
      } else {
        // The function may blame an index for which no argument was written, so the whole call is
        // marked instead.
        diags.Append(withExtra(evalError("Invalid function argument", detail, callRange, nullptr, this, ctx)));
      }
      return {value::DynamicVal(), std::move(diags)};
    }
  }
  // Also reached when an argument error has an index that matches no parameter.
  diags.Append(withExtra(evalError("Error in function call",
                                   base::Sprintf("Call to function %q failed: %s.", Name, err.Message()),
                                   StartRange(), &callRange, this, ctx)));
  return {value::DynamicVal(), std::move(diags)};
}

// Describes the call as written, without evaluating anything: the arguments stay expressions, and
// ArgsRange runs from the opening to the closing parenthesis.
std::shared_ptr<zeft::StaticCall> FunctionCallExpr::ExprCall() const {
  auto call = std::make_shared<zeft::StaticCall>();
  call->Name = Name;
  call->NameRange = NameRange;
  call->Arguments.assign(Args.begin(), Args.end());
  call->ArgsRange = RangeBetween(OpenParenRange, CloseParenRange);
  return call;
}

}  // namespace zeft::zeftsyntax
