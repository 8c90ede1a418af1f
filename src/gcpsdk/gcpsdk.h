// A small Google Cloud client: OAuth 2.0 token sources (service-account key
// file with a signed JWT assertion, workload identity federation through the
// security token service, service-account impersonation) and the IAM API's
// service-account key calls.
//
//     auto ts = gcpsdk::NewJWTSourceFromJSON(key_json, {gcpsdk::kCloudPlatformScope}, transport);
//     auto tok = (*ts)->Token(ctx);
//     gcpsdk::IAMClient iam(*ts, gcpsdk::DefaultEndpoints().iam, pooled);
//     auto keys = iam.ListServiceAccountKeys(ctx, "projects/-/serviceAccounts/" + neturl::PathEscape(email));
//
// Every address is a setting, so tests can point the client at local servers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "oauth2/oauth2.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace gcpsdk {

namespace pooledhttp = ::qorvsdk::pooledhttp;
using TransportPtr = std::shared_ptr<pooledhttp::Transport>;

inline constexpr const char* kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Base addresses of the Google services used here.
struct Endpoints {
  std::string token_url = "https://oauth2.googleapis.com/token";      // key-file JWT grant
  std::string sts_url = "https://sts.googleapis.com/v1/token";        // token exchange
  std::string iam = "https://iam.googleapis.com/";                    // IAM API
  std::string iam_credentials = "https://iamcredentials.googleapis.com/";  // generateAccessToken
};
Endpoints DefaultEndpoints();

// A source of access tokens; keeps a valid token for reuse. Every token it
// obtains or hands out (the security token service's federated token, the
// key file's signed assertion, generateAccessToken's token) is added to the
// secrets of the work under the caller's context (base::AddSecret).
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<oauth2::Token> Token(const base::Context& ctx) = 0;
};
using TokenSourcePtr = std::shared_ptr<TokenSource>;

// ---- service-account key file ---------------------------------------------

struct KeyFile {
  std::string type;
  std::string project_id;
  std::string private_key_id;
  std::string private_key;
  std::string client_email;
  std::string token_uri;
};
// Reads a key file in its JSON form.
base::Result<KeyFile> ParseKeyFile(const std::string& json_text);

// Builds the RS256-signed JWT-bearer assertion of a key file for the given
// scopes and audience (the token endpoint), issued at now.
base::Result<std::string> SignAssertion(const KeyFile& kf, const std::vector<std::string>& scopes,
                                        const std::string& audience, base::SystemTime now);

// A token source for a key file: every new token is a JWT-bearer grant at the
// token endpoint (the file's token_uri, or the given one when not empty).
// Failures read "oauth2: cannot fetch token: ..." and carry the endpoint's HTTP
// status (base::HTTPStatusOf); a key that cannot be read fails with a text
// containing "x509: failed to parse private key".
base::Result<TokenSourcePtr> NewJWTSourceFromJSON(const std::string& json_text, std::vector<std::string> scopes,
                                                  TransportPtr transport, std::string token_url = "",
                                                  std::shared_ptr<const base::TimeSource> clock = nullptr);

// ---- workload identity federation -----------------------------------------

struct ExternalAccountConfig {
  std::string audience;
  std::string subject_token_type;
  std::function<base::Result<std::string>(const base::Context&)> subject_token;
  std::string token_url;                          // the security token service
  std::string service_account_impersonation_url;  // empty: the exchanged token is used directly
  std::vector<std::string> scopes;
};

// Exchanges the subject token for a federated token and, when an
// impersonation address is set, trades that for the service account's token.
// Failures of either answer read "oauth2/google: status code %d: %s" with the
// service's answer, and carry its status.
base::Result<TokenSourcePtr> NewExternalAccountSource(ExternalAccountConfig cfg, TransportPtr transport,
                                                      std::shared_ptr<const base::TimeSource> clock = nullptr);

// ---- impersonation --------------------------------------------------------

inline constexpr std::chrono::hours kMaxImpersonationLifetime{12};

struct ImpersonateConfig {
  std::string target_principal;
  std::vector<std::string> scopes;
  std::vector<std::string> delegates;
  std::chrono::nanoseconds lifetime{0};  // rounded to seconds; 0: one hour
  std::string iam_credentials_url;       // base address of the IAM credentials service
};

// A source of the target's tokens by generateAccessToken, authorised by the
// base source. A lifetime above 12 hours is refused at once. Failures read
// "impersonate: status code %d: %s" (the service's answer) or "impersonate:
// unable to generate access token: %v".
base::Result<TokenSourcePtr> NewImpersonatedSource(ImpersonateConfig cfg, TokenSourcePtr base, TransportPtr transport,
                                                   std::shared_ptr<const base::TimeSource> clock = nullptr);

// ---- IAM API --------------------------------------------------------------

// An error answer of a Google API: its HTTP status and message.
class APIError : public base::ErrorImpl {
 public:
  APIError(int code, std::string message, std::string body)
      : Code(code), Message_(std::move(message)), Body(std::move(body)) {}
  // "googleapi: Error 404: <message>"
  std::string Message() const override;
  int Code;
  std::string Message_;
  std::string Body;
};

struct ServiceAccountKey {
  std::string name;
  std::string key_type;
  std::string key_origin;
  bool disabled = false;
};

// IAM API (v1) service-account key calls. Resource names are used in the path
// as given; callers escape the ids they put into them.
class IAMClient {
 public:
  IAMClient(TokenSourcePtr ts, std::string base_url, TransportPtr transport);

  base::Result<ServiceAccountKey> UploadServiceAccountKey(const base::Context& ctx, const std::string& name,
                                                          const std::string& public_key_data);
  base::Result<std::vector<ServiceAccountKey>> ListServiceAccountKeys(const base::Context& ctx,
                                                                      const std::string& name);
  base::Result<ServiceAccountKey> GetServiceAccountKey(const base::Context& ctx, const std::string& name);
  base::Error DeleteServiceAccountKey(const base::Context& ctx, const std::string& name);

 private:
  base::Result<pooledhttp::Response> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string& body);
  TokenSourcePtr ts_;
  std::string base_;
  TransportPtr transport_;
};

}  // namespace gcpsdk
