#include "credentialprovider/builtin/redact.h"

#include <gtest/gtest.h>
#include <google/protobuf/util/json_util.h>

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
