// Rule-based validation of values and records.
//
// A rule looks at one value and answers a failure or none. Records are checked
// field by field with ValidateStruct; its error names each failing field by its
// JSON name:
//
//     location: (project_id: must be a valid UUID.); type: cannot be blank.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace servicesupport::validation {

// A value a rule looks at: absent, a text, or a reference to a record.
class Value {
 public:
  Value() = default;  // absent
  static Value Text(std::string s) {
    Value v;
    v.empty_ = s.empty();
    v.type_ = "string";
    v.v_ = std::move(s);
    return v;
  }
  // A reference to a record; p may be null (absent). type_name is the record's
  // type as error texts print it, e.g. "*location.Link".
  template <class T>
  static Value Ref(const T* p, std::string type_name) {
    Value v;
    v.empty_ = p == nullptr;
    v.type_ = std::move(type_name);
    v.v_ = p;
    return v;
  }
  // Any other value (numbers, lists...); `empty` tells Required what counts as blank.
  template <class T>
  static Value Other(T x, bool empty, std::string type_name) {
    Value v;
    v.empty_ = empty;
    v.type_ = std::move(type_name);
    v.v_ = std::move(x);
    return v;
  }

  bool IsEmpty() const { return empty_; }
  bool IsAbsent() const { return !v_.has_value(); }
  // The text, or null when the value is no text.
  const std::string* text() const { return std::any_cast<std::string>(&v_); }
  // The referenced record, or null when absent or of another type.
  template <class T>
  const T* As() const {
    auto p = std::any_cast<const T*>(&v_);
    return p ? *p : nullptr;
  }
  template <class T>
  bool Holds() const {
    return std::any_cast<const T*>(&v_) != nullptr;
  }
  const std::any& raw() const { return v_; }
  // The value's type as "%T" prints it ("string", "*location.Link", "<nil>").
  const std::string& TypeName() const { return type_; }

 private:
  std::any v_;
  bool empty_ = true;
  std::string type_ = "<nil>";
};

class Rule {
 public:
  virtual ~Rule() = default;
  // No error when the value passes.
  virtual base::Error Validate(const Value& v) const = 0;
};
using RulePtr = std::shared_ptr<const Rule>;
using Rules = std::vector<RulePtr>;

// Applies rules in order; the first failure is the answer.
base::Error ValidateValue(const Value& v, const Rules& rules);

// "cannot be blank" for an absent value, an empty text or an absent record.
RulePtr Required();
// Byte length between min and max; empty values pass.
RulePtr Length(int min, int max);
// Pattern match of a text (anywhere in it, unless the pattern is anchored);
// empty values pass. The match takes time linear in the text.
RulePtr Match(std::shared_ptr<const re2::RE2> re, std::string message);
// One of the given texts; empty values pass.
RulePtr In(std::vector<std::string> values, std::string message);
// A text rule: empty values pass; fails with message when check answers false.
RulePtr StringRule(std::function<bool(const std::string&)> check, std::string message);
// A rule from a function.
RulePtr By(std::function<base::Error(const Value&)> fn);

// One entry of a record check: the field's JSON name, its value and its rules.
struct Field {
  std::string name;
  Value value;
  Rules rules;
};

// The failures of a record check, keyed by field name.
class Errors : public base::ErrorImpl {
 public:
  explicit Errors(std::map<std::string, base::Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override;
  const std::map<std::string, base::Error>& fields() const { return errs_; }

 private:
  std::map<std::string, base::Error> errs_;
};

// Checks every entry in order; a later failing entry for the same field replaces
// an earlier failure. No failure: no error.
base::Error ValidateStruct(const std::vector<Field>& fields);

// Parses a UUID in any of its text forms: 36 characters with hyphens, the same in
// braces, after "urn:uuid:", or 32 hex digits. Fills out with the 16 bytes.
bool ParseUUID(const std::string& s, unsigned char out[16]);

}  // namespace servicesupport::validation
