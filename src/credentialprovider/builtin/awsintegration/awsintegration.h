// The "aws" provider: an integration on the provider framework with two
// secret types, "aws-iam-sts-credentials" (temporary credentials from an
// assumed role) and "aws-iam-user-access-key" (rotation of an IAM user's
// access key). Every request to AWS goes through the guarded outbound
// transport and never follows a redirect.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "awssdk/awssdk.h"
#include "credentialprovider/sdk/sdk.h"
#include "internal/ssrfhttp/ssrfhttp.h"
#include "quillmarn/cloud/internal/secrets/principals.pb.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::awsintegration {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

struct FederatedWorkloadIdentity {
  std::string RoleArn;
  std::string Audience;
  void Fields(FieldSet& f) {
    f.Add("role_arn", &RoleArn);
    f.Add("audience", &Audience);
  }
};

struct AccessKeys {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  void Fields(FieldSet& f) {
    f.Add("access_key_id", &AccessKeyID);
    f.Add("secret_access_key", &SecretAccessKey);
  }
};

struct SyncAssumeRole {
  std::string RoleArn;
  std::string ExternalID;
  void Fields(FieldSet& f) {
    f.Add("role_arn", &RoleArn);
    f.Add("external_id", &ExternalID);
  }
};

// The integration configuration (the request's provider_config).
struct ProviderConfig : builtin::Record {
  awsintegration::FederatedWorkloadIdentity FederatedWorkloadIdentity;
  awsintegration::AccessKeys AccessKeys;
  SyncAssumeRole AssumeRole;
  void Fields(FieldSet& f) override {
    f.Add("federated_workload_identity", &FederatedWorkloadIdentity);
    f.Add("access_keys", &AccessKeys);
    f.Add("assume_role", &AssumeRole);
  }
};

struct AssumeRoleConfig {
  std::string RoleArn;
  int64_t TTL = 0;  // nanoseconds
  void Fields(FieldSet& f) {
    f.Add("role_arn", &RoleArn);
    f.Add("ttl", &TTL);
  }
};

// Secret configuration of "aws-iam-sts-credentials".
struct CredentialConfig : builtin::Record {
  AssumeRoleConfig AssumeRole;
  void Fields(FieldSet& f) override { f.Add("assume_role", &AssumeRole); }
};

// Secret configuration of "aws-iam-user-access-key".
struct IAMUserAccessKeyCredentialConfig : builtin::Record {
  std::string Username;
  void Fields(FieldSet& f) override { f.Add("username", &Username); }
};

class AccessKeyPaginator {
 public:
  virtual ~AccessKeyPaginator() = default;
  virtual bool HasMorePages() const = 0;
  virtual base::Result<awssdk::ListAccessKeysOutput> NextPage(const base::Context& ctx) = 0;
};

class UserTagsPaginator {
 public:
  virtual ~UserTagsPaginator() = default;
  virtual bool HasMorePages() const = 0;
  virtual base::Result<awssdk::ListUserTagsOutput> NextPage(const base::Context& ctx) = 0;
};

// Everything the steps ask of AWS.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<awssdk::AssumeRoleOutput> AssumeRole(const base::Context& ctx,
                                                            const awssdk::AssumeRoleInput& in) = 0;
  virtual base::Result<awssdk::CreateAccessKeyOutput> CreateAccessKey(const base::Context& ctx,
                                                                      const std::string& user) = 0;
  virtual base::Error DeleteAccessKey(const base::Context& ctx, const std::string& user,
                                      const std::string& key_id) = 0;
  virtual base::Result<awssdk::GetCallerIdentityOutput> GetCallerIdentity(const base::Context& ctx) = 0;
  virtual base::Result<awssdk::GetUserOutput> GetUser(const base::Context& ctx, const std::string& user) = 0;
  virtual std::unique_ptr<AccessKeyPaginator> NewListAccessKeysPaginator(const std::string& user) = 0;
  virtual std::unique_ptr<UserTagsPaginator> NewListUserTagsPaginator(const std::string& user) = 0;
  virtual base::Error TagUser(const base::Context& ctx, const std::string& user,
                              const std::vector<awssdk::Tag>& tags) = 0;
  virtual base::Error UntagUser(const base::Context& ctx, const std::string& user,
                                const std::vector<std::string>& keys) = 0;
  virtual base::Error UpdateAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id,
                                      const std::string& status) = 0;
};

using NewClientFunc = std::function<base::Result<std::shared_ptr<Client>>(
    const base::Context& ctx, const ProviderConfig& cfg, const std::string& identity_token)>;

// The client maker the steps call; replaceable before any request is served.
NewClientFunc& newClient();
// The default client maker: chooses the credentials and builds the AWS configuration.
base::Result<std::shared_ptr<Client>> defaultNewClient(const base::Context& ctx, const ProviderConfig& cfg,
                                                       const std::string& identity_token);

// Where AWS is and how it is reached; the shipped values reach AWS itself
// through the guarded transport. Tests point the endpoints at local servers.
struct Endpoints {
  std::string sts;  // empty: the AWS endpoint
  std::string iam;
  std::vector<internal::ssrfhttp::Adjustment> transport_adjustments;
  std::shared_ptr<const base::TimeSource> clock;
};
void SetEndpointsForTesting(Endpoints e);

// The AWS client configuration for a credentials source (none: unsigned).
awssdk::Config awsConfig(std::optional<awssdk::Credentials> creds);

// Chooses the outside credentials: federated role, then access keys.
base::Result<awssdk::Credentials> credentialsProvider(const ProviderConfig& cfg, const base::Context& ctx,
                                                      const std::string& identity_token);

// Maps an AWS failure to a status error; other failures become Internal message.
base::Error toStatusError(const zeftlog::LoggerPtr& logger, const base::Error& err, const std::string& message);

// A role session name for the caller, "tresk-secrets.<email or id>".
base::Result<std::string> getDynamicRoleSessionName(const quillmarn::cloud::internal::secrets::Principal* principal);

// Cuts text to 64 bytes and replaces characters outside [A-Za-z0-9_+=,.@-] by "_".
std::string RoleSessionName(std::string_view text);

// The ownership tag value of an operation: "tresk-secrets::<operation id>".
std::string OwnershipTagValue(const std::string& operation_id);

// The provider-table factory of "aws".
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegration();

}  // namespace credentialprovider::builtin::awsintegration
