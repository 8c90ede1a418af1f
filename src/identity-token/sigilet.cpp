/*
 * Turns the token text in a request context into a decoded Sigilet. FromContext answers a test
 * identity at once; otherwise it takes the claims and subject bytes from the request's cache or,
 * on a miss, has ParseSigiletJWT verify the token and then fills the cache. It next records the
 * token's age, checks its times against the clock and decodes the bytes. The cache is a shared
 * object, so contexts derived from the one WithTokenCache returns use the same one, and its mutex
 * lets several threads read one request together.
 */
#include "identity-token/sigilet.h"

#include <algorithm>

#include "base/fmt.h"
#include "service-support/metrics/metrics.h"
#include "service-support/tracing/trace.h"
#include "zeftlog/zeftlog.h"

namespace identitytoken {

namespace metrics = servicesupport::metrics;

namespace {

// Each key has its own key object, so no other entry keyed by the same words
// can collide with it.
const base::ContextKey<std::shared_ptr<const Sigilet>> kTestIdentityKey{"sigilet test identity"};
const base::ContextKey<std::shared_ptr<JWTCache>> kCacheKey{"sigilet_jwt_cache"};
const base::ContextKey<std::string> kTokenKey{"sigilet_jwt"};
const base::ContextKey<std::shared_ptr<KeySource>> kKeySourceKey{"sigilet_key_source"};

const char kNoKeySource[] =
    "unable to retrieve JWT verification keys because no key source was found in the context. "
    "The service must mount the identity gRPC interceptors (which place the issuer's key source in every "
    "request context) and the workflow-engine context propagators (which carry it into workflows and "
    "activities); see the identity-token package documentation";

bool Has(const std::vector<Option>& opts, Option o) { return std::find(opts.begin(), opts.end(), o) != opts.end(); }

base::Error Status(base::Code code, std::string text) { return base::StatusErr(code, std::move(text)); }

// Registers the age view once per process; later calls answer at once. The
// metrics library keeps views as records, so registration cannot fail here.
base::Error RegisterMetricViews() {
  // Concurrent first callers wait for this initialiser; building the view builds its measure as
  // well.
  static const base::Error* result = [] {
    (void)SigiletAgeView();
    return new base::Error();
  }();
  return *result;
}

struct Parsed {
  Claims claims;
  std::string bytes;
};

// Verifies the signature (unless bypassed) and reads the claims.
base::Error VerifyJWT(const base::Context& ctx, const JWS& jws, bool bypass, Claims* claims) {
  // Value gives a null pointer for a missing key, and a source that was set may itself be null;
  // both count as no source.
  const auto* keys = ctx.Value(kKeySourceKey);
  if (keys == nullptr || *keys == nullptr) return base::New(kNoKeySource);
  // The lookup is made when bypassing too: the key id must be known.
  auto key = (*keys)->Get(ctx, jws.kid);
  if (!key.ok()) return key.error();
  // A success without a key would otherwise reach VerifyJWS as a null key.
  if (!key->Key) return base::Errorf("key source gave no key for key id %q", jws.kid);
  if (bypass) {
    auto c = DecodeClaims(jws.payload);
    if (!c.ok()) return base::Errorf("failed to deserialize token without verification: %w", c.error());
    *claims = std::move(*c);
    return nullptr;
  }
  if (auto err = VerifyJWS(jws, key->Key.get())) return base::Errorf("failed to deserialize token: %w", err);
  auto c = DecodeClaims(jws.payload);
  if (!c.ok()) return base::Errorf("failed to deserialize token: %w", c.error());
  *claims = std::move(*c);
  // Reached after a checked signature, so a bypassed read gives no such warning; the claims are
  // already stored because the line logs their jti.
  if (!key->IsPrimary) {
    zeftlog::FromContext(ctx)->Warn("sigilet JWT was verified with a secondary public key", "kid", jws.kid, "jti",
                                    claims->jti);
  }
  return nullptr;
}

base::Result<Parsed> ParseSigiletJWT(const base::Context& ctx, const std::string& token, bool bypass) {
  auto [span_ctx, span] = servicesupport::tracing::StartSpan(ctx, "parseSigiletJWT");
  (void)span_ctx;  // the steps below use the caller's context
  // Ends the span on every return path below, failures included.
  struct EndSpan {
    servicesupport::tracing::SpanPtr s;
    ~EndSpan() {
      if (s) s->End();
    }
  } end{span};

  auto jws = ParseCompactJWS(token);
  if (!jws.ok()) return Status(base::Code::Internal, base::Sprintf("sigilet: failed to parse JWT: %s", jws.error()));
  Parsed out;
  if (auto err = VerifyJWT(ctx, *jws, bypass, &out.claims)) {
    return Status(base::Code::Unauthenticated, base::Sprintf("sigilet: failed to extract claims: %s", err));
  }
  // No time is set, so an expired token passes here and may be cached; FromContext checks the
  // times on each read and decides what an expired one means.
  Expected want;
  want.issuer = kIssuer;
  want.audience = {kAudience};
  if (auto err = Validate(out.claims, want, kLeeway)) {
    return Status(base::Code::Unauthenticated, base::Sprintf("sigilet: %s", err));
  }
  auto bytes = DecodeStdBase64(out.claims.sub);
  if (!bytes.ok()) {
    return Status(base::Code::Internal, base::Sprintf("sigilet: failed to base64 decode JWT subject: %s", bytes.error()));
  }
  out.bytes = std::move(*bytes);
  return out;
}

}  // namespace

const base::Error& ErrNoSigilet() {
  // Held by pointer and not destroyed, so the returned reference stays valid during shutdown.
  static const auto* err =
      new base::Error(base::StatusErr(base::Code::Unauthenticated, "no sigilet attached to the given context"));
  return *err;
}

const metrics::MeasurePtr& SigiletAgeMeasure() {
  static const auto* m = new metrics::MeasurePtr(
      metrics::Float64Measure("sigilet_age", "The age of Sigilet JWTs at the time of access", "ms"));
  return *m;
}

const metrics::View& SigiletAgeView() {
  static const auto* v = new metrics::View{SigiletAgeMeasure()->Name(), SigiletAgeMeasure()->Description(), {},
                                           SigiletAgeMeasure(),
                                           metrics::LongMillisecondsAggregation()};
  return *v;
}

base::Context NewContext(const base::Context& ctx, Sigilet sigilet) {
  return ctx.WithValue(kTestIdentityKey,
                       std::shared_ptr<const Sigilet>(std::make_shared<Sigilet>(std::move(sigilet))));
}

bool JWTCache::Empty() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !claims_ || !sigilet_bytes_;
}

void JWTCache::Set(Claims claims, std::string sigilet_bytes) {
  std::lock_guard<std::mutex> lk(mu_);
  claims_ = std::move(claims);
  sigilet_bytes_ = std::move(sigilet_bytes);
}

bool JWTCache::Get(Claims* claims, std::string* sigilet_bytes) const {
  // Copying under the lock lets the caller use both values even after another thread calls Set.
  std::lock_guard<std::mutex> lk(mu_);
  if (!claims_ || !sigilet_bytes_) return false;
  *claims = *claims_;
  *sigilet_bytes = *sigilet_bytes_;
  return true;
}

base::Context WithTokenCache(const base::Context& ctx) {
  return ctx.WithValue(kCacheKey, std::make_shared<JWTCache>());
}

base::Context WithToken(const base::Context& ctx, std::string token) {
  return ctx.WithValue(kTokenKey, std::move(token));
}

base::Context WithKeySource(const base::Context& ctx, std::shared_ptr<KeySource> keys) {
  return ctx.WithValue(kKeySourceKey, std::move(keys));
}

base::Result<std::shared_ptr<const Sigilet>> FromContext(const base::Context& ctx, const std::vector<Option>& opts) {
  if (const auto* s = ctx.Value(kTestIdentityKey); s != nullptr && *s) return *s;

  std::shared_ptr<JWTCache> cache;
  if (const auto* c = ctx.Value(kCacheKey); c != nullptr && *c) cache = *c;
  if (!cache) cache = std::make_shared<JWTCache>();  // this call only

  Claims claims;
  std::string bytes;
  // The lock is not held between Get and Set, so concurrent first reads may both parse the token;
  // each stores its own result and the last one stays.
  if (!cache->Get(&claims, &bytes)) {
    const std::string* token = ctx.Value(kTokenKey);
    if (token == nullptr) return ErrNoSigilet();
    ASSIGN_OR_RETURN(Parsed parsed, ParseSigiletJWT(ctx, *token, Has(opts, Option::UnsafeBypassVerification)));
    // Copies come first, since Set moves the originals away.
    claims = parsed.claims;
    bytes = parsed.bytes;
    cache->Set(std::move(parsed.claims), std::move(parsed.bytes));
  }

  RETURN_IF_ERROR(RegisterMetricViews());
  base::SystemTime now = std::chrono::system_clock::now();
  // Without iat the age counts from the clock's epoch, 1970.
  base::SystemTime issued = claims.iat ? TimeOfNumericDate(*claims.iat) : base::SystemTime();
  base::Duration age = Elapsed(issued, now);
  // The call takes a start and an end, so the age is given as the distance from zero: 10 seconds
  // becomes the points 0 and 10 s. Recording precedes the time check, so refused expired tokens
  // are measured too.
  metrics::RecordLatencyAt(ctx, SigiletAgeMeasure(), base::TimePoint(), base::TimePoint(age));

  Expected when;
  when.time = now;
  if (auto err = Validate(claims, when, kLeeway)) {
    if (base::Is(err, ErrExpired)) {
      // Accepting falls through to the decoding below; either way the event is logged, at a level
      // that tells the two apart.
      bool accepted = Has(opts, Option::UnsafeAcceptExpired);
      auto log = zeftlog::FromContext(ctx);
      if (accepted) {
        log->Info("expired Sigilet JWT", "jwt_age", age, "jwt_id", claims.jti, "accepted", accepted);
      } else {
        log->Warn("expired Sigilet JWT", "jwt_age", age, "jwt_id", claims.jti, "accepted", accepted);
        return Status(base::Code::Unauthenticated, "sigilet: JWT expired");
      }
    } else {
      return Status(base::Code::Internal, base::Sprintf("sigilet: %s", err));
    }
  }

  // Each read decodes its own message, so callers share no object. Bytes that are no Sigilet fail
  // here, after the claims were cached.
  auto out = std::make_shared<Sigilet>();
  if (!out->ParseFromString(bytes)) {
    return Status(base::Code::Internal, "sigilet: failed to unmarshal Sigilet: invalid wire-format data");
  }
  return std::shared_ptr<const Sigilet>(std::move(out));
}

}  // namespace identitytoken
