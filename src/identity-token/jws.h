// Compact JWS tokens (RFC 7515) signed with an asymmetric key, verified on
// OpenSSL's EVP interface, and their registered JWT claims (RFC 7519).
//
// Only three signature algorithms are taken, each bound to one kind of key:
// "ES256" with a P-256 key, "RS256" with an RSA key of 2048 bits or more, and
// "EdDSA" with an Ed25519 key. "none" and the HMAC algorithms are refused when
// the token is parsed, so a public key can never be used as an HMAC secret.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace identitytoken {

using EVPKey = std::shared_ptr<EVP_PKEY>;

// The public key of the first PEM block of pem (a PKIX SubjectPublicKeyInfo),
// checked to be one the verifier accepts (see above).
base::Result<EVPKey> PublicKeyFromPEM(std::string_view pem);

// A parsed compact JWS. The payload is not read until it is verified (or
// read on purpose without verification).
struct JWS {
  std::string alg;
  std::string kid;
  std::string signing_input;  // "<header>.<payload>" as received
  std::string payload;        // decoded
  std::string signature;      // decoded
};

// Parses "<header>.<payload>.<signature>", each base64url without padding.
base::Result<JWS> ParseCompactJWS(std::string_view token);

// Checks the signature with key; the key's kind must be the one the token's
// algorithm names.
base::Error VerifyJWS(const JWS& jws, EVP_PKEY* key);

// The registered claims of a JWT. Times are whole seconds since the epoch.
struct Claims {
  std::string iss;
  std::string sub;
  std::vector<std::string> aud;
  std::optional<int64_t> exp;
  std::optional<int64_t> nbf;
  std::optional<int64_t> iat;
  std::string jti;
};

// Reads the claims of a JSON payload (aud may be a text or a list of texts;
// times are JSON numbers, a fraction is dropped).
base::Result<Claims> DecodeClaims(std::string_view payload);

// What Validate checks: non-empty texts must match, every expected audience
// must be present, and times are checked only when `time` is set.
struct Expected {
  std::string issuer;
  std::string subject;
  std::string id;
  std::vector<std::string> audience;
  std::optional<base::SystemTime> time;
};

// Failures of Validate, compared by identity.
extern const base::Error ErrInvalidIssuer;       // "invalid issuer claim (iss)"
extern const base::Error ErrInvalidSubject;      // "invalid subject claim (sub)"
extern const base::Error ErrInvalidID;           // "invalid ID claim (jti)"
extern const base::Error ErrInvalidAudience;     // "invalid audience claim (aud)"
extern const base::Error ErrNotValidYet;         // "token not valid yet (nbf)"
extern const base::Error ErrExpired;             // "token is expired (exp)"
extern const base::Error ErrIssuedInTheFuture;   // "token issued in the future (iat)"

// The instant of a NumericDate (whole seconds since the epoch). Seconds
// beyond the clock's range (about the years 1678 to 2262) give its first or
// last instant rather than overflowing.
base::SystemTime TimeOfNumericDate(int64_t seconds);
// to - from, held at the shortest or longest duration the clock can express
// where the difference lies beyond it (an absurd issued-at time gives the
// longest age, not an overflow).
base::Duration Elapsed(base::SystemTime from, base::SystemTime to);

// Times: not valid yet when time + leeway is before nbf, expired when
// time - leeway is after exp, issued in the future when time + leeway is
// before iat; absent claims pass. The sums saturate at the clock's ends.
base::Error Validate(const Claims& c, const Expected& e, base::Duration leeway);

// Strict base64 of the standard alphabet with padding ("+", "/", "="), line
// breaks skipped. Fails with "illegal base64 data at input byte N".
base::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace identitytoken
