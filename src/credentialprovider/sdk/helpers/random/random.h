// Passwords and user names for the credentials that providers create.
//
//     auto password = credentialprovider::sdk::helpers::random::GeneratePassword(ctx);
//     auto user = credentialprovider::sdk::helpers::random::GenerateUsername("orders-db");
//     // -> "tresk-secrets-orders-d-" + 12 base62 characters
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "randomstring/randomstring.h"

namespace credentialprovider::sdk::helpers::random {

struct PasswordOptions {
  base::Reader* rnd = nullptr;  // the byte source; the OS random source by default
  std::shared_ptr<randomstring::StringGenerator> stringGenerator;
};
using PasswordOption = std::function<void(PasswordOptions&)>;

PasswordOption WithRandomSource(base::Reader* source);
PasswordOption WithStringGenerator(std::shared_ptr<randomstring::StringGenerator> gen);

// A 64-character password over hyphen, digits and ASCII letters with at least
// one of each kind. Without a deadline on ctx, attempts stop after one second.
// The password is added to the secrets of the work under ctx
// (base::AddSecret). Failure: "error generating password: <cause>".
base::Result<std::string> GeneratePassword(const base::Context& ctx, const std::vector<PasswordOption>& opts = {});

// A value in a user-name template: text or integer.
using TemplateValue = std::variant<std::string, int64_t>;
using TemplateFunc = std::function<base::Result<TemplateValue>(const std::vector<TemplateValue>&)>;

struct UsernameOptions {
  std::string templateString;
  std::map<std::string, TemplateFunc> funcs;
};
using UsernameOption = std::function<void(UsernameOptions&)>;

UsernameOption WithTemplate(std::string text);
UsernameOption WithTemplateFunc(std::string name, TemplateFunc fn);

// The default template.
inline constexpr const char* kDefaultUsernameTemplate =
    "{{ printf \"tresk-secrets-%s-%s\"  (. | truncate 8) (random 12) }}";

// Renders the user-name template with name as its data. The default template
// gives "tresk-secrets-", the first 8 bytes of name, "-" and 12 base62
// characters. An empty name gives ErrEmptyName.
base::Result<std::string> GenerateUsername(const std::string& name, const std::vector<UsernameOption>& opts = {});

extern const base::Error ErrEmptyName;  // "name cannot be empty"

// A template that could not be parsed or run: "<message>: <cause>".
class TemplateError : public base::ErrorImpl {
 public:
  TemplateError(std::string message, base::Error err, std::string tmpl)
      : message(std::move(message)), Err(std::move(err)), Template(std::move(tmpl)) {}
  std::string Message() const override { return message + ": " + Err.Message(); }
  std::vector<base::Error> Causes() const override { return {Err}; }

  std::string message;
  base::Error Err;
  std::string Template;
};

}  // namespace credentialprovider::sdk::helpers::random
