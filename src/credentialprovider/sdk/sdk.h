// The provider framework: a provider that describes itself as an Integration
// (name, configuration schemas, secret types and their step functions) gets
// the whole credential-lifecycle service from NewIntegrationFramework, which
// decodes the request's configurations, picks the secret type, runs the step,
// maps errors to status codes and translates credential sets.
//
//     struct MyConfig : builtin::Record {
//       std::string Region;
//       void Fields(builtin::FieldSet& f) override { f.Add("region", &Region); }
//     };
//     auto integ = std::make_shared<sdk::Integration>();
//     integ->Name = "example";
//     integ->ConfigSchema = std::make_shared<sdk::ConfigSchema>(sdk::ConfigSchema{
//         1, [] { return std::make_shared<MyConfig>(); }});
//     auto secret = std::make_shared<sdk::Secret>();
//     secret->Capabilities = {sdk::Capability::Rotation};
//     secret->Commit = [](const base::Context& ctx, const sdk::CommitParameters& p)
//         -> base::Result<sdk::CommitResult> {
//       auto cfg = builtin::ConfigAs<MyConfig>(p.IntegrationConfig);
//       ...
//     };
//     integ->SecretTypes["key"] = secret;
//     auto server = sdk::NewIntegrationFramework(integ);   // Result<shared_ptr<server>>
//
// Step functions return status errors (base::StatusErr, helpers/errorfmt) to
// answer with a code; any other error is answered Internal "failed to <step>".
// The framework logs nothing and keeps no state between calls.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"

namespace credentialprovider::sdk {

namespace credentials = ::credentialprovider::proto::credentials;

using Record = builtin::Record;
using RecordPtr = std::shared_ptr<builtin::Record>;

// Schema of a configuration: its version (not 0) and a maker of a new, empty
// record into which a configuration is decoded.
struct ConfigSchema {
  uint32_t Version = 0;
  std::function<RecordPtr()> GoStruct;
};

struct SecretValue {
  std::string Name;
  std::string Description;
  bool Sensitive = false;
};

struct ValuesSchema {
  uint32_t Version = 0;
  std::vector<SecretValue> Values;
};

enum class Capability { Rotation, Dynamic, Sync };
// "rotation", "dynamic", "sync".
std::string_view String(Capability c);
// The protocol form (ROTATION, DYNAMIC, SYNC).
credentials::Capability::Enum ToProto(Capability c);

using CredentialSetValues = std::map<std::string, std::string>;
using CredentialSetInternalData = std::map<std::string, nlohmann::json>;
using CredentialSetAuditData = std::map<std::string, nlohmann::json>;

// The framework's form of a credential set.
struct CredentialSet {
  CredentialSetValues Values;
  CredentialSetInternalData InternalData;
  CredentialSetAuditData AuditData;
};
using CredentialSetPtr = std::shared_ptr<CredentialSet>;

struct FieldViolation {
  std::string Field;
  std::string Description;
};

struct ValidateIntegrationConfigParameters {
  bool OnGateway = false;
  RecordPtr IntegrationConfig;
  std::string IdentityToken;
};
struct ValidateIntegrationConfigResult {
  std::vector<FieldViolation> ErrDetails;
};
struct ValidateSecretConfigParameters {
  bool OnGateway = false;
  RecordPtr IntegrationConfig;
  std::string IdentityToken;
  RecordPtr SecretConfig;
};
struct ValidateSecretConfigResult {
  std::vector<FieldViolation> ErrDetails;
};
struct StageParameters {
  std::string OperationId;
  RecordPtr IntegrationConfig;
  RecordPtr SecretConfig;  // null when the request carries no credential_config
  std::string IdentityToken;
};
struct StageResult {
  CredentialSetPtr Credentials;
};
struct CommitParameters {
  std::string OperationId;
  RecordPtr IntegrationConfig;
  RecordPtr SecretConfig;
  std::string IdentityToken;
  CredentialSetPtr StagedCredentials;  // null when the request has no credential_set
};
struct CommitResult {
  CredentialSetPtr Credentials;
};
struct TestParameters {
  std::string OperationId;
  RecordPtr IntegrationConfig;
  RecordPtr SecretConfig;
  std::string IdentityToken;
  CredentialSetPtr Credentials;
};
struct TestResult {
  bool Active = false;
};
struct RevokeParameters {
  std::string OperationId;
  RecordPtr IntegrationConfig;
  RecordPtr SecretConfig;
  std::string IdentityToken;
  // null when the request has no credential_set; empty when the set has no internal data.
  std::shared_ptr<CredentialSetInternalData> CredentialsInternalData;
};
struct RevokeResult {};

using ValidateIntegrationConfigFunc = std::function<base::Result<ValidateIntegrationConfigResult>(
    const base::Context&, const ValidateIntegrationConfigParameters&)>;
using ValidateSecretConfigFunc =
    std::function<base::Result<ValidateSecretConfigResult>(const base::Context&, const ValidateSecretConfigParameters&)>;
using StageFunc = std::function<base::Result<StageResult>(const base::Context&, const StageParameters&)>;
using CommitFunc = std::function<base::Result<CommitResult>(const base::Context&, const CommitParameters&)>;
using TestFunc = std::function<base::Result<TestResult>(const base::Context&, const TestParameters&)>;
using RevokeFunc = std::function<base::Result<RevokeResult>(const base::Context&, const RevokeParameters&)>;

// One secret type.
struct Secret {
  std::shared_ptr<sdk::ConfigSchema> ConfigSchema;  // optional
  std::shared_ptr<sdk::ValuesSchema> ValuesSchema;  // optional; Describe only
  std::vector<Capability> Capabilities;             // at least one
  ValidateSecretConfigFunc Validation;              // optional
  StageFunc Stage;                                  // optional
  CommitFunc Commit;                                // required
  TestFunc Test;                                    // optional
  RevokeFunc Revoke;                                // optional
};

// One provider's description.
struct Integration {
  std::string Name;  // must not be empty
  std::string Title;
  std::string Icon;
  std::shared_ptr<sdk::ConfigSchema> ConfigSchema;  // required
  ValidateIntegrationConfigFunc Validation;         // optional
  std::map<std::string, std::shared_ptr<Secret>> SecretTypes;
};

// Checks the integration and returns the lifecycle service built on it.
// Construction failures are plain errors ("no name provided", "<type>: commit
// not implemented", ...).
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegrationFramework(
    std::shared_ptr<Integration> integration);

// Credential-set translations (exposed for providers and tests).
base::Result<std::shared_ptr<credentials::CredentialSet>> CredentialSetToProto(const CredentialSetPtr& set);
CredentialSetPtr CredentialSetFromProto(const credentials::CredentialSet* msg);

}  // namespace credentialprovider::sdk
