// Every step of every provider of the table, against outside systems that
// quote back everything they receive (request line, headers, body) in their
// error answers: no secret value of the request reaches the answer or any
// log line, at trace level.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "credentialprovider/builtin/awsintegration/awsintegration.h"
#include "credentialprovider/builtin/azureintegration/azureintegration.h"
#include "credentialprovider/builtin/confluent/confluent.h"
#include "credentialprovider/builtin/factory/factory.h"
#include "credentialprovider/builtin/factory/peer_endpoints.h"
#include "credentialprovider/builtin/gcp/gcp.h"
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"
#include "credentialprovider/builtin/postgres/echo_pg_server.h"
#include "credentialprovider/builtin/twilio/twilio.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "internal/ssrfhttp/ssrfhttp.h"
#include "qorv-sdk/pooledhttp/httptest.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::factory {
namespace {

namespace credentials = ::credentialprovider::proto::credentials;
namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

std::string XMLEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The tokens the peers below issue: the steps send them on in their
// Authorization and X-Amz-Security-Token headers.
const std::vector<std::string>& IssuedSecrets() {
  static const std::vector<std::string> kIssued = {"AZ-ISSUED-token-20", "GCP-ISSUED-token-21",
                                                   "STS-ISSUED-token-22", "GCP-IMPERSONATED-token-23",
                                                   "AWS-ISSUED-secret-24", "AWS-ISSUED-session-25"};
  return kIssued;
}

// Issues real tokens at the token endpoints (the Microsoft identity
// platform's, Google's key-file grant, security token service and
// generateAccessToken, AWS STS's web-identity exchange) and answers every
// other request with 400 and an error that quotes the whole request, headers
// included, in the error shapes the providers' APIs use (an AWS query-API
// XML error, or one JSON object carrying the OAuth, Graph, Google,
// Confluent, Atlas and Twilio error members at once).
void Echo(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
  const auto& issued = IssuedSecrets();
  if (r.target.find("/oauth2/v2.0/token") != std::string::npos) {
    w.headers = {{"Content-Type", "application/json"}};
    w.body = json{{"access_token", issued[0]}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump();
    return;
  }
  if (r.target == "/token" || r.target == "/sts") {
    w.headers = {{"Content-Type", "application/json"}};
    w.body = json{{"access_token", r.target == "/token" ? issued[1] : issued[2]},
                  {"token_type", "Bearer"},
                  {"expires_in", 3600}}
                 .dump();
    return;
  }
  if (r.target.find(":generateAccessToken") != std::string::npos) {
    w.headers = {{"Content-Type", "application/json"}};
    w.body = json{{"accessToken", issued[3]}, {"expireTime", "2099-01-01T00:00:00Z"}}.dump();
    return;
  }
  if (r.body.find("Action=AssumeRoleWithWebIdentity") != std::string::npos) {
    w.headers = {{"Content-Type", "text/xml"}};
    w.body = "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
             "<AccessKeyId>ASIAISSUED</AccessKeyId><SecretAccessKey>" + issued[4] +
             "</SecretAccessKey><SessionToken>" + issued[5] +
             "</SessionToken><Expiration>2099-01-01T00:00:00Z</Expiration></Credentials>"
             "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
    return;
  }
  std::string all = r.method + " " + r.target + "\n";
  for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
  all += "\n" + r.body;
  w.status = 400;
  if (r.body.find("Action=") != std::string::npos) {
    w.headers = {{"Content-Type", "text/xml"}};
    w.body = "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidClientTokenId</Code><Message>" + XMLEscape(all) +
             "</Message></Error><RequestId>1</RequestId></ErrorResponse>";
    return;
  }
  w.headers = {{"Content-Type", "application/json"}};
  w.body = json{{"error", {{"code", "BadRequest"}, {"message", all}, {"status", "INVALID_ARGUMENT"}}},
                {"error_description", all},
                {"message", all},
                {"detail", all},
                {"errors", {{{"detail", all}, {"message", all}}}},
                {"code", 20001},
                {"errorCode", "INVALID"},
                {"reason", all}}
               .dump();
}

google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }

struct Provider {
  std::string name;
  json provider_config;
  std::vector<std::string> credential_types;
  json credential_config;
  bool calls_out;  // reaches the HTTP echo server
  // Identifiers the answer of a step quotes and keeps readable: credential
  // type, step, text.
  std::vector<std::array<std::string, 3>> kept = {};
};

class EchoingPeers : public ::testing::Test {
 protected:
  void SetUp() override { testing::PointProvidersAt(server_.URL(), server_.Port()); }
  void TearDown() override { testing::ResetProviderEndpoints(); }

  httptest::Server server_{Echo};
  postgres::testing::EchoPostgresServer pg_;
};

TEST_F(EchoingPeers, NoSecretOfTheRequestInAnyAnswerOrLogLine) {
  ASSERT_GT(pg_.Port(), 0);
  // RSA keys as the Google Cloud provider makes them (its Stage calls nobody).
  auto rsa_key = [] {
    credentials::StageRequest r;
    r.set_operation_id("op-key");
    r.set_credential_type(gcp::kServiceAccountKeyType);
    auto staged = (*ProviderFactories().at("gcp")())->Stage(base::Context::Background(), r);
    return staged.ok() ? staged->credential_set().internal_data().fields().at("rsa_private_key").string_value()
                       : std::string();
  };
  const std::string admin_key = rsa_key();
  const std::string old_key = rsa_key();
  ASSERT_FALSE(admin_key.empty());
  // The base64 body of each PEM key: what a leak of it would show.
  auto key_body = [](const std::string& pem) { return pem.substr(pem.find('\n') + 1, 60); };

  std::vector<std::string> secrets = {
      "AWS-ADMIN-s3cret-1", "AZ-ADMIN-s3cret-3", "CF-ADMIN-s3cret-4", "GL-ADMIN-token-5", "ATLAS-ADMIN-priv-6",
      "TW-ADMIN-s3cret-7",  "IDENTITY-jwt-8",    "STAGED-pw-9",       "OLD-secret-10",    "OLD-session-11",
      "PG-ADMIN-pw-12",     key_body(admin_key), key_body(old_key),
      // Basic credentials as the Authorization header carries them
      base::Base64Encode("CFKEY:CF-ADMIN-s3cret-4"), base::Base64Encode("SKADMIN:TW-ADMIN-s3cret-7"),
      base::Base64Encode("CFOLD:OLD-secret-10"), base::Base64Encode("SKOLD:OLD-secret-10")};
  secrets.insert(secrets.end(), IssuedSecrets().begin(), IssuedSecrets().end());
  const json gcp_key = {{"type", "service_account"},
                        {"project_id", "proj"},
                        {"private_key_id", "abc"},
                        {"private_key", admin_key},
                        {"client_email", "integration@proj.iam.gserviceaccount.com"},
                        {"token_uri", server_.URL() + "/token"}};
  const json old_gcp_key = {{"type", "service_account"},
                            {"project_id", "proj"},
                            {"private_key_id", "old"},
                            {"private_key", old_key},
                            {"client_email", "rot@proj.iam.gserviceaccount.com"}};

  const std::vector<Provider> providers = {
      {"aws",
       {{"access_keys", {{"access_key_id", "AKIDADMIN"}, {"secret_access_key", "AWS-ADMIN-s3cret-1"}}}},
       {"aws-iam-user-access-key", "aws-iam-sts-credentials"},
       {{"username", "bob"}, {"assume_role", {{"role_arn", "arn:aws:iam::123456789012:role/r"}, {"ttl", "1h"}}}},
       true},
      // Federated: the identity token buys STS session credentials.
      {"aws",
       {{"federated_workload_identity", {{"role_arn", "arn:aws:iam::123456789012:role/fed"}, {"audience", "aud"}}}},
       {"aws-iam-user-access-key", "aws-iam-sts-credentials"},
       {{"username", "bob"}, {"assume_role", {{"role_arn", "arn:aws:iam::123456789012:role/r"}, {"ttl", "1h"}}}},
       true},
      {"azure",
       {{"app_client_secret", {{"tenant_id", "tenant"}, {"client_id", "cid"}, {"client_secret", "AZ-ADMIN-s3cret-3"}}}},
       {azureintegration::kAppSecretType},
       {{"app_client_id", "app"}, {"app_object_id", "obj"}},
       true},
      {"confluent",
       {{"cloud_api_key_id", "CFKEY"}, {"cloud_api_secret", "CF-ADMIN-s3cret-4"}},
       {""},
       {{"service_account_id", "sa-1"}},
       true},
      {"gcp",
       {{"service_account_key", {{"credentials", gcp_key.dump()}}}},
       {gcp::kServiceAccountKeyType, ""},
       {{"service_account_email", "rot@proj.iam.gserviceaccount.com"},
        {"service_account_impersonation", {{"service_account_email", "rot@proj.iam.gserviceaccount.com"}}}},
       true,
       // The key file's project and e-mail are no secrets.
       {{gcp::kServiceAccountKeyType, "Validate",
         "/iam/v1/projects/-/serviceAccounts/rot@proj.iam.gserviceaccount.com/keys"},
        {gcp::kServiceAccountKeyType, "Revoke", "/iam/v1/projects/proj/serviceAccounts/rot/keys/old"}}},
      // Federated: the identity token is exchanged, then impersonates.
      {"gcp",
       {{"federated_workload_identity",
         {{"service_account_email", "fed@proj.iam.gserviceaccount.com"}, {"audience", "//iam.googleapis.com/p"}}}},
       {gcp::kServiceAccountKeyType, ""},
       {{"service_account_email", "rot@proj.iam.gserviceaccount.com"},
        {"service_account_impersonation", {{"service_account_email", "rot@proj.iam.gserviceaccount.com"}}}},
       true},
      {"gitlab", {{"access_token", {{"token", "GL-ADMIN-token-5"}}}}, {""}, json::object(), false},
      {"mongodb-atlas",
       {{"public_key", "ATLASPUB"}, {"private_key", "ATLAS-ADMIN-priv-6"}},
       {""},
       {{"group_id", "g1"}, {"roles", {{{"role_name", "read"}, {"database_name", "admin"}}}}},
       true},
      {"postgres", {{"connection_string", pg_.ConnInfo("rotator", "PG-ADMIN-pw-12")}}, {""},
       {{"usernames", {"alice"}}}, false},
      {"twilio",
       {{"account_sid", "AC123"}, {"api_key_sid", "SKADMIN"}, {"api_key_secret", "TW-ADMIN-s3cret-7"}},
       {""},
       json::object(),
       true},
  };
  // What Commit, Test and Revoke are given: the names every provider reads,
  // with secret values.
  auto fill_set = [&](credentials::CredentialSet* set) {
    auto& v = *set->mutable_values();
    v["username"] = "alice";
    v["password"] = "STAGED-pw-9";
    v["access_key_id"] = "AKIDOLD";
    v["secret_access_key"] = "OLD-secret-10";
    v["session_token"] = "OLD-session-11";
    v["client_secret"] = "OLD-secret-10";
    v["cloud_api_key_id"] = "CFOLD";
    v["cloud_api_secret"] = "OLD-secret-10";
    v["api_key_sid"] = "SKOLD";
    v["api_key_secret"] = "OLD-secret-10";
    v["key_name"] = "projects/proj/serviceAccounts/rot@proj.iam.gserviceaccount.com/keys/old";
    v["credentials"] = old_gcp_key.dump();
    *set->mutable_internal_data() = S({{"CredentialID", "alice"},
                                      {"username", "alice"},
                                      {"access_key_id", "AKIDOLD"},
                                      {"key_id", "old"},
                                      {"key_name", "projects/proj/serviceAccounts/rot/keys/old"},
                                      {"rsa_private_key", old_key},
                                      {"app_client_id", "app"},
                                      {"key_id_hint", "k"}});
  };

  for (const auto& p : providers) {
    const size_t before = server_.Requests().size();
    for (const std::string& type : p.credential_types) {
      auto run = [&](const std::string& name,
                     const std::function<base::Error(credentials::CredentialLifecycleServiceServer&,
                                                     const base::Context&)>& call) {
        auto made = ProviderFactories().at(p.name)();
        ASSERT_TRUE(made.ok()) << p.name;
        auto logs = std::make_shared<base::StringWriter>();
        auto logger = zeftlog::New({.Name = "echo", .Level = zeftlog::Level::Trace, .Output = logs});
        base::Error err = call(**made, zeftlog::WithContext(base::Context::Background(), logger));
        const std::string answer = err ? err.Message() : "";
        for (const std::string& s : secrets) {
          EXPECT_EQ(answer.find(s), std::string::npos) << p.name << " " << type << " " << name << ": " << s
                                                      << " in the answer: " << answer;
          EXPECT_EQ(logs->str().find(s), std::string::npos) << p.name << " " << type << " " << name << ": " << s
                                                           << " logged: " << logs->str();
        }
        for (const auto& [kept_type, kept_step, text] : p.kept) {
          if (kept_type != type || kept_step != name) continue;
          EXPECT_NE(answer.find(text), std::string::npos) << p.name << " " << type << " " << name << ": " << text
                                                          << " not in the answer: " << answer;
        }
      };
      auto common = [&](auto& req) {
        req.set_operation_id("op-1");
        *req.mutable_provider_config() = S(p.provider_config);
        *req.mutable_credential_config() = S(p.credential_config);
        req.set_credential_type(type);
        req.set_identity_token("IDENTITY-jwt-8");
      };
      // One step: the request of that step, filled in, and the provider's method.
      auto step = [&](auto req, auto method) {
        return [&, req, method](credentials::CredentialLifecycleServiceServer& prov,
                                const base::Context& ctx) mutable {
          common(req);
          if constexpr (requires { req.mutable_credential_set(); }) fill_set(req.mutable_credential_set());
          if constexpr (requires { req.set_credential_id(std::string()); }) req.set_credential_id("alice");
          return (prov.*method)(ctx, req).error();
        };
      };
      using Server = credentials::CredentialLifecycleServiceServer;
      run("Validate", step(credentials::ValidateRequest(), &Server::Validate));
      run("Stage", step(credentials::StageRequest(), &Server::Stage));
      run("Commit", step(credentials::CommitRequest(), &Server::Commit));
      run("Test", step(credentials::TestRequest(), &Server::Test));
      run("Revoke", step(credentials::RevokeRequest(), &Server::Revoke));
    }
    // The echo was reached: the answers above quoted a peer that quotes secrets.
    if (p.calls_out) {
      EXPECT_GT(server_.Requests().size(), before) << p.name;
    }
  }
  // Each issued token went out again in a request the peer quoted.
  const auto sent = server_.Requests();
  for (const std::string& token : {IssuedSecrets()[0], IssuedSecrets()[1], IssuedSecrets()[3], IssuedSecrets()[5]}) {
    bool quoted = false;
    for (const auto& r : sent) {
      for (const auto& [k, v] : r.headers) quoted = quoted || v.find(token) != std::string::npos;
    }
    EXPECT_TRUE(quoted) << token << " was never sent on";
  }
}

// Peers that quote the request they received in their error answers,
// padded so that the 4 KiB cut of the quote falls at a chosen place: the
// text after `lead` (where the request carries a secret) starts `start`
// bytes into each quoted member.
class PaddedEchoingPeers : public ::testing::Test {
 protected:
  void SetUp() override { testing::PointProvidersAt(server_.URL(), server_.Port()); }
  void TearDown() override { testing::ResetProviderEndpoints(); }

  struct Padding {
    std::string lead;
    size_t start = 0;
  };
  std::shared_ptr<Padding> padding_ = std::make_shared<Padding>();
  httptest::Server server_{[p = padding_](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::string all = r.method + " " + r.target + "\n";
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    all += "\n" + r.body;
    const size_t at = all.find(p->lead);
    const size_t secret_at = at == std::string::npos ? 0 : at + p->lead.size();
    if (p->start > secret_at) all.insert(0, std::string(p->start - secret_at, '_'));
    w.status = 400;
    w.headers = {{"Content-Type", "application/json"}};
    w.body = json{{"error", "invalid_client"},
                  {"error_description", all},
                  {"message", all},
                  {"code", 20001},
                  {"more_info", "https://www.twilio.com/docs/errors/20001"}}
                 .dump();
  }};
};

// Wherever the cut of a quoted answer falls in a secret the request carried
// (its form as sent: percent escapes of a form body, the Basic credentials
// of a header), no character of the secret is left before the cut: the
// quote is redacted first and cut after. The secrets hold characters the
// quoting layers escape.
TEST_F(PaddedEchoingPeers, ACutInsideASecretLeavesNoCharacterOfIt) {
  const std::string azure_secret = "AZ-ADMIN-s3cret-3~.%&+ \"<>/=QZ";
  const std::string twilio_secret = "TW-ADMIN-s3cret-7~.%&+ \"<>/=QZ";
  struct Case {
    std::string provider;
    json config;
    std::string lead, sent;  // the secret as the request carries it, after lead
  } cases[] = {
      {"azure",
       {{"app_client_secret", {{"tenant_id", "tenant"}, {"client_id", "cid"}, {"client_secret", azure_secret}}}},
       "client_secret=",
       "AZ-ADMIN-s3cret-3~.%25%26%2B+%22%3C%3E%2F%3DQZ"},
      {"twilio",
       {{"account_sid", "AC123"}, {"api_key_sid", "SKADMIN"}, {"api_key_secret", twilio_secret}},
       "Authorization: Basic ",
       base::Base64Encode("SKADMIN:" + twilio_secret)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    padding_->lead = c.lead;
    size_t quoted = 0, shown = 0;
    for (size_t start = base::kMaxQuotedBody - c.sent.size() - 1; start <= base::kMaxQuotedBody + 1; ++start) {
      padding_->start = start;
      auto made = ProviderFactories().at(c.provider)();
      ASSERT_TRUE(made.ok());
      auto logs = std::make_shared<base::StringWriter>();
      auto logger = zeftlog::New({.Name = "echo", .Level = zeftlog::Level::Trace, .Output = logs});
      credentials::ValidateRequest req;
      *req.mutable_provider_config() = S(c.config);
      if (c.provider == "azure") {
        req.set_credential_type(azureintegration::kAppSecretType);
        *req.mutable_credential_config() = S({{"app_client_id", "app"}, {"app_object_id", "obj"}});
      }
      base::Error err = (*made)->Validate(zeftlog::WithContext(base::Context::Background(), logger), req).error();
      ASSERT_TRUE(err);
      // Whatever the answer and the log lines show of the quote ends in the
      // padding, at the marker, or at what follows the secret.
      for (const std::string& text : {err.Message(), logs->str()}) {
        for (size_t at = text.find("... ("); at != std::string::npos; at = text.find("... (", at + 1)) {
          ++quoted;
          // After the secret's lead (when the quote shows it) stands the
          // marker, or the cut.
          const std::string before = text.substr(at > 200 ? at - 200 : 0, std::min<size_t>(at, 200));
          const size_t lead = before.rfind(c.lead);
          if (lead != std::string::npos) {
            const std::string after = before.substr(lead + c.lead.size());
            EXPECT_TRUE(after.empty() || after.starts_with("[redacted]")) << start << ": ..." << before;
            ++shown;
          }
        }
      }
    }
    EXPECT_GT(quoted, 0u) << "no quote was cut";
    EXPECT_GT(shown, 0u) << "no quote cut near the secret";
  }
}

}  // namespace
}  // namespace credentialprovider::builtin::factory
