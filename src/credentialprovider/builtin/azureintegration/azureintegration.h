// The "azure" provider: rotates client secrets (password credentials) of a
// Microsoft Entra application through Microsoft Graph. It is an integration
// on the provider framework with one secret type, "azure-app-secret". The
// integration logs in with a client secret, or with the request's identity
// token as a federated client assertion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "azuresdk/azuresdk.h"
#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/sdk/sdk.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::azureintegration {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

inline constexpr const char* kAppSecretType = "azure-app-secret";

struct AppClientSecret {
  std::string TenantID;
  std::string ClientID;
  std::string ClientSecret;
  void Fields(FieldSet& f) {
    f.Add("tenant_id", &TenantID);
    f.Add("client_id", &ClientID);
    f.Add("client_secret", &ClientSecret);
  }
};

struct FederatedWorkloadIdentity {
  std::string Audience;
  std::string TenantID;
  std::string ClientID;
  void Fields(FieldSet& f) {
    f.Add("audience", &Audience);
    f.Add("tenant_id", &TenantID);
    f.Add("client_id", &ClientID);
  }
};

// The integration configuration (the request's provider_config).
struct ProviderConfig : builtin::Record {
  azureintegration::AppClientSecret AppClientSecret;
  azureintegration::FederatedWorkloadIdentity FederatedWorkloadIdentity;
  void Fields(FieldSet& f) override {
    f.Add("app_client_secret", &AppClientSecret);
    f.Add("federated_workload_identity", &FederatedWorkloadIdentity);
  }
};

// The secret configuration of "azure-app-secret".
struct AppClientSecretCredentialConfig : builtin::Record {
  std::string AppClientID;
  std::string AppObjectID;
  void Fields(FieldSet& f) override {
    f.Add("app_client_id", &AppClientID);
    f.Add("app_object_id", &AppObjectID);
  }
};

// The Graph calls of the provider; applications are addressed by object id.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<azuresdk::PasswordCredential> AddPassword(const base::Context& ctx, const std::string& object_id,
                                                                 const std::string& display_name) = 0;
  virtual base::Result<azuresdk::Application> GetApplication(const base::Context& ctx,
                                                             const std::string& object_id) = 0;
  virtual base::Result<std::vector<azuresdk::Application>> ListApplications(const base::Context& ctx) = 0;
  virtual base::Error RemovePassword(const base::Context& ctx, const std::string& object_id,
                                     const std::string& key_id) = 0;
};

using NewClientFunc = std::function<base::Result<std::shared_ptr<Client>>(
    const base::Context& ctx, const ProviderConfig& cfg, const std::string& identity_token)>;

// The client maker every step calls; replaceable before any request is served.
NewClientFunc& newClient();
// The default maker: the credential of credentialsProvider and a Graph client over it.
base::Result<std::shared_ptr<Client>> defaultNewClient(const base::Context& ctx, const ProviderConfig& cfg,
                                                       const std::string& identity_token);

// The login of an integration configuration, or Internal "unknown Azure
// credentials provider".
base::Result<azuresdk::TokenCredentialPtr> credentialsProvider(const ProviderConfig& cfg, const base::Context& ctx,
                                                               const std::string& identity_token);

// Where Microsoft is reached; tests point it at local servers.
void SetEndpointsForTesting(azuresdk::Endpoints e);

// Turns a Graph or login failure into a status error.
base::Error toStatusError(const zeftlog::LoggerPtr& logger, const base::Error& err, const std::string& message);

// Step functions.
base::Result<sdk::ValidateIntegrationConfigResult> validateIntegrationConfig(
    const base::Context& ctx, const sdk::ValidateIntegrationConfigParameters& p);
base::Result<sdk::ValidateSecretConfigResult> validateAppSecret(const base::Context& ctx,
                                                                const sdk::ValidateSecretConfigParameters& p);
base::Result<sdk::StageResult> stageAppSecret(const base::Context& ctx, const sdk::StageParameters& p);
base::Result<sdk::CommitResult> commitAppSecret(const base::Context& ctx, const sdk::CommitParameters& p);
base::Result<sdk::TestResult> testAppSecret(const base::Context& ctx, const sdk::TestParameters& p);
base::Result<sdk::RevokeResult> revokeAppSecret(const base::Context& ctx, const sdk::RevokeParameters& p);

// The provider-table factory of "azure".
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegration();

}  // namespace credentialprovider::builtin::azureintegration
