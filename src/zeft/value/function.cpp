/*
 * Runs a call in stages: the arguments are checked against the parameters, the return type is
 * settled, and only then may the implementation run. CheckArgs serves both ReturnTypeForValues and
 * Call, so the two agree on which arguments fail and on the type. Call goes on to deal with
 * unknown arguments and marks. Copies of a Function share one constant spec, and a
 * default-constructed one has none. A std::exception from ReturnTypeFunc or Impl becomes an error,
 * while the costscope limits pass through.
 */
#include "zeft/value/function.h"

#include <exception>

#include "base/fmt.h"
#include "costscope/costscope.h"

namespace zeft::value {

// The position travels only in the ArgError, which callers get back with base::As; the message is
// that of the cause alone.
base::Error NewArgError(size_t index, base::Error cause) {
  return base::Error(std::make_shared<ArgError>(index, std::move(cause)));
}
base::Error NewArgErrorf(size_t index, std::string message) {
  return NewArgError(index, base::New(std::move(message)));
}

Function Function::New(FunctionSpec spec) {
  Function f;
  f.spec_ = std::make_shared<const FunctionSpec>(std::move(spec));
  return f;
}

const std::vector<Parameter>& Function::Params() const {
  // Gives an absent function something to return by reference that outlives the call.
  static const std::vector<Parameter> none;
  return spec_ ? spec_->Params : none;
}

const Parameter* Function::VarParam() const {
  return spec_ && spec_->VarParam ? &*spec_->VarParam : nullptr;
}

namespace {

struct Checked {
  bool dynamicResult = false;  // an argument of the dynamic type stopped the call
  Type retType;
};

}  // namespace

// Steps 1 and 2 of the call rules, and the return type.
static base::Result<Checked> CheckArgs(const FunctionSpec& spec, const std::vector<Value>& args) {
  const size_t np = spec.Params.size();
  if (args.size() < np) {
    return base::New(base::Sprintf("not enough arguments: %d required, %d given", np, args.size()));
  }
  if (!spec.VarParam && args.size() > np) {
    return base::New(base::Sprintf("too many arguments: %d accepted, %d given", np, args.size()));
  }
  Checked c;
  for (size_t i = 0; i < args.size(); i++) {
    // Arguments past the fixed parameters all share VarParam. The dereference relies on the count
    // check above, which refuses extra arguments when there is none.
    const Parameter& p = i < np ? spec.Params[i] : *spec.VarParam;
    if (args[i].IsNil()) return NewArgErrorf(i, "argument is missing");
    Value v = args[i];
    // Marks come off a copy for these checks only; ReturnTypeFunc below still receives the
    // arguments with their marks.
    if (!p.AllowMarked) v = v.UnmarkDeep().first;
    // Tested before the dynamic type, so that a null of the dynamic type fails as a null where
    // neither is accepted.
    if (v.IsNull() && !p.AllowNull) return NewArgErrorf(i, "argument must not be null");
    if (v.type().IsDynamic() && !p.AllowDynamicType) {
      // The loop goes on, so that an invalid argument further along still fails the call.
      c.dynamicResult = true;
      continue;
    }
    if (v.type().IsDynamic()) continue;
    std::string msg = TestConformance(v.type(), p.Type);
    if (!msg.empty()) return NewArgErrorf(i, msg);
  }
  if (c.dynamicResult) {
    c.retType = Type::Dynamic();
    return c;
  }
  if (spec.ReturnTypeFunc) {
    base::Result<Type> t = base::Error();
    try {
      t = spec.ReturnTypeFunc(args);
    } catch (const costscope::MemoryLimitExceeded&) {
      throw;  // the decode's limits end the decode, not the call
    } catch (const costscope::TimeLimitExceeded&) {
      throw;
    } catch (const std::exception& e) {
      return base::New(base::Sprintf("function failed: %s", e.what()));
    }
    if (!t.ok()) return t.error();
    c.retType = *t;
  } else {
    // A spec that states no return type gets the dynamic type.
    c.retType = spec.ReturnType.IsNil() ? Type::Dynamic() : spec.ReturnType;
  }
  return c;
}

base::Result<Type> Function::ReturnTypeForValues(const std::vector<Value>& args) const {
  if (!spec_) return base::New("call of an absent function");
  ASSIGN_OR_RETURN(Checked c, CheckArgs(*spec_, args));
  return c.retType;
}

base::Result<Value> Function::Call(const std::vector<Value>& args) const {
  if (!spec_) return base::New("call of an absent function");
  const FunctionSpec& spec = *spec_;
  ASSIGN_OR_RETURN(Checked c, CheckArgs(spec, args));
  if (c.dynamicResult) return DynamicVal();

  // Applied on both ways out, after an unknown argument and after the implementation; known values
  // pass unchanged.
  auto refine = [&](Value v) {
    if (!spec.RefineResult || v.IsKnown() || v.type().IsDynamic()) return v;
    RefinementBuilder b = v.Refine();
    return spec.RefineResult(b).NewValue();
  };

  const size_t np = spec.Params.size();
  // Finishes before any marks are gathered, which is why this early result carries none, even from
  // arguments ahead of the unknown one.
  for (size_t i = 0; i < args.size(); i++) {
    const Parameter& p = i < np ? spec.Params[i] : *spec.VarParam;
    if (!p.AllowUnknown && !args[i].IsWhollyKnown()) {
      return refine(UnknownVal(c.retType));
    }
  }

  MarkSet resultMarks;
  std::vector<Value> callArgs;
  callArgs.reserve(args.size());
  for (size_t i = 0; i < args.size(); i++) {
    const Parameter& p = i < np ? spec.Params[i] : *spec.VarParam;
    // Marks passed through here are not added to resultMarks; the implementation sees them and
    // decides what to do with them.
    if (p.AllowMarked) {
      callArgs.push_back(args[i]);
    } else {
      auto [u, m] = args[i].UnmarkDeep();
      resultMarks.insert(m.begin(), m.end());
      callArgs.push_back(std::move(u));
    }
  }

  if (!spec.Impl) return base::New("function has no implementation");
  base::Result<Value> r = base::Error();
  try {
    // Handlers are tried in order, so the limit exceptions are named ahead of the general ones
    // that turn exceptions into errors.
    r = spec.Impl(callArgs, c.retType);
  } catch (const costscope::MemoryLimitExceeded&) {
    throw;  // the decode's limits end the decode, not the call
  } catch (const costscope::TimeLimitExceeded&) {
    throw;
  } catch (const std::exception& e) {
    return base::New(base::Sprintf("function failed: %s", e.what()));
  } catch (...) {
    return base::New("function failed");
  }
  if (!r.ok()) return r.error();
  if (r->IsNil()) return base::New("function returned no value");
  // Marks go on last, so refine tests the result just as the implementation returned it.
  return refine(*r).WithMarks(resultMarks);
}

}  // namespace zeft::value
