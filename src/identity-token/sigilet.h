// The caller's identity token (Sigilet) carried in a request context.
//
// A Sigilet is a compact JWS issued by "quillmarn.cloud.internal.iam.SigiletService"
// for the audience "quillmarn.cloud.internal.*", whose subject is the standard
// base64 of the serialised Sigilet message. A request layer that accepts one
// places three things in the request context:
//
//     ctx = identitytoken::WithTokenCache(ctx);          // one per request
//     ctx = identitytoken::WithToken(ctx, token_text);
//     ctx = identitytoken::WithKeySource(ctx, keys);     // the issuer's public keys
//
// and handlers ask FromContext for the verified, decoded message. The token
// cache lets later reads of the same request skip the parse and signature
// check; time validity is checked on every read.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "identity-token/jws.h"
#include "identity-token/keysource.h"
#include "quillmarn/cloud/internal/iam/sigilets.pb.h"
#include "service-support/metrics/stats.h"

namespace identitytoken {

using Sigilet = quillmarn::cloud::internal::iam::Sigilet;

inline constexpr char kIssuer[] = "quillmarn.cloud.internal.iam.SigiletService";
// Compared as a plain text, not a pattern.
inline constexpr char kAudience[] = "quillmarn.cloud.internal.*";
inline constexpr base::Duration kLeeway = std::chrono::seconds(60);

// A test identity: a context whose FromContext answers this Sigilet at once,
// with no token, check or measurement. For tests and local tools only.
base::Context NewContext(const base::Context& ctx, Sigilet sigilet);

// The parsed claims and decoded subject of a request's token.
class JWTCache {
 public:
  // True while either member is unset.
  bool Empty() const;
  void Set(Claims claims, std::string sigilet_bytes);
  // Copies of the held values; false when empty.
  bool Get(Claims* claims, std::string* sigilet_bytes) const;

 private:
  mutable std::mutex mu_;
  std::optional<Claims> claims_;
  std::optional<std::string> sigilet_bytes_;
};

// ctx with a new, empty token cache.
base::Context WithTokenCache(const base::Context& ctx);
// ctx carrying the token text received with the request.
base::Context WithToken(const base::Context& ctx, std::string token);
// ctx carrying the source of verification keys.
base::Context WithKeySource(const base::Context& ctx, std::shared_ptr<KeySource> keys);

// Reading options. They exist for tools and tests written in code; nothing
// turns them on from configuration or the environment.
enum class Option {
  // Read the claims without checking the signature (the key id must still be
  // known to the key source).
  UnsafeBypassVerification,
  // Accept an expired token (logged at info level).
  UnsafeAcceptExpired,
};

// The caller's Sigilet, verified and decoded afresh. Failures are status
// errors: Unauthenticated "no sigilet attached to the given context" without a
// token; Internal "sigilet: failed to parse JWT: ..." for a malformed token;
// Unauthenticated "sigilet: failed to extract claims: ..." when no key, a bad
// signature or unreadable claims; Unauthenticated "sigilet: ..." for a wrong
// issuer or audience; Internal "sigilet: failed to base64 decode JWT subject:
// ..."; Unauthenticated "sigilet: JWT expired"; Internal "sigilet: ..." for a
// token not valid yet or issued in the future; Internal "sigilet: failed to
// unmarshal Sigilet: ...".
base::Result<std::shared_ptr<const Sigilet>> FromContext(const base::Context& ctx,
                                                         const std::vector<Option>& opts = {});

// The measure of token ages at the time of access ("sigilet_age", ms) and its
// view (long-duration distribution, no tags).
const servicesupport::metrics::MeasurePtr& SigiletAgeMeasure();
const servicesupport::metrics::View& SigiletAgeView();
// The shared error of a context without a Sigilet.
const base::Error& ErrNoSigilet();

}  // namespace identitytoken
