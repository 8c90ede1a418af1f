// Functions callable from the configuration language.
//
// A Function has positional parameters, an optional variadic parameter, a
// return type (fixed or computed from the argument values) and an
// implementation. Call applies the language's call rules:
//   1. the argument count must equal the number of parameters, or be at
//      least that with a variadic parameter;
//   2. for each argument in order (its marks set aside when the parameter
//      does not accept marks): a null for a parameter that does not accept
//      null fails with an ArgError for that position; an argument of the
//      dynamic type for a parameter that does not accept it makes the result
//      the unknown value of the dynamic type without running anything; any
//      other argument must conform to the parameter's type (ArgError);
//   3. an unknown argument for a parameter that does not accept unknown
//      values makes the result an unknown value of the return type, without
//      marks, without running the implementation;
//   4. arguments for parameters that do not accept marks are passed without
//      marks, and those marks are put on the result;
//   5. an error or an exception from the implementation comes back as the
//      call's error; the result refinement applies to every unknown result
//      except the unknown value of the dynamic type.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "zeft/value/value.h"

namespace zeft::value {

struct Parameter {
  std::string Name;
  std::string Description;
  zeft::value::Type Type;
  bool AllowNull = false;
  bool AllowUnknown = false;
  bool AllowDynamicType = false;
  bool AllowMarked = false;
};

struct FunctionSpec {
  std::string Description;
  std::vector<Parameter> Params;
  std::optional<Parameter> VarParam;
  // The return type: either fixed (ReturnType) or computed from the
  // arguments (ReturnTypeFunc, which wins when set).
  zeft::value::Type ReturnType;
  std::function<base::Result<zeft::value::Type>(const std::vector<Value>& args)> ReturnTypeFunc;
  // The implementation, given the checked arguments and the return type.
  std::function<base::Result<Value>(const std::vector<Value>& args, const zeft::value::Type& retType)> Impl;
  // Refines an unknown result (for example as not null); optional.
  std::function<RefinementBuilder&(RefinementBuilder&)> RefineResult;
};

// An error concerning one argument (its position counts from 0).
class ArgError : public base::ErrorImpl {
 public:
  ArgError(size_t index, base::Error cause) : index_(index), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  size_t index() const { return index_; }

 private:
  size_t index_;
  base::Error cause_;
};

base::Error NewArgError(size_t index, base::Error cause);
base::Error NewArgErrorf(size_t index, std::string message);

class Function {
 public:
  Function() = default;  // absent
  static Function New(FunctionSpec spec);

  bool IsNil() const { return spec_ == nullptr; }
  const std::vector<Parameter>& Params() const;
  const Parameter* VarParam() const;  // nullptr when there is none
  // The return type for these arguments (checks the arguments like Call).
  base::Result<Type> ReturnTypeForValues(const std::vector<Value>& args) const;
  base::Result<Value> Call(const std::vector<Value>& args) const;

 private:
  std::shared_ptr<const FunctionSpec> spec_;
};

}  // namespace zeft::value
