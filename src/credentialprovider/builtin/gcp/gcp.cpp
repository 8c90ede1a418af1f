#include "credentialprovider/builtin/gcp/gcp.h"

#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "credentialprovider/builtin/identifier.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"

namespace credentialprovider::builtin::gcp {

using helpers::errorfmt::FieldViolationError;
using helpers::errorfmt::InternalError;

namespace {

std::mutex g_endpoints_mu;
Endpoints g_endpoints;

Endpoints CurrentEndpoints() {
  std::lock_guard<std::mutex> lk(g_endpoints_mu);
  return g_endpoints;
}

// The transport of token requests: guarded, no redirects, a new one per step.
gcpsdk::TransportPtr GuardedTransport() { return internal::ssrfhttp::New(CurrentEndpoints().transport_adjustments); }

std::shared_ptr<gcpsdk::pooledhttp::Transport> DefaultTransport() {
  static auto t = gcpsdk::pooledhttp::DefaultPooledTransport();
  return t;
}

bool Contains(const std::string& s, const std::string& sub) { return s.find(sub) != std::string::npos; }

base::Error UnmarshalProvider(const google::protobuf::Struct* s, ProviderConfig* cfg) {
  if (auto err = UnmarshalStruct(s, cfg)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("failed to unmarshal GCP provider configuration: %v", err));
  }
  return nullptr;
}

template <class Req>
const google::protobuf::Struct* ProviderStruct(const Req& req) {
  return req.has_provider_config() ? &req.provider_config() : nullptr;
}
template <class Req>
const google::protobuf::Struct* CredentialStruct(const Req& req) {
  return req.has_credential_config() ? &req.credential_config() : nullptr;
}

bool IsFederated(const ProviderConfig& cfg) { return !cfg.FederatedWorkloadIdentity.ServiceAccountEmail.empty(); }

}  // namespace

void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard<std::mutex> lk(g_endpoints_mu);
  g_endpoints = std::move(e);
}

base::Result<gcpsdk::TokenSourcePtr> tokenSource(const ProviderConfig& cfg, const base::Context&,
                                                 const std::string& identity_token) {
  Endpoints ep = CurrentEndpoints();
  if (IsFederated(cfg)) {
    std::string audience = cfg.FederatedWorkloadIdentity.Audience;
    if (audience.rfind("https:", 0) == 0) audience = audience.substr(6);
    std::string iamc = ep.google.iam_credentials;
    if (iamc.empty() || iamc.back() != '/') iamc += '/';
    gcpsdk::ExternalAccountConfig ec;
    ec.audience = audience;
    ec.subject_token_type = "urn:ietf:params:oauth:token-type:jwt";
    federatedIdentityTokenProvider supplier{identity_token};
    ec.subject_token = [supplier](const base::Context& c) { return supplier.SubjectToken(c); };
    ec.token_url = ep.google.sts_url;
    ec.service_account_impersonation_url = iamc + "v1/projects/-/serviceAccounts/" +
                                           neturl::PathEscape(cfg.FederatedWorkloadIdentity.ServiceAccountEmail) +
                                           ":generateAccessToken";
    ec.scopes = {gcpsdk::kCloudPlatformScope};
    return gcpsdk::NewExternalAccountSource(std::move(ec), GuardedTransport());
  }
  if (!cfg.ServiceAccountKey.Credentials.empty()) {
    return gcpsdk::NewJWTSourceFromJSON(cfg.ServiceAccountKey.Credentials, {gcpsdk::kCloudPlatformScope},
                                        GuardedTransport(), ep.google.token_url == gcpsdk::DefaultEndpoints().token_url
                                                                ? std::string()
                                                                : ep.google.token_url);
  }
  return base::New("unknown GCP credentials provider");
}

// ---- rotation client ------------------------------------------------------

base::Error gcpRotationClientImpl::DeleteServiceAccountKey(const base::Context& ctx, const std::string& name) {
  return iam_->DeleteServiceAccountKey(ctx, name);
}
base::Result<gcpsdk::ServiceAccountKey> gcpRotationClientImpl::GetServiceAccountKey(const base::Context& ctx,
                                                                                    const std::string& name) {
  return iam_->GetServiceAccountKey(ctx, name);
}
base::Result<std::vector<gcpsdk::ServiceAccountKey>> gcpRotationClientImpl::ListServiceAccountKeys(
    const base::Context& ctx, const std::string& name) {
  return iam_->ListServiceAccountKeys(ctx, name);
}
base::Result<gcpsdk::ServiceAccountKey> gcpRotationClientImpl::UploadServiceAccountKey(
    const base::Context& ctx, const std::string& name, const std::string& public_key_data) {
  return iam_->UploadServiceAccountKey(ctx, name, public_key_data);
}

base::Result<std::shared_ptr<gcpRotationClient>> gcpRotationClientFactoryImpl::NewGCPRotationClient(
    const base::Context& ctx, const ProviderConfig& cfg, const std::string& identity_token) {
  auto ts = tokenSource(cfg, ctx, identity_token);
  if (!ts.ok()) return InternalError(zeftlog::FromContext(ctx), "failed to produce GCP token source", ts.error());
  auto iam = std::make_shared<gcpsdk::IAMClient>(*ts, CurrentEndpoints().google.iam, DefaultTransport());
  return std::shared_ptr<gcpRotationClient>(std::make_shared<gcpRotationClientImpl>(std::move(iam)));
}

// ---- provider -------------------------------------------------------------

gcpCredentialProvider::gcpCredentialProvider(std::shared_ptr<gcpRotationClientFactory> factory,
                                             std::shared_ptr<const base::TimeSource> clk)
    : clientFactory(std::move(factory)), clock(clk ? std::move(clk) : base::TimeSource::Real()) {}

base::Result<credentials::ValidateResponse> gcpCredentialProvider::Validate(const base::Context& ctx,
                                                                            const credentials::ValidateRequest& req) {
  auto logger = zeftlog::FromContext(ctx);
  ProviderConfig cfg;
  RETURN_IF_ERROR(UnmarshalProvider(ProviderStruct(req), &cfg));
  if (req.credential_type() == kServiceAccountKeyType) {
    ASSIGN_OR_RETURN(auto client, clientFactory->NewGCPRotationClient(ctx, cfg, req.identity_token()));
    return validateServiceAccountKey(ctx, req, *client);
  }
  auto ts = tokenSource(cfg, ctx, req.identity_token());
  if (!ts.ok()) return InternalError(logger, "failed to produce GCP token source", ts.error());

  if (IsFederated(cfg)) {
    const base::Duration max_wait = std::chrono::seconds(8);
    base::Duration wait = std::chrono::seconds(1);
    for (;;) {
      auto tok = (*ts)->Token(ctx);
      if (tok.ok()) return credentials::ValidateResponse();
      std::string text = tok.error().Message();
      if (Contains(text, "oauth2/google: status code 404")) {
        return FieldViolationError(logger, base::Code::InvalidArgument, "service_account_email",
                                   "invalid service account email");
      }
      if (Contains(text, "oauth2/google: status code 403")) {
        if (wait > max_wait) {
          logger->Debug("max retry duration exceeded for GCP provider config validation", "max_retry_duration",
                        max_wait);
          return FieldViolationError(
              logger, base::Code::InvalidArgument, "service_account_email",
              "unauthorized service account email - Please retry the operation, as access changes take time to "
              "propagate in GCP. If the issue persists, check that your GCP service account has been properly "
              "granted access.");
        }
        logger->Debug("retrying GCP provider config validation after 403", "retry_after", wait);
        if (!clock->Sleep(ctx, wait)) {
          return InternalError(logger, "failed to validate GCP federated workload identity config", ctx.Err());
        }
        wait *= 2;
        continue;
      }
      if (Contains(text, "oauth2/google: status code 400")) {
        return FieldViolationError(logger, base::Code::InvalidArgument, "audience", "invalid identity token audience");
      }
      return InternalError(logger, "failed to validate GCP federated workload identity config", tok.error());
    }
  }

  auto tok = (*ts)->Token(ctx);
  if (tok.ok()) return credentials::ValidateResponse();
  const base::Error& err = tok.error();
  int status = base::HTTPStatusOf(err);
  if (status != 0 && Contains(err.Message(), "oauth2: cannot fetch token")) {
    std::string desc = "invalid service account key";
    if (status == 408 || status == 429 || status == 500 || status == 503) desc += "- Please retry the operation";
    return FieldViolationError(logger, base::Code::InvalidArgument, "credentials", desc);
  }
  if (Contains(err.Message(), "x509: failed to parse private key")) {
    return FieldViolationError(logger, base::Code::InvalidArgument, "credentials", "invalid service account key");
  }
  return InternalError(logger, "failed to validate GCP service account key config", err);
}

base::Result<credentials::StageResponse> gcpCredentialProvider::Stage(const base::Context& ctx,
                                                                      const credentials::StageRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  if (req.credential_type() == kServiceAccountKeyType) return stageServiceAccountKey(ctx, req);
  return base::StatusErr(base::Code::Unimplemented, "stage is unimplemented");
}

base::Result<credentials::CommitResponse> gcpCredentialProvider::Commit(const base::Context& ctx,
                                                                        const credentials::CommitRequest& req) {
  auto logger = zeftlog::FromContext(ctx);
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ProviderConfig cfg;
  RETURN_IF_ERROR(UnmarshalProvider(ProviderStruct(req), &cfg));
  CredentialConfig cc;
  if (auto err = UnmarshalStruct(CredentialStruct(req), &cc)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("failed to unmarshal GCP credential configuration: %v", err));
  }
  if (req.credential_type() == kServiceAccountKeyType) {
    ASSIGN_OR_RETURN(auto client, clientFactory->NewGCPRotationClient(ctx, cfg, req.identity_token()));
    return commitServiceAccountKey(ctx, req, *client);
  }
  auto ts = tokenSource(cfg, ctx, req.identity_token());
  if (!ts.ok()) return InternalError(logger, "failed to produce GCP token source", ts.error());
  if (!cc.ServiceAccountImpersonation) return InternalError(logger, "invalid GCP credential configuration", nullptr);
  const auto& imp = *cc.ServiceAccountImpersonation;
  RETURN_IF_ERROR(CheckPathIdentifier("service_account_email", imp.ServiceAccountEmail));

  auto classify = [&](const base::Error& err) -> base::Error {
    std::string text = err.Message();
    std::string unescaped = base::ReplaceAll(text, "\\\"", "\"");
    const std::string& email = imp.ServiceAccountEmail;
    if (Contains(text, email + " can not have lifetimes of more than")) {
      return FieldViolationError(logger, base::Code::InvalidArgument, "default_ttl",
                                 "requested time-to-live exceeds the max lifetime for the IAM service account");
    }
    if (Contains(text, "oauth2: cannot fetch token")) {
      return FieldViolationError(logger, base::Code::FailedPrecondition, "service_account_email",
                                 "access denied when impersonating the IAM service account");
    }
    if (Contains(text, "not found for email " + email)) {
      return FieldViolationError(logger, base::Code::FailedPrecondition, "service_account_email",
                                 "IAM service account does not exist");
    }
    if (Contains(unescaped, "The target service indicated by the \"audience\" parameters is invalid.")) {
      return FieldViolationError(logger, base::Code::FailedPrecondition, "audience",
                                 "Audience either is invalid, does not match between the QORV Tresk Secrets "
                                 "integration and GCP identity provider, or the GCP identity provider is disabled "
                                 "or deleted.");
    }
    return InternalError(logger, "failed to create GCP dynamic secret token source", err);
  };

  gcpsdk::ImpersonateConfig ic;
  ic.target_principal = imp.ServiceAccountEmail;
  ic.scopes = {gcpsdk::kCloudPlatformScope};
  ic.lifetime = std::chrono::nanoseconds(imp.TTL);
  ic.iam_credentials_url = CurrentEndpoints().google.iam_credentials;
  auto its = gcpsdk::NewImpersonatedSource(ic, *ts, DefaultTransport());
  if (!its.ok()) return classify(its.error());
  if (imp.TTL != 0) {
    // A source with its own lifetime fetches its first token right away.
    auto first = (*its)->Token(ctx);
    if (!first.ok()) return classify(first.error());
  }
  auto tok = (*its)->Token(ctx);
  if (!tok.ok()) return InternalError(logger, "failed to generate GCP dynamic secret credentials", tok.error());
  credentials::CommitResponse resp;
  auto* values = resp.mutable_credential_set()->mutable_values();
  (*values)["access_token"] = tok->access_token;
  (*values)["token_type"] = tok->Type();
  return resp;
}

base::Result<credentials::TestResponse> gcpCredentialProvider::Test(const base::Context& ctx,
                                                                    const credentials::TestRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ProviderConfig cfg;
  RETURN_IF_ERROR(UnmarshalProvider(ProviderStruct(req), &cfg));
  if (req.credential_type() == kServiceAccountKeyType) {
    ASSIGN_OR_RETURN(auto client, clientFactory->NewGCPRotationClient(ctx, cfg, req.identity_token()));
    return testServiceAccountKey(ctx, req, *client);
  }
  return base::StatusErr(base::Code::Unimplemented, "test is unimplemented");
}

base::Result<credentials::RevokeResponse> gcpCredentialProvider::Revoke(const base::Context& ctx,
                                                                        const credentials::RevokeRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ProviderConfig cfg;
  RETURN_IF_ERROR(UnmarshalProvider(ProviderStruct(req), &cfg));
  if (req.credential_type() == kServiceAccountKeyType) {
    ASSIGN_OR_RETURN(auto client, clientFactory->NewGCPRotationClient(ctx, cfg, req.identity_token()));
    return revokeServiceAccountKey(ctx, req, *client);
  }
  return base::StatusErr(base::Code::Unimplemented, "revoke is unimplemented");
}

base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewGCPCredentialProvider() {
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<gcpCredentialProvider>(std::make_shared<gcpRotationClientFactoryImpl>()));
}

}  // namespace credentialprovider::builtin::gcp
