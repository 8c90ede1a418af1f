/*
 * Obtains OAuth 2.0 tokens and keeps them fresh. The client-credentials source, the refreshing
 * source and the code exchange each build a form and pass it to RetrieveToken, which posts it,
 * checks the status, decodes the answer and registers the tokens as secrets. Expiry is fixed there
 * from the given clock, and Token::Valid later compares it with the time it is handed, so sources
 * that work together should share one clock. The reusing and refreshing sources guard their stored
 * token with a mutex that stays locked during the request, so concurrent callers wait for one
 * fetch.
 */
#include "oauth2/oauth2.h"

#include <cstdlib>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"

namespace oauth2 {

namespace pooledhttp = qorvsdk::pooledhttp;

std::string Token::Type() const {
  if (token_type.empty() || base::ToLowerASCII(token_type) == "bearer") return "Bearer";
  return token_type;
}

bool Token::Valid(base::SystemTime now) const {
  if (access_token.empty()) return false;
  if (!expiry) return true;
  // The comparison is strict: a token with exactly 10 s left is already invalid. The margin is
  // added to now, not taken from expiry, so an expiry at the lowest time point does not overflow.
  return *expiry > now + std::chrono::seconds(10);
}

base::SystemTime ExpiryIn(base::SystemTime now, double seconds) {
  constexpr double kMax = std::chrono::duration<double>(kMaxTokenLifetime).count();
  // Written as a negated test because NaN compares false with everything, and so returns here
  // before the cast.
  if (!(seconds > 0)) return now;
  if (seconds > kMax) seconds = kMax;
  return now + std::chrono::seconds(static_cast<long long>(seconds));
}

bool ParseLifetime(const std::string& text, double* seconds) {
  const char* start = text.c_str();
  char* end = nullptr;
  double v = std::strtod(start, &end);
  // strtod leaves end at start when it reads no number, as for an empty text or "soon"; *seconds
  // is then untouched. Trailing text is ignored, so "60s" gives 60.
  if (end == start) return false;
  *seconds = v;
  return true;
}

std::shared_ptr<pooledhttp::Transport> DefaultTransport() {
  static std::shared_ptr<pooledhttp::Transport> t = pooledhttp::DefaultPooledTransport();
  return t;
}

base::Result<Token> RetrieveToken(const base::Context& ctx, pooledhttp::Transport& transport,
                                  const std::string& token_url, const std::string& client_id,
                                  const std::string& client_secret, const neturl::Values& form,
                                  const base::TimeSource& clock) {
  pooledhttp::Request req;
  req.method = "POST";
  req.url = token_url;
  req.body = form.Encode();
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.max_body = base::kTokenAnswerLimits.max_bytes;
  if (!client_id.empty() || !client_secret.empty()) {
    // Escaping each part first turns a colon inside the ID into %3A, so the joining colon stays
    // the only one: "id 1" and "s/ecret" give id+1:s%2Fecret before Base64.
    req.headers.push_back({"Authorization", "Basic " + base::Base64Encode(neturl::QueryEscape(client_id) + ":" +
                                                                          neturl::QueryEscape(client_secret))});
  }
  auto resp = transport.RoundTrip(ctx, req);
  // %w keeps the cause in the chain, so callers can still test for cancellation or a passed
  // deadline with base::Is.
  if (!resp.ok()) return base::Errorf("oauth2: cannot fetch token: %w", resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::HTTPErr(resp->status, base::Sprintf("oauth2: cannot fetch token: %s\nResponse: %s",
                                                     pooledhttp::StatusLine(resp->status), resp->QuotedBody(ctx)));
  }
  Token t;
  std::string ct = base::ToLowerASCII(resp->Header("Content-Type"));
  // These are prefix matches, so a charset parameter after the type does no harm. Any other type,
  // or none, is read as JSON.
  if (ct.rfind("application/x-www-form-urlencoded", 0) == 0 || ct.rfind("text/plain", 0) == 0) {
    auto vals = neturl::ParseQuery(resp->body);
    t.access_token = vals.Get("access_token");
    t.token_type = vals.Get("token_type");
    t.refresh_token = vals.Get("refresh_token");
    double secs = 0;
    // A missing, unreadable or zero lifetime leaves expiry unset, which Valid takes as no expiry;
    // a negative one gives a token that has expired already.
    if (ParseLifetime(vals.Get("expires_in"), &secs) && secs != 0) t.expiry = ExpiryIn(clock.Now(), secs);
  } else {
    auto parsed = base::ParseJSON(resp->body, base::kTokenAnswerLimits);
    if (!parsed.ok()) return base::Errorf("oauth2: cannot parse json: %v", parsed.error());
    const nlohmann::json& j = *parsed;
    if (!j.is_object()) return base::New("oauth2: cannot parse json: invalid token response");
    // Yields an empty string for an absent or non-string field, where a plain get would throw on
    // the wrong type.
    auto str = [&](const char* k) -> std::string {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    t.access_token = str("access_token");
    t.token_type = str("token_type");
    t.refresh_token = str("refresh_token");
    if (auto it = j.find("expires_in"); it != j.end()) {
      double secs = 0;
      if (it->is_number()) secs = it->get<double>();
      else if (it->is_string() && !ParseLifetime(it->get<std::string>(), &secs)) secs = 0;
      if (secs != 0) t.expiry = ExpiryIn(clock.Now(), secs);
    }
  }
  if (t.access_token.empty()) return base::New("oauth2: server response missing access_token");
  // Secrets of the work that asked for them from now on.
  base::AddSecret(ctx, t.access_token);
  base::AddSecret(ctx, t.refresh_token);
  return t;
}

namespace {

class ClientCredentialsSource : public TokenSource {
 public:
  ClientCredentialsSource(ClientCredentialsConfig cfg, std::shared_ptr<pooledhttp::Transport> t,
                          std::shared_ptr<const base::TimeSource> clock)
      : cfg_(std::move(cfg)), transport_(std::move(t)), clock_(std::move(clock)) {}
  base::Result<Token> GetToken(const base::Context& ctx) override {
    neturl::Values form;
    form.Add("grant_type", "client_credentials");
    if (!cfg_.scopes.empty()) form.Add("scope", base::Join(cfg_.scopes, " "));
    for (const auto& [k, v] : cfg_.endpoint_params.items()) form.Add(k, v);
    // limited ends at the earlier of the caller's deadline and cfg_.timeout, and still carries the
    // redactor of ctx, so tokens registered under it reach the caller's work.
    auto [limited, cancel] = base::WithTimeout(ctx, cfg_.timeout);
    auto t = RetrieveToken(limited, *transport_, cfg_.token_url, cfg_.client_id, cfg_.client_secret, form, *clock_);
    cancel();
    return t;
  }

 private:
  ClientCredentialsConfig cfg_;
  std::shared_ptr<pooledhttp::Transport> transport_;
  std::shared_ptr<const base::TimeSource> clock_;
};

class ReuseSource : public TokenSource {
 public:
  ReuseSource(TokenSourcePtr src, std::shared_ptr<const base::TimeSource> clock)
      : src_(std::move(src)), clock_(std::move(clock)) {}
  base::Result<Token> GetToken(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (last_ && last_->Valid(clock_->Now())) {
      // A secret of every work it serves, as when it was obtained.
      base::AddSecret(ctx, last_->access_token);
      base::AddSecret(ctx, last_->refresh_token);
      return *last_;
    }
    auto t = src_->GetToken(ctx);
    // A failure is returned but not stored, so the next call asks src_ again.
    if (t.ok()) last_ = *t;
    return t;
  }
  void Refused(const base::Context& ctx, const Token& t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Compares the access tokens because another caller may have replaced the refused one
      // meanwhile; a late refusal of an old token must not drop its successor.
      if (last_ && last_->access_token == t.access_token) last_.reset();
    }
    // Passed on after mu_ is released, and even when last_ held another token, as src_ may keep
    // tokens of its own.
    src_->Refused(ctx, t);
  }

 private:
  TokenSourcePtr src_;
  std::shared_ptr<const base::TimeSource> clock_;
  std::mutex mu_;
  std::optional<Token> last_;
};

class RefreshSource : public TokenSource {
 public:
  RefreshSource(Config cfg, Token t, std::shared_ptr<pooledhttp::Transport> tr,
                std::shared_ptr<const base::TimeSource> clock)
      : cfg_(std::move(cfg)), t_(std::move(t)), tr_(std::move(tr)), clock_(std::move(clock)) {}
  base::Result<Token> GetToken(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (t_.Valid(clock_->Now())) return t_;
    // Reached only once the token is no longer valid, so one without a refresh token still serves
    // until then.
    if (t_.refresh_token.empty()) return base::New("oauth2: token expired and refresh token is not set");
    neturl::Values form;
    form.Add("grant_type", "refresh_token");
    form.Add("refresh_token", t_.refresh_token);
    auto [limited, cancel] = base::WithTimeout(ctx, kTokenRequestTimeout);
    auto nt = RetrieveToken(limited, *tr_, cfg_.endpoint.token_url, cfg_.client_id, cfg_.client_secret, form, *clock_);
    cancel();
    if (!nt.ok()) return nt;
    // A server may omit the refresh token when it stays the same; without this copy the next
    // refresh would have none to send.
    if (nt->refresh_token.empty()) nt->refresh_token = t_.refresh_token;
    t_ = *nt;
    return t_;
  }

 private:
  Config cfg_;
  Token t_;
  std::shared_ptr<pooledhttp::Transport> tr_;
  std::shared_ptr<const base::TimeSource> clock_;
  std::mutex mu_;
};

}  // namespace

TokenSourcePtr NewClientCredentialsSource(ClientCredentialsConfig cfg, std::shared_ptr<pooledhttp::Transport> transport,
                                          std::shared_ptr<const base::TimeSource> clock) {
  if (!transport) transport = DefaultTransport();
  if (!clock) clock = base::TimeSource::Real();
  return std::make_shared<ClientCredentialsSource>(std::move(cfg), std::move(transport), std::move(clock));
}

TokenSourcePtr ReuseTokenSource(TokenSourcePtr src, std::shared_ptr<const base::TimeSource> clock) {
  if (!clock) clock = base::TimeSource::Real();
  return std::make_shared<ReuseSource>(std::move(src), std::move(clock));
}

std::string Config::AuthCodeURL(const std::string& state, const neturl::Values& extra) const {
  neturl::Values v;
  v.Add("response_type", "code");
  v.Add("client_id", client_id);
  if (!redirect_url.empty()) v.Add("redirect_uri", redirect_url);
  if (!scopes.empty()) v.Add("scope", base::Join(scopes, " "));
  if (!state.empty()) v.Add("state", state);
  for (const auto& [k, val] : extra.items()) v.Add(k, val);
  // An auth_url that already has a query, such as one ending in ?p=1, is extended with an
  // ampersand instead of a second question mark.
  std::string sep = endpoint.auth_url.find('?') == std::string::npos ? "?" : "&";
  return endpoint.auth_url + sep + v.Encode();
}

base::Result<Token> Config::Exchange(const base::Context& ctx, const std::string& code,
                                     std::shared_ptr<pooledhttp::Transport> transport,
                                     std::shared_ptr<const base::TimeSource> clock) const {
  if (!transport) transport = DefaultTransport();
  if (!clock) clock = base::TimeSource::Real();
  neturl::Values form;
  form.Add("grant_type", "authorization_code");
  form.Add("code", code);
  if (!redirect_url.empty()) form.Add("redirect_uri", redirect_url);
  return RetrieveToken(ctx, *transport, endpoint.token_url, client_id, client_secret, form, *clock);
}

TokenSourcePtr Config::RefreshSource(const Token& t, std::shared_ptr<pooledhttp::Transport> transport,
                                     std::shared_ptr<const base::TimeSource> clock) const {
  if (!transport) transport = DefaultTransport();
  if (!clock) clock = base::TimeSource::Real();
  // The oauth2:: prefix is needed because inside Config the bare name means this method. The
  // source gets copies of the config and the token, so neither has to outlive it.
  return std::make_shared<oauth2::RefreshSource>(*this, t, std::move(transport), std::move(clock));
}

}  // namespace oauth2
