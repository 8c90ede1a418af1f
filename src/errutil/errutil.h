// The two error kinds of the certificate helpers: a failure caused by the
// caller's input (UserError) and a failure inside the library (InternalError).
#pragma once

#include <string>

#include "base/error.h"

namespace errutil {

class UserError : public base::ErrorImpl {
 public:
  explicit UserError(std::string err) : Err(std::move(err)) {}
  std::string Message() const override { return Err; }
  std::string Err;
};

class InternalError : public base::ErrorImpl {
 public:
  explicit InternalError(std::string err) : Err(std::move(err)) {}
  std::string Message() const override { return Err; }
  std::string Err;
};

inline base::Error NewUserError(std::string text) { return base::Error(std::make_shared<UserError>(std::move(text))); }
inline base::Error NewInternalError(std::string text) {
  return base::Error(std::make_shared<InternalError>(std::move(text)));
}

}  // namespace errutil
