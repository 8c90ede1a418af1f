// Model validation for REST clients: validation errors, composite errors, enum
// checks and the string-format registry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace qorvsdk::restruntime {

// Error codes of model validation.
inline constexpr int kCodeEnumFail = 606;
inline constexpr int kCodeComposite = 422;

// One failed check of one value.
class ValidationError : public base::ErrorImpl {
 public:
  ValidationError(int code, std::string name, std::string in, std::string value, std::vector<std::string> values,
                  std::string message)
      : code_(code),
        name_(std::move(name)),
        in_(std::move(in)),
        value_(std::move(value)),
        values_(std::move(values)),
        message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  const std::string& name() const { return name_; }
  const std::string& in() const { return in_; }
  const std::string& value() const { return value_; }
  const std::vector<std::string>& values() const { return values_; }

 private:
  int code_;
  std::string name_, in_, value_;
  std::vector<std::string> values_;
  std::string message_;
};

// Several failures under one message; text is the message, a colon, then each
// member's text on its own line.
class CompositeError : public base::ErrorImpl {
 public:
  CompositeError(std::string message, std::vector<base::Error> errors)
      : message_(std::move(message)), errors_(std::move(errors)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return errors_; }
  const std::string& message() const { return message_; }
  const std::vector<base::Error>& errors() const { return errors_; }

 private:
  std::string message_;
  std::vector<base::Error> errors_;
};

// "validation failure list" composite of errs, or no error when errs is empty.
base::Error CompositeValidationError(std::vector<base::Error> errs);

// Checks value against the allowed values (exact, case-sensitive); failure has code
// 606 and the message "%s in %s should be one of %v".
base::Error EnumCheck(const std::string& name, const std::string& in, const std::string& value,
                      const std::vector<std::string>& allowed);

// Puts an error under a field prefix: a validation error's name becomes
// prefix[.name] and its message is prefixed likewise; composites are prefixed
// member by member; other errors pass unchanged.
base::Error Prefix(const base::Error& err, const std::string& prefix);

// Named string formats ("date-time", ...) and their checks.
class Registry {
 public:
  Registry() = default;
  void Add(std::string name, std::function<bool(const std::string&)> check) { formats_[name] = std::move(check); }
  bool Contains(const std::string& name) const { return formats_.count(name) > 0; }
  // False when the format is unknown or the text does not match it.
  bool Validates(const std::string& name, const std::string& text) const;

 private:
  std::map<std::string, std::function<bool(const std::string&)>> formats_;
};
using RegistryPtr = std::shared_ptr<const Registry>;
// The default registry (date-time, date, uuid, ...), made once.
RegistryPtr DefaultRegistry();

}  // namespace qorvsdk::restruntime
