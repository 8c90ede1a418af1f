// A levelled logger that also reports errors to the error-report service.
//
// The wrapper remembers the pairs given to With as its fields. Error logs
// through the wrapped logger and, when the pairs carry an error value after
// an "error" key, captures that error with the fields as extras, the
// organization as the user and an optional "error_type" as the exception
// type. Other levels only log.
//
// Values of pairs whose keys name secrets are replaced by "[REDACTED]" before
// anything is logged, kept as a field or reported. A key names a secret when
// one of its words (split at "_", "-", "." and the like, and at case
// changes) is password, passwd, token, secret, key, apikey or authorization,
// in any case: "api_key", "accessToken" and "client_secret" are masked,
// "monkey" and "tokens_used" are not.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "zeftlog/iface/iface.h"

namespace servicesupport::sentry {

using Fields = std::map<std::string, zeftlog::Value>;

// Wraps log (its fields start empty).
zeftlog::LoggerIfacePtr NewLogger(zeftlog::LoggerIfacePtr log);

// True when one of the key's words names a secret.
bool SecretKey(std::string_view key);
inline constexpr const char* kRedacted = "[REDACTED]";

// The fields of a logger made by NewLogger (empty for any other logger).
Fields FieldsOf(const zeftlog::LoggerIfacePtr& log);

}  // namespace servicesupport::sentry
