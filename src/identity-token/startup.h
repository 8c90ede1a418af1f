// Values of the identity-token support built once when the process starts
// (StartUp) and only read afterwards: the methods exempt from token
// propagation, the Sigilet reader's age measure and view, the pre-built status
// errors of request-authentication layers, the table of equivalent
// authentication schemes, an empty lookup table and the pattern of versioned
// API paths.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace identitytoken {

// Pre-built status errors of request-authentication layers, each one shared
// value (compare with base::Is or by identity):
//   Unauthenticated "authentication is required"
const base::Error& ErrAuthenticationRequired();
//   Internal "authentication failed due to an internal error"
const base::Error& ErrAuthenticationInternal();
//   Unauthenticated "the request was not authenticated with the expected scheme"
const base::Error& ErrUnexpectedScheme();

// The name of an external authentication scheme ("UNSET", "OKTA", "AUTH0",
// "CLOUD_IDP", "QORV_SP_TOKEN").
using AuthenticationScheme = std::string;
// The schemes a request authenticated with a scheme also counts as:
// "CLOUD_IDP" as "AUTH0" and "QORV_SP_TOKEN", "AUTH0" as "CLOUD_IDP".
const std::map<AuthenticationScheme, std::vector<AuthenticationScheme>>& EquivalentSchemes();

// A lookup table that starts empty and is filled by nothing.
const std::map<std::string, std::string>& EmptyLookupTable();

// Versioned API path prefixes, `(^[^/]+/\d{4}-\d{2}-\d{2}/)|(^\d{4}-\d{2}-\d{2}/[^/]+/)`:
// a first segment and a date segment, or a date segment and one more
// segment. It matches bytes (Latin-1).
const re2::RE2& VersionedPathPattern();

// Builds every value above, and the propagation exemptions and the age
// measure and view, in that order. Fails only when the path pattern does not
// compile; later calls answer the first call's result.
base::Error StartUp();

}  // namespace identitytoken
