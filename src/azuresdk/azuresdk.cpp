/*
 * Obtains app-only tokens from the Microsoft identity platform and uses them for application and
 * password calls to Microsoft Graph. The two factory functions check their input and build the
 * same credential class, which logs in with either a secret or an assertion and caches one token.
 * Every GraphClient call goes through Do, which asks the credential for a token, sends the request
 * and turns a status outside 200 to 299 into a GraphError. Answers are parsed under size limits,
 * and optional fields of the wrong type count as absent.
 */
#include "azuresdk/azuresdk.h"

#include <cctype>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "neturl/neturl.h"

namespace azuresdk {

using nlohmann::json;

namespace {

// Gives "" for a missing field as well as for one that is null or not a string, so callers test
// for emptiness instead of handling a type error.
std::string StrField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A token answer is a few KiB; a Graph object tens of KiB; a page of
// applications (100 by default, each with its credentials) a few MiB at most.
constexpr base::JSONLimits kTokenLimits = base::kTokenAnswerLimits;
constexpr base::JSONLimits kObjectLimits = base::kObjectAnswerLimits;
constexpr base::JSONLimits kPageLimits{4 << 20, 64, false};

// The answer's JSON, or null when it is not readable JSON within the limits.
json ParseOrNull(const pooledhttp::Response& r, const base::JSONLimits& limits) {
  auto j = base::ParseJSON(r.body, limits);
  return j.ok() ? std::move(*j) : json();
}
// Unlike StrField, this keeps a missing field apart from an empty string: {"keyId": ""} yields "",
// while {"keyId": null} yields nullopt.
std::optional<std::string> OptField(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The permitted characters exclude "/", "?" and "%", so the tenant stays a single segment of the
// token URL. "tenant-1.example" passes, "a/b" does not.
bool ValidTenant(const std::string& t) {
  if (t.empty()) return false;
  for (unsigned char c : t) {
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// The static is initialized once, even with concurrent first calls, so every credential and client
// built without a transport shares one pool.
TransportPtr OrDefault(TransportPtr t) {
  if (t) return t;
  static auto shared = pooledhttp::DefaultPooledTransport();
  return shared;
}

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

// Client-credentials grant at the tenant's v2.0 token endpoint; the token is
// kept until shortly before it expires.
class ConfidentialCredential : public TokenCredential {
 public:
  ConfidentialCredential(std::string kind, std::string tenant, std::string client_id, std::string secret,
                         AssertionFunc assertion, Endpoints ep, TransportPtr t)
      : kind_(std::move(kind)),
        tenant_(std::move(tenant)),
        client_id_(std::move(client_id)),
        secret_(std::move(secret)),
        assertion_(std::move(assertion)),
        ep_(std::move(ep)),
        transport_(OrDefault(std::move(t))) {}

  // The lock is held through the assertion callback and the token request. Concurrent callers with
  // the same scopes therefore wait for one login and then find its token in the cache. The
  // callback must not call GetToken on this same credential, because the mutex is not recursive.
  base::Result<oauth2::Token> GetToken(const base::Context& ctx, const std::vector<std::string>& scopes) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Taken before the request, so an expiry counted from it falls early by the length of the
    // round trip, not late.
    auto now = base::TimeSource::Real()->Now();
    // Scopes are compared as a list, so the same scopes in another order miss the cache. There is
    // one slot: a token for other scopes replaces the one held.
    if (cached_ && cached_scopes_ == scopes && cached_->Valid(now)) {
      // A cached token may have been fetched under another caller's context, so it has to be
      // registered as a secret for this one too.
      base::AddSecret(ctx, cached_->access_token);
      return *cached_;
    }
    neturl::Values form;
    form.Add("client_id", client_id_);
    form.Add("grant_type", "client_credentials");
    form.Add("scope", base::Join(scopes, " "));
    if (assertion_) {
      // Called anew for each login and not stored, so an assertion that is short-lived or rotated
      // is current whenever it is sent.
      auto a = assertion_(ctx);
      if (!a.ok()) return base::Errorf("%s: failed to get the client assertion: %w", kind_, a.error());
      form.Add("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
      form.Add("client_assertion", *a);
    } else {
      form.Add("client_secret", secret_);
    }
    pooledhttp::Request req;
    req.method = "POST";
    // With authority "A/" and tenant "t1" the result is "A/t1/oauth2/v2.0/token"; WithSlash lets
    // the setting be given with or without the final slash.
    req.url = WithSlash(ep_.authority) + neturl::PathEscape(tenant_) + "/oauth2/v2.0/token";
    req.body = form.Encode();
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    req.max_body = kTokenLimits.max_bytes;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp.ok()) return base::Errorf("%s: token request failed: %w", kind_, resp.error());
    json j = ParseOrNull(*resp, kTokenLimits);
    // The status is tested after parsing because an error answer can carry JSON as well. If its
    // body is unreadable, j is null and the error holds just the status.
    if (resp->status < 200 || resp->status > 299) {
      std::string code, desc;
      if (j.is_object()) {
        code = base::QuoteRedacted(ctx, StrField(j, "error"));
        desc = base::QuoteRedacted(ctx, StrField(j, "error_description"));
      }
      return base::Error(std::make_shared<AuthenticationFailedError>(kind_, resp->status, code, desc));
    }
    oauth2::Token t;
    if (j.is_object()) {
      t.access_token = StrField(j, "access_token");
      t.token_type = StrField(j, "token_type");
      if (auto it = j.find("expires_in"); it != j.end()) {
        double secs = 0;
        // The lifetime may come as a number or as a string. Text that ParseLifetime rejects counts
        // as 0, which leaves the expiry unset.
        if (it->is_number()) secs = it->get<double>();
        if (it->is_string() && !oauth2::ParseLifetime(it->get<std::string>(), &secs)) secs = 0;
        // Held to at most a day; a negative lifetime is a token expired now.
        if (secs != 0) t.expiry = oauth2::ExpiryIn(now, secs);
      }
    }
    // Also reached when a success answer is not a JSON object, since t is then still empty.
    // Returning here keeps an unusable token out of the cache.
    if (t.access_token.empty()) {
      return base::Error(std::make_shared<AuthenticationFailedError>(kind_, resp->status, "",
                                                                     "the token answer carries no access token"));
    }
    // A secret of the work that asked for it from now on.
    base::AddSecret(ctx, t.access_token);
    // Token and scopes are stored together and only after success, so a failed login leaves the
    // earlier entry as it was.
    cached_ = t;
    cached_scopes_ = scopes;
    return t;
  }

 private:
  std::string kind_, tenant_, client_id_, secret_;
  AssertionFunc assertion_;
  Endpoints ep_;
  TransportPtr transport_;
  // Guards cached_ and cached_scopes_; the other members are not changed after construction.
  std::mutex mu_;
  std::optional<oauth2::Token> cached_;
  std::vector<std::string> cached_scopes_;
};

// An element that is not an object gives a credential with all fields unset instead of an error,
// so one odd list entry does not fail the whole application.
PasswordCredential PasswordFromJSON(const json& j) {
  PasswordCredential p;
  if (!j.is_object()) return p;
  p.DisplayName = OptField(j, "displayName");
  p.KeyId = OptField(j, "keyId");
  p.SecretText = OptField(j, "secretText");
  return p;
}

Application ApplicationFromJSON(const json& j) {
  Application a;
  if (!j.is_object()) return a;
  a.Id = OptField(j, "id");
  a.AppId = OptField(j, "appId");
  a.DisplayName = OptField(j, "displayName");
  if (auto it = j.find("passwordCredentials"); it != j.end() && it->is_array()) {
    for (const auto& p : *it) a.PasswordCredentials.push_back(PasswordFromJSON(p));
  }
  return a;
}

// For success answers, where an unreadable body must be an error. ParseOrNull serves error
// answers, where the status alone is still worth reporting.
base::Result<json> ParseObject(const pooledhttp::Response& r, const base::JSONLimits& limits) {
  auto j = base::ParseJSON(r.body, limits);
  if (!j.ok()) return base::Errorf("graph: the answer is not a JSON object: %v", j.error());
  if (!j->is_object()) return base::New("graph: the answer is not a JSON object");
  return j;
}

}  // namespace

// The code and description are left out when empty. Status 200 without a token reads
// "ClientSecretCredential authentication failed: 200: the token answer carries no access token".
std::string AuthenticationFailedError::Message() const {
  std::string out = Credential + " authentication failed: " + std::to_string(StatusCode);
  if (!ErrorCode.empty()) out += " " + ErrorCode;
  if (!Description.empty()) out += ": " + Description;
  return out;
}

// The status appears only in place of a missing code: status 404 with no code and the message
// "gone" gives "status 404: gone".
std::string GraphError::Message() const {
  std::string head = Code.empty() ? "status " + std::to_string(StatusCode) : Code;
  return Message_.empty() ? head : head + ": " + Message_;
}

// Checks the shape alone, hex digits in groups of 8-4-4-4-12 with hyphens at indexes 8, 13, 18 and
// 23. Version and variant digits are not examined.
bool IsUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

// Input is checked here, before any request is made. The null assertion passed on is what makes
// GetToken send the secret.
base::Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& tenant_id, const std::string& client_id,
                                                           const std::string& secret, Endpoints ep,
                                                           TransportPtr transport) {
  if (!ValidTenant(tenant_id)) {
    return base::New("invalid tenantID. You can locate your tenantID by following the instructions listed here: "
                     "https://learn.microsoft.com/partner-center/find-ids-and-domain-names");
  }
  if (client_id.empty()) return base::New("ClientSecretCredential: client ID is empty");
  if (secret.empty()) return base::New("ClientSecretCredential: secret is empty");
  return TokenCredentialPtr(std::make_shared<ConfidentialCredential>("ClientSecretCredential", tenant_id, client_id,
                                                                     secret, nullptr, std::move(ep),
                                                                     std::move(transport)));
}

// The secret is left empty because GetToken never reads it when an assertion function is set. The
// function itself is first called at the first login, so its errors surface from GetToken and not
// from here.
base::Result<TokenCredentialPtr> NewClientAssertionCredential(const std::string& tenant_id,
                                                              const std::string& client_id, AssertionFunc assertion,
                                                              Endpoints ep, TransportPtr transport) {
  if (!ValidTenant(tenant_id)) {
    return base::New("invalid tenantID. You can locate your tenantID by following the instructions listed here: "
                     "https://learn.microsoft.com/partner-center/find-ids-and-domain-names");
  }
  if (client_id.empty()) return base::New("ClientAssertionCredential: client ID is empty");
  if (!assertion) return base::New("ClientAssertionCredential: getAssertion must not be nil");
  return TokenCredentialPtr(std::make_shared<ConfidentialCredential>("ClientAssertionCredential", tenant_id,
                                                                     client_id, "", std::move(assertion),
                                                                     std::move(ep), std::move(transport)));
}

// cred must not be null, as Do uses it directly. The slash is added once here because Do simply
// joins ep_.graph and the path; paths given to Do therefore start without one.
GraphClient::GraphClient(TokenCredentialPtr cred, Endpoints ep, TransportPtr transport)
    : cred_(std::move(cred)), ep_(std::move(ep)), transport_(OrDefault(std::move(transport))) {
  ep_.graph = WithSlash(ep_.graph);
}

// Asks for the token on each call and leaves reuse to the credential's cache. A token failure is
// returned unchanged, so callers can get an AuthenticationFailedError from any Graph call. A
// refused request is not repeated; it comes back as a GraphError with its status.
base::Result<pooledhttp::Response> GraphClient::Do(const base::Context& ctx, const std::string& method,
                                                   const std::string& path, const std::string& body,
                                                   size_t max_body) {
  auto tok = cred_->GetToken(ctx, ep_.graph_scopes);
  if (!tok.ok()) return tok.error();
  pooledhttp::Request req;
  req.method = method;
  req.url = ep_.graph + path;
  req.body = body;
  req.headers = {{"Authorization", "Bearer " + tok->access_token}, {"Accept", "application/json"}};
  if (method == "POST") req.headers.push_back({"Content-Type", "application/json"});
  req.max_body = max_body;
  auto resp = transport_->RoundTrip(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status < 200 || resp->status > 299) {
    std::string code, message;
    // Error bodies are parsed under the object limits even when the caller allowed a larger
    // answer. One that exceeds them or has no "error" object yields a GraphError with empty code
    // and message.
    json j = ParseOrNull(*resp, kObjectLimits);
    if (j.is_object() && j.contains("error") && j["error"].is_object()) {
      // Text from the server goes through QuoteRedacted with the caller's context before it enters
      // an error, as in GetToken.
      code = base::QuoteRedacted(ctx, StrField(j["error"], "code"));
      message = base::QuoteRedacted(ctx, StrField(j["error"], "message"));
    }
    return base::Error(std::make_shared<GraphError>(resp->status, code, message));
  }
  return resp;
}

base::Result<Application> GraphClient::GetApplication(const base::Context& ctx, const std::string& object_id) {
  ASSIGN_OR_RETURN(auto resp, Do(ctx, "GET", "applications/" + neturl::PathEscape(object_id), ""));
  ASSIGN_OR_RETURN(auto j, ParseObject(resp, kObjectLimits));
  return ApplicationFromJSON(j);
}

base::Result<std::vector<Application>> GraphClient::ListApplications(const base::Context& ctx) {
  // The same page limit bounds both the bytes read and the parse. With the default of Do, a list
  // larger than a single object's allowance could not be read.
  ASSIGN_OR_RETURN(auto resp, Do(ctx, "GET", "applications", "", kPageLimits.max_bytes));
  ASSIGN_OR_RETURN(auto j, ParseObject(resp, kPageLimits));
  std::vector<Application> out;
  // An object without a "value" array gives an empty list, not an error.
  if (auto it = j.find("value"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) out.push_back(ApplicationFromJSON(a));
  }
  return out;
}

base::Result<PasswordCredential> GraphClient::AddPassword(const base::Context& ctx, const std::string& object_id,
                                                          const std::string& display_name) {
  // The doubled braces make nlohmann build nested objects: for the name "ci" the body is
  // {"passwordCredential":{"displayName":"ci"}}.
  json body = {{"passwordCredential", {{"displayName", display_name}}}};
  ASSIGN_OR_RETURN(auto resp,
                   Do(ctx, "POST", "applications/" + neturl::PathEscape(object_id) + "/addPassword", body.dump()));
  ASSIGN_OR_RETURN(auto j, ParseObject(resp, kObjectLimits));
  PasswordCredential p = PasswordFromJSON(j);
  // The new password is a secret of the work that made it from now on.
  if (p.SecretText) base::AddSecret(ctx, *p.SecretText);
  return p;
}

// Success is judged by the status alone and the answer's body is not parsed. A null error means
// the password was removed.
base::Error GraphClient::RemovePassword(const base::Context& ctx, const std::string& object_id,
                                        const std::string& key_id) {
  // Checked before Do, so a malformed id costs neither a login nor a request. Either letter case
  // passes and is sent in lower case.
  if (!IsUUID(key_id)) return base::Errorf("invalid UUID %q", key_id);
  json body = {{"keyId", base::ToLowerASCII(key_id)}};
  auto resp = Do(ctx, "POST", "applications/" + neturl::PathEscape(object_id) + "/removePassword", body.dump());
  if (!resp.ok()) return resp.error();
  return nullptr;
}

}  // namespace azuresdk
