// A levelled logger that also reports errors to the error-report service.
//
// The wrapper remembers the pairs given to With as its fields. Error logs
// through the wrapped logger and, when the pairs carry an error value after
// an "error" key, captures that error with the fields as extras, the
// organization as the user and an optional "error_type" as the exception
// type. Other levels only log.
//
// Values of pairs whose keys name secret values are replaced by "[REDACTED]"
// before anything is logged, kept as a field or reported. The key's last
// word (split at "_", "-", "." and the like, and at case changes) decides
// (base::KeyNamesSecret): "password", "client_secret", "accessToken",
// "api_key", "private_key", "aws_secret_access_key" and "Authorization" are
// masked; identifiers, types and policies of secrets ("secret_id",
// "secret_name", "key_id", "public_key", "token_type", "next_page_token",
// "password_policy") and "monkey" or "tokens_used" are not.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zeftlog/iface/iface.h"

namespace servicesupport::sentry {

using Fields = std::map<std::string, zeftlog::Value>;

// Wraps log (its fields start empty).
zeftlog::LoggerIfacePtr NewLogger(zeftlog::LoggerIfacePtr log);

// True when the key names a secret value.
bool SecretKey(std::string_view key);
inline constexpr const char* kRedacted = "[REDACTED]";

// The fields of a logger made by NewLogger (empty for any other logger).
Fields FieldsOf(const zeftlog::LoggerIfacePtr& log);

}  // namespace servicesupport::sentry
