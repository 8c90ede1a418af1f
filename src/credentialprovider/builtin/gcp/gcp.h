// The "gcp" provider. Two kinds of secret, told apart by the credential type:
//   "gcp-service-account-key": rotating keys of a Google Cloud service account
//     (a new RSA key and self-signed certificate per rotation, uploaded through
//     the IAM API; the platform receives a service-account key file);
//   any other type: access tokens of a service account minted by impersonation
//     at Commit.
// The integration logs in either by workload identity federation with the
// request's identity token or with a service-account key file. Token requests
// go through the guarded outbound transport; IAM API calls and the minting of
// impersonated tokens use the pooled default transport.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"
#include "gcpsdk/gcpsdk.h"
#include "internal/ssrfhttp/ssrfhttp.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::gcp {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

inline constexpr const char* kServiceAccountKeyType = "gcp-service-account-key";

struct FederatedWorkloadIdentity {
  std::string ServiceAccountEmail;
  std::string Audience;
  void Fields(FieldSet& f) {
    f.Add("service_account_email", &ServiceAccountEmail);
    f.Add("audience", &Audience);
  }
};

struct ServiceAccountKey {
  std::string Credentials;  // a key file in its JSON form
  void Fields(FieldSet& f) { f.Add("credentials", &Credentials); }
};

// The integration configuration (the request's provider_config).
struct ProviderConfig {
  gcp::FederatedWorkloadIdentity FederatedWorkloadIdentity;
  gcp::ServiceAccountKey ServiceAccountKey;
  void Fields(FieldSet& f) {
    f.Add("federated_workload_identity", &FederatedWorkloadIdentity);
    f.Add("service_account_key", &ServiceAccountKey);
  }
};

struct ServiceAccountImpersonation {
  std::string ServiceAccountEmail;
  int64_t TTL = 0;  // nanoseconds; 0: one hour
  void Fields(FieldSet& f) {
    f.Add("service_account_email", &ServiceAccountEmail);
    f.Add("ttl", &TTL);
  }
};

// Secret configuration of the impersonated-token kind.
struct CredentialConfig {
  std::optional<gcp::ServiceAccountImpersonation> ServiceAccountImpersonation;
  void Fields(FieldSet& f) { f.Add("service_account_impersonation", &ServiceAccountImpersonation); }
};

// Secret configuration of "gcp-service-account-key".
struct ServiceAccountCredentialConfig {
  std::string ServiceAccountEmail;
  void Fields(FieldSet& f) { f.Add("service_account_email", &ServiceAccountEmail); }
};

// The key file handed to the platform.
struct GCPCredentials {
  std::string Type;
  std::string ProjectID;
  std::string ClientEmail;
  std::string PrivateKeyID;
  std::string PrivateKey;
  // Compact JSON, keys in this order, empty values left out.
  std::string JSON() const;
};

// The subject token of the workload identity federation: the request's
// identity token.
struct federatedIdentityTokenProvider {
  std::string Token;
  base::Result<std::string> SubjectToken(const base::Context&) const { return Token; }
};

// The parts of a key resource name "projects/{p}/serviceAccounts/{e}/keys/{k}".
struct KeyName {
  std::string project, email, key;
  // The name with each part escaped as one path segment.
  std::string EscapedPath() const;
};
// Parses a key resource name; none unless it has exactly that shape (and no
// part is "." or "..").
std::optional<KeyName> ParseKeyName(const std::string& name);

base::Result<GCPCredentials> buildGCPCredentials(const std::string& key_name, const std::string& private_key);

// The IAM calls of the key rotation.
class gcpRotationClient {
 public:
  virtual ~gcpRotationClient() = default;
  virtual base::Error DeleteServiceAccountKey(const base::Context& ctx, const std::string& name) = 0;
  virtual base::Result<gcpsdk::ServiceAccountKey> GetServiceAccountKey(const base::Context& ctx,
                                                                       const std::string& name) = 0;
  virtual base::Result<std::vector<gcpsdk::ServiceAccountKey>> ListServiceAccountKeys(const base::Context& ctx,
                                                                                      const std::string& name) = 0;
  virtual base::Result<gcpsdk::ServiceAccountKey> UploadServiceAccountKey(const base::Context& ctx,
                                                                          const std::string& name,
                                                                          const std::string& public_key_data) = 0;
};

class gcpRotationClientImpl : public gcpRotationClient {
 public:
  explicit gcpRotationClientImpl(std::shared_ptr<gcpsdk::IAMClient> iam) : iam_(std::move(iam)) {}
  base::Error DeleteServiceAccountKey(const base::Context& ctx, const std::string& name) override;
  base::Result<gcpsdk::ServiceAccountKey> GetServiceAccountKey(const base::Context& ctx,
                                                               const std::string& name) override;
  base::Result<std::vector<gcpsdk::ServiceAccountKey>> ListServiceAccountKeys(const base::Context& ctx,
                                                                              const std::string& name) override;
  base::Result<gcpsdk::ServiceAccountKey> UploadServiceAccountKey(const base::Context& ctx, const std::string& name,
                                                                  const std::string& public_key_data) override;

 private:
  std::shared_ptr<gcpsdk::IAMClient> iam_;
};

class gcpRotationClientFactory {
 public:
  virtual ~gcpRotationClientFactory() = default;
  virtual base::Result<std::shared_ptr<gcpRotationClient>> NewGCPRotationClient(const base::Context& ctx,
                                                                                const ProviderConfig& cfg,
                                                                                const std::string& identity_token) = 0;
};

class gcpRotationClientFactoryImpl : public gcpRotationClientFactory {
 public:
  base::Result<std::shared_ptr<gcpRotationClient>> NewGCPRotationClient(const base::Context& ctx,
                                                                        const ProviderConfig& cfg,
                                                                        const std::string& identity_token) override;
};

// Where Google is reached. The shipped values reach Google's services, with
// token requests through the guarded transport; tests point them at local
// servers and let the guarded transport reach them.
struct Endpoints {
  gcpsdk::Endpoints google = gcpsdk::DefaultEndpoints();
  std::vector<internal::ssrfhttp::Adjustment> transport_adjustments;
};
void SetEndpointsForTesting(Endpoints e);

// The token source of an integration configuration.
base::Result<gcpsdk::TokenSourcePtr> tokenSource(const ProviderConfig& cfg, const base::Context& ctx,
                                                 const std::string& identity_token);

class gcpCredentialProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  explicit gcpCredentialProvider(std::shared_ptr<gcpRotationClientFactory> factory,
                                 std::shared_ptr<const base::TimeSource> clock = nullptr);

  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;

  std::shared_ptr<gcpRotationClientFactory> clientFactory;
  std::shared_ptr<const base::TimeSource> clock;  // the retry back-off of Validate sleeps on it
};

// Steps of "gcp-service-account-key".
base::Result<credentials::ValidateResponse> validateServiceAccountKey(const base::Context& ctx,
                                                                      const credentials::ValidateRequest& req,
                                                                      gcpRotationClient& client);
base::Result<credentials::StageResponse> stageServiceAccountKey(const base::Context& ctx,
                                                                const credentials::StageRequest& req);
base::Result<credentials::CommitResponse> commitServiceAccountKey(const base::Context& ctx,
                                                                  const credentials::CommitRequest& req,
                                                                  gcpRotationClient& client);
base::Result<credentials::TestResponse> testServiceAccountKey(const base::Context& ctx,
                                                              const credentials::TestRequest& req,
                                                              gcpRotationClient& client);
base::Result<credentials::RevokeResponse> revokeServiceAccountKey(const base::Context& ctx,
                                                                  const credentials::RevokeRequest& req,
                                                                  gcpRotationClient& client);

// Turns an IAM API failure into a status error; none for a tolerated 404.
base::Error handleGCPError(const zeftlog::LoggerPtr& logger, const std::string& message, const base::Error& err,
                           bool tolerate_not_found);

// The provider-table factory of "gcp"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewGCPCredentialProvider();

}  // namespace credentialprovider::builtin::gcp
