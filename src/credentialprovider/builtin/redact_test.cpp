#include "credentialprovider/builtin/redact.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/io.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin {
namespace {

google::protobuf::Struct Struct(const std::string& json) {
  google::protobuf::Struct s;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &s).ok()) << json;
  return s;
}

TEST(SecretsOf, ValuesUnderSecretKeysAtAnyDepthURLPasswordsAndEmbeddedJSON) {
  credentials::TestRequest req;
  *req.mutable_provider_config() = Struct(R"({
    "access_keys": {"access_key_id": "AKIDPLAIN", "secret_access_key": "aws-s3cret"},
    "connection_string": "postgresql://rotator:url%40pw@db.example/app",
    "service_account_key": "{\"client_email\":\"sa@example\",\"private_key\":\"-----BEGIN KEY-----\\nAAAA\\n\"}",
    "region": "eu-west-1"})");
  *req.mutable_credential_config() = Struct(R"({"usernames": ["alice"], "tokens": ["t-one", "t-two"]})");
  auto* set = req.mutable_credential_set();
  (*set->mutable_values())["username"] = "alice";
  (*set->mutable_values())["password"] = "staged-NEW-s3cret";
  *set->mutable_internal_data() = Struct(R"({"CredentialID": "alice", "client_secret": "old-secret"})");
  req.set_identity_token("eyJ.identity.token");

  auto r = SecretsOf(req);
  const std::string text =
      "aws-s3cret url%40pw url@pw -----BEGIN KEY-----\nAAAA\n t-one t-two staged-NEW-s3cret old-secret eyJ.identity.token";
  EXPECT_EQ(r->Redact(text), "[redacted] [redacted] [redacted] [redacted] [redacted] [redacted] [redacted] "
                             "[redacted] [redacted]");
  // Also as a form body or a path carries them.
  credentials::CommitRequest commit;
  (*commit.mutable_credential_set()->mutable_values())["api_key_secret"] = "p@ss word/x";
  EXPECT_EQ(SecretsOf(commit)->Redact("secret=p%40ss+word%2Fx&id=1 /keys/p@ss%20word%2Fx"),
            "secret=[redacted]&id=1 /keys/[redacted]");
  // Identifiers stay.
  const std::string ids = "AKIDPLAIN alice eu-west-1 rotator db.example sa@example";
  EXPECT_EQ(r->Redact(ids), ids);
}

// Each member of an object, and of JSON written as text, is judged by its
// own key: the identifiers beside a secret (tenant and client ids, a key
// file's project, e-mail and addresses, key ids, host names) stay readable,
// while every value under a secret-named key, whatever name the cloud gives
// it, is hidden.
TEST(SecretsOf, IdentifiersSurviveBesideTheSecrets) {
  const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";
  const nlohmann::json key_file = {
      {"type", "service_account"},
      {"project_id", "rotation-proj-42"},
      {"private_key_id", "a1b2c3d4e5"},
      {"private_key", pem},
      {"client_email", "rot@rotation-proj-42.iam.gserviceaccount.com"},
      {"client_id", "104598812345678901234"},
      {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
      {"token_uri", "https://oauth2.googleapis.com/token"},
      {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
      {"client_x509_cert_url",
       "https://www.googleapis.com/robot/v1/metadata/x509/rot%40rotation-proj-42.iam.gserviceaccount.com"},
      {"universe_domain", "googleapis.com"}};
  const nlohmann::json provider = {
      {"app_client_secret", {{"tenant_id", "7f0e3a1c-tenant"}, {"client_id", "5b2d9e-client"},
                             {"client_secret", "AZ-s3cret-1"}}},
      {"service_account_key", {{"credentials", key_file.dump()}}},
      {"access_keys", {{"access_key_id", "AKIAIDENTIFIER"}, {"secret_access_key", "AWS-s3cret-2"}}},
      {"public_key", "ATLASPUBLIC"},
      {"private_key", "ATLAS-priv-3"},
      {"account_sid", "AC0123456789"},
      {"api_key_sid", "SK0123456789"},
      {"api_key_secret", "TW-s3cret-4"},
      {"cloud_api_key_id", "CFKEYID"},
      {"cloud_api_secret", "CF-s3cret-5"},
      {"notify", "ops@example.com"},
      {"host", "db.internal.example"},
      {"key_id", "kid-7"},
      {"access_key_id", "AKIAOTHER"},
      // The names clouds give key material, and what holds a secret.
      {"keys", {{"privateKeyData", "GCP-key-data-6"}, {"private_key_data", "KEY-data-7"},
                {"encryption_key", "ENC-key-8"}, {"signing_key", "SIGN-key-9"}, {"master_key", "MASTER-key-10"},
                {"hmac_key", "HMAC-key-11"}, {"account_key", "ACCOUNT-key-12"}, {"access_key", "ACCESS-key-13"},
                {"password_hash", "HASH-14"}, {"connection_string", "Server=db;Password=CS-pw-15"},
                {"dsn", "DSN-16"}, {"pwd", "PWD-17"}, {"secretText", "SECRET-text-18"}}}};
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = Struct(provider.dump());
  auto r = SecretsOf(req);

  const std::vector<std::string> identifiers = {
      "7f0e3a1c-tenant", "5b2d9e-client", "service_account", "rotation-proj-42", "a1b2c3d4e5",
      "rot@rotation-proj-42.iam.gserviceaccount.com", "104598812345678901234",
      "https://accounts.google.com/o/oauth2/auth", "https://oauth2.googleapis.com/token",
      "https://www.googleapis.com/oauth2/v1/certs", "googleapis.com", "AKIAIDENTIFIER", "ATLASPUBLIC",
      "AC0123456789", "SK0123456789", "CFKEYID", "ops@example.com", "db.internal.example", "kid-7", "AKIAOTHER",
      "https://iam.googleapis.com/v1/projects/rotation-proj-42/serviceAccounts/"
      "rot@rotation-proj-42.iam.gserviceaccount.com/keys"};
  for (const std::string& id : identifiers) {
    EXPECT_EQ(r->Redact("text " + id + " text"), "text " + id + " text") << id;
  }
  const std::vector<std::string> secrets = {
      "AZ-s3cret-1", "AWS-s3cret-2", "ATLAS-priv-3", "TW-s3cret-4", "CF-s3cret-5", pem, key_file.dump(),
      "GCP-key-data-6", "KEY-data-7", "ENC-key-8", "SIGN-key-9", "MASTER-key-10", "HMAC-key-11", "ACCOUNT-key-12",
      "ACCESS-key-13", "HASH-14", "Server=db;Password=CS-pw-15", "DSN-16", "PWD-17", "SECRET-text-18"};
  for (const std::string& secret : secrets) {
    EXPECT_EQ(r->Redact("text " + secret + " text"), "text [redacted] text") << secret;
  }
}

// Gathering a request's secrets costs in proportion to their number (the
// values are kept in a set).
TEST(SecretsOf, CostGrowsWithTheNumberOfSecrets) {
  auto request = [](int n) {
    credentials::ValidateRequest req;
    auto& fields = *req.mutable_provider_config()->mutable_fields();
    for (int i = 0; i < n; ++i) fields["password_" + std::to_string(i)].set_string_value("value-" + std::to_string(i));
    return req;
  };
  auto cpu_seconds = [](const credentials::ValidateRequest& req) {
    timespec a{}, b{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
    auto r = SecretsOf(req);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
    EXPECT_EQ(r->size(), static_cast<size_t>(req.provider_config().fields_size()));
    return (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
  };
  const auto n = request(10000), four_times = request(40000);
  // The best of rounds taken in turn, so that both sizes meet the same load
  // of the machine (its other processes share the caches and the page
  // allocator, which thread time counts too).
  double t1 = 1e9, t2 = 1e9;
  for (int round = 0; round < 5; ++round) {
    t1 = std::min(t1, cpu_seconds(n));
    t2 = std::min(t2, cpu_seconds(four_times));
  }
  // Four times the secrets: about four times the time, at most twice that
  // on a loaded machine, against sixteen times for work that grows with
  // the square (the old gathering took 14 times as long).
  EXPECT_LT(t2, 8 * t1) << t1 << " s for 10000 secrets, " << t2 << " s for 40000";
}

// A provider that quotes everything it was given into its logs and its error.
class EchoProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override {
    std::string all = req.DebugString();
    AddSecret(ctx, "learnt-during-the-step");
    auto log = zeftlog::FromContext(ctx);
    log->Trace("request " + all, "request", all, "error", base::New(all), "list",
               std::vector<std::string>{all, "learnt-during-the-step"});
    auto inner = base::StatusErr(base::Code::Unauthenticated, "server said: " + all + " learnt-during-the-step");
    return base::Errorf("can't connect to postgres using new credentials: %w", inner);
  }
};

TEST(WithRedaction, AnswersCausesAndLogLinesCarryNoSecret) {
  credentials::TestRequest req;
  *req.mutable_provider_config() = Struct(R"({"connection_string": "postgres://admin:admin-pw@h/db"})");
  (*req.mutable_credential_set()->mutable_values())["username"] = "alice";
  (*req.mutable_credential_set()->mutable_values())["password"] = "staged-NEW-s3cret";

  auto logs = std::make_shared<base::StringWriter>();
  auto logger = zeftlog::New({.Name = "t", .Level = zeftlog::Level::Trace, .Output = logs});
  auto p = WithRedaction(std::make_shared<EchoProvider>());
  auto r = p->Test(zeftlog::WithContext(base::Context::Background(), logger), req);
  ASSERT_FALSE(r.ok());
  const std::string msg = r.error().Message();
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unauthenticated);
  EXPECT_NE(msg.find("can't connect to postgres using new credentials: rpc error: code = Unauthenticated"),
            std::string::npos)
      << msg;
  EXPECT_NE(msg.find("alice"), std::string::npos) << msg;
  for (const char* secret : {"staged-NEW-s3cret", "admin-pw", "learnt-during-the-step"}) {
    EXPECT_EQ(msg.find(secret), std::string::npos) << secret << " in " << msg;
    EXPECT_EQ(logs->str().find(secret), std::string::npos) << secret << " in " << logs->str();
  }
  EXPECT_NE(logs->str().find("[redacted]"), std::string::npos) << logs->str();
  // The caller's own logger is left as it was.
  logger->Info("staged-NEW-s3cret");
  EXPECT_NE(logs->str().find("staged-NEW-s3cret"), std::string::npos);
}

}  // namespace
}  // namespace credentialprovider::builtin
