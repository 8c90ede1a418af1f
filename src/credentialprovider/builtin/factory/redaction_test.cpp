// Every step of every provider of the table, against outside systems that
// quote back everything they receive (request line, headers, body) in their
// error answers: no secret value of the request reaches the answer or any
// log line, at trace level.
#include <gtest/gtest.h>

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

// Answers every request with 400 and an error that quotes the whole request,
// in the error shapes the providers' APIs use (an AWS query-API XML error, or
// one JSON object carrying the OAuth, Graph, Google, Confluent, Atlas and
// Twilio error members at once).
void Echo(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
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
}

}  // namespace
}  // namespace credentialprovider::builtin::factory
