/*
 * Provides two kinds of AWS secret through one integration: temporary credentials from an assumed
 * role, and rotated access keys of an IAM user. NewIntegration registers the free functions as
 * callbacks; they cast the generic records to concrete configs, get a Client through the
 * replaceable newClient() hook and turn AWS error codes into status codes. Rotation keeps its
 * state in AWS itself, as tags on the user: stage deletes keys not tagged for its operation and
 * creates one, commit writes the tag, test signs a call with the new key, and revoke deactivates,
 * deletes and untags. Endpoint settings are shared by the process and copied under a mutex into
 * each new configuration.
 */
#include "credentialprovider/builtin/awsintegration/awsintegration.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "credentialprovider/builtin/identifier.h"
#include "helpers/errorfmt/errorfmt.h"
#include "internal/service/iam/iam.h"
#include "quillmarn/cloud/internal/iam/iam.pb.h"

namespace credentialprovider::builtin::awsintegration {

using base::Code;
using builtin::CheckIdentifier;
using helpers::errorfmt::FieldViolationError;
using helpers::errorfmt::InternalError;

namespace {

// Part of both the role session names and the ownership tag. Stage compares tag values exactly, so
// with another prefix a key tagged earlier no longer matches, even for the same operation id, and
// is deleted.
constexpr const char* kProductPrefix = "tresk-secrets";

// A function-local static is built on first use, so a call made during static initialization
// elsewhere still finds it constructed.
std::mutex& EndpointsMu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to shared state: hold EndpointsMu() for as long as it is read or replaced.
Endpoints& CurrentEndpoints() {
  static Endpoints e;
  return e;
}

// The HTTP exchange over a fresh guarded transport (one per client, as AWS
// clients are made per call; keep-alives are off anyway).
awssdk::HttpDoer GuardedDoer(std::vector<internal::ssrfhttp::Adjustment> adjustments) {
  // Captured by copy below, because the returned function runs after this local is gone.
  auto transport = internal::ssrfhttp::New(adjustments);
  return [transport](const base::Context& ctx, const awssdk::HttpRequest& r) -> base::Result<awssdk::HttpResponse> {
    qorvsdk::pooledhttp::Request req;
    req.method = r.method;
    req.url = r.url;
    req.headers = r.headers;
    req.body = r.body;
    req.max_body = r.max_body;
    auto resp = transport->RoundTrip(ctx, req);
    // Only a failed exchange becomes an error here; the HTTP status is passed on unjudged for the
    // AWS client to interpret.
    if (!resp.ok()) return resp.error();
    return awssdk::HttpResponse{resp->status, resp->headers, std::move(resp->body), resp->body_cut};
  };
}

// With a null buffer, __cxa_demangle allocates its result with malloc, so it is copied into a
// string and then freed. When demangling fails the raw name is returned, and the free of null does
// nothing.
std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// The record's type in the form the messages print it ("*awsintegration.ProviderConfig").
std::string TypeName(const builtin::Record* r) {
  // Has to come first: typeid on a dereferenced null pointer to a polymorphic type throws
  // std::bad_typeid.
  if (!r) return "<nil>";
  std::string full = Demangle(typeid(*r).name());
  // Keeps what follows the last "::", so
  // "credentialprovider::builtin::awsintegration::ProviderConfig" becomes
  // "*awsintegration.ProviderConfig". The prefix is a constant, not derived from the type.
  auto pos = full.rfind("::");
  std::string shortname = pos == std::string::npos ? full : full.substr(pos + 2);
  return "*awsintegration." + shortname;
}

// Gives null both for an empty record and for one of another type, so one test at the call site
// covers the two. The pointer is borrowed: it is valid only while something still owns the record.
template <class T>
T* As(const sdk::RecordPtr& r) {
  return dynamic_cast<T*>(r.get());
}

// AWS calls made through one AWS client configuration.
class client final : public Client {
 public:
  explicit client(awssdk::Config cfg) : cfg_(std::move(cfg)) {}

  // The methods build a short-lived service client from cfg_, so nothing but the configuration
  // carries over from one call to the next.
  base::Result<awssdk::AssumeRoleOutput> AssumeRole(const base::Context& ctx,
                                                    const awssdk::AssumeRoleInput& in) override {
    return awssdk::STSClient(cfg_).AssumeRole(ctx, in);
  }
  base::Result<awssdk::CreateAccessKeyOutput> CreateAccessKey(const base::Context& ctx,
                                                              const std::string& user) override {
    return awssdk::IAMClient(cfg_).CreateAccessKey(ctx, user);
  }
  base::Error DeleteAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id) override {
    return awssdk::IAMClient(cfg_).DeleteAccessKey(ctx, user, key_id);
  }
  base::Result<awssdk::GetCallerIdentityOutput> GetCallerIdentity(const base::Context& ctx) override {
    return awssdk::STSClient(cfg_).GetCallerIdentity(ctx);
  }
  base::Result<awssdk::GetUserOutput> GetUser(const base::Context& ctx, const std::string& user) override {
    return awssdk::IAMClient(cfg_).GetUser(ctx, user);
  }
  std::unique_ptr<AccessKeyPaginator> NewListAccessKeysPaginator(const std::string& user) override {
    // Adapts the SDK's paginator, held by value, to the virtual interface that a substitute Client
    // can implement as well.
    struct P : AccessKeyPaginator {
      explicit P(awssdk::Paginator<awssdk::ListAccessKeysOutput> p) : p_(std::move(p)) {}
      bool HasMorePages() const override { return p_.HasMorePages(); }
      base::Result<awssdk::ListAccessKeysOutput> NextPage(const base::Context& ctx) override {
        return p_.NextPage(ctx);
      }
      awssdk::Paginator<awssdk::ListAccessKeysOutput> p_;
    };
    // The lambda owns copies of the configuration and the user name, so the paginator stays usable
    // after this client is destroyed.
    awssdk::Config cfg = cfg_;
    return std::make_unique<P>(awssdk::Paginator<awssdk::ListAccessKeysOutput>(
        [cfg, user](const base::Context& ctx, const std::string& marker) {
          return awssdk::IAMClient(cfg).ListAccessKeys(ctx, user, marker);
        }));
  }
  std::unique_ptr<UserTagsPaginator> NewListUserTagsPaginator(const std::string& user) override {
    struct P : UserTagsPaginator {
      explicit P(awssdk::Paginator<awssdk::ListUserTagsOutput> p) : p_(std::move(p)) {}
      bool HasMorePages() const override { return p_.HasMorePages(); }
      base::Result<awssdk::ListUserTagsOutput> NextPage(const base::Context& ctx) override {
        return p_.NextPage(ctx);
      }
      awssdk::Paginator<awssdk::ListUserTagsOutput> p_;
    };
    // Copied for the same reason as in the access key paginator.
    awssdk::Config cfg = cfg_;
    return std::make_unique<P>(awssdk::Paginator<awssdk::ListUserTagsOutput>(
        [cfg, user](const base::Context& ctx, const std::string& marker) {
          return awssdk::IAMClient(cfg).ListUserTags(ctx, user, marker);
        }));
  }
  base::Error TagUser(const base::Context& ctx, const std::string& user,
                      const std::vector<awssdk::Tag>& tags) override {
    return awssdk::IAMClient(cfg_).TagUser(ctx, user, tags);
  }
  base::Error UntagUser(const base::Context& ctx, const std::string& user,
                        const std::vector<std::string>& keys) override {
    return awssdk::IAMClient(cfg_).UntagUser(ctx, user, keys);
  }
  base::Error UpdateAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id,
                              const std::string& status) override {
    return awssdk::IAMClient(cfg_).UpdateAccessKey(ctx, user, key_id, status);
  }

 private:
  awssdk::Config cfg_;
};

// Empty when the error did not come from the AWS API, such as a failed connection. It then equals
// none of the codes the callers compare with, and they fall through to their general error.
std::string APIErrorCode(const base::Error& err) {
  auto api = awssdk::AsAPIError(err);
  return api ? api->Code() : std::string();
}

// "2024-05-01 10:20:30 +0000 UTC"; the zero time when AWS gave none.
std::string CreateDateText(const std::optional<base::SystemTime>& t) {
  if (!t) return "0001-01-01 00:00:00 +0000 UTC";
  // The layout is in Go's reference-time notation, where .999999999 prints the fraction without
  // trailing zeros and prints nothing for a whole second.
  return base::FormatTime(*t, "2006-01-02 15:04:05.999999999 -0700 MST", 0, "UTC");
}

// Null for a missing key and for a JSON value that is not a string alike. The result points into
// m, so it lasts only as long as that entry.
const std::string* TextValue(const std::map<std::string, nlohmann::json>& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end() || !it->second.is_string()) return nullptr;
  return it->second.get_ptr<const std::string*>();
}

// ---- "aws-iam-sts-credentials" ----------------------------------------------

base::Result<sdk::ValidateIntegrationConfigResult> validateIntegrationConfig(
    const base::Context& ctx, const sdk::ValidateIntegrationConfigParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  auto* cfg = As<ProviderConfig>(p.IntegrationConfig);
  if (!cfg) {
    return base::StatusErr(Code::DataLoss, "invalid integration config type, expected *ProviderConfig, got: " +
                                               TypeName(p.IntegrationConfig.get()));
  }
  // With a federated configuration the default hook already exchanges the identity token for
  // credentials here, so a bad role or audience is reported before the identity call below is
  // made.
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  // Only success or failure matters: the call shows that AWS accepts the signature, and the
  // identity it returns is dropped.
  auto id = c->GetCallerIdentity(ctx);
  if (!id.ok()) {
    // These two codes can be pinned to a single configuration field, so the error names that
    // field. Others become an internal error.
    std::string code = APIErrorCode(id.error());
    if (code == "InvalidClientTokenId") {
      return FieldViolationError(logger, Code::InvalidArgument, "access_key_id", "invalid access key id");
    }
    if (code == "SignatureDoesNotMatch") {
      return FieldViolationError(logger, Code::InvalidArgument, "secret_access_key", "invalid secret access key");
    }
    return InternalError(logger, "failed to validate AWS caller identity", id.error());
  }
  return sdk::ValidateIntegrationConfigResult{};
}

// Accepts every configuration without looking at it; the record type and the role ARN are checked
// in commitStsCredentials.
base::Result<sdk::ValidateSecretConfigResult> validateStsCredentials(const base::Context&,
                                                                     const sdk::ValidateSecretConfigParameters&) {
  return sdk::ValidateSecretConfigResult{};
}

// The one lifecycle step registered for this secret type besides validation: credentials are
// issued at commit, with no stage before it and no revoke after it.
base::Result<sdk::CommitResult> commitStsCredentials(const base::Context& ctx, const sdk::CommitParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  auto* cfg = As<ProviderConfig>(p.IntegrationConfig);
  if (!cfg) {
    return base::StatusErr(Code::DataLoss, "invalid integration config type, expected *ProviderConfig, got: " +
                                               TypeName(p.IntegrationConfig.get()));
  }
  auto* sc = As<CredentialConfig>(p.SecretConfig);
  if (!sc) {
    return base::StatusErr(Code::DataLoss, "invalid credential config type, expected *CredentialConfig, got: " +
                                               TypeName(p.SecretConfig.get()));
  }
  // Both ARN checks come before newClient(), which may already make a network call for a federated
  // configuration.
  if (sc->AssumeRole.RoleArn.empty()) return InternalError(logger, "invalid AWS credential configuration", nullptr);
  RETURN_IF_ERROR(CheckIdentifier("role_arn", sc->AssumeRole.RoleArn));
  ASSIGN_OR_RETURN(auto c, newClient()(ctx, *cfg, p.IdentityToken));
  // The caller's email or service id goes into the session name, which ties the assumed role
  // session to who asked for it.
  auto principal = internal::service::iam::GetPrincipalFromContext(ctx);
  if (!principal.ok()) return InternalError(logger, "failed to get principal information", principal.error());
  auto session = getDynamicRoleSessionName(&*principal);
  if (!session.ok()) return InternalError(logger, "failed to produce role session name", session.error());
  awssdk::AssumeRoleInput in;
  in.role_arn = sc->AssumeRole.RoleArn;
  in.role_session_name = *session;
  // The TTL is in nanoseconds and the division drops the fraction: 90,500,000,000 gives 90
  // seconds, and anything below one second gives 0.
  in.duration_seconds = static_cast<int32_t>(sc->AssumeRole.TTL / 1000000000);
  auto out = c->AssumeRole(ctx, in);
  if (!out.ok()) {
    std::string code = APIErrorCode(out.error());
    // Mapped here rather than through toStatusError, which would report the same two codes as
    // PermissionDenied instead of FailedPrecondition.
    if (code == "AccessDenied" || code == "InvalidClientTokenId") {
      return base::StatusErr(Code::FailedPrecondition, "access denied when assuming the IAM role");
    }
    if (code == "ValidationError") {
      return base::StatusErr(Code::InvalidArgument,
                             "requested time-to-live exceeds the max session duration for the IAM role");
    }
    return InternalError(logger, "failed to generate AWS dynamic secret credentials", out.error());
  }
  // A reply without credentials turns into an empty record, so the values below are then empty
  // strings.
  awssdk::STSCredentials creds = out->credentials.value_or(awssdk::STSCredentials{});
  auto set = std::make_shared<sdk::CredentialSet>();
  set->Values = {{"access_key_id", creds.access_key_id},
                 {"secret_access_key", creds.secret_access_key},
                 {"session_token", creds.session_token},
                 {"assumed_role_user_arn", out->assumed_role_arn}};
  // Holds the identifying fields only; the secret key and the session token stay out of the audit
  // data.
  set->AuditData = {{"access_key_id", creds.access_key_id}, {"assumed_role_user_arn", out->assumed_role_arn}};
  return sdk::CommitResult{set};
}

// ---- "aws-iam-user-access-key" ----------------------------------------------

// The integration configuration check and the client of the user-key steps.
base::Result<std::shared_ptr<Client>> IAMUserClient(const base::Context& ctx, const sdk::RecordPtr& integration,
                                                    const std::string& identity_token) {
  auto* cfg = As<ProviderConfig>(integration);
  // The user key steps report this mismatch as InvalidArgument, while the role functions above use
  // DataLoss for it.
  if (!cfg) {
    return base::StatusErr(Code::InvalidArgument, "invalid integration config type, expected *ProviderConfig, got: " +
                                                      TypeName(integration.get()));
  }
  return newClient()(ctx, *cfg, identity_token);
}

// A null error means success. Once this has passed, the same cast can be dereferenced without
// another test, as validateIamUser and stageIamUser do.
base::Error CheckUserConfig(const sdk::RecordPtr& secret) {
  if (!As<IAMUserAccessKeyCredentialConfig>(secret)) {
    return base::StatusErr(Code::DataLoss, "invalid credential config type, expected *CredentialConfig, got: " +
                                               TypeName(secret.get()));
  }
  return nullptr;
}

base::Result<sdk::ValidateSecretConfigResult> validateIamUser(const base::Context& ctx,
                                                              const sdk::ValidateSecretConfigParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  // IAMUserClient makes this check again, but doing it here reports a wrong integration record
  // ahead of any problem in the secret's own configuration.
  if (!As<ProviderConfig>(p.IntegrationConfig)) {
    return base::StatusErr(Code::InvalidArgument, "invalid integration config type, expected *ProviderConfig, got: " +
                                                      TypeName(p.IntegrationConfig.get()));
  }
  RETURN_IF_ERROR(CheckUserConfig(p.SecretConfig));
  const std::string& user = As<IAMUserAccessKeyCredentialConfig>(p.SecretConfig)->Username;
  // Before the client, which may fetch session credentials first.
  RETURN_IF_ERROR(CheckIdentifier("username", user));
  ASSIGN_OR_RETURN(auto c, IAMUserClient(ctx, p.IntegrationConfig, p.IdentityToken));
  // Tries the user lookup and the two listings that stage depends on. One page of each is enough
  // to show that the permission exists, and the contents are dropped. The permissions to create,
  // change, tag or delete are not exercised.
  if (auto r = c->GetUser(ctx, user); !r.ok()) return toStatusError(logger, r.error(), "could not get aws user");
  if (auto r = c->NewListUserTagsPaginator(user)->NextPage(ctx); !r.ok()) {
    return toStatusError(logger, r.error(), "could not get aws user tags");
  }
  if (auto r = c->NewListAccessKeysPaginator(user)->NextPage(ctx); !r.ok()) {
    return toStatusError(logger, r.error(), "could not get aws access keys");
  }
  return sdk::ValidateSecretConfigResult{};
}

// Replaces whatever keys the user has that do not belong to this operation: a key survives only
// when the user carries a tag for it with this operation's value. All others are deleted, whoever
// made them, and then one new key is created.
base::Result<sdk::StageResult> stageIamUser(const base::Context& ctx, const sdk::StageParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  if (!As<ProviderConfig>(p.IntegrationConfig)) {
    return base::StatusErr(Code::InvalidArgument, "invalid integration config type, expected *ProviderConfig, got: " +
                                                      TypeName(p.IntegrationConfig.get()));
  }
  RETURN_IF_ERROR(CheckUserConfig(p.SecretConfig));
  const std::string user = As<IAMUserAccessKeyCredentialConfig>(p.SecretConfig)->Username;
  RETURN_IF_ERROR(CheckIdentifier("username", user));
  ASSIGN_OR_RETURN(auto c, IAMUserClient(ctx, p.IntegrationConfig, p.IdentityToken));

  // Read to the last page before anything is deleted. With a partial map, a key whose tag sits on
  // a later page would look unowned and be deleted, so a failed page ends the stage while nothing
  // has changed yet.
  std::map<std::string, std::string> tags;
  for (auto pages = c->NewListUserTagsPaginator(user); pages->HasMorePages();) {
    auto page = pages->NextPage(ctx);
    if (!page.ok()) return toStatusError(logger, page.error(), "failed to list aws user tags");
    for (const auto& t : page->tags) tags[t.key] = t.value;
  }
  // Collected in full first, so that no key is deleted while the listing is still being paged.
  std::vector<std::string> keys;
  for (auto pages = c->NewListAccessKeysPaginator(user); pages->HasMorePages();) {
    auto page = pages->NextPage(ctx);
    if (!page.ok()) return toStatusError(logger, page.error(), "failed to list aws access keys");
    for (const auto& k : page->access_keys) keys.push_back(k.access_key_id);
  }
  // Operation id "op1" gives "tresk-secrets::op1". The tag's name is the access key id itself.
  const std::string owned = OwnershipTagValue(p.OperationId);
  for (const auto& key : keys) {
    // Since the tag is written at commit, a key from a stage that was never committed has none and
    // is removed here. A repeated stage thus clears what an earlier attempt left, which matters
    // because AWS limits the number of keys per user.
    auto it = tags.find(key);
    if (it != tags.end() && it->second == owned) continue;
    logger->Warn("Deleting access key without a matching tag");
    // Deactivated before it is deleted, so that a key left over by a failed delete can no longer
    // be used.
    if (auto err = c->UpdateAccessKey(ctx, user, key, "Inactive")) {
      auto st = toStatusError(logger, err, "failed to update access key");
      // A key that has vanished since the listing is already in the wanted state, so the loop
      // moves on to the next one.
      if (base::CodeOf(st) == Code::NotFound) continue;
      return st;
    }
    if (auto err = c->DeleteAccessKey(ctx, user, key)) {
      auto st = toStatusError(logger, err, "failed to delete access key");
      if (base::CodeOf(st) == Code::NotFound) continue;
      return st;
    }
  }
  auto created = c->CreateAccessKey(ctx, user);
  // Tested before the result is: a cancelled request can fail on this side although AWS has
  // already created the key, and even a successful result must not be handed out now.
  if (ctx.Done()) {
    // Nobody will commit or revoke this key: delete it when its id is known.
    std::string id = created.ok() && created->access_key ? created->access_key->access_key_id : "";
    // Without an id there is nothing to delete by. If a key was created it carries no tag, so a
    // later stage for this user removes it.
    if (id.empty()) {
      logger->Error("cancelled stage may have left an access key behind", "user", user);
    } else {
      // Calls made with ctx would fail at once, as it is already cancelled. The cleanup runs on a
      // context detached from that cancellation, with ten seconds as its own bound.
      auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
      base::Error err = c->UpdateAccessKey(cleanup, user, id, "Inactive");
      // Skipped when deactivation failed, so err holds the first failure of the two.
      if (!err) err = c->DeleteAccessKey(cleanup, user, id);
      cancel();
      if (err) {
        logger->Error("cancelled stage left an access key behind", "user", user, "access_key_id", id, "error", err);
      } else {
        logger->Info("deleted the access key of a cancelled stage", "user", user, "access_key_id", id);
      }
    }
    // The stage reports the cancellation whether or not the cleanup worked.
    return toStatusError(logger, ctx.Err(), "failed to create access key");
  }
  if (!created.ok()) return toStatusError(logger, created.error(), "failed to create access key");
  awssdk::AccessKey k = created->access_key.value_or(awssdk::AccessKey{});
  auto set = std::make_shared<sdk::CredentialSet>();
  // Commit looks up "username" and "access_key_id" by these names, and test looks up
  // "access_key_id" and "secret_access_key", so renaming one here breaks those steps.
  set->Values = {{"username", k.user_name}, {"access_key_id", k.access_key_id},
                 {"secret_access_key", k.secret_access_key}};
  // What revoke works from later: it reads "username" and "access_key_id" from here, not from
  // Values. The secret key is left out.
  set->InternalData = {{"username", k.user_name},
                       {"access_key_id", k.access_key_id},
                       {"create_date", CreateDateText(k.create_date)}};
  return sdk::StageResult{set};
}

// Turns a staged key into an owned one by tagging the user. Until the tag exists, another stage
// for the same user would delete the key.
base::Result<sdk::CommitResult> commitIamUser(const base::Context& ctx, const sdk::CommitParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  if (!p.StagedCredentials) return base::StatusErr(Code::InvalidArgument, "no credentials provided");
  const auto& values = p.StagedCredentials->Values;
  auto user = values.find("username");
  if (user == values.end()) return base::StatusErr(Code::DataLoss, "could not find username in credential set");
  auto key = values.find("access_key_id");
  if (key == values.end()) {
    return base::StatusErr(Code::DataLoss, "could not find access access key id in credential set");
  }
  // These come from the credential set, not from the configuration that stage checked, so they are
  // checked again before they enter a request.
  RETURN_IF_ERROR(CheckIdentifier("username", user->second));
  RETURN_IF_ERROR(CheckIdentifier("access_key_id", key->second));
  ASSIGN_OR_RETURN(auto c, IAMUserClient(ctx, p.IntegrationConfig, p.IdentityToken));
  // IAM overwrites a tag of the same name, so repeating a commit leaves the same state.
  if (auto err = c->TagUser(ctx, user->second, {{key->second, OwnershipTagValue(p.OperationId)}})) {
    return toStatusError(logger, err, "failed to tag user");
  }
  // The staged set is passed on as it is; commit creates no new values.
  return sdk::CommitResult{p.StagedCredentials};
}

// Signs with the staged key instead of the integration's credentials. The client is built
// directly, so a replaced newClient() hook has no effect here, while endpoints set for testing
// still apply through awsConfig.
base::Result<sdk::TestResult> testIamUser(const base::Context& ctx, const sdk::TestParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  // Static so that the reference below can bind to it. A missing credential set then behaves like
  // an empty one and ends in the DataLoss error.
  static const sdk::CredentialSetValues kEmpty;
  const auto& values = p.Credentials ? p.Credentials->Values : kEmpty;
  auto key = values.find("access_key_id");
  if (key == values.end()) {
    return base::StatusErr(Code::DataLoss, "could not find access access key id in credential set");
  }
  auto secret = values.find("secret_access_key");
  if (secret == values.end()) {
    return base::StatusErr(Code::DataLoss, "could not find secret access key in credential set");
  }
  RETURN_IF_ERROR(CheckIdentifier("access_key_id", key->second));
  // The session token is empty because a user's access key is a long-term credential.
  client c(awsConfig(awssdk::Credentials{key->second, secret->second, ""}));
  auto id = c.GetCallerIdentity(ctx);
  if (id.ok()) return sdk::TestResult{true};
  std::string code = APIErrorCode(id.error());
  // A new key takes a while to be known throughout AWS, so the code that means a wrong key in
  // validateIntegrationConfig is a temporary state here. Unavailable tells the caller that a later
  // try may succeed.
  if (code == "InvalidClientTokenId") {
    return base::StatusErr(Code::Unavailable, "waiting for access key to propagate through aws system");
  }
  if (code == "SignatureDoesNotMatch") {
    return FieldViolationError(logger, Code::InvalidArgument, "secret_access_key", "invalid secret access key");
  }
  return InternalError(logger, "failed to validate AWS caller identity", id.error());
}

// Can be repeated after a partial failure: NotFound is accepted from all three AWS calls, so a
// second run passes over what is already done and finishes the rest.
base::Result<sdk::RevokeResult> revokeIamUser(const base::Context& ctx, const sdk::RevokeParameters& p) {
  auto logger = zeftlog::FromContext(ctx);
  static const sdk::CredentialSetInternalData kEmpty;
  const auto& data = p.CredentialsInternalData ? *p.CredentialsInternalData : kEmpty;
  // The internal data is JSON, so a value of another type is treated like a missing one.
  const std::string* user = TextValue(data, "username");
  if (!user) return base::StatusErr(Code::DataLoss, "could not find username in credential set");
  const std::string* key = TextValue(data, "access_key_id");
  if (!key) return base::StatusErr(Code::DataLoss, "could not find access access key id in credential set");
  RETURN_IF_ERROR(CheckIdentifier("username", *user));
  RETURN_IF_ERROR(CheckIdentifier("access_key_id", *key));
  ASSIGN_OR_RETURN(auto c, IAMUserClient(ctx, p.IntegrationConfig, p.IdentityToken));
  // Set when deactivation finds no such key; the delete would have nothing to act on and is
  // skipped.
  bool gone = false;
  if (auto err = c->UpdateAccessKey(ctx, *user, *key, "Inactive")) {
    auto st = toStatusError(logger, err, "failed to update access key");
    if (base::CodeOf(st) != Code::NotFound) return st;
    gone = true;
  }
  if (!gone) {
    if (auto err = c->DeleteAccessKey(ctx, *user, *key)) {
      auto st = toStatusError(logger, err, "failed to delete access key");
      if (base::CodeOf(st) != Code::NotFound) return st;
    }
  }
  // Runs even when the key was gone, which removes the tag left by a run that stopped between
  // delete and untag.
  if (auto err = c->UntagUser(ctx, *user, {*key})) {
    auto st = toStatusError(logger, err, "failed to untag user");
    if (base::CodeOf(st) != Code::NotFound) return st;
  }
  return sdk::RevokeResult{};
}

}  // namespace

// Returns a reference so that the hook can be replaced by assignment. The replacement serves every
// later call that goes through newClient().
NewClientFunc& newClient() {
  static NewClientFunc f = defaultNewClient;
  return f;
}

// Affects configurations built afterwards; existing clients keep the copy they were made with.
void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard<std::mutex> lk(EndpointsMu());
  CurrentEndpoints() = std::move(e);
}

awssdk::Config awsConfig(std::optional<awssdk::Credentials> creds) {
  // Copied inside a narrow scope, so the mutex is already released when the transport is built.
  Endpoints ep;
  {
    std::lock_guard<std::mutex> lk(EndpointsMu());
    ep = CurrentEndpoints();
  }
  awssdk::Config cfg;
  cfg.region = base::Getenv("AWS_REGION");
  // Null options are passed for the web identity exchange, which needs no AWS credentials of its
  // own.
  cfg.credentials = std::move(creds);
  cfg.http = GuardedDoer(ep.transport_adjustments);
  cfg.sts_endpoint = ep.sts;
  cfg.iam_endpoint = ep.iam;
  cfg.clock = ep.clock;
  return cfg;
}

// Fits any text to what STS accepts as a session name: at most 64 characters out of letters,
// digits and _+=,.@-. For example, "jo hn@x" becomes "jo_hn@x".
std::string RoleSessionName(std::string_view text) {
  // Cut by bytes before replacing, and a replacement never lengthens the text, so the result stays
  // within 64. The cut may split a character: after 63 letters, a two-byte character keeps its
  // first byte, which becomes one "_".
  std::string_view cut = text.substr(0, std::min<size_t>(text.size(), 64));
  std::string out;
  for (size_t i = 0; i < cut.size();) {
    unsigned char c = static_cast<unsigned char>(cut[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '+' ||
        c == '=' || c == ',' || c == '.' || c == '@' || c == '-') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character: a whole valid UTF-8 sequence, or a single stray byte.
    size_t len = 1;
    // The lead byte gives the length of the sequence. Continuation bytes, 0xC0, 0xC1 and those
    // above 0xF4 cannot start one and keep length 1.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    // The length test also keeps the loop below from reading past the cut.
    bool valid = len > 1 && i + len <= cut.size();
    for (size_t k = 1; valid && k < len; ++k) {
      // Continuation bytes have the bit form 10xxxxxx.
      valid = (static_cast<unsigned char>(cut[i + k]) & 0xC0) == 0x80;
    }
    out.push_back('_');
    // E2 82 AC is skipped whole and gives one "_". In E2 82 followed by "b" the third byte fails
    // the test, so the first two bytes are replaced singly and the result is "__b".
    i += valid ? len : 1;
  }
  return out;
}

// Commit writes this value and stage compares with it; going through one function keeps the two
// equal.
std::string OwnershipTagValue(const std::string& operation_id) {
  return base::Sprintf("%s::%s", kProductPrefix, operation_id);
}

base::Result<awssdk::Credentials> credentialsProvider(const ProviderConfig& cfg, const base::Context& ctx,
                                                      const std::string& identity_token) {
  auto logger = zeftlog::FromContext(ctx);
  // The federated role wins when access keys are configured too.
  if (!cfg.FederatedWorkloadIdentity.RoleArn.empty()) {
    // The exchange is authenticated by the identity token, so this client has no credentials to
    // sign with.
    awssdk::STSClient sts(awsConfig(std::nullopt));
    auto uuid = base::NewRandomUUID();
    if (!uuid.ok()) return InternalError(logger, "failed to validate AWS federated workload identity config", uuid.error());
    awssdk::AssumeRoleWithWebIdentityInput in;
    in.role_arn = cfg.FederatedWorkloadIdentity.RoleArn;
    // The prefix and dot take 14 characters and a UUID in its usual text form 36, together 50, so
    // the cut at 64 does not touch the random part.
    in.role_session_name = RoleSessionName(base::Sprintf("%s.%s", kProductPrefix, *uuid));
    in.web_identity_token = identity_token;
    auto out = sts.AssumeRoleWithWebIdentity(ctx, in);
    if (!out.ok()) {
      std::string code = APIErrorCode(out.error());
      if (code == "AccessDenied") {
        return FieldViolationError(logger, Code::InvalidArgument, "role_arn", "unauthorized IAM role");
      }
      if (code == "InvalidIdentityToken") {
        return FieldViolationError(logger, Code::InvalidArgument, "audience", "invalid identity token audience");
      }
      // The cause goes to the log only; the returned status carries a fixed text.
      logger->Error("failed to validate AWS federated workload identity config", "error", out.error());
      return base::StatusErr(Code::Internal, "failed to validate AWS federated workload identity config");
    }
    awssdk::STSCredentials c = out->credentials.value_or(awssdk::STSCredentials{});
    // Temporary keys are valid only together with their session token, unlike the access keys
    // below.
    return awssdk::Credentials{c.access_key_id, c.secret_access_key, c.session_token};
  }
  if (!cfg.AccessKeys.AccessKeyID.empty()) {
    return awssdk::Credentials{cfg.AccessKeys.AccessKeyID, cfg.AccessKeys.SecretAccessKey, ""};
  }
  return base::StatusErr(Code::Internal, "unknown AWS credentials provider");
}

base::Result<std::shared_ptr<Client>> defaultNewClient(const base::Context& ctx, const ProviderConfig& cfg,
                                                       const std::string& identity_token) {
  // Runs for every client made, so a federated configuration costs one token exchange per client.
  ASSIGN_OR_RETURN(auto creds, credentialsProvider(cfg, ctx, identity_token));
  return std::shared_ptr<Client>(std::make_shared<client>(awsConfig(creds)));
}

// Stage and revoke branch on the code this returns. The message argument is used for errors
// without a specific mapping; for the mapped ones the text from AWS takes its place.
base::Error toStatusError(const zeftlog::LoggerPtr& logger, const base::Error& err, const std::string& message) {
  auto api = awssdk::AsAPIError(err);
  if (!api) return InternalError(logger, message, err);
  const std::string& code = api->Code();
  std::string text = api->Message();
  if (code == "AccessDenied" || code == "InvalidClientTokenId") {
    return base::StatusErr(Code::PermissionDenied, "aws access denied when staging credential: " + text);
  }
  // Stage and revoke read NotFound as "already gone" and continue. Mapping this code to anything
  // else would make them fail on a key that has vanished.
  if (code == "NoSuchEntity") return base::StatusErr(Code::NotFound, "aws entity not found: " + text);
  if (code == "LimitExceeded") return base::StatusErr(Code::ResourceExhausted, "aws api key limit exceeded: " + text);
  if (code == "ValidationError") return base::StatusErr(Code::InvalidArgument, "aws validation error: " + text);
  if (code == "ConcurrentModification") {
    return base::StatusErr(Code::Unavailable, "aws concurrent modification: " + text);
  }
  return InternalError(logger, message, err);
}

base::Result<std::string> getDynamicRoleSessionName(const quillmarn::cloud::internal::secrets::Principal* principal) {
  if (!principal) return base::New("unexpected nil principal");
  std::string id;
  // The principal's type is text, so it is compared with the enum value's name as the generated
  // protobuf code spells it.
  if (principal->type() == quillmarn::cloud::internal::iam::Principal::Type_Name(quillmarn::cloud::internal::iam::Principal::TYPE_USER)) {
    if (principal->email().empty()) return base::New("email must not be empty for user principal type");
    id = principal->email();
  } else if (principal->type() == quillmarn::cloud::internal::iam::Principal::Type_Name(quillmarn::cloud::internal::iam::Principal::TYPE_SERVICE)) {
    if (principal->id().empty()) return base::New("id must not be empty for service principal type");
    id = principal->id();
  } else {
    return base::Errorf("unsupported principal type %q", principal->type());
  }
  // The prefix and dot use 14 of the 64 bytes, so at most the first 50 bytes of the id are kept.
  return RoleSessionName(base::Sprintf("%s.%s", kProductPrefix, id));
}

base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewIntegration() {
  auto integ = std::make_shared<sdk::Integration>();
  integ->Name = "aws";
  integ->Title = "AWS";
  integ->Icon = "plumet-aws-color-24";
  // The factory makes the empty record for this schema. Its type has to be the one the callbacks
  // cast to, or they reject the record as the wrong type.
  integ->ConfigSchema = std::make_shared<sdk::ConfigSchema>(
      sdk::ConfigSchema{1, [] { return std::make_shared<ProviderConfig>(); }});
  integ->Validation = validateIntegrationConfig;

  auto sts = std::make_shared<sdk::Secret>();
  // Dynamic secrets are made on request, which is why only validation and commit are set.
  sts->Capabilities = {sdk::Capability::Dynamic};
  sts->ConfigSchema = std::make_shared<sdk::ConfigSchema>(
      sdk::ConfigSchema{1, [] { return std::make_shared<CredentialConfig>(); }});
  sts->Validation = validateStsCredentials;
  sts->Commit = commitStsCredentials;
  integ->SecretTypes["aws-iam-sts-credentials"] = sts;

  auto user = std::make_shared<sdk::Secret>();
  // Rotation uses the full cycle of stage, commit, test and revoke, so all four are set along with
  // validation.
  user->Capabilities = {sdk::Capability::Rotation};
  user->ConfigSchema = std::make_shared<sdk::ConfigSchema>(
      sdk::ConfigSchema{1, [] { return std::make_shared<IAMUserAccessKeyCredentialConfig>(); }});
  user->Validation = validateIamUser;
  user->Stage = stageIamUser;
  user->Commit = commitIamUser;
  user->Test = testIamUser;
  user->Revoke = revokeIamUser;
  integ->SecretTypes["aws-iam-user-access-key"] = user;
  return sdk::NewIntegrationFramework(integ);
}

}  // namespace credentialprovider::builtin::awsintegration
