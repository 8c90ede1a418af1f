// Errors whose text is a template with the cause's text put in, keeping the
// cause attached:
//
//     return errchain::Wrapf("could not compare public and private keys: {{err}}", err);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace errchain {

class WrappedError : public base::ErrorImpl {
 public:
  WrappedError(base::Error outer, base::Error inner) : Outer(std::move(outer)), Inner(std::move(inner)) {}
  base::Error Outer;  // plain error with the filled-in text
  base::Error Inner;  // the cause (may be absent)

  std::string Message() const override { return Outer.Message(); }
  std::vector<base::Error> Causes() const override;
  std::vector<base::Error> WrappedErrors() const { return {Outer, Inner}; }
  base::Error Unwrap() const { return Inner; }
};

// Every "{{err}}" in format becomes err's text ("<nil>" when absent).
base::Error Wrapf(std::string_view format, const base::Error& err);

}  // namespace errchain
