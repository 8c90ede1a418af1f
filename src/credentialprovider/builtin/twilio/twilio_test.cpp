#include "credentialprovider/builtin/twilio/twilio.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "credentialprovider/builtin/redact.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::twilio {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using namespace std::chrono_literals;
using nlohmann::json;

// A stand-in for the Twilio REST API (keys and messages of account AC123) on
// 127.0.0.1, answering in Twilio's shapes and error codes.
class FakeTwilio {
 public:
  // Inside this class the name hides the provider's own Key model. A key with main unset may list
  // messages but is refused on the key endpoints.
  struct Key {
    std::string sid, secret, friendly_name;
    bool main = false;
  };

  FakeTwilio() : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  std::vector<httptest::ServerRequest> Requests() const { return server_.Requests(); }

  // Handle holds this from just after the before hook until the answer is filled in, so requests
  // are answered one at a time and after_create runs with it held. A hook that locked it again
  // would deadlock.
  std::mutex mu;
  std::vector<Key> keys;
  // Sids whose DELETE is answered with 500 and code 20500 while the key stays in the list.
  std::set<std::string> failing_deletes;
  // Upper bound on a page whatever PageSize asks for: a request for 50 still gets 2 keys, so a
  // handful of keys is enough to force paging.
  int page_limit = 2;
  bool absolute_next = false;  // next_page_uri written with a foreign host
  int force_code = 0;          // answer every request with this Twilio error code (status 400)
  int next_id = 1;
  // Runs before a request is answered (outside the lock); set before use.
  std::function<void(const httptest::ServerRequest&)> before;
  // Runs right after a key was created, before the answer goes out.
  std::function<void()> after_create;

 private:
  // Writes the status both as the HTTP status and into the body, next to Twilio's code. It returns
  // void so that Handle can answer and leave in one statement.
  static void Fail(httptest::ServerResponse& w, int status, int code, const std::string& message) {
    w.status = status;
    w.body = json{{"code", code},
                  {"message", message},
                  {"more_info", "https://www.twilio.com/docs/errors/" + std::to_string(code)},
                  {"status", status}}
                 .dump();
  }
  // Leaves the secret out, as listings and renames must not reveal it; the creation branch adds it
  // to its own answer.
  static json KeyJSON(const Key& k) {
    return {{"sid", k.sid},
            {"friendly_name", k.friendly_name},
            {"date_created", "Mon, 13 Jun 2016 22:50:08 +0000"},
            {"date_updated", "Mon, 13 Jun 2016 22:50:08 +0000"}};
  }

  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    if (before) before(r);
    std::lock_guard<std::mutex> lk(mu);
    w.headers = {{"Content-Type", "application/json"}};
    // Comes before authentication, so a forced code hides whatever the credentials would have
    // produced.
    if (force_code) return Fail(w, 400, force_code, "Something else went wrong");
    // Points into keys, so it is valid only until that vector changes. The last use is the check
    // of main below, ahead of the push_back and erase.
    const Key* caller = nullptr;
    std::string auth = r.Header("Authorization"), decoded;
    if (auth.rfind("Basic ", 0) == 0 && base::Base64Decode(auth.substr(6), &decoded)) {
      for (const auto& k : keys) {
        if (decoded == k.sid + ":" + k.secret) caller = &k;
      }
    }
    if (!caller) return Fail(w, 401, 20003, "Authenticate");
    auto q = r.target.find('?');
    // Without a query q is npos, and substr then yields the whole target.
    std::string path = r.target.substr(0, q);
    auto query = neturl::ParseQuery(q == std::string::npos ? "" : r.target.substr(q + 1));
    const std::string prefix = "/2010-04-01/Accounts/AC123";
    // The slash after the prefix matters: without it an account such as AC1234 would match as
    // well.
    if (path.rfind(prefix + "/", 0) != 0) return Fail(w, 404, 20404, "The requested resource was not found");
    path = path.substr(prefix.size());
    // Answered before the check for a main key, because a freshly created key is a standard one
    // and must still be able to prove that it works.
    if (r.method == "GET" && path == "/Messages.json") {
      w.body = json{{"messages", json::array()}, {"next_page_uri", nullptr}}.dump();
      return;
    }
    if (!caller->main) return Fail(w, 401, 20403, "This API key is not authorized to access this resource");
    if (r.method == "GET" && path == "/Keys.json") {
      // PageSize is required here, since stoul throws on an empty string. The next link repeats
      // the reduced size, so page offsets stay consistent across a listing.
      size_t size = std::min<size_t>(std::stoul(query.Get("PageSize")), page_limit);
      size_t page = query.Get("Page").empty() ? 0 : std::stoul(query.Get("Page"));
      json list = json::array();
      for (size_t i = page * size; i < keys.size() && i < (page + 1) * size; ++i) list.push_back(KeyJSON(keys[i]));
      json next = nullptr;
      // With 6 keys and size 2, page 0 gives 2 < 6 and links to Page=1 with token PA0, while page
      // 2 gives 6 < 6, which is false, and ends the listing with null. The token is not read back;
      // it shows in the recorded targets that the client followed the link as given.
      if ((page + 1) * size < keys.size()) {
        next = (absolute_next ? "https://evil.example" : "") + prefix + "/Keys.json?PageSize=" +
               std::to_string(size) + "&Page=" + std::to_string(page + 1) + "&PageToken=PA" + std::to_string(page);
      }
      w.body = json{{"keys", list}, {"next_page_uri", next}, {"page", page}}.dump();
      return;
    }
    auto form = neturl::ParseQuery(r.body);
    if (r.method == "POST" && path == "/Keys.json") {
      if (r.Header("Content-Type") != "application/x-www-form-urlencoded") return Fail(w, 400, 20001, "bad form");
      // The initialiser stops before main, so created keys are standard ones. Sids and secrets
      // share the counter, which lets tests predict SKNEW1 and new-key-secret-1.
      Key k{"SKNEW" + std::to_string(next_id), "new-key-secret-" + std::to_string(next_id),
            form.Get("FriendlyName")};
      ++next_id;
      keys.push_back(k);
      // The key is already in the list here, so a caller that gives up now leaves a real key
      // behind unless it cleans up.
      if (after_create) after_create();
      w.status = 201;
      json j = KeyJSON(k);
      j["secret"] = k.secret;
      w.body = j.dump();
      return;
    }
    // The 11 characters are "/Keys/" (6) plus ".json" (5). "/Keys/SKNEW1.json" has 17, so the sid
    // is the 6 characters from offset 6. The sid is compared as it was sent, without
    // percent-decoding.
    if (path.rfind("/Keys/", 0) == 0 && path.size() > 11) {
      std::string sid = path.substr(6, path.size() - 11);
      auto it = std::find_if(keys.begin(), keys.end(), [&](const Key& k) { return k.sid == sid; });
      if (it == keys.end()) return Fail(w, 404, 20404, "The requested resource was not found");
      if (r.method == "DELETE") {
        if (failing_deletes.count(sid)) return Fail(w, 500, 20500, "Internal Server Error");
        keys.erase(it);
        w.status = 204;
        w.body.clear();
        return;
      }
      if (r.method == "POST") {
        it->friendly_name = form.Get("FriendlyName");
        w.body = KeyJSON(*it).dump();
        return;
      }
    }
    Fail(w, 404, 20404, "The requested resource was not found");
  }

  // Declared last so that it is built after the state Handle uses and destroyed before it.
  httptest::Server server_;
};

// The result is dereferenced unchecked, so pass only JSON that converts to a Struct.
google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }
// Returns the status text alone, which is what the provider's callers see, rather than the error's
// full Message().
std::string Msg(const base::Error& e) { return base::StatusOf(e)->message(); }

// Members are destroyed in reverse order, so the provider goes before the server it talks to. The
// endpoints are process-wide, which is why they are set before the provider is used and reset in
// TearDown.
class TwilioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.keys.push_back({"SKMAIN", "main-secret", "integration", true});
    fake_.keys.push_back({"SKSTD", "standard-secret", "standard", false});
    SetEndpointsForTesting(
        Endpoints{fake_.URL(), {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {fake_.Port()})}});
    logs_ = std::make_shared<base::StringWriter>();
    // Trace level with captured output lets TearDown examine what was logged at any level.
    logger_ =
        zeftlog::New(zeftlog::LoggerOptions{.Name = "twilio-test", .Level = zeftlog::Level::Trace, .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    provider_ = *NewTwilioRotationProvider();
  }
  void TearDown() override {
    SetEndpointsForTesting({});
    std::string out = logs_->str();
    // The prefix "new-key-secret" covers every key the server creates. The Base64 login is
    // searched separately because the plain secret does not appear in it.
    for (const std::string& s : {std::string("main-secret"), std::string("standard-secret"),
                                std::string("new-key-secret"), base::Base64Encode("SKMAIN:main-secret")}) {
      EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
    }
  }

  static google::protobuf::Struct Provider(const std::string& sid = "SKMAIN",
                                           const std::string& secret = "main-secret") {
    return S({{"account_sid", "AC123"}, {"api_key_sid", sid}, {"api_key_secret", secret}});
  }
  base::Result<credentials::StageResponse> Stage(const std::string& op) {
    credentials::StageRequest req;
    req.set_operation_id(op);
    *req.mutable_provider_config() = Provider();
    return provider_->Stage(ctx_, req);
  }

  FakeTwilio fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider_;
};

TEST_F(TwilioTest, ValidateMapsTwilioCodes) {
  struct Case {
    std::string sid, secret;
    // Zero lets the server judge the credentials itself; any other value replaces its answer.
    int force_code;
    base::Code code;
    std::string message;
  };
  // The refusals cover three outcomes: 20403 becomes PermissionDenied with a hint about the key
  // type, 20003 becomes Unauthenticated, and an unexpected code such as 20429 becomes Internal
  // with a generic text.
  const std::vector<Case> cases = {
      {"SKMAIN", "main-secret", 0, base::Code::OK, ""},
      {"SKSTD", "standard-secret", 0, base::Code::PermissionDenied,
       "invalid Twilio credentials: an API key of type 'Main' is required"},
      {"SKMAIN", "wrong", 0, base::Code::Unauthenticated, "invalid Twilio credentials"},
      {"SKMAIN", "main-secret", 20429, base::Code::Internal, "could not validate Twilio credentials"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + " " + std::to_string(c.force_code));
    fake_.force_code = c.force_code;
    credentials::ValidateRequest req;
    *req.mutable_provider_config() = Provider(c.sid, c.secret);
    auto r = provider_->Validate(ctx_, req);
    if (c.code == base::Code::OK) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      // Validation lists a single key. Listing keys needs a main key, so this one read checks both
      // the login and the key type.
      EXPECT_EQ(fake_.Requests().back().target, "/2010-04-01/Accounts/AC123/Keys.json?PageSize=1");
      EXPECT_EQ(fake_.Requests().back().Header("Authorization"),
                "Basic " + base::Base64Encode("SKMAIN:main-secret"));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(base::CodeOf(r.error()), c.code);
      EXPECT_EQ(Msg(r.error()), c.message);
    }
  }
  // A cancelled request: Canceled.
  fake_.force_code = 0;
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  credentials::ValidateRequest creq;
  *creq.mutable_provider_config() = Provider();
  auto cr = provider_->Validate(cctx, creq);
  ASSERT_FALSE(cr.ok());
  EXPECT_EQ(base::CodeOf(cr.error()), base::Code::Canceled);
  // The text is the same as for an unexpected code; only the status code tells a cancellation
  // apart.
  EXPECT_EQ(Msg(cr.error()), "could not validate Twilio credentials");
  // The Twilio message of an unexpected code is only logged.
  EXPECT_NE(logs_->str().find("Something else went wrong"), std::string::npos);
}

// Proves that cancelling interrupts a request already waiting for its answer, not just one that
// has yet to start.
TEST_F(TwilioTest, CancelStopsAWaitForAnAnswer) {
  // Twilio takes the request and never answers. The server's thread may
  // still be inside the wait when the test ends, so what it waits on is
  // shared with it rather than living on this stack.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  fake_.before = [gate](const httptest::ServerRequest&) {
    std::unique_lock<std::mutex> l(gate->mu);
    // The 10 s limit frees the server's thread even if nobody opens the gate. A Validate that
    // ignored the cancellation would wait that long and miss the 400 ms bound below.
    gate->cv.wait_for(l, 10s, [&] { return gate->released; });
  };
  auto [cctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  credentials::ValidateRequest req;
  *req.mutable_provider_config() = Provider();
  auto start = base::Clock::now();
  auto r = provider_->Validate(cctx, req);
  auto took = base::Clock::now() - start;
  // Must come before the first ASSERT: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  canceller.join();
  {
    // Setting the flag under the mutex keeps the waiter from missing the wake-up between testing
    // the flag and going to sleep.
    std::lock_guard<std::mutex> l(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
  EXPECT_EQ(Msg(r.error()), "could not validate Twilio credentials");
  // The cancellation comes at about 300 ms, which leaves roughly 100 ms for Validate to return.
  EXPECT_LT(took, 400ms);
}

// A key made for a stage that was then cancelled must not stay in the account, since the caller
// never learns its sid or secret.
TEST_F(TwilioTest, StageCancelledAfterTheKeyWasMadeRemovesIt) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "the answer comes after the cancellation" : "cancelled as the answer goes out");
    auto [cctx, cancel] = base::WithCancel(ctx_);
    // The platform gives up while Twilio makes the key.
    fake_.after_create = [late, cancel = cancel] {
      cancel();
      // Sleeps on the server's thread with mu held, so the creation's answer goes out 200 ms after
      // the cancellation and a cleanup request has to wait for it.
      if (late) std::this_thread::sleep_for(200ms);
    };
    credentials::StageRequest req;
    req.set_operation_id("op-c");
    *req.mutable_provider_config() = Provider();
    auto r = provider_->Stage(cctx, req);
    fake_.after_create = nullptr;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::Canceled);
    EXPECT_EQ(Msg(r.error()), "unable to stage new Twilio API key");
    std::lock_guard<std::mutex> lk(fake_.mu);
    // Checks by name, since the key's sid differs between the two rounds (SKNEW1, then SKNEW2).
    for (const auto& k : fake_.keys) EXPECT_NE(k.friendly_name, "tresk-secrets/op-c.staged") << k.sid;
  }
  EXPECT_NE(logs_->str().find("deleted the key of a cancelled stage"), std::string::npos) << logs_->str();
  EXPECT_EQ(logs_->str().find("left a staged key behind"), std::string::npos) << logs_->str();
}

// Follows one operation through a retry: leftovers of earlier attempts are deleted, a new key is
// created under the staged name, and Commit renames it to the name without the suffix.
TEST_F(TwilioTest, StageCleansUpOnEveryPageThenCommitRenames) {
  const std::string staged = "tresk-secrets/op-1.staged";
  // With the two keys from SetUp this makes 6 keys, or three pages of 2. SKOTHER belongs to
  // another operation and must survive; SKSTUCK refuses deletion, which must not fail the stage.
  fake_.keys.push_back({"SKOLD1", "old-1", staged});
  fake_.keys.push_back({"SKOTHER", "other", "tresk-secrets/op-2.staged"});
  fake_.keys.push_back({"SKOLD2", "old-2", staged});  // third page
  fake_.keys.push_back({"SKSTUCK", "old-3", staged});
  fake_.failing_deletes = {"SKSTUCK"};

  auto bad = Stage("");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(base::CodeOf(bad.error()), base::Code::InvalidArgument);
  EXPECT_EQ(Msg(bad.error()), "operation id cannot be empty");
  // An empty operation id is refused before anything is sent to Twilio.
  EXPECT_TRUE(fake_.Requests().empty());

  auto r = Stage("op-1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Refers into r, so r must stay alive and unassigned until the commit request has copied the
  // set.
  const auto& set = r->credential_set();
  EXPECT_EQ(set.values().at("api_key_sid"), "SKNEW1");
  EXPECT_EQ(set.values().at("api_key_secret"), "new-key-secret-1");
  EXPECT_EQ(set.values().size(), 2u);
  const auto& internal = set.internal_data().fields();
  EXPECT_EQ(internal.at("account_sid").string_value(), "AC123");
  EXPECT_EQ(internal.at("date_created").string_value(), "Mon, 13 Jun 2016 22:50:08 +0000");
  EXPECT_EQ(internal.at("friendly_name").string_value(), staged);
  EXPECT_FALSE(set.has_audit_data());

  std::vector<std::string> sids;
  for (const auto& k : fake_.keys) sids.push_back(k.sid);
  // SKOLD2 disappears only if the whole listing is read before deleting. Removing SKOLD1 after
  // page 1 would shift SKOLD2 to index 3, and page 2, which starts at index 4, would skip it.
  EXPECT_EQ(sids, (std::vector<std::string>{"SKMAIN", "SKSTD", "SKOTHER", "SKSTUCK", "SKNEW1"}));
  std::vector<std::string> lists;
  for (const auto& q : fake_.Requests()) {
    if (q.method == "GET") lists.push_back(q.target);
  }
  EXPECT_EQ(lists, (std::vector<std::string>{
                       "/2010-04-01/Accounts/AC123/Keys.json?PageSize=50",
                       "/2010-04-01/Accounts/AC123/Keys.json?PageSize=2&Page=1&PageToken=PA0",
                       "/2010-04-01/Accounts/AC123/Keys.json?PageSize=2&Page=2&PageToken=PA1"}));
  EXPECT_EQ(fake_.Requests().back().body, "FriendlyName=tresk-secrets%2Fop-1.staged");
  EXPECT_NE(logs_->str().find("found staged credential, deleting"), std::string::npos);
  EXPECT_NE(logs_->str().find("failed to delete half committed credential"), std::string::npos);

  credentials::CommitRequest c;
  c.set_operation_id("op-1");
  *c.mutable_provider_config() = Provider();
  *c.mutable_credential_set() = set;
  auto cr = provider_->Commit(ctx_, c);
  ASSERT_TRUE(cr.ok()) << cr.error().Message();
  // The answer to a rename carries no secret, so Commit has to take it from the credential set it
  // was given.
  EXPECT_EQ(cr->credential_set().values().at("api_key_secret"), "new-key-secret-1");
  EXPECT_EQ(cr->credential_set().internal_data().fields().at("friendly_name").string_value(), "tresk-secrets/op-1");
  EXPECT_EQ(cr->credential_set().internal_data().fields().at("account_sid").string_value(), "AC123");
  EXPECT_EQ(fake_.keys.back().friendly_name, "tresk-secrets/op-1");
  EXPECT_EQ(fake_.Requests().back().target, "/2010-04-01/Accounts/AC123/Keys/SKNEW1.json");

  (*c.mutable_credential_set()->mutable_values())["api_key_sid"] = "";
  EXPECT_EQ(Msg(provider_->Commit(ctx_, c).error()), "api_key_sid cannot be empty");
  c.clear_credential_set();
  EXPECT_EQ(Msg(provider_->Commit(ctx_, c).error()), "no credentials provided");
}

// Unlike Validate, Stage passes on Twilio's own text for a refused login, while an unexpected code
// still gives a generic message.
TEST_F(TwilioTest, StageErrorsAndForeignNextPage) {
  // A refused integration key: Twilio's own message.
  credentials::StageRequest req;
  req.set_operation_id("op-5");
  *req.mutable_provider_config() = Provider("SKMAIN", "wrong");
  auto r = provider_->Stage(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unauthenticated);
  EXPECT_EQ(Msg(r.error()), "Authenticate");
  *req.mutable_provider_config() = Provider("SKSTD", "standard-secret");
  r = provider_->Stage(ctx_, req);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::PermissionDenied);
  fake_.force_code = 20429;
  *req.mutable_provider_config() = Provider();
  r = provider_->Stage(ctx_, req);
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Internal);
  EXPECT_EQ(Msg(r.error()), "unable to stage new Twilio API key");
  fake_.force_code = 0;

  // A next page on another host is not read, and no credential goes there.
  for (int i = 0; i < 4; ++i) fake_.keys.push_back({"SKX" + std::to_string(i), "x", "x"});
  fake_.absolute_next = true;
  auto before = fake_.Requests().size();
  ASSERT_TRUE(provider_->Stage(ctx_, req).ok());
  auto reqs = fake_.Requests();
  // The stage still succeeds using the first page alone.
  ASSERT_EQ(reqs.size(), before + 2);  // one listing, one creation
  EXPECT_EQ(reqs[before].target, "/2010-04-01/Accounts/AC123/Keys.json?PageSize=50");
}

TEST_F(TwilioTest, TestAndRevoke) {
  auto staged = Stage("op-3");
  ASSERT_TRUE(staged.ok()) << staged.error().Message();
  credentials::TestRequest t;
  *t.mutable_provider_config() = Provider();
  *t.mutable_credential_set() = staged->credential_set();
  auto tr = provider_->Test(ctx_, t);
  ASSERT_TRUE(tr.ok()) << tr.error().Message();
  EXPECT_TRUE(tr->active());
  // The check logs in with the generated key rather than the integration key, and reads messages
  // because a standard key may not list keys.
  EXPECT_EQ(fake_.Requests().back().target, "/2010-04-01/Accounts/AC123/Messages.json?PageSize=1");
  EXPECT_EQ(fake_.Requests().back().Header("Authorization"),
            "Basic " + base::Base64Encode("SKNEW1:new-key-secret-1"));

  (*t.mutable_credential_set()->mutable_values())["api_key_secret"] = "wrong";
  tr = provider_->Test(ctx_, t);
  ASSERT_TRUE(tr.ok()) << tr.error().Message();  // 20003: inactive, not an error
  EXPECT_FALSE(tr->active());

  fake_.force_code = 20500;
  tr = provider_->Test(ctx_, t);
  EXPECT_EQ(base::CodeOf(tr.error()), base::Code::Internal);
  EXPECT_EQ(Msg(tr.error()), "the generated Twilio credential is not usable");
  fake_.force_code = 0;

  credentials::TestRequest undecodable;
  *undecodable.mutable_provider_config() = S({{"account_sid", 7}});
  tr = provider_->Test(ctx_, undecodable);
  ASSERT_FALSE(tr.ok());
  // A configuration that cannot be decoded gives Unknown from Test but DataLoss from Revoke, as
  // the end of this test shows.
  EXPECT_EQ(base::CodeOf(tr.error()), base::Code::Unknown);

  credentials::RevokeRequest rv;
  *rv.mutable_provider_config() = Provider();
  *rv.mutable_credential_set() = staged->credential_set();
  ASSERT_TRUE(provider_->Revoke(ctx_, rv).ok());
  EXPECT_EQ(fake_.Requests().back().method, "DELETE");
  // Gone already (20404): success.
  auto again = provider_->Revoke(ctx_, rv);
  EXPECT_TRUE(again.ok()) << again.error().Message();
  // Any other code: Internal with the step's text.
  fake_.failing_deletes = {"SKSTD"};
  (*rv.mutable_credential_set()->mutable_values())["api_key_sid"] = "SKSTD";
  auto failed = provider_->Revoke(ctx_, rv);
  EXPECT_EQ(base::CodeOf(failed.error()), base::Code::Internal);
  EXPECT_EQ(Msg(failed.error()), "unable to revoke Twilio API key");
  // Outside ids travel as one path segment; an empty or blank sid, a dot
  // segment or one holding "/" is refused before Twilio is asked (whose 404
  // for it would pass for a key already gone).
  (*rv.mutable_credential_set()->mutable_values())["api_key_sid"] = "SK?x#1 2";
  // No key has this sid, so the server answers 20404 and Revoke succeeds. The point is the target:
  // "?", "#" and the space arrive as %3F, %23 and %20 instead of starting a query or fragment.
  EXPECT_TRUE(provider_->Revoke(ctx_, rv).ok());
  EXPECT_EQ(fake_.Requests().back().target, "/2010-04-01/Accounts/AC123/Keys/SK%3Fx%231%202.json");
  for (const char* sid : {"", " ", ".", "..", "/", "../../AC999/Keys/SKMAIN"}) {
    (*rv.mutable_credential_set()->mutable_values())["api_key_sid"] = sid;
    size_t sent = fake_.Requests().size();
    auto refused = provider_->Revoke(ctx_, rv);
    EXPECT_EQ(base::CodeOf(refused.error()), base::Code::InvalidArgument) << sid;
    // Matches only the start of the message, as the rest depends on why the sid is refused.
    EXPECT_EQ(Msg(refused.error()).rfind("api_key_sid cannot ", 0), 0u) << Msg(refused.error());
    EXPECT_EQ(fake_.Requests().size(), sent) << sid;
  }
  // So is an empty account: ".../Accounts//Keys/<sid>.json" is not the key,
  // and Twilio's 404 for it would pass for a key already gone.
  (*rv.mutable_credential_set()->mutable_values())["api_key_sid"] = "SKOTHER";
  auto no_account = rv;
  *no_account.mutable_provider_config() = S({{"api_key_sid", "SKMAIN"}, {"api_key_secret", "main-secret"}});
  size_t before = fake_.Requests().size();
  auto na = provider_->Revoke(ctx_, no_account);
  ASSERT_FALSE(na.ok());
  EXPECT_EQ(base::CodeOf(na.error()), base::Code::InvalidArgument);
  EXPECT_EQ(Msg(na.error()), "account_sid cannot be empty");
  EXPECT_EQ(fake_.Requests().size(), before);
  rv.clear_credential_set();
  EXPECT_EQ(Msg(provider_->Revoke(ctx_, rv).error()), "no credentials provided");
  credentials::RevokeRequest bad;
  *bad.mutable_provider_config() = S({{"account_sid", 7}});
  EXPECT_EQ(base::CodeOf(provider_->Revoke(ctx_, bad).error()), base::Code::DataLoss);
}

// Twilio's answers are outside input: each costs at most the 1 MiB cap, and
// an error quotes at most a few KiB of any field of it.
TEST(TwilioHostileAnswers, BoundedMemoryAndErrorTexts) {
  // Both fields exceed their limits, 4096 characters for the message and 1024 for more_info, while
  // the body stays below 1 MiB so that it is still read and parsed.
  const std::string long_message =
      json{{"code", 20001}, {"message", std::string(900000, 'm')}, {"more_info", std::string(5000, 'i')}}.dump();
  std::vector<httptest::HostileAnswer> answers = httptest::HostileAnswers();
  // Keeps a pointer to long_message, which therefore has to outlive answers; the comparison by
  // address further down relies on the same pointer.
  answers.push_back({"long error message", 400, &long_message});
  for (const auto& a : answers) {
    httptest::Server srv([&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
      w.status = a.status;
      w.headers = {{"Content-Type", "application/json"}};
      w.body = *a.body;
    });
    SetEndpointsForTesting(Endpoints{srv.URL(), {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {srv.Port()})}});
    auto client = twilioClientFactoryImpl().NewTwilioClient("AC123", "SK1", "secret");
    // Called on the client directly, so the full error text is visible instead of the provider's
    // short status message.
    auto r = client->CreateNewKey(base::Context(), {});
    // Reset before the first ASSERT, which would otherwise leave the endpoints pointing at a
    // server that is gone.
    SetEndpointsForTesting({});
    ASSERT_FALSE(r.ok()) << a.name;
    std::string text = r.error().Message();
    // The two field limits plus 200 characters for the fixed wording and the notes about cut
    // bytes.
    EXPECT_LT(text.size(), 4096u + 1024 + 200) << a.name;
    // A 200 answer fails for one of two reasons: a body over 1 << 20 = 1048576 bytes is stopped by
    // size, a smaller one by its nesting depth.
    if (a.status == 200) {
      EXPECT_NE(text.find(a.body->size() > (1 << 20) ? "response body larger than 1048576 bytes"
                                                       : "JSON nested deeper than 64 levels"),
                std::string::npos)
          << a.name << ": " << text;
    } else if (a.body == &long_message) {
      // The cut counts follow from the lengths: 900000 - 4096 = 895904 and 5000 - 1024 = 3976.
      EXPECT_EQ(text, "Status: 400 - ApiError 20001: " + std::string(4096, 'm') +
                          "... (895904 more bytes cut) More info: " + std::string(1024, 'i') +
                          "... (3976 more bytes cut)");
    } else {
      // With no usable code in the body the HTTP status takes its place, and an empty more_info
      // drops the "More info" part.
      EXPECT_EQ(text, "Status: 400 - ApiError 400: ");
    }
  }
}
// The secret of the key a step creates is a secret of that step from the
// moment the answer is read, and the Basic login the step sends is one too.
TEST_F(TwilioTest, TheNewKeysSecretAndTheLoginAreSecretsOfTheStep) {
  auto secrets = std::make_shared<base::Redactor>();
  // Replaces the fixture's context because the Stage helper passes ctx_ on to the provider.
  ctx_ = WithSecrets(ctx_, secrets);  // as the provider table does for every step
  auto r = Stage("op-9");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string id = r->credential_set().values().at("api_key_sid");
  const std::string secret = r->credential_set().values().at("api_key_secret");
  // An empty secret would let the redaction check below pass without proving anything about it.
  ASSERT_FALSE(secret.empty());
  // The sid must come through readable, which shows that the redactor knows the secret and the
  // login but does not blank the key's identifier.
  EXPECT_EQ(secrets->Redact(secret + " " + base::Base64Encode("SKMAIN:main-secret") + " " + id),
            "[redacted] [redacted] " + id);
}

}  // namespace
}  // namespace credentialprovider::builtin::twilio
