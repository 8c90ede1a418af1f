// The "confluent" provider: rotates Confluent Cloud API keys owned by a
// service account ("sa-...") or a user account ("u-..."). Every request goes
// to the Confluent Cloud IAM v2 / API Keys v2 APIs with HTTP basic
// authentication through the guarded outbound transport, and never follows a
// redirect.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fmt.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"
#include "internal/ssrfhttp/ssrfhttp.h"

namespace credentialprovider::builtin::confluent {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

// The integration configuration (the request's provider_config): a Cloud API
// key with the OrganizationAdmin role.
struct ProviderConfiguration {
  std::string CloudAPIKeyID;
  std::string CloudAPISecret;
  void Fields(FieldSet& f) {
    f.Add("cloud_api_key_id", &CloudAPIKeyID);
    f.Add("cloud_api_secret", &CloudAPISecret);
  }
};

// The secret configuration (the request's credential_config): the owner of
// the rotated key.
struct CredentialConfiguration {
  std::string ServiceAccountID;
  void Fields(FieldSet& f) { f.Add("service_account_id", &ServiceAccountID); }
};

// ---- Confluent Cloud models (only what the provider uses) ----------------

struct ApiKey {
  std::string id;
  std::optional<std::string> display_name;
  std::optional<std::string> secret;
  std::optional<std::string> owner_id;  // spec.owner.id
  std::optional<std::string> created_at;  // metadata.created_at as sent (RFC 3339)
};

struct ApiKeyList {
  std::vector<ApiKey> data;
  std::string next;  // metadata.next: the link to the next page, "" on the last
};

struct ServiceAccount {
  std::string id;
  std::string display_name;
};

struct UserList {
  std::vector<std::string> ids;
  std::string next;
};

struct ListRequest {
  int page_size = 0;       // 0: the server's default
  std::string page_token;  // "" for the first page
};

// A failed call that received an HTTP answer (a status outside 2xx, a
// redirect included) fails with base::HTTPErr(status, "<status> <reason>"),
// e.g. "403 Forbidden"; base::HTTPStatusOf gives the status (0: no answer).

// Everything the provider asks of Confluent Cloud.
class confluentClient {
 public:
  virtual ~confluentClient() = default;
  // The created key (with its secret).
  virtual base::Result<ApiKey> CreateNewCloudAPIKey(const base::Context& ctx, const std::string& display_name,
                                                    const std::string& owner_id) = 0;
  virtual base::Error DeleteCloudAPIKey(const base::Context& ctx, const std::string& key_id) = 0;
  virtual base::Result<ApiKey> GetApiKey(const base::Context& ctx, const std::string& key_id) = 0;
  virtual base::Result<ServiceAccount> GetServiceAccount(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<ApiKeyList> ListCloudAPIKeys(const base::Context& ctx, const ListRequest& req) = 0;
  virtual base::Result<UserList> ListIAMUsers(const base::Context& ctx, const ListRequest& req) = 0;
  // Changes the key's display name; answers the updated key.
  virtual base::Result<ApiKey> UpdateCloudAPIKey(const base::Context& ctx, const std::string& display_name,
                                                 const std::string& key_id) = 0;
};

class confluentClientFactory {
 public:
  virtual ~confluentClientFactory() = default;
  virtual std::shared_ptr<confluentClient> NewConfluentClient(const std::string& key_id,
                                                              const std::string& secret) = 0;
};

// The real factory: clients of Confluent Cloud over the guarded transport.
class confluentClientFactoryImpl : public confluentClientFactory {
 public:
  std::shared_ptr<confluentClient> NewConfluentClient(const std::string& key_id, const std::string& secret) override;
};

// The HTTP basic credential text: Base64 of "<key id>:<secret>".
std::string getConfluentAuth(const std::string& key_id, const std::string& secret);

// Where Confluent Cloud is reached. The shipped values reach the Confluent
// Cloud API through the guarded transport; tests point them at a local server.
struct Endpoints {
  std::string base_url;  // empty: "https://api.confluent.cloud"
  std::vector<internal::ssrfhttp::Adjustment> transport_adjustments;
};
void SetEndpointsForTesting(Endpoints e);

// The creation time as the credential set records it:
// "2006-01-02 15:04:05.999999999 -0700 MST"; the zero time when absent or unreadable.
std::string FormatCreatedAt(const std::optional<std::string>& rfc3339);

class confluentCredentialProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  explicit confluentCredentialProvider(std::shared_ptr<confluentClientFactory> factory)
      : clientFactory(std::move(factory)) {}

  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;

  std::shared_ptr<confluentClientFactory> clientFactory;
};

// The provider-table factory of "confluent"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewConfluentCredentialProvider();

}  // namespace credentialprovider::builtin::confluent
