#include "credentialprovider/builtin/azureintegration/azureintegration.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace credentialprovider::builtin::azureintegration {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using helpers::errorfmt::FieldViolations;
using nlohmann::json;

// Microsoft's token endpoint (tenant "tenant-1") and Graph v1.0 (one
// application, object id "obj-1", client id "app-client") on 127.0.0.1.
class FakeMicrosoft {
 public:
  // One password credential of the application. Its secret leaves the fake in the addPassword
  // answer alone; the application listing sends null in its place.
  struct Password {
    std::string display_name, key_id, secret;
  };
  FakeMicrosoft() : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}
  std::string URL() const { return server_.URL(); }
  std::vector<httptest::ServerRequest> Requests() const { return server_.Requests(); }
  // Gives the recorded requests whose target starts with the prefix, in recorded order, so back()
  // is the latest. A login and a Graph call can thus be counted apart, by "/login/" and "/graph/".
  std::vector<httptest::ServerRequest> Matching(const std::string& prefix) const {
    std::vector<httptest::ServerRequest> out;
    for (const auto& r : Requests()) {
      // With a start position of 0, rfind can match at the very beginning or nowhere, which makes
      // this a starts-with test.
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  // Handle holds this for the whole of a request, after_add included. A test that reads the state
  // while a request may still be running has to take it first.
  std::mutex mu;
  std::vector<Password> passwords;
  // Makes removePassword answer 500 before the key id is looked at, so the list stays as it was.
  bool fail_remove = false;
  // Zero means the application list is served; another value is sent back as the HTTP status of a
  // refusal.
  int fail_list_status = 0;
  // Runs right after a password was added, before the answer goes out.
  std::function<void()> after_add;

 private:
  static void GraphFail(httptest::ServerResponse& w, int status, const std::string& code, const std::string& message) {
    w.status = status;
    w.body = json{{"error", {{"code", code}, {"message", message}}}}.dump();
  }

  // Routes by exact target, in order: token endpoint, other login paths, bearer check, then the
  // Graph calls. Once past the bearer check, a request that matches no route ends in the 404 at
  // the bottom.
  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/login/tenant-1/oauth2/v2.0/token") {
      auto form = neturl::ParseQuery(r.body);
      // Starts with the checks common to all logins; the branches below can turn ok to false but
      // not back to true.
      bool ok = form.Get("grant_type") == "client_credentials" &&
                form.Get("scope") == "https://graph.microsoft.com/.default";
      std::string client = form.Get("client_id"), who;
      // The assertion is looked for first, so a form carrying one is judged as a federated login
      // whatever its client id, and then fails unless that id is "fed-client".
      if (form.Has("client_assertion")) {
        ok = ok && client == "fed-client" && form.Get("client_assertion") == "the-identity-token" &&
             form.Get("client_assertion_type") == "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";
        who = "fed";
      } else if (client == "integ-client") {
        ok = ok && form.Get("client_secret") == "integ-secret";
        who = "integ";
      } else if (client == "app-client") {
        // The application can log in with a secret that is in the list at this moment. A password
        // added by Commit therefore works at once and stops working when it is removed.
        bool found = false;
        for (const auto& p : passwords) found = found || p.secret == form.Get("client_secret");
        ok = ok && found;
        who = "app";
      } else {
        ok = false;
      }
      if (!ok) {
        w.status = 401;
        w.body = R"({"error":"invalid_client","error_description":"AADSTS7000215: Invalid client secret provided."})";
        return;
      }
      // The token carries the identity that logged in, for example "graph-token-app". The Graph
      // routes accept the shared prefix and don't tell the identities apart.
      w.body = json{{"access_token", "graph-token-" + who}, {"token_type", "Bearer"}, {"expires_in", 3599}}.dump();
      return;
    }
    // Another tenant, or another path below the login root, lands here, because the one valid
    // token target was handled above.
    if (r.target.rfind("/login/", 0) == 0) {
      w.status = 400;
      w.body = R"({"error":"invalid_request","error_description":"AADSTS90002: Tenant not found."})";
      return;
    }
    if (r.Header("Authorization").rfind("Bearer graph-token-", 0) != 0) {
      return GraphFail(w, 401, "InvalidAuthenticationToken", "Access token is empty.");
    }
    if (r.method == "GET" && r.target == "/graph/v1.0/applications") {
      if (fail_list_status) return GraphFail(w, fail_list_status, "Authorization_RequestDenied", "Insufficient privileges");
      w.body = json{{"value", json::array({{{"id", "obj-1"}, {"appId", "app-client"}}})}}.dump();
      return;
    }
    const std::string app = "/graph/v1.0/applications/obj-1";
    // Refuses ids that don't start with "obj-1", while "obj-1/addPassword" passes on to the routes
    // below. An id such as "obj-10" also passes this test but matches no route and gets the final
    // 404.
    if (r.target.rfind("/graph/v1.0/applications/", 0) == 0 && r.target.rfind(app, 0) != 0) {
      return GraphFail(w, 404, "Request_ResourceNotFound",
                       "Resource 'x' does not exist or one of its queried reference-property objects are not present.");
    }
    if (r.method == "GET" && r.target == app) {
      json list = json::array();
      // The entries keep the order of the vector, so a test that fills passwords itself decides
      // which match Commit sees first.
      for (const auto& p : passwords) list.push_back({{"displayName", p.display_name}, {"keyId", p.key_id}, {"secretText", nullptr}});
      w.body = json{{"id", "obj-1"}, {"appId", "app-client"}, {"passwordCredentials", list}}.dump();
      return;
    }
    // With exceptions turned off, an empty or malformed body gives a discarded value here instead
    // of throwing.
    auto body = json::parse(r.body, nullptr, false);
    if (r.method == "POST" && r.target == app + "/addPassword") {
      // The number is the list size before the insertion: the first password of an empty list gets
      // "s3cr3t-0", and one added to two others gets "s3cr3t-2". Numbers can come back after a
      // removal, so the key id is what identifies a password.
      Password p{body["passwordCredential"]["displayName"], *base::NewRandomUUID(),
                 "s3cr3t-" + std::to_string(passwords.size())};
      passwords.push_back(p);
      // Runs with mu held and the password already stored. A callback that locked mu would
      // deadlock.
      if (after_add) after_add();
      w.body = json{{"displayName", p.display_name}, {"keyId", p.key_id}, {"secretText", p.secret}}.dump();
      return;
    }
    if (r.method == "POST" && r.target == app + "/removePassword") {
      if (fail_remove) return GraphFail(w, 500, "InternalServerError", "try later");
      std::string key = body.value("keyId", "");
      for (auto it = passwords.begin(); it != passwords.end(); ++it) {
        if (it->key_id == key) {
          // Erasing invalidates the iterator, so the loop has to be left at once, which the return
          // below does.
          passwords.erase(it);
          w.status = 204;
          w.body.clear();
          return;
        }
      }
      // An unknown key is a 400 with its own error code, and Revoke is expected to take this
      // answer as success.
      return GraphFail(w, 400, "InvalidKeyId", "No password credential found with keyId " + key + ".");
    }
    GraphFail(w, 404, "NotFound", "no route");
  }

  // Declared last, so it is constructed after the state that Handle uses and destroyed before it.
  httptest::Server server_;
};

// Dereferences the conversion result unchecked, so it is meant for JSON objects known to convert,
// like the literals in these tests.
google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }
// Prefers the message of the status an error carries, and falls back to the error's own text when
// there is none.
std::string Msg(const base::Error& e) {
  auto s = base::StatusOf(e);
  return s ? s->message() : e.Message();
}

// The tenant, client id and secret have to match what Handle accepts, or logins end in 400 or 401.
const json kSecretLogin = {{"app_client_secret", {{"tenant_id", "tenant-1"}, {"client_id", "integ-client"}, {"client_secret", "integ-secret"}}}};
const json kFederated = {{"federated_workload_identity", {{"audience", "api://AzureADTokenExchange"}, {"tenant_id", "tenant-1"}, {"client_id", "fed-client"}}}};
const json kSecretConfig = {{"app_client_id", "app-client"}, {"app_object_id", "obj-1"}};

// Keys of b replace equal keys of a at the top level, without merging nested objects. The two
// login configurations use different keys, so their merge holds both.
json Merge(json a, const json& b) {
  a.update(b);
  return a;
}

// GoogleTest builds a new fixture for each test, so the password list, the recorded requests and
// the log start out empty.
class AzureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    azuresdk::Endpoints ep;
    ep.authority = fake_.URL() + "/login/";
    ep.graph = fake_.URL() + "/graph/v1.0/";
    // The endpoints are global to the process, so they are set before the provider is created and
    // before a request can use them.
    SetEndpointsForTesting(ep);
    logs_ = std::make_shared<base::StringWriter>();
    // Trace level keeps low-level messages in the captured output as well, which gives the secret
    // search in TearDown the most to look at.
    logger_ = zeftlog::New(zeftlog::LoggerOptions{.Name = "azure-test", .Level = zeftlog::Level::Trace, .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    provider_ = *NewIntegration();
  }
  void TearDown() override {
    // Puts default endpoints back, as the fake's URL is dead once the fixture is gone.
    SetEndpointsForTesting({});
    std::string out = logs_->str();
    // The entries "s3cr3t-" and "graph-token-" are prefixes, so they catch any password or token
    // the fake generated, whatever its ending.
    for (const std::string s : {"integ-secret", "s3cr3t-", "the-identity-token", "graph-token-"}) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
    }
  }

  // Builds the request of any step, without a credential set, which the caller copies in where
  // needed. Passing nullopt leaves credential_config unset; together with an empty type this asks
  // Validate to check the integration rather than a secret configuration.
  template <class Req>
  Req Make(const json& provider, const std::optional<json>& cred = kSecretConfig, const std::string& type = kAppSecretType,
           const std::string& identity_token = "the-identity-token") {
    Req req;
    // The first eight characters, "01234567", come back in the display name that Stage makes.
    req.set_operation_id("0123456789abcdef");
    *req.mutable_provider_config() = S(provider);
    if (cred) *req.mutable_credential_config() = S(*cred);
    req.set_credential_type(type);
    req.set_identity_token(identity_token);
    return req;
  }

  // Passes the staged set unchanged to Commit, since Commit reads the display name from its
  // internal data. A Stage failure is returned as is.
  base::Result<credentials::CommitResponse> StageAndCommit(const json& provider = kSecretLogin) {
    auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(provider));
    if (!staged.ok()) return staged.error();
    auto req = Make<credentials::CommitRequest>(provider);
    *req.mutable_credential_set() = staged->credential_set();
    return provider_->Commit(ctx_, req);
  }

  FakeMicrosoft fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider_;
};

TEST_F(AzureTest, LoginChoiceAndIntegrationValidate) {
  struct Case {
    std::string name;
    json provider;
    std::string identity_token;
    std::string want;  // "assertion", "secret", or the failure message
    // A case that leaves this at OK names the expected kind of login in want; otherwise want is
    // the exact message.
    base::Code code = base::Code::OK;
  };
  // Without an audience the federated login is not eligible, even with an identity token: the
  // secret is used if there is one, and with neither the result is Internal.
  json no_audience = kFederated;
  no_audience["federated_workload_identity"].erase("audience");
  json wrong_secret = kSecretLogin;
  wrong_secret["app_client_secret"]["client_secret"] = "nope";
  const std::vector<Case> cases = {
      {"both, with token", Merge(kSecretLogin, kFederated), "the-identity-token", "assertion"},
      {"both, no token", Merge(kSecretLogin, kFederated), "", "secret"},
      {"federated without audience", Merge(kSecretLogin, no_audience), "the-identity-token", "secret"},
      {"federated only", kFederated, "the-identity-token", "assertion"},
      {"neither", no_audience, "the-identity-token", "unknown Azure credentials provider", base::Code::Internal},
      {"refused secret", wrong_secret, "", "integration config is invalid", base::Code::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake's record grows over the whole loop, so each case compares with the count before it.
    // Exactly one more login also shows that no token from an earlier case was reused.
    size_t before = fake_.Matching("/login/").size();
    auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(c.provider, std::nullopt, "", c.identity_token));
    if (c.code != base::Code::OK) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(base::CodeOf(r.error()), c.code);
      EXPECT_EQ(Msg(r.error()), c.want);
      if (c.code == base::Code::InvalidArgument) {
        EXPECT_EQ(FieldViolations(r.error()),
                  (std::vector<std::pair<std::string, std::string>>{{"teneant_id/cleant_id/client_secret", c.want}}));
      }
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto logins = fake_.Matching("/login/");
    ASSERT_EQ(logins.size(), before + 1);
    auto form = neturl::ParseQuery(logins.back().body);
    EXPECT_EQ(form.Has("client_assertion"), c.want == "assertion");
    EXPECT_EQ(form.Has("client_secret"), c.want == "secret");
  }
  // A Graph refusal other than a login failure.
  fake_.fail_list_status = 403;
  // The login succeeds here and the list call gets the 403. That gives Internal, whereas a refused
  // login gave InvalidArgument above.
  auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(kSecretLogin, std::nullopt, ""));
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(Msg(r.error()), "failed to validate Azure integration");
  // A tenant id that is not one never reaches a URL.
  json odd = kSecretLogin;
  odd["app_client_secret"]["tenant_id"] = "../../evil";
  size_t before = fake_.Requests().size();
  EXPECT_FALSE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(odd, std::nullopt, "")).ok());
  EXPECT_EQ(fake_.Requests().size(), before);
  // The refusal happens while the credential is being created, which is why no request was
  // recorded.
  EXPECT_NE(logs_->str().find("Failed to create Azure App Client Secret Credential"), std::string::npos);
}

TEST_F(AzureTest, ValidateSecretConfig) {
  EXPECT_TRUE(provider_->Validate(ctx_, Make<credentials::ValidateRequest>(kSecretLogin)).ok());
  // With a secret type set, Validate reads the single application by its object id instead of
  // listing applications.
  EXPECT_EQ(fake_.Requests().back().target, "/graph/v1.0/applications/obj-1");
  // The space and the question mark must be escaped to "%20" and "%3F"; a bare "?" would end the
  // path and start a query. The fake then answers 404 because the id is not "obj-1".
  auto r = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(kSecretLogin, json{{"app_object_id", "a b?c"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(Msg(r.error()).rfind("internal err: Request_ResourceNotFound: Resource 'x' does not exist", 0), 0u) << Msg(r.error());
  EXPECT_EQ(fake_.Requests().back().target, "/graph/v1.0/applications/a%20b%3Fc");
  // An id that cannot name one application (".." would ask for the API's
  // root, and pass) is refused before Graph is asked.
  size_t before = fake_.Requests().size();
  // A slash would split the id into two path segments, and a blank id names nothing.
  for (const char* id : {"..", "a/b", " "}) {
    auto bad = provider_->Validate(ctx_, Make<credentials::ValidateRequest>(kSecretLogin, json{{"app_object_id", id}}));
    EXPECT_EQ(base::CodeOf(bad.error()), base::Code::InvalidArgument) << id;
    EXPECT_EQ(Msg(bad.error()).rfind("app_object_id cannot ", 0), 0u) << Msg(bad.error());
  }
  EXPECT_EQ(fake_.Requests().size(), before);
}

// Stage makes up the name and returns it twice, in the values and in the internal data, without
// contacting Microsoft. Commit later relies on the internal copy.
TEST_F(AzureTest, StageNamesTheSecret) {
  auto r = provider_->Stage(ctx_, Make<credentials::StageRequest>(kSecretLogin));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string name = r->credential_set().values().at("display-name");
  EXPECT_TRUE(re2::RE2::FullMatch(name, "tresk-secrets-01234567-[0-9A-Za-z]{12}")) << name;
  EXPECT_EQ(r->credential_set().internal_data().fields().at("display-name").string_value(), name);
  EXPECT_TRUE(fake_.Requests().empty());
  auto empty = Make<credentials::StageRequest>(kSecretLogin);
  // The name is built from the operation id, so an empty one makes Stage fail, again before any
  // request.
  empty.set_operation_id("");
  auto e = provider_->Stage(ctx_, empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(base::CodeOf(e.error()), base::Code::Internal);
  EXPECT_EQ(Msg(e.error()), "error generating display name");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(AzureTest, CommitAddsPasswordAndCleansUpEarlierAttempt) {
  auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(kSecretLogin));
  std::string name = staged->credential_set().values().at("display-name");
  // An interrupted earlier Commit left two passwords of this name.
  fake_.passwords = {{"other", *base::NewRandomUUID(), "x1"}, {name, *base::NewRandomUUID(), "x2"}, {name, *base::NewRandomUUID(), "x3"}};
  // Index 1 is the first entry with the staged name; "other" at index 0 belongs to something else
  // and must survive.
  std::string first_leftover = fake_.passwords[1].key_id;
  auto req = Make<credentials::CommitRequest>(kSecretLogin);
  *req.mutable_credential_set() = staged->credential_set();
  auto r = provider_->Commit(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto removes = fake_.Matching("/graph/v1.0/applications/obj-1/removePassword");
  // One removal and one addition leave the count unchanged: 3 - 1 + 1 = 3.
  ASSERT_EQ(removes.size(), 1u);
  EXPECT_EQ(json::parse(removes[0].body)["keyId"], first_leftover);
  ASSERT_EQ(fake_.passwords.size(), 3u);
  // addPassword appends, so the last entry is the one this Commit created.
  const auto& created = fake_.passwords.back();
  const auto& values = r->credential_set().values();
  // The sizes are checked along with the keys, so an additional value or internal field would fail
  // the test.
  EXPECT_EQ(values.size(), 3u);
  EXPECT_EQ(values.at("display-name"), name);
  EXPECT_EQ(values.at("client_id"), "app-client");
  EXPECT_EQ(values.at("client_secret"), created.secret);
  const auto& internal = r->credential_set().internal_data().fields();
  EXPECT_EQ(internal.size(), 2u);
  EXPECT_EQ(internal.at("secret_id").string_value(), created.key_id);
  EXPECT_EQ(internal.at("display-name").string_value(), name);
  // The last recorded request is the addPassword call, which shows that the removal came before
  // it.
  EXPECT_EQ(json::parse(fake_.Requests().back().body), (json{{"passwordCredential", {{"displayName", name}}}}));

  // A failing removal is logged and the new password is added anyway.
  fake_.fail_remove = true;
  // Reuses the same staged set, as a retry would. Nothing is removed this time, so the list grows
  // from 3 to 4.
  ASSERT_TRUE(provider_->Commit(ctx_, req).ok());
  EXPECT_NE(logs_->str().find("failed to delete half committed credential: %w"), std::string::npos) << logs_->str();
  EXPECT_EQ(fake_.passwords.size(), 4u);

  // Staged data without a name: refused after the application is read.
  auto no_name = req;
  no_name.mutable_credential_set()->mutable_internal_data()->mutable_fields()->erase("display-name");
  size_t before = fake_.Requests().size();
  auto bad = provider_->Commit(ctx_, no_name);
  EXPECT_EQ(base::CodeOf(bad.error()), base::Code::DataLoss);
  EXPECT_EQ(Msg(bad.error()), "invalid display-name in internal data");
  // More requests than before, with a GET as the last one, means the application was read but no
  // password was removed or added.
  EXPECT_GT(fake_.Requests().size(), before);
  EXPECT_EQ(fake_.Requests().back().method, "GET");
  // No staged set at all: nothing is asked of Graph.
  auto no_set = Make<credentials::CommitRequest>(kSecretLogin);
  before = fake_.Requests().size();
  auto none = provider_->Commit(ctx_, no_set);
  EXPECT_EQ(base::CodeOf(none.error()), base::Code::InvalidArgument);
  EXPECT_EQ(Msg(none.error()), "no credentials provided");
  EXPECT_EQ(fake_.Requests().size(), before);
}

TEST_F(AzureTest, CommitCancelledWhileThePasswordIsAddedSaysWhatMayBeLeft) {
  auto staged = provider_->Stage(ctx_, Make<credentials::StageRequest>(kSecretLogin));
  std::string name = staged->credential_set().values().at("display-name");
  auto req = Make<credentials::CommitRequest>(kSecretLogin);
  *req.mutable_credential_set() = staged->credential_set();
  // The cancel function is copied into the callback by an init-capture, because C++17 doesn't
  // allow a structured binding to be captured directly.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  // The platform gives up while Graph adds the password; the answer comes too late.
  fake_.after_add = [cancel = cancel] {
    cancel();
    // Holds the answer back so that the cancelled call gives up before the new password's secret
    // reaches it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  };
  auto r = provider_->Commit(cctx, req);
  fake_.after_add = nullptr;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
  EXPECT_EQ(Msg(r.error()), "failed to create new app password in commit stage");
  std::string logs = logs_->str();
  EXPECT_NE(logs.find("cancelled commit may have left an app password behind"), std::string::npos) << logs;
  // The display name has to be in the log, as it is what identifies the leftover password to an
  // operator.
  EXPECT_NE(logs.find(name), std::string::npos) << logs;
  {
    // Handle keeps mu during its sleep, so this waits until the late request is finished. The
    // enclosing block releases the lock before the next Commit, whose requests would otherwise
    // block in Handle.
    std::lock_guard<std::mutex> lk(fake_.mu);
    ASSERT_EQ(fake_.passwords.size(), 1u);
    EXPECT_EQ(logs.find(fake_.passwords[0].secret), std::string::npos) << logs;
  }
  // The rotation's next Commit replaces the password left behind.
  ASSERT_TRUE(provider_->Commit(ctx_, req).ok());
  std::lock_guard<std::mutex> lk(fake_.mu);
  // Still one: the retry finds the leftover by its display name, removes it and adds a new
  // password.
  EXPECT_EQ(fake_.passwords.size(), 1u);
}

TEST_F(AzureTest, TestLogsInWithTheNewSecret) {
  auto committed = StageAndCommit();
  ASSERT_TRUE(committed.ok()) << committed.error().Message();
  auto req = Make<credentials::TestRequest>(kSecretLogin);
  *req.mutable_credential_set() = committed->credential_set();
  auto r = provider_->Test(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->active());
  // The last login was made by the application itself and not by "integ-client", so it is the new
  // secret that was tried.
  EXPECT_EQ(neturl::ParseQuery(fake_.Matching("/login/").back().body).Get("client_id"), "app-client");

  struct Case {
    std::string name;
    json provider;
    // Spoils one part of an otherwise good request. The federated case changes nothing, so its
    // failure comes from the provider configuration alone.
    std::function<void(credentials::TestRequest&)> edit;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused secret", kSecretLogin, [](auto& q) { (*q.mutable_credential_set()->mutable_values())["client_secret"] = "wrong"; },
       base::Code::Unavailable,
       "auth err: ClientSecretCredential authentication failed: 401 invalid_client: AADSTS7000215: Invalid client secret "
       "provided. errMsg: unable to authenticate with the created secret"},
      {"no secret", kSecretLogin, [](auto& q) { q.mutable_credential_set()->mutable_values()->erase("client_secret"); },
       base::Code::DataLoss, "could not find secret in credential set"},
      {"no client id", kSecretLogin, [](auto& q) { q.mutable_credential_set()->mutable_values()->erase("client_id"); },
       base::Code::DataLoss, "could not find client id in credential set"},
      {"federated integration", kFederated, [](auto&) {}, base::Code::Internal, "unknown Azure credentials provider"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh request and the untouched committed set, so edits don't add
    // up.
    auto q = Make<credentials::TestRequest>(c.provider);
    *q.mutable_credential_set() = committed->credential_set();
    c.edit(q);
    auto res = provider_->Test(ctx_, q);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::CodeOf(res.error()), c.code);
    EXPECT_EQ(Msg(res.error()), c.message);
  }
}

TEST_F(AzureTest, RevokeRemovesPassword) {
  auto committed = StageAndCommit();
  ASSERT_TRUE(committed.ok());
  auto req = Make<credentials::RevokeRequest>(kSecretLogin);
  *req.mutable_credential_set() = committed->credential_set();
  ASSERT_TRUE(provider_->Revoke(ctx_, req).ok());
  EXPECT_TRUE(fake_.passwords.empty());
  // Unknown to Azure now: success.
  ASSERT_TRUE(provider_->Revoke(ctx_, req).ok());

  struct Case {
    std::string name;
    std::function<void(credentials::RevokeRequest&)> edit;
    base::Code code;
    std::string prefix;
  };
  // Overwrites the key id in the internal data, which is where Revoke gets it, not from the
  // values.
  auto set_id = [](credentials::RevokeRequest& q, const std::string& v) {
    (*q.mutable_credential_set()->mutable_internal_data()->mutable_fields())["secret_id"].set_string_value(v);
  };
  // The Graph failure has to stay last, since fail_remove remains set afterwards. The password is
  // already gone by then, but the fake checks that flag before the key id, so the answer is the
  // 500 and not the unknown-key error that counts as success.
  const std::vector<Case> cases = {
      {"not a uuid", [&](auto& q) { set_id(q, "../../applications"); }, base::Code::DataLoss,
       "could not find secret id in credential set"},
      {"missing", [](auto& q) { q.mutable_credential_set()->mutable_internal_data()->mutable_fields()->erase("secret_id"); },
       base::Code::DataLoss, "could not find secret id in credential set"},
      {"no secret config", [](auto& q) { q.clear_credential_config(); }, base::Code::DataLoss,
       "invalid credential config type, expected *AppClientSecretCredentialConfig, got: <nil>"},
      {"empty app object id",
       [](auto& q) { (*q.mutable_credential_config()->mutable_fields())["app_object_id"].set_string_value(""); },
       base::Code::InvalidArgument, "app_object_id cannot be empty"},
      {"graph failure", [&](auto&) { fake_.fail_remove = true; }, base::Code::Internal, "internal err: InternalServerError: try later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = req;
    c.edit(q);
    auto res = provider_->Revoke(ctx_, q);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(base::CodeOf(res.error()), c.code);
    // Compares the start of the message, so text following the prefix is left open.
    EXPECT_EQ(Msg(res.error()).rfind(c.prefix, 0), 0u) << Msg(res.error());
  }
}

}  // namespace
}  // namespace credentialprovider::builtin::azureintegration
