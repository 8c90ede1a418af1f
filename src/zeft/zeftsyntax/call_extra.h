// Records that diagnostics about function calls carry in their Extra field.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace zeft::zeftsyntax {

// On every diagnostic of one evaluation of a call whose function was found
// (Extra holds a std::shared_ptr<FunctionCallDiagExtra>, shared by all of
// them). FunctionCallError is present only once the function itself failed.
class FunctionCallDiagExtra {
 public:
  explicit FunctionCallDiagExtra(std::string name) : calledFunctionName(std::move(name)) {}
  const std::string& CalledFunctionName() const { return calledFunctionName; }
  const base::Error& FunctionCallError() const { return functionCallError; }

  std::string calledFunctionName;
  base::Error functionCallError;
};

// On the "Call to unknown function" diagnostic (Extra holds a
// std::shared_ptr<const FunctionCallUnknown>): the name without its
// namespace, and the namespace including its trailing "::" (or empty).
class FunctionCallUnknown {
 public:
  FunctionCallUnknown(std::string n, std::string ns) : name(std::move(n)), ns_(std::move(ns)) {}
  const std::string& CalledFunctionName() const { return name; }
  const std::string& CalledFunctionNamespace() const { return ns_; }

 private:
  std::string name;
  std::string ns_;
};

}  // namespace zeft::zeftsyntax
