#include "credentialprovider/builtin/redact.h"

#include <string>

#include "base/json.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin {

namespace {

// JSON written as text is looked into only while it is small and shallow.
constexpr base::JSONLimits kEmbeddedJSONLimits{256 << 10, 16, false};

// The password of each "scheme://user:password@host" the text holds.
void AddURLPasswords(std::string_view text, base::Redactor& r) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    std::string_view rest = text.substr(at + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?# \t\r\n\"'"));
    size_t end = authority.rfind('@');
    if (end == std::string_view::npos) continue;
    std::string_view userinfo = authority.substr(0, end);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view password = userinfo.substr(colon + 1);
    r.Add(password);
    // and as the server reads it, percent-decoded
    auto decoded = neturl::PathUnescape(password);
    if (decoded.ok()) r.Add(*decoded);
  }
}

void AddJSON(const nlohmann::json& j, bool secret, base::Redactor& r, int depth);

// A text is a secret when its own key (or, in a list, the list's key) names
// one; the members of an object, and of a JSON object written as text, are
// judged by their own keys, so the identifiers beside a secret (a tenant and
// client id, a key file's project and e-mail) stay readable.
void AddText(const std::string& s, bool secret, base::Redactor& r, int depth) {
  if (secret) r.Add(s);
  AddURLPasswords(s, r);
  // A JSON object written as text (a key file, a credential document).
  std::string_view t = base::TrimSpace(s);
  if (depth < 8 && t.size() >= 2 && t.front() == '{' && t.back() == '}') {
    auto j = base::ParseJSON(t, kEmbeddedJSONLimits);
    if (j.ok()) AddJSON(*j, false, r, depth + 1);
  }
}

void AddJSON(const nlohmann::json& j, bool secret, base::Redactor& r, int depth) {
  if (j.is_string()) {
    AddText(j.get<std::string>(), secret, r, depth);
  } else if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) AddJSON(it.value(), base::KeyNamesSecret(it.key()), r, depth);
  } else if (j.is_array()) {
    for (const auto& e : j) AddJSON(e, secret, r, depth);
  }
}

void AddProtoValue(const google::protobuf::Value& v, bool secret, base::Redactor& r, int depth) {
  if (depth > 100) return;
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      AddText(v.string_value(), secret, r, 0);
      break;
    case google::protobuf::Value::kStructValue:
      for (const auto& [k, e] : v.struct_value().fields()) AddProtoValue(e, base::KeyNamesSecret(k), r, depth + 1);
      break;
    case google::protobuf::Value::kListValue:
      for (const auto& e : v.list_value().values()) AddProtoValue(e, secret, r, depth + 1);
      break;
    default:
      break;
  }
}

void AddSet(const credentials::CredentialSet& set, base::Redactor& r) {
  for (const auto& [k, v] : set.values()) AddText(v, base::KeyNamesSecret(k), r, 0);
  AddSecretsOf(set.internal_data(), r);
  AddSecretsOf(set.audit_data(), r);
}

template <class Req>
std::shared_ptr<base::Redactor> Common(const Req& req) {
  auto r = std::make_shared<base::Redactor>();
  AddSecretsOf(req.provider_config(), *r);
  AddSecretsOf(req.credential_config(), *r);
  r->Add(req.identity_token());
  return r;
}

template <class Req>
std::shared_ptr<base::Redactor> WithSet(const Req& req) {
  auto r = Common(req);
  if (req.has_credential_set()) AddSet(req.credential_set(), *r);
  return r;
}

class RedactingProvider final : public credentials::CredentialLifecycleServiceServer {
 public:
  explicit RedactingProvider(std::shared_ptr<credentials::CredentialLifecycleServiceServer> inner)
      : inner_(std::move(inner)) {}

  base::Result<credentials::DescribeResponse> Describe(const base::Context& ctx,
                                                       const credentials::DescribeRequest& req) override {
    return inner_->Describe(ctx, req);
  }
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override {
    return Run(ctx, req, &credentials::CredentialLifecycleServiceServer::Validate);
  }
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override {
    return Run(ctx, req, &credentials::CredentialLifecycleServiceServer::Stage);
  }
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override {
    return Run(ctx, req, &credentials::CredentialLifecycleServiceServer::Commit);
  }
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override {
    return Run(ctx, req, &credentials::CredentialLifecycleServiceServer::Test);
  }
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override {
    return Run(ctx, req, &credentials::CredentialLifecycleServiceServer::Revoke);
  }

 private:
  template <class Resp, class Req>
  base::Result<Resp> Run(const base::Context& ctx, const Req& req,
                         base::Result<Resp> (credentials::CredentialLifecycleServiceServer::*fn)(const base::Context&,
                                                                                                const Req&)) {
    auto secrets = SecretsOf(req);
    auto r = ((*inner_).*fn)(WithSecrets(ctx, secrets), req);
    if (r.ok()) return r;
    return secrets->Redact(r.error());
  }

  std::shared_ptr<credentials::CredentialLifecycleServiceServer> inner_;
};

}  // namespace

void AddSecretsOf(const google::protobuf::Struct& s, base::Redactor& r) {
  for (const auto& [k, v] : s.fields()) AddProtoValue(v, base::KeyNamesSecret(k), r, 0);
}

std::shared_ptr<base::Redactor> SecretsOf(const credentials::ValidateRequest& req) { return Common(req); }
std::shared_ptr<base::Redactor> SecretsOf(const credentials::StageRequest& req) { return Common(req); }
std::shared_ptr<base::Redactor> SecretsOf(const credentials::CommitRequest& req) { return WithSet(req); }
std::shared_ptr<base::Redactor> SecretsOf(const credentials::TestRequest& req) { return WithSet(req); }
std::shared_ptr<base::Redactor> SecretsOf(const credentials::RevokeRequest& req) { return WithSet(req); }

base::Context WithSecrets(const base::Context& ctx, std::shared_ptr<base::Redactor> r) {
  auto logger = zeftlog::FromContext(ctx)->WithRedaction(
      [r](std::string_view text) { return r->Redact(text); });
  return zeftlog::WithContext(base::WithRedactor(ctx, std::move(r)), std::move(logger));
}

std::shared_ptr<credentials::CredentialLifecycleServiceServer> WithRedaction(
    std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider) {
  if (!provider) return provider;
  return std::make_shared<RedactingProvider>(std::move(provider));
}

}  // namespace credentialprovider::builtin
