/*
 * Runs the provider against an in-process HTTP server that keeps its keys in a vector, so the
 * tests can check the results, the requests sent and the keys left behind. The fixture points the
 * process-wide endpoints at that server before a step builds its client, and resets them
 * afterwards; tests sharing a process must therefore not overlap. Its teardown also searches the
 * captured log for secrets, which adds that check to each test using the fixture. The remaining
 * tests cover the formatting helpers and a bare client given oversized or deeply nested answers.
 */
#include "credentialprovider/builtin/confluent/confluent.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <map>
#include <mutex>

#include "base/io.h"
#include "credentialprovider/builtin/redact.h"
#include "base/strings.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::confluent {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

// A stand-in for the Confluent Cloud IAM v2 API on 127.0.0.1. It checks the
// basic credentials of every request and keeps the organization's keys.
class FakeConfluent {
 public:
  // The tests fill this by position: id, secret, display name, owner, then the role.
  struct Key {
    std::string id, secret, display_name, owner;
    bool admin = false;  // has OrganizationAdmin
  };

  FakeConfluent()
      : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  std::vector<httptest::ServerRequest> Requests() const { return server_.Requests(); }

  // Held by Handle for the whole request, including the after_create hook. A test must take it
  // when a request may still be running.
  std::mutex mu;
  std::vector<Key> keys;
  std::set<std::string> service_accounts{"sa-abc"};
  std::set<std::string> failing_deletes;  // key ids whose deletion answers 500
  // Smaller than the 100 the provider asks for, so a handful of keys already spreads over several
  // pages.
  int page_limit = 2;                     // keys per page at most
  std::string next_host;                  // overrides the host of next links
  // 0 turns this off. Otherwise it applies before the login check, so the credentials do not
  // matter.
  int force_status = 0;                   // answer every request with this status
  int next_id = 1;
  // Runs right after a key was created, before the answer goes out.
  std::function<void()> after_create;

 private:
  // The secret appears only in the answer to a creation. The fixed created_at is what the tests
  // expect back as "2024-03-05 10:11:12.5 +0000 UTC".
  static json KeyJSON(const Key& k, bool with_secret) {
    json spec = {{"display_name", k.display_name}, {"owner", {{"id", k.owner}, {"kind", "ServiceAccount"}}}};
    if (with_secret) spec["secret"] = k.secret;
    return {{"api_version", "iam/v2"},
            {"kind", "ApiKey"},
            {"id", k.id},
            {"metadata", {{"created_at", "2024-03-05T10:11:12.5Z"}}},
            {"spec", spec}};
  }

  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.headers = {{"Content-Type", "application/json"}};
    if (force_status) {
      w.status = force_status;
      // Gives a redirect somewhere to go, so that a client following it would behave differently
      // from one that stops.
      if (force_status >= 300 && force_status < 400) w.headers.emplace_back("Location", "https://elsewhere.example/");
      return;
    }
    // Authentication: a known key with the right secret.
    const Key* caller = nullptr;
    std::string auth = r.Header("Authorization"), decoded;
    if (auth.rfind("Basic ", 0) == 0 && base::Base64Decode(auth.substr(6), &decoded)) {
      // The login is split at the first colon, the counterpart of getConfluentAuth.
      auto colon = decoded.find(':');
      for (const auto& k : keys) {
        if (colon != std::string::npos && k.id == decoded.substr(0, colon) && k.secret == decoded.substr(colon + 1)) {
          caller = &k;
        }
      }
    }
    if (!caller) {
      w.status = 401;
      w.body = R"({"errors":[{"status":"401","detail":"Unauthorized"}]})";
      return;
    }
    auto q = r.target.find('?');
    std::string path = r.target.substr(0, q);
    auto query = neturl::ParseQuery(q == std::string::npos ? "" : r.target.substr(q + 1));
    // Answered before the role check, so a key without the admin role can list users. Created keys
    // have no role, and the provider's Test step depends on this.
    if (r.method == "GET" && path == "/iam/v2/users") {
      w.body = json{{"data", json::array({{{"id", "u-owner"}}})}, {"metadata", json::object()}}.dump();
      return;
    }
    // From here on the caller needs the role; PLAINKEY gets its 403 here.
    if (!caller->admin) {
      w.status = 403;
      w.body = R"({"errors":[{"status":"403","detail":"Forbidden Access"}]})";
      return;
    }
    if (r.method == "GET" && path.rfind("/iam/v2/service-accounts/", 0) == 0) {
      // 25 is the length of "/iam/v2/service-accounts/".
      std::string id = path.substr(25);
      if (!service_accounts.count(id)) {
        w.status = 404;
        return;
      }
      w.body = json{{"id", id}, {"display_name", "svc"}}.dump();
      return;
    }
    if (r.method == "GET" && path == "/iam/v2/api-keys") {
      // A token is "tok" plus the index of the first key on the page: "tok2" starts at index 2.
      // With page_size=100 and a limit of 2, each page holds two keys.
      int size = std::min(std::stoi(query.Get("page_size")), page_limit);
      size_t start = query.Get("page_token").empty() ? 0 : std::stoul(query.Get("page_token").substr(3));
      json data = json::array();
      for (size_t i = start; i < keys.size() && i < start + size; ++i) data.push_back(KeyJSON(keys[i], false));
      json meta = json::object();
      // A link is sent only while keys remain. With six keys, the page starting at 4 ends at 6 and
      // has none.
      if (start + size < keys.size()) {
        std::string host = next_host.empty() ? URL() : next_host;
        meta["next"] = host + "/iam/v2/api-keys?page_size=" + std::to_string(size) +
                       "&page_token=tok" + std::to_string(start + size);
      }
      w.body = json{{"data", data}, {"metadata", meta}}.dump();
      return;
    }
    if (r.method == "POST" && path == "/iam/v2/api-keys") {
      json body = json::parse(r.body);
      // The initializer leaves admin at its default, so a new key does not get the role.
      Key k{"NEWKEY" + std::to_string(next_id), "new-key-secret-" + std::to_string(next_id),
            body["spec"]["display_name"], body["spec"]["owner"]["id"]};
      ++next_id;
      // Stored before the hook runs, so a cancellation from the hook always leaves a key to clean
      // up.
      keys.push_back(k);
      if (after_create) after_create();
      w.status = 202;
      w.body = KeyJSON(k, true).dump();
      return;
    }
    if (path.rfind("/iam/v2/api-keys/", 0) == 0) {
      // 17 is the length of "/iam/v2/api-keys/". The rest is compared as it was sent, still
      // percent-encoded.
      std::string id = path.substr(17);
      auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.id == id; });
      if (it == keys.end()) {
        w.status = 404;
        w.body = R"({"errors":[{"status":"404","detail":"Not Found"}]})";
        return;
      }
      if (r.method == "GET") {
        w.body = KeyJSON(*it, false).dump();
      } else if (r.method == "DELETE") {
        // Leaves the key in place, so the test can see that it survived.
        if (failing_deletes.count(id)) {
          w.status = 500;
          return;
        }
        keys.erase(it);
        w.status = 204;
      } else if (r.method == "PATCH") {
        json body = json::parse(r.body);
        // Rejects a rename whose body names another key or whose spec holds more or less than one
        // field.
        if (body["id"] != id || body["spec"].size() != 1) {
          w.status = 400;
          return;
        }
        it->display_name = body["spec"]["display_name"];
        w.body = KeyJSON(*it, false).dump();
      }
      return;
    }
    w.status = 404;
  }

  // Declared last, so it is built after the state that Handle uses and destroyed before it.
  httptest::Server server_;
};

// The conversion result is dereferenced without a check, so this is for literals known to be JSON
// objects.
google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }
std::map<std::string, std::string> Values(const credentials::CredentialSet& s) {
  return {s.values().begin(), s.values().end()};
}

class ConfluentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two callers with the same owner: one with the role, and one that can log in but gets 403
    // from the key and account endpoints.
    fake_.keys.push_back({"ADMINKEY", "admin-secret", "integration", "u-owner", true});
    fake_.keys.push_back({"PLAINKEY", "plain-secret", "no-role", "u-owner", false});
    // The guarded transport refuses local addresses, so loopback is opened for this server's port
    // only.
    SetEndpointsForTesting(
        Endpoints{fake_.URL(), {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {fake_.Port()})}});
    // The Trace level lets the finer log lines reach the writer too, which makes the search in
    // TearDown meaningful.
    logs_ = std::make_shared<base::StringWriter>();
    logger_ = zeftlog::New(zeftlog::LoggerOptions{.Name = "confluent-test", .Level = zeftlog::Level::Trace,
                                                  .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    provider_ = *NewConfluentCredentialProvider();
  }
  // The Base64 form of the login is searched for as well, because it reveals the secret just as
  // the plain text does.
  void TearDown() override {
    SetEndpointsForTesting({});
    std::string out = logs_->str();
    for (const std::string& s : {std::string("admin-secret"), std::string("plain-secret"), std::string("new-key-secret"),
                                 base::Base64Encode("ADMINKEY:admin-secret")}) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
    }
  }

  google::protobuf::Struct Provider(const std::string& id = "ADMINKEY", const std::string& secret = "admin-secret") {
    return S({{"cloud_api_key_id", id}, {"cloud_api_secret", secret}});
  }

  // Stages with valid settings and a fixed owner, so that only the operation id varies between
  // tests.
  base::Result<credentials::StageResponse> Stage(const std::string& op) {
    credentials::StageRequest req;
    req.set_operation_id(op);
    *req.mutable_provider_config() = Provider();
    *req.mutable_credential_config() = S({{"service_account_id", "sa-abc"}});
    return provider_->Stage(ctx_, req);
  }

  FakeConfluent fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider_;
};

TEST_F(ConfluentTest, ValidateChecksKeyAndOwnerKinds) {
  struct Case {
    std::string key, secret;
    std::optional<std::string> account;
    base::Code code;
    std::string message;
    std::string field;
  };
  // Shared by ids with a wrong prefix and by the empty id. A bare "sa" is not among them: it
  // counts as a service account and fails at the lookup with 404.
  const std::string bad_id = "id is not a valid service account id or user account id";
  const std::vector<Case> cases = {
      {"ADMINKEY", "admin-secret", std::nullopt, base::Code::OK, "", ""},
      {"ADMINKEY", "admin-secret", "sa-abc", base::Code::OK, "", ""},
      {"ADMINKEY", "admin-secret", "u-owner", base::Code::OK, "", ""},
      {"ADMINKEY", "wrong", std::nullopt, base::Code::Unauthenticated,
       "invalid Confluent credentials: 401 Unauthorized", ""},
      {"PLAINKEY", "plain-secret", "sa-abc", base::Code::PermissionDenied,
       "invalid Confluent credentials: the API key should have OrganizationAdmin role: 403 Forbidden", ""},
      {"ADMINKEY", "admin-secret", "sa-gone", base::Code::NotFound, "service account id not found: 404 Not Found", ""},
      {"ADMINKEY", "admin-secret", "sa", base::Code::NotFound, "service account id not found: 404 Not Found", ""},
      {"ADMINKEY", "admin-secret", "u-other", base::Code::InvalidArgument,
       "user account id u-other does not match the user account id of the integration key", "service_account_id"},
      {"ADMINKEY", "admin-secret", "x-1", base::Code::InvalidArgument, bad_id, "service_account_id"},
      {"ADMINKEY", "admin-secret", "user-1", base::Code::InvalidArgument, bad_id, "service_account_id"},
      {"ADMINKEY", "admin-secret", "", base::Code::InvalidArgument, bad_id, "service_account_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.account.value_or("<none>"));
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = Provider(c.key, c.secret);
    // std::nullopt leaves credential_config unset, while "" sets it with an empty id; the first is
    // accepted and the second refused.
    if (c.account) *req.mutable_credential_config() = S({{"service_account_id", *c.account}});
    // The server's request list grows across cases, so only entries after this mark belong to the
    // current one.
    auto before = fake_.Requests().size();
    auto r = provider_->Validate(ctx_, req);
    if (c.code == base::Code::OK) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(base::CodeOf(r.error()), c.code);
      EXPECT_EQ(base::StatusOf(r.error())->message(), c.message);
      if (!c.field.empty()) {
        auto v = helpers::errorfmt::FieldViolations(r.error());
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0], std::make_pair(c.field, c.message));
      }
    }
    // Only service-account ids are looked up.
    auto reqs = fake_.Requests();
    bool asked = false;
    for (size_t i = before; i < reqs.size(); ++i) asked |= reqs[i].target.find("service-accounts") != std::string::npos;
    // A lookup is expected only once the key check has passed: "sa-abc" with PLAINKEY stops at the
    // 403 and no account is asked for.
    EXPECT_EQ(asked, c.account && c.account->rfind("sa", 0) == 0 && c.key == "ADMINKEY" && c.secret != "wrong");
  }
  // The integration key reads itself with its own basic credentials.
  auto first = fake_.Requests().at(0);
  EXPECT_EQ(first.target, "/iam/v2/api-keys/ADMINKEY");
  EXPECT_EQ(first.Header("Authorization"), "Basic " + base::Base64Encode("ADMINKEY:admin-secret"));
}

TEST_F(ConfluentTest, StatusMappingOfAnswersAndFailures) {
  struct Case {
    int status;
    base::Code code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {429, base::Code::ResourceExhausted, "confluent api rate limited: 429 Too Many Requests"},
      {500, base::Code::Unavailable, "could not validate Confluent credentials: 500 Internal Server Error"},
      {302, base::Code::Unavailable, "could not validate Confluent credentials: 302 Found"},  // not followed
  };
  for (const auto& c : cases) {
    fake_.force_status = c.status;
    auto before = fake_.Requests().size();
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = Provider();
    auto r = provider_->Validate(ctx_, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code);
    EXPECT_EQ(base::StatusOf(r.error())->message(), c.message);
    // Exactly one more request shows that the call was neither repeated nor, for 302, redirected.
    EXPECT_EQ(fake_.Requests().size(), before + 1);
  }
  // A cancelled request: Canceled with the step's text.
  fake_.force_status = 0;
  {
    // Cancelled before the step starts, so the failure carries no HTTP status and the message ends
    // without the placeholder.
    auto [cctx, cancel] = base::WithCancel(ctx_);
    cancel();
    credentials::ValidateRequest creq;
    *creq.mutable_provider_config() = Provider();
    auto cr = provider_->Validate(cctx, creq);
    ASSERT_FALSE(cr.ok());
    EXPECT_EQ(base::CodeOf(cr.error()), base::Code::Canceled);
    EXPECT_EQ(base::StatusOf(cr.error())->message(), "could not validate Confluent credentials");
  }
  // No answer at all (the guard refuses the local address): Internal, text without a placeholder.
  SetEndpointsForTesting(Endpoints{fake_.URL(), {}});
  // The same provider can be used again because each step builds a new client, which picks up the
  // endpoints without the loopback exception.
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = Provider();
  auto r = provider_->Validate(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(base::StatusOf(r.error())->message(), "could not validate Confluent credentials");
  // The reason for the refusal appears in the log, while the status message keeps only the general
  // text.
  EXPECT_NE(logs_->str().find("prohibited"), std::string::npos);

  // The id "K" passes the identifier check, so this failure comes from the transport and shows the
  // same trimming of the text in Revoke.
  credentials::RevokeRequest rv;
  *rv.mutable_provider_config() = Provider();
  (*rv.mutable_credential_set()->mutable_values())["cloud_api_key_id"] = "K";
  auto rr = provider_->Revoke(ctx_, rv);
  EXPECT_EQ(base::StatusOf(rr.error())->message(), "unable to revoke confluent cloud api key");
}

TEST_F(ConfluentTest, StageCleansUpStagedKeysOnEveryPageAndCommitRenames) {
  const std::string staged = "tresk-secrets/op-1.staged";
  // Together with the two fixture keys this makes three pages of two: ADMINKEY and PLAINKEY, OLD1
  // and OTHER, OLD2 and STUCK.
  fake_.keys.push_back({"OLD1", "old-secret-1", staged, "sa-abc", false});
  fake_.keys.push_back({"OTHER", "other-secret", "tresk-secrets/op-2.staged", "sa-abc", false});
  fake_.keys.push_back({"OLD2", "old-secret-2", staged, "sa-abc", false});  // third page
  fake_.keys.push_back({"STUCK", "old-secret-3", staged, "sa-abc", false});
  fake_.failing_deletes = {"STUCK"};

  auto bad = Stage("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::CodeOf(bad.error()), base::Code::InvalidArgument);
  EXPECT_EQ(base::StatusOf(bad.error())->message(), "operation id cannot be empty");
  // The empty operation id is refused before anything is sent.
  EXPECT_TRUE(fake_.Requests().empty());

  auto r = Stage("op-1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& set = r->credential_set();
  EXPECT_EQ(set.values().at("cloud_api_key_id"), "NEWKEY1");
  EXPECT_EQ(set.values().at("cloud_api_secret"), "new-key-secret-1");
  EXPECT_EQ(set.internal_data().fields().at("display_name").string_value(), staged);
  EXPECT_EQ(set.internal_data().fields().at("date_created").string_value(), "2024-03-05 10:11:12.5 +0000 UTC");
  EXPECT_EQ(set.internal_data().fields().at("service_account_id").string_value(), "sa-abc");
  EXPECT_FALSE(set.has_audit_data());

  std::vector<std::string> ids;
  for (const auto& k : fake_.keys) ids.push_back(k.id);
  // OLD1 and OLD2 are gone, OTHER belongs to another operation and stays, and STUCK remains
  // because its deletion fails, which did not stop the new key.
  EXPECT_EQ(ids, (std::vector<std::string>{"ADMINKEY", "PLAINKEY", "OTHER", "STUCK", "NEWKEY1"}));
  std::vector<std::string> lists;
  for (const auto& q : fake_.Requests()) {
    if (q.method == "GET" && q.target.rfind("/iam/v2/api-keys?", 0) == 0) lists.push_back(q.target);
  }
  // The server's links say page_size=2, yet the requests keep 100: only the token is taken from a
  // link. The third page has no link, so the listing ends there.
  EXPECT_EQ(lists, (std::vector<std::string>{"/iam/v2/api-keys?page_size=100",
                                             "/iam/v2/api-keys?page_size=100&page_token=tok2",
                                             "/iam/v2/api-keys?page_size=100&page_token=tok4"}));
  auto logs = logs_->str();
  EXPECT_NE(logs.find("found staged credential, deleting"), std::string::npos);
  EXPECT_NE(logs.find("failed to delete half committed credential"), std::string::npos);
  // The creation is the last request, which means the leftovers were handled before the new key
  // existed.
  auto create = fake_.Requests().back();
  EXPECT_EQ(json::parse(create.body),
            json::parse(R"({"spec":{"display_name":"tresk-secrets/op-1.staged","owner":{"id":"sa-abc"}}})"));

  // Commit: the staged name becomes the final one, values unchanged.
  credentials::CommitRequest c;
  c.set_operation_id("op-1");
  *c.mutable_provider_config() = Provider();
  *c.mutable_credential_set() = set;
  auto cr = provider_->Commit(ctx_, c);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  // The id and secret must come through Commit untouched; only the name in the internal data
  // differs.
  EXPECT_EQ(Values(cr->credential_set()), Values(set));
  EXPECT_EQ(cr->credential_set().internal_data().fields().at("display_name").string_value(), "tresk-secrets/op-1");
  EXPECT_EQ(cr->credential_set().internal_data().fields().at("date_created").string_value(),
            "2024-03-05 10:11:12.5 +0000 UTC");
  // The new key is the last one in the server's list, so this checks the rename on the server and
  // not just in the answer.
  EXPECT_EQ(fake_.keys.back().display_name, "tresk-secrets/op-1");

  // Commit refusals before any call.
  struct Bad {
    // The fields describe the request: std::nullopt sends no credential set, and an empty map
    // sends one without values.
    std::string op;
    std::optional<std::map<std::string, std::string>> values;
    std::string message;
  };
  for (const auto& b : std::vector<Bad>{{"", std::map<std::string, std::string>{}, "operation id cannot be empty"},
                                        {"op-1", std::nullopt, "no credentials provided"},
                                        {"op-1", std::map<std::string, std::string>{{"cloud_api_key_id", ""}},
                                         "cloud_api_key_id cannot be empty"}}) {
    credentials::CommitRequest bc;
    bc.set_operation_id(b.op);
    if (b.values) {
      for (const auto& [k, v] : *b.values) (*bc.mutable_credential_set()->mutable_values())[k] = v;
      // Touching the mutable field marks the set as present even when the loop added nothing.
      bc.mutable_credential_set();
    }
    auto br = provider_->Commit(ctx_, bc);
    ASSERT_FALSE(br.ok());
    EXPECT_EQ(base::CodeOf(br.error()), base::Code::InvalidArgument);
    EXPECT_EQ(base::StatusOf(br.error())->message(), b.message);
  }
}

TEST_F(ConfluentTest, StageCancelledAfterTheKeyWasMadeRemovesIt) {
  // With the 200 ms delay the client can give up before the answer arrives, and the key has to be
  // found by its name. Without it the answer may still arrive and bring the id.
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "the answer comes after the cancellation" : "cancelled as the answer goes out");
    // A structured binding cannot be captured directly by a C++17 lambda, so the hook below copies
    // cancel through an init-capture.
    auto [cctx, cancel] = base::WithCancel(ctx_);
    // The platform gives up while Confluent makes the key.
    fake_.after_create = [late, cancel = cancel] {
      cancel();
      if (late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    };
    credentials::StageRequest req;
    req.set_operation_id("op-c");
    *req.mutable_provider_config() = Provider();
    *req.mutable_credential_config() = S({{"service_account_id", "sa-abc"}});
    auto r = provider_->Stage(cctx, req);
    fake_.after_create = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
    EXPECT_EQ(base::StatusOf(r.error())->message(), "unable to stage new Confluent API Key");
    // A handler thread may still be at work after a cancelled call, so the key list is read under
    // the server's lock.
    std::lock_guard<std::mutex> lk(fake_.mu);
    for (const auto& k : fake_.keys) EXPECT_NE(k.display_name, "tresk-secrets/op-c.staged") << k.id;
  }
  EXPECT_NE(logs_->str().find("deleted the key of a cancelled stage"), std::string::npos) << logs_->str();
  // This text is logged at error level when a cleanup deletion fails, so its absence shows that
  // both rounds cleaned up.
  EXPECT_EQ(logs_->str().find("left a staged key behind"), std::string::npos) << logs_->str();
}

TEST_F(ConfluentTest, NextLinkElsewhereIsNotFollowed) {
  // Six keys in all would need three pages, so stopping after one listing shows that the foreign
  // link ended it.
  for (int i = 0; i < 4; ++i) fake_.keys.push_back({"K" + std::to_string(i), "s", "x", "sa-abc", false});
  fake_.next_host = "http://evil.example";
  // Staging still succeeds: a link that is not followed ends the listing and is not an error.
  ASSERT_TRUE(Stage("op-9").ok());
  int lists = 0;
  for (const auto& q : fake_.Requests()) lists += q.target.rfind("/iam/v2/api-keys?", 0) == 0;
  EXPECT_EQ(lists, 1);
}

TEST_F(ConfluentTest, TestAndRevoke) {
  auto staged = Stage("op-3");
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  credentials::TestRequest t;
  *t.mutable_credential_set() = staged->credential_set();
  auto tr = provider_->Test(ctx_, t);
  ASSERT_TRUE(tr.ok()) << tr.error().Message();
  EXPECT_TRUE(tr->active());
  // The new key asks for a single user and has no admin role on the server.
  EXPECT_EQ(fake_.Requests().back().target, "/iam/v2/users?page_size=1");

  (*t.mutable_credential_set()->mutable_values())["cloud_api_secret"] = "wrong";
  tr = provider_->Test(ctx_, t);
  ASSERT_FALSE(tr.ok());
  // A 401 for the generated key gives Unavailable, not the Unauthenticated used when the
  // integration key is refused.
  EXPECT_EQ(base::CodeOf(tr.error()), base::Code::Unavailable);
  EXPECT_EQ(base::StatusOf(tr.error())->message(),
            "the generated Confluent cloud api key is not usable: 401 Unauthorized");
  EXPECT_EQ(base::StatusOf(provider_->Test(ctx_, credentials::TestRequest()).error())->message(),
            "no credentials provided");

  credentials::RevokeRequest rv;
  *rv.mutable_provider_config() = Provider();
  *rv.mutable_credential_set() = staged->credential_set();
  ASSERT_TRUE(provider_->Revoke(ctx_, rv).ok());
  EXPECT_EQ(fake_.Requests().back().method, "DELETE");
  EXPECT_EQ(fake_.Requests().back().target, "/iam/v2/api-keys/NEWKEY1");
  // Gone already: not tolerated.
  auto again = provider_->Revoke(ctx_, rv);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(base::CodeOf(again.error()), base::Code::Unavailable);
  EXPECT_EQ(base::StatusOf(again.error())->message(), "unable to revoke confluent cloud api key: 404 Not Found");
  // Ids travel as one path segment; one that cannot be one is refused
  // before Confluent is asked.
  (*rv.mutable_credential_set()->mutable_values())["cloud_api_key_id"] = "key?x#1 2";
  // The call fails because no such key exists, but the recorded target shows the encoding: "?"
  // became %3F, "#" became %23 and the space %20.
  ASSERT_FALSE(provider_->Revoke(ctx_, rv).ok());
  EXPECT_EQ(fake_.Requests().back().target, "/iam/v2/api-keys/key%3Fx%231%202");
  size_t before = fake_.Requests().size();
  (*rv.mutable_credential_set()->mutable_values())["cloud_api_key_id"] = "../service-accounts/sa-abc";
  auto slash = provider_->Revoke(ctx_, rv);
  EXPECT_EQ(base::CodeOf(slash.error()), base::Code::InvalidArgument);
  EXPECT_EQ(base::StatusOf(slash.error())->message(), "cloud_api_key_id cannot contain \"/\"");
  // An unchanged request count shows that the id with slashes was refused locally.
  EXPECT_EQ(fake_.Requests().size(), before);

  // Has no credential set either; DataLoss comes back because Revoke decodes the configuration
  // first.
  credentials::RevokeRequest bad;
  *bad.mutable_provider_config() = S({{"cloud_api_key_id", 5}});
  auto br = provider_->Revoke(ctx_, bad);
  EXPECT_EQ(base::CodeOf(br.error()), base::Code::DataLoss);
  EXPECT_EQ(base::StatusOf(br.error())->message().rfind("could not unmarshal authentication parameters: ", 0), 0u);
  // The provider does not override Describe, so the generated base class answers.
  EXPECT_EQ(base::CodeOf(provider_->Describe(ctx_, credentials::DescribeRequest()).error()),
            base::Code::Unimplemented);
}

TEST(ConfluentFormat, CreatedAt) {
  EXPECT_EQ(FormatCreatedAt(std::nullopt), "0001-01-01 00:00:00 +0000 UTC");
  EXPECT_EQ(FormatCreatedAt("2024-03-05T10:11:12Z"), "2024-03-05 10:11:12 +0000 UTC");
  EXPECT_EQ(FormatCreatedAt("2024-03-05T10:11:12.123456789Z"), "2024-03-05 10:11:12.123456789 +0000 UTC");
  // The fraction .120 loses its trailing zero, and the offset serves as the zone's name as well,
  // so it is printed twice.
  EXPECT_EQ(FormatCreatedAt("2024-03-05T10:11:12.120-02:30"), "2024-03-05 10:11:12.12 -0230 -0230");
  // The Base64 form of "id:secret".
  EXPECT_EQ(getConfluentAuth("id", "secret"), "aWQ6c2VjcmV0");
}

// Confluent's answers are outside input: each costs at most the 1 MiB cap;
// an error answer is named by its status alone.
TEST(ConfluentHostileAnswers, BoundedMemoryAndErrorTexts) {
  for (const auto& a : httptest::HostileAnswers()) {
    httptest::Server srv([&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
      w.status = a.status;
      w.headers = {{"Content-Type", "application/json"}};
      w.body = *a.body;
    });
    SetEndpointsForTesting(Endpoints{srv.URL(), {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {srv.Port()})}});
    // Uses the client without the provider around it, so the errors are seen before MapCallError
    // rewords them.
    auto client = confluentClientFactoryImpl().NewConfluentClient("KEY", "secret");
    auto r = client->GetApiKey(base::Context(), "k1");
    // Reset before the assertions, because a failed ASSERT leaves the test at once and would keep
    // the endpoints pointed at a server that is gone.
    SetEndpointsForTesting({});
    ASSERT_FALSE(r.ok()) << a.name;
    std::string text = r.error().Message();
    // A small bound on the text shows that the answer's body is not quoted in it.
    EXPECT_LT(text.size(), 300u) << a.name;
    if (a.status == 200) {
      // 1 << 20 is 1048576 bytes. A longer body fails on its size; the other bodies sent with 200
      // must fail on nesting depth.
      EXPECT_NE(text.find(a.body->size() > (1 << 20) ? "response body larger than 1048576 bytes"
                                                       : "JSON nested deeper than 64 levels"),
                std::string::npos)
          << a.name << ": " << text;
    } else {
      EXPECT_EQ(base::HTTPStatusOf(r.error()), 400) << a.name;
    }
  }
}
// The secret of the key a step creates is a secret of that step from the
// moment the answer is read, and the Basic login the step sends is one too.
TEST_F(ConfluentTest, TheNewKeysSecretAndTheLoginAreSecretsOfTheStep) {
  // Kept by the test as well, so it can ask after the step which texts were registered as secrets.
  auto secrets = std::make_shared<base::Redactor>();
  ctx_ = WithSecrets(ctx_, secrets);  // as the provider table does for every step
  auto r = Stage("op-9");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string id = r->credential_set().values().at("cloud_api_key_id");
  const std::string secret = r->credential_set().values().at("cloud_api_secret");
  ASSERT_FALSE(secret.empty());
  // The key id sits in the same text and must come through unchanged, which shows that only the
  // two registered secrets are replaced.
  EXPECT_EQ(secrets->Redact(secret + " " + base::Base64Encode("ADMINKEY:admin-secret") + " " + id),
            "[redacted] [redacted] " + id);
}

}  // namespace
}  // namespace credentialprovider::builtin::confluent
