/*
 * Manages client secrets of Azure applications through Microsoft Graph, as a set of lifecycle
 * callbacks registered with the integration framework. Stage only picks a display name; Commit
 * creates a password under that name and stores its secret and key id; Test signs in with the new
 * secret; Revoke removes the password by the stored key id. The staged credential set carries the
 * data from step to step, with the internal data holding what later steps look up. Each step that
 * talks to Graph builds its own client from the integration config, and failures pass through
 * shared mapping so that callers can tell missing, retryable and broken apart.
 */
#include "credentialprovider/builtin/azureintegration/azureintegration.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/fmt.h"
#include "base/strings.h"
#include "credentialprovider/builtin/identifier.h"
#include "credentialprovider/sdk/helpers/random/random.h"
#include "helpers/errorfmt/errorfmt.h"

namespace credentialprovider::builtin::azureintegration {

using base::Code;
using helpers::errorfmt::FieldViolationError;
using helpers::errorfmt::InternalError;

namespace {

// Guards g_endpoints, which is read while clients are built and can be replaced by
// SetEndpointsForTesting.
std::mutex g_mu;
azuresdk::Endpoints g_endpoints;

// Returns a copy, so callers use it without the lock and a later replacement does not reach
// clients already built.
azuresdk::Endpoints CurrentEndpoints() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_endpoints;
}

// The record's type as the messages print it ("*azureintegration.ProviderConfig").
std::string TypeName(const builtin::Record* r) {
  // A null record must be caught first, since typeid on a dereferenced null pointer of a
  // polymorphic type throws.
  if (!r) return "<nil>";
  int status = 0;
  // The demangled buffer is allocated with malloc and belongs to the caller. It is copied into
  // full before the free; when demangling fails, the raw type name is used and free gets a null
  // pointer, which does nothing.
  char* d = abi::__cxa_demangle(typeid(*r).name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && d) ? d : typeid(*r).name();
  std::free(d);
  auto pos = full.rfind("::");
  std::string shortname = pos == std::string::npos ? full : full.substr(pos + 2);
  // Looks for the separator before the last one to isolate the innermost namespace:
  // "a::b::ProviderConfig" gives package "b" and the result "*b.ProviderConfig". With a single
  // separator no package is found and only "*ProviderConfig" remains.
  auto ns = full.rfind("::", pos == std::string::npos ? 0 : pos - 1);
  std::string pkg = (pos != std::string::npos && ns != std::string::npos) ? full.substr(ns + 2, pos - ns - 2) : "";
  return "*" + (pkg.empty() ? "" : pkg + ".") + shortname;
}

// Casts the generic record to this integration's config. A null record and one of another type
// both fail the cast and give the error with the caller's code. The returned pointer is borrowed,
// so it is valid only as long as the record behind r.
base::Result<const ProviderConfig*> IntegrationConfig(const sdk::RecordPtr& r, Code code) {
  auto* cfg = dynamic_cast<const ProviderConfig*>(r.get());
  if (!cfg) {
    return base::StatusErr(code,
                           "invalid integration config type, expected *ProviderConfig, got: " + TypeName(r.get()));
  }
  return cfg;
}

// Works like IntegrationConfig, but a mismatch is DataLoss in every case. The pointer is borrowed
// from r here too.
base::Result<const AppClientSecretCredentialConfig*> SecretConfig(const sdk::RecordPtr& r) {
  auto* cfg = dynamic_cast<const AppClientSecretCredentialConfig*>(r.get());
  if (!cfg) {
    return base::StatusErr(Code::DataLoss,
                           "invalid credential config type, expected *AppClientSecretCredentialConfig, got: " +
                               TypeName(r.get()));
  }
  return cfg;
}

// True if the error or one it wraps is a failed sign-in, as opposed to a Graph request that was
// refused after signing in.
bool IsAuthFailure(const base::Error& err) { return base::As<azuresdk::AuthenticationFailedError>(err) != nullptr; }

// Graph calls through one Graph client.
class client final : public Client {
 public:
  explicit client(std::shared_ptr<azuresdk::GraphClient> g) : graph_(std::move(g)) {}
  base::Result<azuresdk::PasswordCredential> AddPassword(const base::Context& ctx, const std::string& object_id,
                                                         const std::string& display_name) override {
    return graph_->AddPassword(ctx, object_id, display_name);
  }
  base::Result<azuresdk::Application> GetApplication(const base::Context& ctx, const std::string& object_id) override {
    return graph_->GetApplication(ctx, object_id);
  }
  base::Result<std::vector<azuresdk::Application>> ListApplications(const base::Context& ctx) override {
    return graph_->ListApplications(ctx);
  }
  base::Error RemovePassword(const base::Context& ctx, const std::string& object_id,
                             const std::string& key_id) override {
    return graph_->RemovePassword(ctx, object_id, key_id);
  }

 private:
  std::shared_ptr<azuresdk::GraphClient> graph_;
};

}  // namespace

void SetEndpointsForTesting(azuresdk::Endpoints e) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_endpoints = std::move(e);
}

// Returns a reference to the factory that the steps call, so assigning to it swaps the client for
// all of them. The assignment takes no lock, so it must not happen while a step is running.
NewClientFunc& newClient() {
  static NewClientFunc fn = defaultNewClient;
  return fn;
}

// Picks the way to sign in. Federation wins when audience, tenant, client id and identity token
// are all present; if one is empty, the client secret is tried, which needs all three of its
// fields. For example, a full federated config with an empty token falls through to the secret.
base::Result<azuresdk::TokenCredentialPtr> credentialsProvider(const ProviderConfig& cfg, const base::Context& ctx,
                                                               const std::string& identity_token) {
  auto logger = zeftlog::FromContext(ctx);
  const auto& fed = cfg.FederatedWorkloadIdentity;
  if (!fed.Audience.empty() && !fed.TenantID.empty() && !fed.ClientID.empty() && !identity_token.empty()) {
    auto cred = azuresdk::NewClientAssertionCredential(
        fed.TenantID, fed.ClientID,
        [identity_token](const base::Context&) -> base::Result<std::string> { return identity_token; },
        CurrentEndpoints());
    if (!cred.ok()) {
      logger->Error("failed to validate Azure federated workload identity config", "error", cred.error());
      return cred.error();
    }
    return *cred;
  }
  const auto& s = cfg.AppClientSecret;
  if (!s.ClientID.empty() && !s.ClientSecret.empty() && !s.TenantID.empty()) {
    auto cred = azuresdk::NewClientSecretCredential(s.TenantID, s.ClientID, s.ClientSecret, CurrentEndpoints());
    if (!cred.ok()) {
      logger->Error("Failed to create Azure App Client Secret Credential", "error", cred.error());
      return cred.error();
    }
    return *cred;
  }
  // Neither group of fields is complete, so there is nothing to sign in with.
  return base::StatusErr(Code::Internal, "unknown Azure credentials provider");
}

base::Result<std::shared_ptr<Client>> defaultNewClient(const base::Context& ctx, const ProviderConfig& cfg,
                                                       const std::string& identity_token) {
  // The credential comes first because the Graph client is built around it; a failure here returns
  // before a client exists.
  ASSIGN_OR_RETURN(auto cred, credentialsProvider(cfg, ctx, identity_token));
  auto graph = std::make_shared<azuresdk::GraphClient>(cred, CurrentEndpoints());
  return std::shared_ptr<Client>(std::make_shared<client>(std::move(graph)));
}

// Turns a failure into a status that the steps can branch on. Test looks for Unauthenticated and
// Revoke for NotFound, so changing these codes changes how those two behave.
base::Error toStatusError(const zeftlog::LoggerPtr& logger, const base::Error& err, const std::string& message) {
  // Checked before the Graph errors, because a failed sign-in says nothing about the resource that
  // was asked for.
  if (IsAuthFailure(err)) {
    return base::StatusErr(Code::Unauthenticated, base::Sprintf("auth error: %v errMsg: %s", err, message));
  }
  auto graph = base::As<azuresdk::GraphError>(err);
  if (!graph) return InternalError(logger, message, err);
  std::string text = err.Message();
  // Graph reports both cases below with status 400, so only the message text tells them apart. A
  // 404 does not enter this branch and ends as Internal, which keeps Revoke from taking it for a
  // removed secret.
  if (graph->StatusCode == 400) {
    if (text.find("No password credential found with keyId") != std::string::npos) {
      return base::StatusErr(Code::NotFound, base::Sprintf("not found: %v errMsg: %s", err, message));
    }
    if (text.find("does not exist or one of its queried reference-property objects are not present") !=
        std::string::npos) {
      return base::StatusErr(Code::InvalidArgument, base::Sprintf("invalid request: %v errMsg: %s", err, message));
    }
  }
  return base::StatusErr(Code::Internal, base::Sprintf("internal err: %v errMsg: %s", err, message));
}

// Proves that the config works by listing applications with it; the list itself is not used. A
// failed sign-in is blamed on the config fields, any other failure is reported as internal.
base::Result<sdk::ValidateIntegrationConfigResult> validateIntegrationConfig(
    const base::Context& ctx, const sdk::ValidateIntegrationConfigParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  ASSIGN_OR_RETURN(auto cfg, IntegrationConfig(p.IntegrationConfig, Code::DataLoss));
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  auto apps = c->ListApplications(ctx);
  if (apps.ok()) return sdk::ValidateIntegrationConfigResult{};
  if (IsAuthFailure(apps.error())) {
    return FieldViolationError(logger, Code::InvalidArgument, "teneant_id/cleant_id/client_secret",
                               "integration config is invalid");
  }
  return InternalError(logger, "failed to validate Azure integration", apps.error());
}

base::Result<sdk::ValidateSecretConfigResult> validateAppSecret(const base::Context& ctx,
                                                                const sdk::ValidateSecretConfigParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  ASSIGN_OR_RETURN(auto cfg, IntegrationConfig(p.IntegrationConfig, Code::InvalidArgument));
  ASSIGN_OR_RETURN(auto secret, SecretConfig(p.SecretConfig));
  // The id becomes part of the request path, so it is checked before a client is built or a
  // request is sent.
  RETURN_IF_ERROR(builtin::CheckPathIdentifier("app_object_id", secret->AppObjectID));
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  auto app = c->GetApplication(ctx, secret->AppObjectID);
  if (!app.ok()) return toStatusError(logger, app.error(), "failed to validate secret config");
  return sdk::ValidateSecretConfigResult{};
}

// Sends nothing to Azure. It derives a display name from the operation id, by which Commit can
// later recognise a password it has already made.
base::Result<sdk::StageResult> stageAppSecret(const base::Context& ctx, const sdk::StageParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  logger->Debug("creating Azure App Secret Display Name");
  auto name = sdk::helpers::random::GenerateUsername(p.OperationId);
  if (!name.ok()) return InternalError(logger, "error generating display name", name.error());
  auto set = std::make_shared<sdk::CredentialSet>();
  set->Values["display-name"] = *name;
  // Commit reads the name from the internal data, so this copy is the one that matters for the
  // next step.
  set->InternalData["display-name"] = *name;
  return sdk::StageResult{set};
}

// Replaces a leftover password of the same name and adds a new one, then writes the result into
// the staged set in place. The set is changed only after the new password has been checked, so a
// failed Commit leaves it as Stage made it.
base::Result<sdk::CommitResult> commitAppSecret(const base::Context& ctx, const sdk::CommitParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  if (!p.StagedCredentials) return base::StatusErr(Code::InvalidArgument, "no credentials provided");
  ASSIGN_OR_RETURN(auto cfg, IntegrationConfig(p.IntegrationConfig, Code::InvalidArgument));
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  ASSIGN_OR_RETURN(auto secret, SecretConfig(p.SecretConfig));
  RETURN_IF_ERROR(builtin::CheckPathIdentifier("app_object_id", secret->AppObjectID));
  // Fetches the application for its list of passwords and also shows that it exists before
  // something is changed.
  auto app = c->GetApplication(ctx, secret->AppObjectID);
  if (!app.ok()) return toStatusError(logger, app.error(), "failed to get application in commit stage");
  auto& staged = *p.StagedCredentials;
  auto it = staged.InternalData.find("display-name");
  if (it == staged.InternalData.end() || !it->second.is_string()) {
    return base::StatusErr(Code::DataLoss, "invalid display-name in internal data");
  }
  std::string display_name = it->second.get<std::string>();

  // An earlier, interrupted Commit of this rotation may have left a password
  // of the same name: remove the first one before adding a new one.
  for (const auto& pc : app->PasswordCredentials) {
    // Passwords with another name, or none, belong to something else and must stay.
    if (!pc.DisplayName || *pc.DisplayName != display_name) continue;
    if (pc.KeyId) {
      // A failed removal does not stop the rotation, since the new password can be added beside
      // the old one.
      if (auto err = c->RemovePassword(ctx, secret->AppObjectID, *pc.KeyId)) {
        logger->Warn("failed to delete half committed credential: %w", err);
      }
    }
    break;
  }

  auto created = c->AddPassword(ctx, secret->AppObjectID, display_name);
  // Tested before the result of AddPassword, because a cancelled request may have taken effect in
  // Azure even when it came back as an error.
  if (ctx.Done()) {
    // Nobody will see this password: remove it when its id is known (a
    // later Commit of this rotation removes one of the same name anyway).
    if (created.ok() && created->KeyId) {
      // The caller's context is already cancelled, and a removal made with it would be cancelled
      // too. The cleanup therefore runs detached from it, limited to ten seconds so that it cannot
      // hold up the return for long.
      auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
      auto err = c->RemovePassword(cleanup, secret->AppObjectID, *created->KeyId);
      cancel();
      if (err) {
        logger->Error("cancelled commit left an app password behind", "app_object_id", secret->AppObjectID,
                      "key_id", *created->KeyId, "error", err);
      } else {
        logger->Info("removed the app password of a cancelled commit", "key_id", *created->KeyId);
      }
    } else {
      // Without a key id no removal can be addressed, so the log names the application and display
      // name needed to find the password by hand.
      logger->Error("cancelled commit may have left an app password behind", "app_object_id", secret->AppObjectID,
                    "display_name", display_name);
    }
    return toStatusError(logger, ctx.Err(), "failed to create new app password in commit stage");
  }
  if (!created.ok()) return toStatusError(logger, created.error(), "failed to create new app password in commit stage");
  // Both values are needed later: the secret text is handed out, and Revoke accepts the key id
  // only if it is a UUID. Storing another form would make the password impossible to revoke.
  if (!created->SecretText || !created->KeyId || !azuresdk::IsUUID(*created->KeyId)) {
    return InternalError(logger, "failed to create new app password in commit stage",
                         base::New("the created password credential carries no secret text or key id"));
  }
  staged.Values["client_id"] = secret->AppClientID;
  staged.Values["client_secret"] = *created->SecretText;
  // Internal data is where Revoke looks for the id, under this same name.
  staged.InternalData["secret_id"] = base::ToLowerASCII(*created->KeyId);
  return sdk::CommitResult{p.StagedCredentials};
}

// Signs in with the new secret and lists applications to see whether Azure accepts it yet. The
// credential set is only read.
base::Result<sdk::TestResult> testAppSecret(const base::Context& ctx, const sdk::TestParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  // Stands in for a null set, so a missing set and a missing value end in the same DataLoss
  // errors.
  static const sdk::CredentialSet kEmpty;
  const auto& set = p.Credentials ? *p.Credentials : kEmpty;
  auto secret = set.Values.find("client_secret");
  if (secret == set.Values.end()) return base::StatusErr(Code::DataLoss, "could not find secret in credential set");
  auto client_id = set.Values.find("client_id");
  if (client_id == set.Values.end()) {
    return base::StatusErr(Code::DataLoss, "could not find client id in credential set");
  }
  ASSIGN_OR_RETURN(auto cfg, IntegrationConfig(p.IntegrationConfig, Code::InvalidArgument));
  // The application the token is asked for.
  RETURN_IF_ERROR(builtin::CheckIdentifier("client_id", client_id->second));
  // The federated fields stay empty on purpose: credentialsProvider would otherwise prefer
  // federation when an identity token is present, and the new secret would never be tried.
  ProviderConfig test;
  test.AppClientSecret.TenantID = cfg->AppClientSecret.TenantID;
  test.AppClientSecret.ClientID = client_id->second;
  test.AppClientSecret.ClientSecret = secret->second;
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, test, p.IdentityToken));
  auto apps = c->ListApplications(ctx);
  if (apps.ok()) return sdk::TestResult{true};
  auto status = toStatusError(logger, apps.error(), "failed to verify secret in test stage");
  // A fresh secret can be refused until it has spread through Azure, so a failed sign-in becomes
  // Unavailable, which invites another attempt. Other failures keep the status they were mapped
  // to.
  if (base::CodeOf(status) == Code::Unauthenticated) {
    return base::StatusErr(Code::Unavailable, base::Sprintf("auth err: %v errMsg: %s", apps.error(),
                                                            "unable to authenticate with the created secret"));
  }
  return status;
}

// Removes the password whose key id Commit stored. It can be repeated: a password that is already
// gone counts as revoked.
base::Result<sdk::RevokeResult> revokeAppSecret(const base::Context& ctx, const sdk::RevokeParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  ASSIGN_OR_RETURN(auto cfg, IntegrationConfig(p.IntegrationConfig, Code::InvalidArgument));
  ASSIGN_OR_RETURN(auto secret, SecretConfig(p.SecretConfig));
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  // Without an id that names the application the request would address
  // another resource ("applications//removePassword"), whose 404 is no
  // removed secret.
  RETURN_IF_ERROR(builtin::CheckPathIdentifier("app_object_id", secret->AppObjectID));
  // Built once because absent data, an absent or non-string id and an id that is no UUID all mean
  // the same to the caller.
  auto missing = base::StatusErr(Code::DataLoss, "could not find secret id in credential set");
  if (!p.CredentialsInternalData) return missing;
  auto it = p.CredentialsInternalData->find("secret_id");
  if (it == p.CredentialsInternalData->end() || !it->second.is_string()) return missing;
  std::string key_id = it->second.get<std::string>();
  if (!azuresdk::IsUUID(key_id)) return missing;
  if (auto err = c->RemovePassword(ctx, secret->AppObjectID, key_id)) {
    auto status = toStatusError(logger, err, "failed to remove secret in revoke stage");
    // Only NotFound, which toStatusError gives when Graph has no password with this key id, is
    // taken as success.
    if (base::CodeOf(status) != Code::NotFound) return status;
  }
  return sdk::RevokeResult{};
}

// Assembles the integration from the callbacks above and wraps it in the framework's service. The
// schema factories create the same record types that IntegrationConfig and SecretConfig cast to,
// so the two must change together.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegration() {
  auto integ = std::make_shared<sdk::Integration>();
  integ->Name = "azure";
  integ->Title = "AZURE";
  integ->ConfigSchema =
      std::make_shared<sdk::ConfigSchema>(sdk::ConfigSchema{1, [] { return std::make_shared<ProviderConfig>(); }});
  integ->Validation = validateIntegrationConfig;
  auto secret = std::make_shared<sdk::Secret>();
  secret->ConfigSchema = std::make_shared<sdk::ConfigSchema>(
      sdk::ConfigSchema{1, [] { return std::make_shared<AppClientSecretCredentialConfig>(); }});
  secret->Capabilities = {sdk::Capability::Rotation};
  secret->Validation = validateAppSecret;
  secret->Stage = stageAppSecret;
  secret->Commit = commitAppSecret;
  secret->Test = testAppSecret;
  secret->Revoke = revokeAppSecret;
  // The callbacks are registered under this credential type, so a further type needs its own entry
  // here.
  integ->SecretTypes[kAppSecretType] = secret;
  return sdk::NewIntegrationFramework(integ);
}

}  // namespace credentialprovider::builtin::azureintegration
