// Workload identity federation: a subject credential (a JWT from a file, an
// environment variable or a local URL, a literal token, or the machine's AWS
// identity) is exchanged for a platform access token at the platform API's
// exchange endpoint of a workload identity provider.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "oauth2/oauth2.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"
#include "qorv-sdk/tlsclient/tlsclient.h"

namespace qorvsdk::auth::workload {

inline constexpr size_t kMaxBodySize = 1 << 20;

// How a credential holds the token: "value" (the whole credential, the default)
// or "json" (the string at a JSON Pointer inside a JSON object).
struct CredentialFormat {
  std::string FormatType;          // format_type
  std::string SubjectCredPointer;  // subject_cred_pointer

  base::Error Validate() const;
  // The token inside a credential.
  base::Result<std::string> Apply(const std::string& credential) const;
};

struct FileCredentialSource {
  std::string Path;
  CredentialFormat Format;
  base::Error Validate() const;
};

struct CredentialTokenSource {
  std::string Token;
  base::Error Validate() const;
};

struct EnvironmentVariableCredentialSource {
  std::string Var;
  CredentialFormat Format;
  base::Error Validate() const;
};

struct URLCredentialSource {
  std::string URL;
  std::map<std::string, std::string> Headers;
  CredentialFormat Format;
  base::Error Validate() const;
};

// The signed AWS GetCallerIdentity request handed to the platform.
struct CallerIdentityRequest {
  std::map<std::string, std::string> Headers;
  std::string Method;
  std::string URL;
};

// Makes the signed caller-identity request for a workload identity provider.
class AWSRequestSigner {
 public:
  virtual ~AWSRequestSigner() = default;
  virtual base::Result<CallerIdentityRequest> GetCallerIdentityReq(const base::Context& ctx,
                                                                    const std::string& provider_resource_name) = 0;
};

struct AWSCredentialSource {
  bool IMDSv2 = false;  // imds_v2
  // The instance metadata service ("http://169.254.169.254" when empty).
  std::string MetadataEndpoint;
  // The bound on all metadata requests of one signature.
  base::Duration MetadataTimeout = std::chrono::seconds(3);
  // The signing clock (the system clock when null).
  std::shared_ptr<const base::TimeSource> Clock;
  // The signer; the environment/instance-metadata signer when null.
  std::shared_ptr<AWSRequestSigner> Signer;
};

// Replaces the factory that makes the signer of an AWS source (tests); null
// restores the environment/instance-metadata signer.
using AWSSignerFactory = std::function<std::shared_ptr<AWSRequestSigner>(const AWSCredentialSource&)>;
void SetAWSSignerFactory(AWSSignerFactory f);

// The signer that reads AWS credentials and region from the environment or the
// instance metadata service and signs an STS GetCallerIdentity request.
std::shared_ptr<AWSRequestSigner> NewAWSSigner(const AWSCredentialSource& src);

// The "workload" block of the credential file.
struct IdentityProviderConfig {
  std::string ProviderResourceName;  // provider_resource_name
  std::optional<FileCredentialSource> File;
  std::optional<CredentialTokenSource> Token;
  std::optional<EnvironmentVariableCredentialSource> EnvironmentVariable;
  std::optional<URLCredentialSource> URL;
  std::optional<AWSCredentialSource> AWS;

  base::Error Validate() const;
  // Reads the block from JSON (keys matched without regard to case).
  base::Error FromJSON(const nlohmann::json& j);
  nlohmann::ordered_json ToJSON() const;
};

// Where the platform API is: its address (host:port) and TLS settings.
class APIInfo {
 public:
  virtual ~APIInfo() = default;
  virtual std::string APIAddress() const = 0;
  virtual tlsclient::ConfigPtr APITLSConfig() const = 0;
};

// The workload token source.
class Provider : public oauth2::TokenSource {
 public:
  // Exchanges the subject credential for a platform token.
  base::Result<oauth2::Token> GetToken(const base::Context& ctx) override;
  const std::string& ResourceName() const { return wipResourceName_; }
  // The API information is borrowed: it must outlive the provider.
  void SetAPI(const APIInfo* api) { apiInfo_ = api; }
  void SetClock(std::shared_ptr<const base::TimeSource> clock) { clock_ = std::move(clock); }

 private:
  friend base::Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg);
  std::string wipResourceName_;
  std::function<base::Result<std::string>(const base::Context&)> jwtProvider_;
  std::optional<AWSCredentialSource> awsProvider_;
  const APIInfo* apiInfo_ = nullptr;
  std::shared_ptr<pooledhttp::Transport> httpClient_;
  std::once_flag httpClientOnce_;
  std::shared_ptr<const base::TimeSource> clock_ = base::TimeSource::Real();
};

base::Result<std::shared_ptr<Provider>> New(const IdentityProviderConfig& cfg);

// The token-reading sources.
base::Result<std::string> ReadFileToken(const FileCredentialSource& s);
base::Result<std::string> ReadEnvToken(const EnvironmentVariableCredentialSource& s);
base::Result<std::string> ReadURLToken(const base::Context& ctx, const URLCredentialSource& s,
                                       base::Duration timeout = std::chrono::seconds(1));

}  // namespace qorvsdk::auth::workload
