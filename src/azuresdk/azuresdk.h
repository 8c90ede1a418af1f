// A small Microsoft identity platform and Microsoft Graph client: app-only
// tokens (client secret, or a client assertion such as a federated identity
// token) and the application password calls of Graph v1.0.
//
//     auto cred = azuresdk::NewClientSecretCredential(tenant, client_id, secret);
//     azuresdk::GraphClient graph(*cred);
//     auto app = graph.GetApplication(ctx, object_id);
//
// Addresses are settings, so tests can point the client at local servers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "oauth2/oauth2.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace azuresdk {

namespace pooledhttp = ::qorvsdk::pooledhttp;
using TransportPtr = std::shared_ptr<pooledhttp::Transport>;

struct Endpoints {
  std::string authority = "https://login.microsoftonline.com/";  // token endpoint: {authority}{tenant}/oauth2/v2.0/token
  std::string graph = "https://graph.microsoft.com/v1.0/";
  std::vector<std::string> graph_scopes = {"https://graph.microsoft.com/.default"};
};

// The token endpoint refused the login (or answered in an unreadable way).
// The text names the credential kind and the endpoint's error, never the
// secret or assertion.
class AuthenticationFailedError : public base::ErrorImpl {
 public:
  AuthenticationFailedError(std::string credential, int status, std::string error_code, std::string description)
      : Credential(std::move(credential)),
        StatusCode(status),
        ErrorCode(std::move(error_code)),
        Description(std::move(description)) {}
  // "ClientSecretCredential authentication failed: 401 invalid_client: AADSTS7000215: ..."
  std::string Message() const override;
  std::string Credential;
  int StatusCode;
  std::string ErrorCode;
  std::string Description;
};

// An app-only token source of the Microsoft identity platform. Each token it
// hands out is added to the secrets of the work under the caller's context
// (base::AddSecret), as is the secret text of a password AddPassword makes.
class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual base::Result<oauth2::Token> GetToken(const base::Context& ctx, const std::vector<std::string>& scopes) = 0;
};
using TokenCredentialPtr = std::shared_ptr<TokenCredential>;

using AssertionFunc = std::function<base::Result<std::string>(const base::Context&)>;

// The tenant id must be a run of letters, digits, "-" and "."; the client id
// and secret must not be empty.
base::Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& tenant_id, const std::string& client_id,
                                                           const std::string& secret, Endpoints ep = {},
                                                           TransportPtr transport = nullptr);
base::Result<TokenCredentialPtr> NewClientAssertionCredential(const std::string& tenant_id,
                                                              const std::string& client_id, AssertionFunc assertion,
                                                              Endpoints ep = {}, TransportPtr transport = nullptr);

// An error answer of Microsoft Graph.
class GraphError : public base::ErrorImpl {
 public:
  GraphError(int status, std::string code, std::string message)
      : StatusCode(status), Code(std::move(code)), Message_(std::move(message)) {}
  // "<code>: <message>" (status when no code)
  std::string Message() const override;
  int StatusCode;
  std::string Code;
  std::string Message_;
};

struct PasswordCredential {
  std::optional<std::string> DisplayName;
  std::optional<std::string> KeyId;
  std::optional<std::string> SecretText;
};

struct Application {
  std::optional<std::string> Id;
  std::optional<std::string> AppId;
  std::optional<std::string> DisplayName;
  std::vector<PasswordCredential> PasswordCredentials;
};

// Graph v1.0 application calls. Object ids go into the path as one escaped
// segment.
class GraphClient {
 public:
  GraphClient(TokenCredentialPtr cred, Endpoints ep = {}, TransportPtr transport = nullptr);

  base::Result<Application> GetApplication(const base::Context& ctx, const std::string& object_id);
  base::Result<std::vector<Application>> ListApplications(const base::Context& ctx);
  base::Result<PasswordCredential> AddPassword(const base::Context& ctx, const std::string& object_id,
                                               const std::string& display_name);
  // key_id must be a UUID in text form.
  base::Error RemovePassword(const base::Context& ctx, const std::string& object_id, const std::string& key_id);

 private:
  base::Result<pooledhttp::Response> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                                        const std::string& body,
                                        size_t max_body = base::kObjectAnswerLimits.max_bytes);
  TokenCredentialPtr cred_;
  Endpoints ep_;
  TransportPtr transport_;
};

// Whether s is a UUID in its 36-character text form (either letter case).
bool IsUUID(const std::string& s);

}  // namespace azuresdk
