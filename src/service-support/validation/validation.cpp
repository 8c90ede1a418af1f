/*
 * Implements rules as wrapped functions and runs them over single values or whole records.
 * ValidateValue stops at a value's first failure, whereas ValidateStruct goes through all fields
 * and gathers the failures in an Errors. A rule may itself call ValidateStruct, which is how
 * nested records produce nested errors. Length, Match, In and StringRule let empty values through,
 * so a mandatory field needs Required as well.
 */
#include "service-support/validation/validation.h"

#include <re2/re2.h>

#include <cstring>

#include "base/fmt.h"

namespace servicesupport::validation {

namespace {

class FnRule : public Rule {
 public:
  explicit FnRule(std::function<base::Error(const Value&)> fn) : fn_(std::move(fn)) {}
  base::Error Validate(const Value& v) const override { return fn_(v); }

 private:
  std::function<base::Error(const Value&)> fn_;
};

}  // namespace

base::Error ValidateValue(const Value& v, const Rules& rules) {
  for (const auto& r : rules) {
    if (auto err = r->Validate(v)) return err;
  }
  return nullptr;
}

RulePtr By(std::function<base::Error(const Value&)> fn) { return std::make_shared<FnRule>(std::move(fn)); }

RulePtr Required() {
  return By([](const Value& v) -> base::Error {
    if (v.IsEmpty()) return base::New("cannot be blank");
    return nullptr;
  });
}

RulePtr Length(int min, int max) {
  // Built once here and copied into the rule, so checking a value formats nothing.
  std::string msg = base::Sprintf("the length must be between %v and %v", min, max);
  return By([min, max, msg](const Value& v) -> base::Error {
    if (v.IsEmpty()) return nullptr;
    const std::string* s = v.text();
    // A non-empty value that is no text fails with its type name, for example "cannot get the
    // length of int".
    if (!s) return base::New("cannot get the length of " + v.TypeName());
    int n = static_cast<int>(s->size());
    if (n < min || n > max) return base::New(msg);
    return nullptr;
  });
}

RulePtr Match(std::shared_ptr<const re2::RE2> re, std::string message) {
  // Capturing the shared pointer by value keeps the pattern alive as long as the rule.
  return By([re, message](const Value& v) -> base::Error {
    if (v.IsEmpty()) return nullptr;
    const std::string* s = v.text();
    if (!s || !re2::RE2::PartialMatch(*s, *re)) return base::New(message);
    return nullptr;
  });
}

RulePtr In(std::vector<std::string> values, std::string message) {
  return By([values, message](const Value& v) -> base::Error {
    if (v.IsEmpty()) return nullptr;
    const std::string* s = v.text();
    if (s) {
      for (const auto& x : values) {
        if (x == *s) return nullptr;
      }
    }
    // Reached for an unlisted text and also for a non-empty value that is no text.
    return base::New(message);
  });
}

RulePtr StringRule(std::function<bool(const std::string&)> check, std::string message) {
  return By([check, message](const Value& v) -> base::Error {
    if (v.IsEmpty()) return nullptr;
    const std::string* s = v.text();
    if (!s || !check(*s)) return base::New(message);
    return nullptr;
  });
}

std::string Errors::Message() const {
  std::string out;
  bool first = true;
  for (const auto& [name, err] : errs_) {  // std::map keeps names sorted
    if (!first) out += "; ";
    first = false;
    // Only an entry that is itself an Errors gets parentheses. Its own text already ends in ".",
    // which gives "location: (project_id: must be a valid UUID.)".
    if (dynamic_cast<const Errors*>(err.get())) {
      out += name + ": (" + err.Message() + ")";
    } else {
      out += name + ": " + err.Message();
    }
  }
  out += ".";
  return out;
}

std::vector<base::Error> Errors::Causes() const {
  std::vector<base::Error> out;
  for (const auto& [name, err] : errs_) out.push_back(err);
  return out;
}

base::Error ValidateStruct(const std::vector<Field>& fields) {
  std::map<std::string, base::Error> errs;
  for (const auto& f : fields) {
    // A later failure under the same name overwrites the earlier one, but a later entry that
    // passes does not clear it.
    if (auto err = ValidateValue(f.value, f.rules)) errs[f.name] = err;
  }
  // Returning early here also means that no Errors is built without fields, whose text would be a
  // lone ".".
  if (errs.empty()) return nullptr;
  return base::Error(std::make_shared<Errors>(std::move(errs)));
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// The length picks the form, and the prefix or braces are then stripped so that one loop reads the
// hyphenated forms. On failure out may already hold some bytes, so use it only after true.
bool ParseUUID(const std::string& in, unsigned char out[16]) {
  std::string_view s = in;
  if (s.size() == 32) {
    for (int i = 0; i < 16; i++) {
      int hi = HexVal(s[2 * i]), lo = HexVal(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
  }
  // 45 is the 9 characters of "urn:uuid:" plus 36, and 38 is 36 plus two braces. The prefix is
  // matched in any case.
  if (s.size() == 45) {
    if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) return false;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return false;
    s = s.substr(1, 36);
  } else if (s.size() != 36) {
    return false;
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return false;
  // Offsets of each byte's high digit in the 36-character form, skipping the hyphens at 8, 13, 18
  // and 23. The last byte reads 34 and 35, the end of the text. A text starting "7c" gives 7 << 4
  // | 12, or 0x7c.
  static const int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; i++) {
    int hi = HexVal(s[kPos[i]]), lo = HexVal(s[kPos[i] + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace servicesupport::validation
