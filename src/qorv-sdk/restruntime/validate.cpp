#include "qorv-sdk/restruntime/validate.h"

#include <re2/re2.h>

#include "base/fmt.h"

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

RegistryPtr DefaultRegistry() {
  // RE2: linear in the text's length, whatever a caller validates.
  static const RegistryPtr r = [] {
    auto reg = std::make_shared<Registry>();
    auto add = [&](const char* name, const char* pattern) {
      auto re = std::make_shared<const re2::RE2>(pattern);
      reg->Add(name, [re](const std::string& s) { return re2::RE2::FullMatch(s, *re); });
    };
    add("date-time", R"(\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:?\d{2})?)");
    add("date", R"(\d{4}-\d{2}-\d{2})");
    add("uuid", R"([0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12})");
    reg->Add("byte", [](const std::string&) { return true; });
    return reg;
  }();
  return r;
}

}  // namespace qorvsdk::restruntime
