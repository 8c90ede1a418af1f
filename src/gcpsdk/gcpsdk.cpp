/*
 * Obtains Google access tokens in three ways and spends them on the IAM calls for service-account
 * keys. The three sources share a caching base whose Token returns the kept token while it is
 * valid and otherwise calls the subclass's Fetch. One Fetch trades a signed JWT, one exchanges a
 * subject token and may go on to generateAccessToken, and one calls generateAccessToken with a
 * token from another source. The factory functions check the settings and fill in defaults before
 * building a source, and Fetch relies on that. IAMClient asks its source for a token on each
 * request and turns answers outside 200 to 299 into APIError.
 */
#include "gcpsdk/gcpsdk.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "neturl/neturl.h"

namespace gcpsdk {

using nlohmann::json;

Endpoints DefaultEndpoints() { return Endpoints{}; }

namespace {

// Lets callers pass no clock; the sources can then use clock_ without a null check.
std::shared_ptr<const base::TimeSource> OrReal(std::shared_ptr<const base::TimeSource> c) {
  return c ? std::move(c) : base::TimeSource::Real();
}

// Token answers are a few hundred bytes; IAM answers are one key or a list of
// at most a few dozen.
constexpr base::JSONLimits kTokenLimits = base::kTokenAnswerLimits;
constexpr base::JSONLimits kIAMLimits = base::kObjectAnswerLimits;

// JWT parts use the URL alphabet without padding: the bytes FB FF become "-_8", where plain base64
// gives "+/8=".
std::string B64URL(std::string_view s) { return base::Base64Encode(s, /*url=*/true, /*raw=*/true); }

// A missing field and one of another type both read as empty, so a caller needs just one check,
// and a number where text is expected does not throw.
std::string StrField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads a private key: PEM (or plain DER) holding PKCS #8, or else PKCS #1.
base::Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKey(const std::string& text) {
  // Holds the binary key. The PEM label is not looked at; the parsers below decide what the bytes
  // are, and text without a PEM block is tried as DER unchanged.
  std::string der;
  {
    // The BIO reads straight from text without copying it, so text must outlive it.
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (bio && PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
      der.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    } else {
      der = text;
    }
    // These calls accept null, so the same cleanup serves both outcomes of the PEM read.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
  }
  EVP_PKEY* key = nullptr;
  {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (p8) {
      // The converted key is an object of its own, so the PKCS #8 structure can be freed right
      // after.
      key = EVP_PKCS82PKEY(p8);
      PKCS8_PRIV_KEY_INFO_free(p8);
    }
  }
  if (!key) {
    // Starts again from the first byte with a new pointer, because a d2i call moves the pointer it
    // is given past what it has read.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
  }
  // PKCS #8 can also carry other kinds of key, such as elliptic-curve ones. They parse well but
  // cannot make an RS256 signature, so they are refused with the same text as unreadable input.
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    EVP_PKEY_free(key);
    return base::New(
        "private key should be a PEM or plain PKCS1 or PKCS8; parse error: x509: failed to parse private key");
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// Signs in two passes: with no output buffer the first call just reports the space needed, and the
// second writes the signature. A 2048-bit key gives 256 bytes.
base::Result<std::string> SignRS256(EVP_PKEY* key, const std::string& input) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return base::New("crypto: out of memory");
  size_t len = 0;
  std::string sig;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) ==
                1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The second call sets len to the bytes really written, which may be fewer than the first call
    // announced.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return base::New("crypto/rsa: signing failed");
  return sig;
}

// Keeps the last token while it is valid; subclasses fetch new ones.
class CachingSource : public TokenSource {
 public:
  explicit CachingSource(std::shared_ptr<const base::TimeSource> clock) : clock_(OrReal(std::move(clock))) {}
  base::Result<oauth2::Token> Token(const base::Context& ctx) override {
    // The lock is held through Fetch, so callers arriving during a refresh wait and then share its
    // token instead of each requesting one. The mutex is not recursive: a Fetch must not call
    // Token on its own object.
    std::lock_guard<std::mutex> lk(mu_);
    if (!(cached_ && cached_->Valid(clock_->Now()))) {
      auto t = Fetch(ctx);
      // A failed refresh is not remembered; the next call tries again.
      if (!t.ok()) return t.error();
      cached_ = *t;
    }
    // A secret of the work that asked for it.
    base::AddSecret(ctx, cached_->access_token);
    return *cached_;
  }

 protected:
  virtual base::Result<oauth2::Token> Fetch(const base::Context& ctx) = 0;
  std::shared_ptr<const base::TimeSource> clock_;

 private:
  // Guards cached_, which is empty until the first successful Fetch.
  std::mutex mu_;
  std::optional<oauth2::Token> cached_;
};

// Signs a new assertion for every fetch. The private key is parsed at that point too, so a bad key
// shows up at the first Token call and not when the source is built.
class JWTSource : public CachingSource {
 public:
  JWTSource(KeyFile kf, std::vector<std::string> scopes, TransportPtr t, std::string token_url,
            std::shared_ptr<const base::TimeSource> clock)
      : CachingSource(std::move(clock)),
        kf_(std::move(kf)),
        scopes_(std::move(scopes)),
        transport_(std::move(t)),
        token_url_(std::move(token_url)) {}

 protected:
  base::Result<oauth2::Token> Fetch(const base::Context& ctx) override {
    // The audience is the very address the form is posted to, so changing token_url_ changes both
    // together.
    auto assertion = SignAssertion(kf_, scopes_, token_url_, clock_->Now());
    if (!assertion.ok()) return assertion.error();
    base::AddSecret(ctx, *assertion);  // it buys tokens for as long as it is valid
    neturl::Values form;
    form.Add("grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer");
    form.Add("assertion", *assertion);
    return oauth2::RetrieveToken(ctx, *transport_, token_url_, "", "", form, *clock_);
  }

 private:
  KeyFile kf_;
  std::vector<std::string> scopes_;
  TransportPtr transport_;
  std::string token_url_;
};

// Posts a JSON generateAccessToken request and reads its answer. The error
// prefix tells the caller's family of texts.
base::Result<oauth2::Token> GenerateAccessToken(const base::Context& ctx, pooledhttp::Transport& transport,
                                                const std::string& url, const std::string& bearer,
                                                const json& body, const std::string& prefix,
                                                const std::string& transport_prefix, const base::TimeSource& clock) {
  pooledhttp::Request req;
  req.method = "POST";
  req.url = url;
  req.body = body.dump();
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + bearer}};
  // The same limit bounds the download here and the parsing below.
  req.max_body = kTokenLimits.max_bytes;
  auto resp = transport.RoundTrip(ctx, req);
  // %w keeps the transport's error in the chain, so base::Is can still find it behind the prefix.
  if (!resp.ok()) return base::Errorf("%s%w", transport_prefix, resp.error());
  if (resp->status < 200 || resp->status > 299) {
    return base::HTTPErr(resp->status,
                         base::Sprintf("%sstatus code %d: %s", prefix, resp->status, resp->QuotedBody(ctx)));
  }
  auto parsed = base::ParseJSON(resp->body, kTokenLimits);
  if (!parsed.ok()) return base::Errorf("%sunable to parse response: %v", prefix, parsed.error());
  const json& j = *parsed;
  // Valid JSON such as [] or "x" passes the parser but has no fields to read.
  if (!j.is_object()) return base::New(prefix + "unable to parse response: invalid JSON");
  oauth2::Token t;
  t.access_token = StrField(j, "accessToken");
  t.token_type = "Bearer";
  if (t.access_token.empty()) return base::New(prefix + "response missing accessToken");
  base::AddSecret(ctx, t.access_token);
  // A missing or unreadable expireTime is no failure: the token is returned with its expiry left
  // at the default.
  if (auto exp = base::ParseTime(base::kRFC3339, StrField(j, "expireTime")); exp.ok()) {
    // However far off the service puts it, the token is asked for again within a day.
    t.expiry = std::min(*exp, clock.Now() + oauth2::kMaxTokenLifetime);
  }
  return t;
}

// Fetches in one or two steps. Without an impersonation address the exchanged token is the result;
// with one it serves just to authorise the second request, and the token cached is the service
// account's.
class ExternalAccountSource : public CachingSource {
 public:
  ExternalAccountSource(ExternalAccountConfig cfg, TransportPtr t, std::shared_ptr<const base::TimeSource> clock)
      : CachingSource(std::move(clock)), cfg_(std::move(cfg)), transport_(std::move(t)) {}

 protected:
  base::Result<oauth2::Token> Fetch(const base::Context& ctx) override {
    // The supplier is called on each fetch and its answer is not kept, so a subject token that is
    // renewed from time to time is picked up.
    auto subject = cfg_.subject_token(ctx);
    if (!subject.ok()) return subject.error();
    neturl::Values form;
    form.Add("grant_type", "urn:ietf:params:oauth:grant-type:token-exchange");
    form.Add("audience", cfg_.audience);
    std::vector<std::string> sts_scopes = cfg_.scopes;
    // The exchanged token then has to authorise generateAccessToken, which takes the broad scope.
    // The configured scopes are sent in that second request instead.
    if (!cfg_.service_account_impersonation_url.empty()) sts_scopes = {kCloudPlatformScope};
    form.Add("scope", base::Join(sts_scopes, " "));
    form.Add("requested_token_type", "urn:ietf:params:oauth:token-type:access_token");
    form.Add("subject_token", *subject);
    form.Add("subject_token_type", cfg_.subject_token_type);
    pooledhttp::Request req;
    req.method = "POST";
    req.url = cfg_.token_url;
    req.body = form.Encode();
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    req.max_body = kTokenLimits.max_bytes;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp.ok()) return base::Errorf("oauth2/google: invalid response from Secure Token Server: %w", resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return base::HTTPErr(resp->status,
                           base::Sprintf("oauth2/google: status code %d: %s", resp->status, resp->QuotedBody(ctx)));
    }
    auto parsed = base::ParseJSON(resp->body, kTokenLimits);
    if (!parsed.ok()) {
      return base::Errorf("oauth2/google: failed to unmarshal response body from Secure Token Server: %v",
                          parsed.error());
    }
    const json& j = *parsed;
    if (!j.is_object()) return base::New("oauth2/google: failed to unmarshal response body from Secure Token Server");
    oauth2::Token sts;
    sts.access_token = StrField(j, "access_token");
    sts.token_type = StrField(j, "token_type");
    if (sts.access_token.empty()) return base::New("oauth2/google: got invalid response from Secure Token Server");
    base::AddSecret(ctx, sts.access_token);
    // Fractions are accepted, but a number sent as text is ignored and leaves the expiry at its
    // default.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number()) {
      sts.expiry = oauth2::ExpiryIn(clock_->Now(), it->get<double>());
    }
    if (cfg_.service_account_impersonation_url.empty()) return sts;
    json body = {{"lifetime", "3600s"}, {"scope", cfg_.scopes}};
    return GenerateAccessToken(ctx, *transport_, cfg_.service_account_impersonation_url, sts.access_token, body,
                               "oauth2/google: ", "oauth2/google: unable to generate access token: ", *clock_);
  }

 private:
  ExternalAccountConfig cfg_;
  TransportPtr transport_;
};

// Borrows the identity of base_ to request tokens for the target account. Both sources cache
// separately, so a refresh here may be served by a token base_ still holds.
class ImpersonatedSource : public CachingSource {
 public:
  ImpersonatedSource(ImpersonateConfig cfg, long long lifetime_s, TokenSourcePtr base, TransportPtr t,
                     std::shared_ptr<const base::TimeSource> clock)
      : CachingSource(std::move(clock)),
        cfg_(std::move(cfg)),
        lifetime_s_(lifetime_s),
        base_(std::move(base)),
        transport_(std::move(t)) {}

 protected:
  base::Result<oauth2::Token> Fetch(const base::Context& ctx) override {
    auto bt = base_->Token(ctx);
    if (!bt.ok()) return base::Errorf("impersonate: unable to generate access token: %w", bt.error());
    json body = {{"lifetime", std::to_string(lifetime_s_) + "s"}, {"scope", cfg_.scopes}};
    if (!cfg_.delegates.empty()) {
      json d = json::array();
      // A delegate x is sent as "projects/-/serviceAccounts/x", the "-" standing for whatever
      // project owns the account. The configured order is kept, and without delegates the field is
      // left out.
      for (const auto& x : cfg_.delegates) d.push_back("projects/-/serviceAccounts/" + x);
      body["delegates"] = d;
    }
    std::string base_url = cfg_.iam_credentials_url.empty() ? DefaultEndpoints().iam_credentials
                                                            : cfg_.iam_credentials_url;
    // Addresses with and without a final slash give the same URL.
    if (base_url.back() != '/') base_url += '/';
    // The principal becomes part of the path and is escaped; the delegates travel in the JSON body
    // and need no escaping.
    std::string url = base_url + "v1/projects/-/serviceAccounts/" + neturl::PathEscape(cfg_.target_principal) +
                      ":generateAccessToken";
    return GenerateAccessToken(ctx, *transport_, url, bt->access_token, body, "impersonate: ",
                               "impersonate: unable to generate access token: ", *clock_);
  }

 private:
  ImpersonateConfig cfg_;
  long long lifetime_s_;
  TokenSourcePtr base_;
  TransportPtr transport_;
};

}  // namespace

base::Result<KeyFile> ParseKeyFile(const std::string& json_text) {
  // A key file is a flat object of about 2 KB.
  auto parsed = base::ParseJSON(json_text, kTokenLimits);
  // The parser's own message is left out of this error; the text being parsed holds a private key.
  if (!parsed.ok()) return base::New("google: invalid credentials JSON: not valid JSON");
  const json& j = *parsed;
  if (!j.is_object()) return base::New("google: invalid credentials JSON: not an object");
  KeyFile kf;
  // Of these fields only type is checked here. The others may come out empty: an empty private_key
  // fails at signing, and an empty token_uri is replaced by a default in NewJWTSourceFromJSON.
  kf.type = StrField(j, "type");
  kf.project_id = StrField(j, "project_id");
  kf.private_key_id = StrField(j, "private_key_id");
  kf.private_key = StrField(j, "private_key");
  kf.client_email = StrField(j, "client_email");
  kf.token_uri = StrField(j, "token_uri");
  if (kf.type.empty()) return base::New("google: missing 'type' field in credentials");
  if (kf.type != "service_account") {
    return base::Errorf("google: unsupported credentials type %q for a service-account key", kf.type);
  }
  return kf;
}

base::Result<std::string> SignAssertion(const KeyFile& kf, const std::vector<std::string>& scopes,
                                        const std::string& audience, base::SystemTime now) {
  auto key = ParsePrivateKey(kf.private_key);
  if (!key.ok()) return key.error();
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  // The key id tells the server which public key to verify with; without one the header simply
  // omits it.
  if (!kf.private_key_id.empty()) header["kid"] = kf.private_key_id;
  // Dating the assertion back keeps a server whose clock runs slightly behind from seeing it as
  // issued in the future. The hour counts from iat: at second 1000000, iat is 999990 and exp is
  // 1003590, so 3590 seconds remain.
  long long iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 10;  // clock skew
  json claims = {{"iss", kf.client_email},
                 {"scope", base::Join(scopes, " ")},
                 {"aud", audience},
                 {"iat", iat},
                 {"exp", iat + 3600}};
  // The signature covers these exact encoded characters, so the same string must be sent; dumping
  // the JSON again after a change would not match it.
  std::string input = B64URL(header.dump()) + "." + B64URL(claims.dump());
  auto sig = SignRS256(key->get(), input);
  if (!sig.ok()) return sig.error();
  return input + "." + B64URL(*sig);
}

base::Result<TokenSourcePtr> NewJWTSourceFromJSON(const std::string& json_text, std::vector<std::string> scopes,
                                                  TransportPtr transport, std::string token_url,
                                                  std::shared_ptr<const base::TimeSource> clock) {
  auto kf = ParseKeyFile(json_text);
  if (!kf.ok()) return kf.error();
  // The caller's address wins, then the one in the key file, then the public default.
  if (token_url.empty()) token_url = kf->token_uri.empty() ? DefaultEndpoints().token_url : kf->token_uri;
  return TokenSourcePtr(
      std::make_shared<JWTSource>(*kf, std::move(scopes), std::move(transport), token_url, std::move(clock)));
}

base::Result<TokenSourcePtr> NewExternalAccountSource(ExternalAccountConfig cfg, TransportPtr transport,
                                                      std::shared_ptr<const base::TimeSource> clock) {
  if (cfg.audience.empty()) return base::New("oauth2/google: missing audience for external account credentials");
  if (cfg.subject_token_type.empty()) return base::New("oauth2/google: missing subject token type");
  // An empty std::function throws when called, so it is refused here and Fetch can call it
  // unchecked.
  if (!cfg.subject_token) return base::New("oauth2/google: no subject token supplier");
  if (cfg.token_url.empty()) cfg.token_url = DefaultEndpoints().sts_url;
  // Filled in before the source is built, so neither request of the exchange goes out without a
  // scope.
  if (cfg.scopes.empty()) cfg.scopes = {kCloudPlatformScope};
  return TokenSourcePtr(std::make_shared<ExternalAccountSource>(std::move(cfg), std::move(transport), std::move(clock)));
}

base::Result<TokenSourcePtr> NewImpersonatedSource(ImpersonateConfig cfg, TokenSourcePtr base, TransportPtr transport,
                                                   std::shared_ptr<const base::TimeSource> clock) {
  if (cfg.target_principal.empty()) return base::New("impersonate: a target service account must be provided");
  if (cfg.scopes.empty()) return base::New("impersonate: scopes must be provided");
  // Compares the exact duration before rounding, so even one nanosecond over 12 hours is refused.
  if (cfg.lifetime > kMaxImpersonationLifetime) return base::New("impersonate: max lifetime is 12 hours");
  // The parameter has the same name as the namespace, yet base::New still resolves: before :: the
  // compiler considers only namespaces, types and templates.
  if (!base) return base::New("impersonate: no base token source");
  // Zero means one hour, so an unset lifetime is requested as "3600s". Other values go to the
  // nearest second: 90.6 seconds becomes 91.
  long long secs =
      cfg.lifetime.count() == 0 ? 3600 : std::chrono::round<std::chrono::seconds>(cfg.lifetime).count();
  if (secs < 0) return base::New("impersonate: lifetime must not be negative");
  return TokenSourcePtr(
      std::make_shared<ImpersonatedSource>(std::move(cfg), secs, std::move(base), std::move(transport), std::move(clock)));
}

// ---- IAM API --------------------------------------------------------------

std::string APIError::Message() const { return base::Sprintf("googleapi: Error %d: %s", Code, Message_); }

IAMClient::IAMClient(TokenSourcePtr ts, std::string base_url, TransportPtr transport)
    : ts_(std::move(ts)), base_(std::move(base_url)), transport_(std::move(transport)) {
  // The default must be filled in first, because back() on an empty string is undefined. The final
  // slash is needed since Do appends paths such as "v1/..." directly.
  if (base_.empty()) base_ = DefaultEndpoints().iam;
  if (base_.back() != '/') base_ += '/';
  if (!transport_) transport_ = pooledhttp::DefaultPooledTransport();
}

// Common path of all the IAM calls. The token is requested anew each time, which lets the source
// refresh it during the client's life. Token and transport errors are returned unchanged; only an
// HTTP answer outside 200 to 299 becomes an APIError.
base::Result<pooledhttp::Response> IAMClient::Do(const base::Context& ctx, const std::string& method,
                                                 const std::string& path, const std::string& body) {
  auto tok = ts_->Token(ctx);
  if (!tok.ok()) return tok.error();
  pooledhttp::Request req;
  req.method = method;
  req.url = base_ + path;
  req.body = body;
  req.headers = {{"Authorization", tok->Type() + " " + tok->access_token}, {"Accept", "application/json"}};
  // GET and DELETE pass an empty body here, so they carry no content type.
  if (!body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.max_body = kIAMLimits.max_bytes;
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    std::string message;
    // A failure here is not reported by itself: if the answer is not JSON or has no "error"
    // object, message stays empty and the quoted body is used instead.
    if (auto j = base::ParseJSON(resp->body, kIAMLimits); j.ok() && j->is_object()) {
      if (auto e = j->find("error"); e != j->end() && e->is_object()) message = base::QuoteRedacted(ctx, StrField(*e, "message"));
    }
    if (message.empty()) message = resp->QuotedBody(ctx);
    return base::Error(std::make_shared<APIError>(resp->status, message, resp->body));
  }
  return resp;
}

namespace {
// Never fails: something other than an object gives a blank key, and fields that are missing or of
// the wrong type keep their defaults, so disabled stays false unless the service sends a boolean.
ServiceAccountKey KeyFromJSON(const json& j) {
  ServiceAccountKey k;
  if (!j.is_object()) return k;
  k.name = StrField(j, "name");
  k.key_type = StrField(j, "keyType");
  k.key_origin = StrField(j, "keyOrigin");
  if (auto it = j.find("disabled"); it != j.end() && it->is_boolean()) k.disabled = it->get<bool>();
  return k;
}
base::Result<json> ParseBody(const pooledhttp::Response& r) {
  // A success without a body counts as an empty object, so the caller gets blank fields and not a
  // parse error.
  if (r.body.empty()) return json::object();
  auto j = base::ParseJSON(r.body, kIAMLimits);
  if (!j.ok()) return base::Errorf("googleapi: invalid JSON in response: %v", j.error());
  if (!j->is_object()) return base::New("googleapi: invalid JSON in response");
  return j;
}
}  // namespace

base::Result<ServiceAccountKey> IAMClient::UploadServiceAccountKey(const base::Context& ctx, const std::string& name,
                                                                   const std::string& public_key_data) {
  // The doubled braces build an object with a single pair. The macro leaves the function with the
  // error if Do fails, so the parsing below sees successful answers only.
  ASSIGN_OR_RETURN(auto resp, Do(ctx, "POST", "v1/" + name + "/keys:upload",
                                 json{{"publicKeyData", public_key_data}}.dump()));
  ASSIGN_OR_RETURN(auto j, ParseBody(resp));
  return KeyFromJSON(j);
}

base::Result<std::vector<ServiceAccountKey>> IAMClient::ListServiceAccountKeys(const base::Context& ctx,
                                                                               const std::string& name) {
  ASSIGN_OR_RETURN(auto resp, Do(ctx, "GET", "v1/" + name + "/keys", ""));
  ASSIGN_OR_RETURN(auto j, ParseBody(resp));
  std::vector<ServiceAccountKey> out;
  // An answer without "keys" gives an empty list, not an error. Each entry yields one element,
  // even if it is malformed.
  if (auto it = j.find("keys"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) out.push_back(KeyFromJSON(k));
  }
  return out;
}

base::Result<ServiceAccountKey> IAMClient::GetServiceAccountKey(const base::Context& ctx, const std::string& name) {
  ASSIGN_OR_RETURN(auto resp, Do(ctx, "GET", "v1/" + name, ""));
  ASSIGN_OR_RETURN(auto j, ParseBody(resp));
  return KeyFromJSON(j);
}

// The body of a successful answer is not read. Deleting a key the service answers with 404 is
// returned as an APIError whose Code is 404, so a caller content with an absent key has to check
// for that.
base::Error IAMClient::DeleteServiceAccountKey(const base::Context& ctx, const std::string& name) {
  auto resp = Do(ctx, "DELETE", "v1/" + name, "");
  if (!resp.ok()) return resp.error();
  return nullptr;
}

}  // namespace gcpsdk
