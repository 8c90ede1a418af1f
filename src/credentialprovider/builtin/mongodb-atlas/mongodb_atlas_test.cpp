/*
 * Runs the provider over real HTTP against an in-process imitation of Atlas and checks both what a
 * caller gets back and which requests arrived. The fixture points the process-wide endpoints at
 * the fake server, captures the log at its most detailed level, and looks for leaked secrets once
 * a test is over. A test sets the fake's public fields, calls a lifecycle method, then reads the
 * recorded requests and stored users. Endpoints have to be set before a call sends anything and
 * are put back afterwards. The last test leaves the provider out and drives the Atlas client
 * directly against servers that send oversized or deeply nested bodies.
 */
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/io.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::mongodbatlas {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

// A stand-in for the Atlas Admin API v1.0 on 127.0.0.1: one programmatic key
// checked by HTTP digest authentication (qop=auth, MD5), projects, database
// users and clusters, answering in Atlas's shapes.
class FakeAtlas {
 public:
  FakeAtlas() : server_([this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { Handle(r, w); }) {}

  std::string URL() const { return server_.URL(); }
  int Port() const { return server_.Port(); }
  std::vector<httptest::ServerRequest> Requests() const { return server_.Requests(); }
  // Requests that passed authentication.
  std::vector<httptest::ServerRequest> Authenticated() const {
    std::vector<httptest::ServerRequest> out;
    for (const auto& r : server_.Requests()) {
      // A digest exchange begins with a request that has no Authorization header and is answered
      // with the 401 challenge. Dropping those leaves one entry per logical call, which is what
      // the request counts and target lists in the tests rely on. The header's presence is what is
      // tested here, not its value.
      if (!r.Header("Authorization").empty()) out.push_back(r);
    }
    return out;
  }

  // Handle holds this for a whole request, so requests on different connections see and change the
  // state below one at a time.
  std::mutex mu;
  std::string public_key = "atlas-pub", private_key = "atlas-priv-secret";
  // One inner list per page of the key's roles; the outer size decides whether an answer links to
  // a next page.
  std::vector<std::vector<std::string>> role_pages = {{"GROUP_OWNER"}};
  std::set<std::string> groups = {"5f1a2b"};
  // The body is kept exactly as the client sent it, password included, so tests can compare the
  // whole of it.
  std::map<std::string, json> users;  // "<group>/<db>/<name>" -> body
  std::vector<std::pair<std::string, std::string>> clusters;  // name, changeStatus
  // Zero turns forcing off. A 3xx value is answered before authentication, other values only once
  // the digest has been accepted.
  int force_status = 0;
  std::string force_path;  // only requests whose path contains this (empty: all)

 private:
  // The status goes into the body's "error" member as well as the HTTP status line, since
  // ErrorResponse takes its status from the body first. The code and detail given here reappear in
  // the provider's error text, for example: 400 (request "FORCED") Forced failure.
  static void Fail(httptest::ServerResponse& w, int status, const std::string& code, const std::string& detail) {
    w.status = status;
    w.body = json{{"detail", detail}, {"error", status}, {"errorCode", code}, {"parameters", json::array()},
                  {"reason", "Reason " + std::to_string(status)}}
                 .dump();
  }

  // Works in a fixed order: authentication, forced failure, key metadata, existence of the group,
  // then the routes below that group. An unknown group therefore gives the same 404 whatever was
  // asked of it.
  void Handle(const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    std::lock_guard<std::mutex> lk(mu);
    w.headers = {{"Content-Type", "application/json"}};
    // The nonce differs per connection, but the check below accepts whatever starts with "nonce-",
    // so a client may reuse a challenge on another connection.
    const std::string realm = "MMS Public API", nonce = "nonce-" + std::to_string(r.connection);
    auto p = httptest::DigestParams(r.Header("Authorization"));
    // The expected hash is recomputed from the parameters the client sent together with the fake's
    // own user, realm and private key, so a client holding another key produces a different
    // response. Comparing "uri" with the target ties the digest to the exact path and query.
    std::string want = httptest::DigestResponse(r.method, p, public_key, realm, private_key);
    if (p.empty() || p["username"] != public_key || p["uri"] != r.target || p["response"] != want ||
        p["nonce"].rfind("nonce-", 0) != 0) {
      // The redirect takes the place of the challenge, so the client meets it on its very first
      // request. The target is another host, so a client that followed it would not come back here
      // with an answer the test expects.
      if (force_status >= 300 && force_status < 400) {
        w.status = force_status;
        w.headers.emplace_back("Location", "https://elsewhere.example/");
        return;
      }
      w.headers.emplace_back("WWW-Authenticate", "Digest realm=\"" + realm + "\", domain=\"\", nonce=\"" + nonce +
                                                     "\", algorithm=MD5, qop=\"auth\", stale=false");
      return Fail(w, 401, "", "You are not authorized for this resource.");
    }
    auto q = r.target.find('?');
    std::string path = r.target.substr(0, q);
    auto query = neturl::ParseQuery(q == std::string::npos ? "" : r.target.substr(q + 1));
    // Reached only with a valid digest, so even a forced 401 is a refusal of correct credentials
    // and not the opening challenge.
    if (force_status && (force_path.empty() || path.find(force_path) != std::string::npos)) {
      return Fail(w, force_status, "FORCED", "Forced failure");
    }
    // Builds the paging members shared by the role and cluster listings. With 150 items and 100
    // per page, page 1 links to a next one because 100 < 150, and page 2 does not because 200 is
    // not below 150. The "next" address is not a resource served here, so a client has to raise
    // pageNum itself instead of following the link.
    auto paged = [&](size_t total) {
      int page = std::stoi(query.Get("pageNum")), per = std::stoi(query.Get("itemsPerPage"));
      json links = json::array({{{"href", URL() + r.target}, {"rel", "self"}}});
      if (static_cast<size_t>(page * per) < total) links.push_back({{"href", URL() + "/next"}, {"rel", "next"}});
      EXPECT_EQ(query.Get("includeCount"), "true");
      return std::make_tuple(page, per, links);
    };
    if (r.method == "GET" && path == "/api/atlas/v1.0") {
      // Each role page counts as 100 items to match the page size the client asks for: two pages
      // make 200, so page 1 has a next link and page 2 has none.
      auto [page, per, links] = paged(role_pages.size() * 100);
      (void)per;
      json roles = json::array();
      for (const auto& name : role_pages.at(page - 1)) roles.push_back(json{{"orgId", "org1"}, {"roleName", name}});
      json key = {{"publicKey", public_key}, {"roles", roles}};
      w.body = json{{"apiKey", key}, {"appName", "MongoDB Atlas"}, {"links", links}, {"throttling", false}}.dump();
      return;
    }
    auto parts = base::Split(path.substr(1), "/");  // api atlas v1.0 groups <id> ...
    std::vector<std::string> segs;
    // Splitting comes before unescaping, so an escaped slash stays inside its segment. After this,
    // index 4 is the group id and index 5 the kind of resource.
    for (const auto& s : parts) segs.push_back(*neturl::PathUnescape(s));
    if (segs.size() < 5 || segs[3] != "groups") return Fail(w, 404, "RESOURCE_NOT_FOUND", "no such resource");
    const std::string group = segs[4];
    if (!groups.count(group)) {
      return Fail(w, 404, "GROUP_NOT_FOUND", "No group with ID " + group + " exists.");
    }
    if (segs.size() == 5 && r.method == "GET") {
      w.body = json{{"id", group}, {"name", "project"}}.dump();
      return;
    }
    if (segs.size() == 6 && segs[5] == "databaseUsers" && r.method == "POST") {
      json body = json::parse(r.body);
      std::string key = group + "/" + body["databaseName"].get<std::string>() + "/" + body["username"].get<std::string>();
      // An existing user is left untouched, which is what lets a test see that a repeated commit
      // keeps the first password.
      if (users.count(key)) return Fail(w, 409, "USER_ALREADY_EXISTS", "The specified database user already exists.");
      users[key] = body;
      w.status = 201;
      // The copy stored above already holds the password; only the answer goes without it.
      body.erase("password");
      w.body = body.dump();
      return;
    }
    if (segs.size() == 8 && segs[5] == "databaseUsers" && r.method == "DELETE") {
      std::string key = group + "/" + segs[6] + "/" + segs[7];
      // The erase returns how many entries it removed, so deleting the same user twice gives 204
      // and then 404.
      if (!users.erase(key)) return Fail(w, 404, "USER_NOT_FOUND", "No user with username " + segs[7] + " exists.");
      w.status = 204;
      return;
    }
    if (segs.size() == 6 && segs[5] == "clusters" && r.method == "GET") {
      auto [page, per, links] = paged(clusters.size());
      json results = json::array();
      // Takes the slice from (page - 1) * per up to page * per, cut at the end of the list: page 2
      // of 150 clusters covers indexes 100 to 149.
      for (size_t i = (page - 1) * per; i < clusters.size() && i < static_cast<size_t>(page * per); ++i) {
        results.push_back({{"name", clusters[i].first}, {"stateName", "IDLE"}});
      }
      w.body = json{{"links", links}, {"results", results}, {"totalCount", clusters.size()}}.dump();
      return;
    }
    if (segs.size() == 8 && segs[5] == "clusters" && segs[7] == "status" && r.method == "GET") {
      for (const auto& [name, status] : clusters) {
        // The segment is already unescaped, so a cluster named "b b" is found although it travels
        // as "b%20b".
        if (name == segs[6]) {
          w.body = json{{"changeStatus", status}, {"links", json::array()}}.dump();
          return;
        }
      }
      return Fail(w, 404, "CLUSTER_NOT_FOUND", "No cluster named " + segs[6] + " exists in group " + group + ".");
    }
    Fail(w, 404, "RESOURCE_NOT_FOUND", "no such resource");
  }

  // Declared last so that it is constructed after the state Handle uses and destroyed before it.
  // Moving it up would let the handler run on members that do not exist yet or are already gone.
  httptest::Server server_;
};

google::protobuf::Struct S(const json& j) { return *JSONToStruct(j); }
// Reads the message of the status an error carries, which is how the provider reports mapped
// failures. Failures it passes on unmapped are read with Message() in the tests instead.
std::string Msg(const base::Error& e) { return base::StatusOf(e)->message(); }
// Copies into an ordered map so that two credential sets compare by content, whatever order the
// protobuf map iterates in.
std::map<std::string, std::string> Values(const credentials::CredentialSet& s) {
  return {s.values().begin(), s.values().end()};
}

class AtlasTest : public ::testing::Test {
 protected:
  // The guarded transport refuses local addresses, so loopback is allowed for the fake's port
  // alone. Logging at Trace matters too: the secret check in TearDown can only find what was
  // written.
  void SetUp() override {
    SetEndpointsForTesting(
        Endpoints{fake_.URL(), {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {fake_.Port()})}});
    logs_ = std::make_shared<base::StringWriter>();
    logger_ =
        zeftlog::New(zeftlog::LoggerOptions{.Name = "atlas-test", .Level = zeftlog::Level::Trace, .Output = logs_});
    ctx_ = zeftlog::WithContext(base::Context(), logger_);
    provider_ = *NewMongoDBAtlasRotationProvider();
  }
  // Runs after each test of the fixture, so a test that uses a secret of its own only has to add
  // it to secrets_ to have the log searched for it.
  void TearDown() override {
    SetEndpointsForTesting({});
    std::string out = logs_->str();
    secrets_.push_back("atlas-priv-secret");
    for (const auto& s : secrets_) EXPECT_EQ(out.find(s), std::string::npos) << s << " logged:\n" << out;
    // The private key never travels: digest authentication only.
    for (const auto& r : fake_.Requests()) {
      EXPECT_EQ(r.Header("Authorization").find("atlas-priv-secret"), std::string::npos);
      // Searching backwards from position 0 matches only at the start, so this is a prefix test
      // for the Basic scheme.
      EXPECT_EQ(r.Header("Authorization").rfind("Basic", 0), std::string::npos);
    }
  }

  static google::protobuf::Struct Provider(const std::string& priv = "atlas-priv-secret") {
    return S({{"public_key", "atlas-pub"}, {"private_key", priv}});
  }
  // The two roles differ on purpose: one has a null collection, the other a real one, and there
  // are no scopes. The commit test checks how each of these shapes reaches Atlas.
  static google::protobuf::Struct Rotation(const std::string& group = "5f1a2b") {
    return S({{"group_id", group},
              {"roles", json::array({{{"role_name", "readWrite"}, {"database_name", "orders"},
                                      {"collection_name", nullptr}},
                                     {{"role_name", "read"}, {"database_name", "audit"},
                                      {"collection_name", "events"}}})}});
  }
  // Stages a credential set and records its password in secrets_, so each password made through
  // here is covered by the log check. Stage needs nothing but the operation id.
  credentials::CredentialSet Staged(const std::string& op = "0123456789abcdef") {
    credentials::StageRequest req;
    req.set_operation_id(op);
    auto r = provider_->Stage(ctx_, req);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    secrets_.push_back(r->credential_set().values().at("password"));
    return r->credential_set();
  }
  // Serves the commit, test and revoke requests, which share these three setters. The credential
  // set is left out, so a caller must add it, or leave it absent to provoke "no credentials
  // provided".
  template <class Req>
  Req Full(const std::string& group = "5f1a2b") {
    Req req;
    req.set_operation_id("op-1");
    *req.mutable_provider_config() = Provider();
    *req.mutable_credential_config() = Rotation(group);
    return req;
  }

  // Declared first and therefore destroyed last, so the server outlives the provider that talks to
  // it.
  FakeAtlas fake_;
  std::shared_ptr<base::StringWriter> logs_;
  zeftlog::LoggerPtr logger_;
  base::Context ctx_;
  std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider_;
  std::vector<std::string> secrets_;
};

// Covers the ways a key can pass or fail. One owner role is enough even when it stands on the
// second page, and role names are matched with case, so "group_owner" is refused.
TEST_F(AtlasTest, ValidateChecksRolesOnEveryPageAndTheProject) {
  const std::string must = "invalid MongoDB Atlas credentials: must have either 'Organization Owner' or 'Project Owner' role";
  struct Case {
    std::vector<std::vector<std::string>> pages;
    std::string priv;
    // Without a value the request has no credential_config, and the project lookup is not
    // expected.
    std::optional<std::string> group;
    int force_status;
    base::Code code;
    std::string message;  // "record" for the error record's text
  };
  const std::vector<Case> cases = {
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", std::nullopt, 0, base::Code::OK, ""},
      {{{"GROUP_READ_ONLY"}, {"ORG_OWNER"}}, "atlas-priv-secret", "5f1a2b", 0, base::Code::OK, ""},
      {{{"GROUP_READ_ONLY"}}, "atlas-priv-secret", std::nullopt, 0, base::Code::PermissionDenied, must},
      {{{"group_owner", "Org_Owner"}}, "atlas-priv-secret", std::nullopt, 0, base::Code::PermissionDenied, must},
      {{{"GROUP_OWNER"}}, "wrong", std::nullopt, 0, base::Code::Unauthenticated, "invalid MongoDB Atlas credentials"},
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", "nope", 0, base::Code::NotFound,
       "MongoDB Atlas Project ID was not found"},
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", std::nullopt, 403, base::Code::PermissionDenied,
       "invalid MongoDB Atlas credentials: permission denied"},
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", std::nullopt, 400, base::Code::InvalidArgument, "record"},
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", std::nullopt, 500, base::Code::Internal,
       "could not validate MongoDB Atlas credentials"},
      {{{"GROUP_OWNER"}}, "atlas-priv-secret", std::nullopt, 302, base::Code::Internal,
       "could not validate MongoDB Atlas credentials"},  // a redirect is not followed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv + " " + c.group.value_or("<none>") + " " + std::to_string(c.force_status));
    fake_.role_pages = c.pages;
    fake_.force_status = c.force_status;
    // The fake keeps its requests for the whole test, so each case looks only at those recorded
    // after this point.
    auto before = fake_.Requests().size();
    credentials::ValidateRequest req;  // no operation id: Validate does not need one
    *req.mutable_provider_config() = Provider(c.priv);
    if (c.group) *req.mutable_credential_config() = S({{"group_id", *c.group}});
    auto r = provider_->Validate(ctx_, req);
    if (c.code == base::Code::OK) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(base::CodeOf(r.error()), c.code);
      if (c.message == "record") {
        // A 400 keeps the full text of the Atlas error, while the 403, 500 and 302 cases get a
        // fixed message.
        EXPECT_EQ(Msg(r.error()), "GET " + fake_.URL() +
                                      "/api/atlas/v1.0?pageNum=1&itemsPerPage=100&includeCount=true: 400 (request "
                                      "\"FORCED\") Forced failure");
      } else {
        EXPECT_EQ(Msg(r.error()), c.message);
      }
    }
    std::vector<std::string> targets;
    auto reqs = fake_.Requests();
    for (size_t i = before; i < reqs.size(); ++i) {
      if (!reqs[i].Header("Authorization").empty()) targets.push_back(reqs[i].target);
    }
    if (c.code == base::Code::OK) {
      std::vector<std::string> want;
      // One request per role page in ascending order, then the project if a group was given. The
      // second case thus expects pageNum=1, pageNum=2 and groups/5f1a2b.
      for (size_t p = 1; p <= c.pages.size(); ++p) {
        want.push_back("/api/atlas/v1.0?pageNum=" + std::to_string(p) + "&itemsPerPage=100&includeCount=true");
      }
      // The project comes last: the roles are settled before the group is looked up.
      if (c.group) want.push_back("/api/atlas/v1.0/groups/" + *c.group);
      EXPECT_EQ(targets, want);
    }
  }
}

TEST_F(AtlasTest, StageMakesNameAndPasswordWithoutCallingAtlas) {
  auto set = Staged("0123456789abcdef");
  const std::string user = set.values().at("username");
  // The 35 characters are 14 for "tresk-secrets-", 8 from the start of the operation id, a dash,
  // and 12 more.
  EXPECT_EQ(user.size(), 35u);
  EXPECT_EQ(user.rfind("tresk-secrets-01234567-", 0), 0u);
  EXPECT_EQ(set.values().at("password").size(), 64u);
  EXPECT_EQ(set.values().size(), 2u);
  EXPECT_FALSE(set.has_internal_data());
  // The unfiltered list is used, so even an unauthenticated first request would fail this.
  EXPECT_TRUE(fake_.Requests().empty());
  auto bad = provider_->Stage(ctx_, credentials::StageRequest());
  EXPECT_EQ(base::CodeOf(bad.error()), base::Code::InvalidArgument);
  EXPECT_EQ(Msg(bad.error()), "operation id cannot be empty");
}

TEST_F(AtlasTest, CommitCreatesTheUserOnceAndMapsFailures) {
  auto set = Staged();
  auto req = Full<credentials::CommitRequest>();
  *req.mutable_credential_set() = set;
  auto r = provider_->Commit(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Values(r->credential_set()), Values(set));
  EXPECT_FALSE(r->credential_set().has_internal_data());
  // The user itself lives in the "admin" database, whatever databases its roles name; Revoke has
  // to delete it from there.
  const std::string key = "5f1a2b/admin/" + set.values().at("username");
  ASSERT_TRUE(fake_.users.count(key));
  // Compared as a whole, so an extra member fails as surely as a missing one. A null collection is
  // left out of its role, while absent scopes are sent as an explicit null.
  json want = {{"databaseName", "admin"},
               {"groupId", "5f1a2b"},
               {"roles", json::array({{{"roleName", "readWrite"}, {"databaseName", "orders"}},
                                      {{"roleName", "read"}, {"databaseName", "audit"},
                                       {"collectionName", "events"}}})},
               {"scopes", nullptr},
               {"username", set.values().at("username")},
               {"password", set.values().at("password")}};
  EXPECT_EQ(fake_.users[key], want);

  // Repeated: Atlas answers 409, the first password stays.
  auto again = req;
  (*again.mutable_credential_set()->mutable_values())["password"] = "another-password";
  secrets_.push_back("another-password");
  // The 409 counts as success, which makes Commit repeatable after an answer was lost. The changed
  // password shows that the repeat does not overwrite the user.
  ASSERT_TRUE(provider_->Commit(ctx_, again).ok());
  EXPECT_EQ(fake_.users[key]["password"], set.values().at("password"));

  struct Case {
    std::string group;
    int force;
    base::Code code;
    std::string message;
  };
  const std::string url = fake_.URL() + "/api/atlas/v1.0/groups/";
  // The 400, 403 and 404 answers reach the caller with their full text, whereas a 503 is reduced
  // to a general message with code Internal.
  const std::vector<Case> cases = {
      {"gone", 0, base::Code::NotFound,
       "POST " + url + "gone/databaseUsers: 404 (request \"GROUP_NOT_FOUND\") No group with ID gone exists."},
      {"5f1a2b", 400, base::Code::InvalidArgument,
       "POST " + url + "5f1a2b/databaseUsers: 400 (request \"FORCED\") Forced failure"},
      {"5f1a2b", 403, base::Code::PermissionDenied,
       "POST " + url + "5f1a2b/databaseUsers: 403 (request \"FORCED\") Forced failure"},
      {"5f1a2b", 503, base::Code::Internal, "could not create mongodb-atlas user"},
  };
  for (const auto& c : cases) {
    fake_.force_status = c.force;
    auto failing = Full<credentials::CommitRequest>(c.group);
    *failing.mutable_credential_set() = Staged();
    auto fr = provider_->Commit(ctx_, failing);
    ASSERT_FALSE(fr.ok());
    EXPECT_EQ(base::CodeOf(fr.error()), c.code);
    EXPECT_EQ(Msg(fr.error()), c.message);
  }
  fake_.force_status = 0;
  // The group id travels as one path segment; one that cannot be one is
  // refused before Atlas is asked.
  auto odd = Full<credentials::CommitRequest>("g 1?x#y");
  *odd.mutable_credential_set() = Staged();
  // The fake decodes the segment back to "g 1?x#y" and knows no such group, hence NotFound. Left
  // unescaped, the question mark would have ended the path and started a query.
  EXPECT_EQ(base::CodeOf(provider_->Commit(ctx_, odd).error()), base::Code::NotFound);
  EXPECT_EQ(fake_.Authenticated().back().target, "/api/atlas/v1.0/groups/g%201%3Fx%23y/databaseUsers");
  // Counts requests of either kind, so the check below also rules out a bare first request that
  // only fetched a challenge.
  size_t sent = fake_.Requests().size();
  auto climbing = Full<credentials::CommitRequest>("../../orgs/o1");
  *climbing.mutable_credential_set() = Staged();
  auto climbed = provider_->Commit(ctx_, climbing);
  EXPECT_EQ(base::CodeOf(climbed.error()), base::Code::InvalidArgument);
  EXPECT_EQ(Msg(climbed.error()), "group_id cannot contain \"/\"");
  EXPECT_EQ(fake_.Requests().size(), sent);

  auto none = Full<credentials::CommitRequest>();
  EXPECT_EQ(Msg(provider_->Commit(ctx_, none).error()), "no credentials provided");
  none.set_operation_id("");
  // The credential set is still absent here, so this message also shows that the operation id is
  // checked before it.
  EXPECT_EQ(Msg(provider_->Commit(ctx_, none).error()), "operation id cannot be empty");
  auto undecodable = Full<credentials::CommitRequest>();
  *undecodable.mutable_credential_config() = S({{"roles", "admin"}});
  // This request has no credential set either; getting DataLoss shows that the configuration is
  // decoded before the set is looked for.
  auto ur = provider_->Commit(ctx_, undecodable);
  EXPECT_EQ(base::CodeOf(ur.error()), base::Code::DataLoss);
  EXPECT_EQ(Msg(ur.error()).rfind("could not unmarshal rotation parameters: ", 0), 0u);

  // No answer at all (the guard refuses the local address): the failure itself.
  SetEndpointsForTesting(Endpoints{fake_.URL(), {}});
  // The same request succeeded earlier in this test; only the missing loopback allowance differs.
  // With no Atlas answer there is no status to map, so the code is Unknown.
  auto refused = provider_->Commit(ctx_, req);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(base::CodeOf(refused.error()), base::Code::Unknown);
  EXPECT_NE(refused.error().Message().find("prohibited"), std::string::npos);
  EXPECT_NE(logs_->str().find("failed to create mongodb user"), std::string::npos);
}

TEST_F(AtlasTest, TestReadsEveryPageThenChecksEachCluster) {
  for (int i = 0; i < 150; ++i) fake_.clusters.emplace_back("c" + std::to_string(i), "APPLIED");
  auto req = Full<credentials::TestRequest>();
  auto r = provider_->Test(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->active());
  auto reqs = fake_.Authenticated();
  // Two listing pages for 150 clusters plus one status request each make 152, so index 2 is the
  // first status and index 151 the last.
  ASSERT_EQ(reqs.size(), 152u);
  EXPECT_EQ(reqs[0].target, "/api/atlas/v1.0/groups/5f1a2b/clusters?pageNum=1&itemsPerPage=100&includeCount=true");
  EXPECT_EQ(reqs[1].target, "/api/atlas/v1.0/groups/5f1a2b/clusters?pageNum=2&itemsPerPage=100&includeCount=true");
  EXPECT_EQ(reqs[2].target, "/api/atlas/v1.0/groups/5f1a2b/clusters/c0/status");
  EXPECT_EQ(reqs[151].target, "/api/atlas/v1.0/groups/5f1a2b/clusters/c149/status");

  // One cluster not applied: inactive at once.
  fake_.clusters = {{"a", "APPLIED"}, {"b b", "PENDING"}, {"c", "APPLIED"}};
  auto before = fake_.Authenticated().size();
  r = provider_->Test(ctx_, req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->active());
  // The three requests are the listing, "a" and "b b". The pending cluster ends the loop, so "c"
  // is not asked about.
  EXPECT_EQ(fake_.Authenticated().size(), before + 3);
  EXPECT_EQ(fake_.Authenticated().back().target, "/api/atlas/v1.0/groups/5f1a2b/clusters/b%20b/status");

  fake_.clusters.clear();
  r = provider_->Test(ctx_, req);
  ASSERT_TRUE(r.ok());
  // With no clusters there is nothing left unapplied, so the credential counts as active.
  EXPECT_TRUE(r->active());

  // A failed listing is returned as it is (Unknown to the caller).
  fake_.force_status = 500;
  r = provider_->Test(ctx_, req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unknown);
  EXPECT_EQ(r.error().Message(), "GET " + fake_.URL() +
                                     "/api/atlas/v1.0/groups/5f1a2b/clusters?pageNum=1&itemsPerPage=100&"
                                     "includeCount=true: 500 (request \"FORCED\") Forced failure");
  EXPECT_NE(logs_->str().find("could not fetch clusters from mongodb-atlas api"), std::string::npos);
  req.set_operation_id("");
  // The forced 500 is still on, so this message shows the request was refused before Atlas could
  // answer.
  EXPECT_EQ(Msg(provider_->Test(ctx_, req).error()), "operation id cannot be empty");
}

TEST_F(AtlasTest, RevokeDeletesTheUserAndToleratesGone) {
  auto set = Staged();
  auto commit = Full<credentials::CommitRequest>();
  *commit.mutable_credential_set() = set;
  ASSERT_TRUE(provider_->Commit(ctx_, commit).ok());

  auto req = Full<credentials::RevokeRequest>();
  *req.mutable_credential_set() = set;
  ASSERT_TRUE(provider_->Revoke(ctx_, req).ok());
  EXPECT_TRUE(fake_.users.empty());
  EXPECT_EQ(fake_.Authenticated().back().method, "DELETE");
  EXPECT_EQ(fake_.Authenticated().back().target,
            "/api/atlas/v1.0/groups/5f1a2b/databaseUsers/admin/" + set.values().at("username"));
  auto gone = provider_->Revoke(ctx_, req);
  // Atlas answers 404 for the user deleted above, and Revoke takes that as done, so it can be
  // repeated.
  EXPECT_TRUE(gone.ok()) << gone.error().Message();

  struct Case {
    int force;
    base::Code code;
    bool record;
  };
  // The flag tells whether the caller sees the Atlas text. It does for 400, 401 and 403; a 500
  // gives only the general message.
  for (const auto& c : std::vector<Case>{{400, base::Code::InvalidArgument, true},
                                         {401, base::Code::Unauthenticated, true},
                                         {403, base::Code::PermissionDenied, true},
                                         {500, base::Code::Internal, false}}) {
    fake_.force_status = c.force;
    auto r = provider_->Revoke(ctx_, req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(base::CodeOf(r.error()), c.code);
    if (c.record) {
      EXPECT_NE(Msg(r.error()).find("(request \"FORCED\") Forced failure"), std::string::npos);
    } else {
      EXPECT_EQ(Msg(r.error()), "could not delete user from mongodb-atlas");
    }
  }
  fake_.force_status = 0;
  auto [cctx, cancel] = base::WithCancel(ctx_);
  // Cancelled before the call, so the failure comes from the context and not from Atlas. The code
  // becomes Canceled although the message is the one used for a 500.
  cancel();
  auto cr = provider_->Revoke(cctx, req);
  EXPECT_EQ(base::CodeOf(cr.error()), base::Code::Canceled);
  EXPECT_EQ(Msg(cr.error()), "could not delete user from mongodb-atlas");
  req.clear_credential_set();
  EXPECT_EQ(Msg(provider_->Revoke(ctx_, req).error()), "no credentials provided");

  // Without a user name or a project there is no user to delete: Atlas is
  // not asked (its 404 for ".../databaseUsers/admin/" is no revoked user).
  struct Missing {
    std::optional<std::string> username;
    std::string group, message;
  };
  // An absent user name and an empty one must give the same refusal, so both are listed.
  for (const auto& m : std::vector<Missing>{{std::nullopt, "5f1a2b", "username cannot be empty"},
                                            {"", "5f1a2b", "username cannot be empty"},
                                            {"tresk-secrets-user", "", "group_id cannot be empty"}}) {
    auto bad = Full<credentials::RevokeRequest>(m.group);
    credentials::CredentialSet s;
    if (m.username) (*s.mutable_values())["username"] = *m.username;
    (*s.mutable_values())["password"] = "pw";
    *bad.mutable_credential_set() = s;
    size_t before = fake_.Requests().size();
    auto r = provider_->Revoke(ctx_, bad);
    ASSERT_FALSE(r.ok()) << m.message;
    EXPECT_EQ(base::CodeOf(r.error()), base::Code::InvalidArgument);
    EXPECT_EQ(Msg(r.error()), m.message);
    EXPECT_EQ(fake_.Requests().size(), before) << m.message;
  }
  // The provider does not override Describe, so the answer comes from its Unimplemented base
  // class.
  EXPECT_EQ(base::CodeOf(provider_->Describe(ctx_, credentials::DescribeRequest()).error()),
            base::Code::Unimplemented);
}

// Atlas's answers are outside input: each costs at most its cap (1 MiB, a
// page of clusters 4 MiB), and an error quotes at most a few KiB of it.
TEST(MongoDBAtlasHostileAnswers, BoundedMemoryAndErrorTexts) {
  // At a little over 900,000 bytes the body stays below the 1 MiB cap. It is therefore read and
  // parsed in full, and the cutting of the quoted texts is what gets tested.
  const std::string long_detail =
      json{{"error", 409}, {"errorCode", std::string(1000, 'C')}, {"detail", std::string(900000, 'd')}}.dump();
  std::vector<httptest::HostileAnswer> answers = httptest::HostileAnswers();
  // Holds a pointer to long_detail, which must outlive the list; the branch at the end recognises
  // this entry by that same address.
  answers.push_back({"long error detail", 409, &long_detail});
  for (const auto& a : answers) {
    // Answers at once without a digest challenge, so the client meets the body on its first
    // request.
    httptest::Server srv([&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
      w.status = a.status;
      w.headers = {{"Content-Type", "application/json"}};
      w.body = *a.body;
    });
    SetEndpointsForTesting(Endpoints{srv.URL() + "/", {internal::ssrfhttp::AllowForTesting({"127.0.0.0/8"}, {srv.Port()})}});
    auto client = mongoDBAtlasClientFactoryImpl().NewMongoDBAtlasClient("pub", "priv");
    ASSERT_TRUE(client.ok());
    auto project = (*client)->GetProject(base::Context(), "g1");
    auto clusters = (*client)->ListClusters(base::Context(), "g1", ListOptions{});
    // Restored ahead of the assertions below, because a failed ASSERT leaves the test at once and
    // there is no fixture to clean up.
    SetEndpointsForTesting({});
    for (const auto& [call, err, cap] : {std::tuple{"project", project.error(), "1048576"},
                                         std::tuple{"clusters", clusters.error(), "4194304"}}) {
      ASSERT_TRUE(err) << a.name << " " << call;
      std::string text = err.Message();
      // Allows 4096 bytes of detail and 256 of error code, plus 400 for the method, URL and notes
      // about cut text.
      EXPECT_LT(text.size(), 4096u + 256 + 400) << a.name << " " << call;
      if (a.status == 200) {
        // A body over 1 MiB is expected to hit the cap of both calls, so it has to exceed the 4
        // MiB of the cluster listing too. Smaller bodies with status 200 are expected to fail on
        // nesting depth.
        EXPECT_NE(text.find(a.body->size() > (1 << 20) ? std::string("response body larger than ") + cap + " bytes"
                                                         : std::string("JSON nested deeper than 64 levels")),
                  std::string::npos)
            << a.name << ": " << text;
      } else if (a.body == &long_detail) {
        // From 900000 characters 4096 are kept, leaving 895904 cut; for the code below, 1000 less
        // 256 leaves 744.
        EXPECT_NE(text.find(std::string(4096, 'd') + "... (895904 more bytes cut)"), std::string::npos) << call;
        EXPECT_NE(text.find(std::string(256, 'C') + "... (744 more bytes cut)"), std::string::npos) << call;
      }
    }
  }
}
}  // namespace
}  // namespace credentialprovider::builtin::mongodbatlas
