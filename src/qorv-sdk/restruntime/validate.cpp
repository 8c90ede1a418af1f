#include "qorv-sdk/restruntime/validate.h"

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::restruntime {

std::string CompositeError::Message() const {
  if (errors_.empty()) return message_;
  std::string out = message_ + ":";
  for (const auto& e : errors_) out += "\n" + e.Message();
  return out;
}

base::Error CompositeValidationError(std::vector<base::Error> errs) {
  if (errs.empty()) return nullptr;
  return base::Error(std::make_shared<CompositeError>("validation failure list", std::move(errs)));
}

base::Error EnumCheck(const std::string& name, const std::string& in, const std::string& value,
                      const std::vector<std::string>& allowed) {
  for (const auto& a : allowed) {
    if (a == value) return nullptr;
  }
  std::string msg = base::Sprintf("%s in %s should be one of %v", name, in, allowed);
  return base::Error(std::make_shared<ValidationError>(kCodeEnumFail, name, in, value, allowed, msg));
}

base::Error Prefix(const base::Error& err, const std::string& prefix) {
  if (!err) return err;
  if (auto v = dynamic_cast<const ValidationError*>(err.get())) {
    std::string name = v->name().empty() ? prefix : prefix + "." + v->name();
    std::string msg = v->name().empty() ? prefix + v->Message() : prefix + "." + v->Message();
    return base::Error(std::make_shared<ValidationError>(v->code(), name, v->in(), v->value(), v->values(), msg));
  }
  if (auto c = dynamic_cast<const CompositeError*>(err.get())) {
    std::vector<base::Error> errs;
    for (const auto& e : c->errors()) errs.push_back(Prefix(e, prefix));
    return base::Error(std::make_shared<CompositeError>(c->message(), std::move(errs)));
  }
  return err;
}

bool Registry::Validates(const std::string& name, const std::string& text) const {
  auto it = formats_.find(name);
  return it != formats_.end() && it->second(text);
}

namespace {

bool Digits(std::string_view s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

int Number(std::string_view s, size_t from, size_t n) {
  int v = 0;
  for (size_t i = from; i < from + n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

// A calendar date written YYYY-MM-DD.
bool IsDateText(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-' || !Digits(s, 0, 4) || !Digits(s, 5, 2) || !Digits(s, 8, 2)) {
    return false;
  }
  int year = Number(s, 0, 4), month = Number(s, 5, 2), day = Number(s, 8, 2);
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}

// hh:mm with hh at most 23 and mm at most 59, at from.
bool IsClock(std::string_view s, size_t from) {
  return from + 5 <= s.size() && Digits(s, from, 2) && s[from + 2] == ':' && Digits(s, from + 3, 2) && Number(s, from, 2) <= 23 &&
         Number(s, from + 3, 2) <= 59;
}

}  // namespace

// The "date-time" format: at least 4 characters; lower-cased and split at
// each letter t, the first part is a date and the second is hh:mm:ss,
// optionally one character and digits, then z or a sign and hh:mm. Every hh
// is at most 23 and every mm and ss at most 59, the zone's included, so that
// a text that passes is one the date-time reader takes back.
bool IsDateTimeText(std::string_view text) {
  if (text.size() < 4) return false;
  std::string lower = base::ToLowerASCII(text);
  std::string_view s = lower;
  size_t t = s.find('t');
  if (t == std::string_view::npos || !IsDateText(s.substr(0, t))) return false;
  std::string_view rest = s.substr(t + 1);
  size_t next = rest.find('t');
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  if (rest.size() < 9 || !IsClock(rest, 0) || rest[5] != ':' || !Digits(rest, 6, 2) || Number(rest, 6, 2) > 59) {
    return false;
  }
  auto zone = [&](size_t i) {
    return rest.substr(i) == "z" || (rest.size() == i + 6 && (rest[i] == '+' || rest[i] == '-') && IsClock(rest, i + 1));
  };
  if (zone(8)) return true;
  // Or one character and one or more digits first.
  size_t i = 9;
  if (!Digits(rest, i, 1)) return false;
  while (Digits(rest, i, 1)) i++;
  return zone(i);
}

RegistryPtr DefaultRegistry() {
  // RE2: linear in the text's length, whatever a caller validates.
  static const RegistryPtr r = [] {
    auto reg = std::make_shared<Registry>();
    auto add = [&](const char* name, const char* pattern) {
      auto re = std::make_shared<const re2::RE2>(pattern);
      reg->Add(name, [re](const std::string& s) { return re2::RE2::FullMatch(s, *re); });
    };
    reg->Add("date-time", [](const std::string& s) { return IsDateTimeText(s); });
    add("date", R"(\d{4}-\d{2}-\d{2})");
    add("uuid", R"([0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12})");
    reg->Add("byte", [](const std::string&) { return true; });
    return reg;
  }();
  return r;
}

}  // namespace qorvsdk::restruntime
