// The broker link's fixed error values, the error-code prefix and the
// time-stamped last error.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fmt.h"

namespace zarvoprovider {

extern const base::Error ErrProviderNotStarted;  // "the provider is not started"
extern const base::Error ErrInvalidCredentials;  // "could not obtain a token with the supplied credentials"
extern const base::Error ErrPermissionDenied;    // "principal does not have the permision to register as a provider"
extern const base::Error ErrProviderNotRunning;  // "provider is not running"
extern const base::Error ErrRetryDisabled;       // "provider is configured to not retry a connection"

// Puts an error-code name ("ErrInvalidCredentials" for a token request refused
// with HTTP 401, "ErrPermissionDenied" for gRPC code 7) and then prefix in
// front of err. An error of no special kind with an empty prefix comes back
// unchanged; an absent error gives the head alone (or no error).
base::Error PrefixError(const std::string& prefix, const base::Error& err);

// An error with the time it was recorded.
struct TimeError {
  base::SystemTime Time;
  base::Error Err;
  // The error's text, or "" without one.
  std::string Error() const { return Err ? Err.Message() : std::string(); }
};

// Stamps err with the current time; an error whose text starts with one of the
// code names followed by a colon becomes that fixed value.
TimeError NewTimeError(const base::Error& err);
TimeError NewTimeErrorAt(base::SystemTime t, const base::Error& err);

}  // namespace zarvoprovider
