/*
 * Drives the client that New builds against servers on this machine and checks what reaches them
 * and which errors come back. The first tests hand New a FakeConfig, so the token, address and
 * profile are known and one request made with Op shows what the transport adds. The StartUpRoad
 * tests use real configurations instead: a token is fetched from a fake TLS platform, cached under
 * HOME, then sent with a caller-identity call. HOME, the QORV variables and the default stall
 * limit belong to the whole process, so tests that change them have to put them back and cannot
 * share a process in parallel.
 */
#include "qorv-sdk/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "qorv-sdk/auth/tokencache/tokencache.h"
#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"
#include "qorv-sdk/pooledhttp/httptest.h"
#include "qorv-sdk/testing/fake_server.h"

namespace qorvsdk::httpclient {
namespace {

using pooledhttp::httptest::Server;

// A platform configuration with a fixed API address and token.
class FakeConfig : public config::QORVConfig {
 public:
  FakeConfig(std::string addr, bool fail = false) : addr_(std::move(addr)), fail_(fail) {}
  std::string APIAddress() const override { return addr_; }
  // A null TLS configuration makes the client speak plain HTTP to the API, which is what the local
  // Server understands.
  tlsclient::ConfigPtr APITLSConfig() const override { return nullptr; }
  base::Error Logout() override { return nullptr; }
  neturl::URL PortalURL() const override { return {}; }
  profile::UserProfilePtr Profile() const override { return profile_; }
  std::string ZARVOAddress() const override { return ""; }
  tlsclient::ConfigPtr ZARVOTLSConfig() const override { return nullptr; }
  void TokenRefused(const base::Context&, const oauth2::Token&) override {}
  // Counts the call before using the number, so the first token is "tok-1" and the second "tok-2".
  // A test can thus tell from the Authorization header whether the token was asked for again. A
  // failing call is counted too.
  base::Result<oauth2::Token> Token(const base::Context&) override {
    calls++;
    if (fail_) return base::New("failed to get new token: idp down");
    return oauth2::Token{"tok-" + std::to_string(calls.load()), "", "", std::nullopt};
  }
  std::atomic<int> calls{0};
  // Public so that a test can fill in the organization and project. Profile() returns this same
  // object, so changes made through the field show up there.
  profile::UserProfilePtr profile_ = profile::NewUserProfile();

 private:
  std::string addr_;
  bool fail_;
};

// Writes nothing to the request, so whatever the server sees beyond method and path was added by
// the client itself.
struct NoParams : restruntime::ClientRequestWriter {
  base::Error WriteToRequest(restruntime::ClientRequest&, const restruntime::RegistryPtr&) const override {
    return nullptr;
  }
};
// Hands back the status code and makes no error of a 4xx or 5xx, so a failing Submit in these
// tests does not come from reading the answer.
struct StatusReader : restruntime::ClientResponseReader {
  base::Result<std::any> ReadResponse(const restruntime::ClientResponse& r, const restruntime::Consumer&) const override {
    return std::any(r.code);
  }
};

// Builds the smallest operation that Submit takes. The path goes in unchanged, including the empty
// segments that the middleware test relies on.
restruntime::ClientOperation Op(const std::string& path) {
  restruntime::ClientOperation op;
  op.Method = "GET";
  op.PathPattern = path;
  op.Schemes = {"https"};
  op.Params = std::make_shared<NoParams>();
  op.Reader = std::make_shared<StatusReader>();
  return op;
}

TEST(APITransport, BearerOnEveryRequestOverPlainHTTP) {
  Server api([](const auto&, auto& w) { w.body = "{}"; });
  auto cfg = std::make_shared<FakeConfig>("127.0.0.1:" + std::to_string(api.Port()));
  auto rt = New({.QORVConfig = cfg});
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  for (int i = 0; i < 2; i++) {
    auto op = Op("/x");  // declares https; no API TLS settings means http
    ASSERT_TRUE((*rt)->Submit(op).ok());
  }
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Two different tokens prove that the configuration was asked once per request, and that the
  // client did not hold on to the first answer.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  // No SourceChannel was configured, and Header returns an empty string for a header that was not
  // sent.
  EXPECT_EQ(reqs[0].Header("X-QORV-Source-Channel"), "");
}

TEST(APITransport, NoBearerOverPlainHTTPToAnotherHost) {
  // The .invalid domain is reserved and does not resolve. The error expected below is the refusal
  // and not a failed lookup, so the check has to come before any attempt to connect.
  auto cfg = std::make_shared<FakeConfig>("api.example.invalid");
  auto rt = New({.QORVConfig = cfg});
  ASSERT_TRUE(rt.ok()) << rt.error().Message();
  auto op = Op("/x");  // no API TLS settings: http, which must not carry the token off this machine
  auto r = (*rt)->Submit(op);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "refusing to send credentials over http to api.example.invalid: only https is allowed (or http to a "
            "loopback host)");
}

TEST(APITransport, Middlewares) {
  Server api([](const auto&, auto& w) { w.body = "{}"; });
  auto cfg = std::make_shared<FakeConfig>("127.0.0.1:" + std::to_string(api.Port()));
  cfg->profile_->OrganizationID = "o1";
  cfg->profile_->ProjectID = "p1";
  auto rt = New({.QORVConfig = cfg, .SourceChannel = "gateway"});
  ASSERT_TRUE(rt.ok());
  // The empty segments after "organizations" and "projects" are the places to fill in. The second
  // "organizations//" is there to show that only the first one is filled: o1 and p1 go in once,
  // and the later gap stays empty.
  auto op = Op("/x/organizations//projects//y/organizations//z");
  ASSERT_TRUE((*rt)->Submit(op).ok());
  auto reqs = api.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/x/organizations/o1/projects/p1/y/organizations//z");
  EXPECT_EQ(reqs[0].Header("X-QORV-Source-Channel"), "gateway qorv-client-sdk/0.23.0");
}

TEST(APITransport, TokenFailureSendsNothing) {
  Server api([](const auto&, auto& w) { w.body = "{}"; });
  auto cfg = std::make_shared<FakeConfig>("127.0.0.1:" + std::to_string(api.Port()), /*fail=*/true);
  auto rt = New({.QORVConfig = cfg});
  ASSERT_TRUE(rt.ok());
  auto op = Op("/x");
  auto r = (*rt)->Submit(op);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to get new token: idp down");
  // Counting connections is stricter than counting requests: the token has to be obtained before
  // the API is dialled at all.
  EXPECT_EQ(api.Connections(), 0);
}

TEST(APITransport, CanonicalizeWithoutConfiguration) {
  // mkdtemp writes the unique suffix into its argument, so this has to be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/httpclient-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  // An empty home directory keeps the settings and cached credentials of whoever runs the test out
  // of the result.
  setenv("HOME", home.c_str(), 1);
  unsetenv("QORV_AUTH_URL");
  Config c;
  c.HostPath = "HTTPS://h:1";
  ASSERT_FALSE(c.Canonicalize());
  EXPECT_EQ(c.QORVConfig->APIAddress(), "h:1");
  ASSERT_TRUE(c.QORVConfig->APITLSConfig());

  Config bad;
  bad.ClientID = "id";
  // A plain http auth URL has to be refused while the client is built. The expected text also pins
  // the prefixes that the outer layers put before the cause.
  bad.AuthURL = "http://insecure";
  auto r = New(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "invalid config: failed to construct QORV config: the configuration is not valid: the auth URL has to use "
            "https at its scheme");
  setenv("HOME", old.c_str(), 1);
  ASSERT_EQ(system(("rm -rf " + home).c_str()), 0);
}

// The start-up road as the gateway takes it: client credentials at the
// identity provider's token endpoint, then the caller identity, both over TLS
// from a platform that answers with hostile bodies. Each answer costs at most
// its cap, an error quotes at most a few KiB, and a silent platform ends the
// call through the stall limit although the call has no deadline.
class StartUpRoad : public ::testing::Test {
 protected:
  // Gives the test an empty home, and so an empty token cache, clears the variables that could
  // steer the configuration, and installs answers that make the whole road succeed. A test then
  // replaces just the answer it is about.
  void SetUp() override {
    char tmpl[] = "/tmp/httpclient-XXXXXX";
    home_ = mkdtemp(tmpl);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : kEnv) unsetenv(v);
    ASSERT_TRUE(platform_.ok());
    Token(200, R"({"access_token":"platform-token","expires_in":3600})");
    Identity(200, R"({"principal":{"id":"p1","service":{"organization_id":"o1","project_id":"j1"}}})");
  }
  void TearDown() override {
    for (const char* v : kEnv) unsetenv(v);
    // The limit is a process-wide default, so the 2 s set by one test would otherwise apply to the
    // tests that run after it.
    pooledhttp::SetDefaultStallTimeoutForTesting(std::chrono::seconds(0));
    setenv("HOME", old_home_.c_str(), 1);
    ASSERT_EQ(system(("rm -rf " + home_).c_str()), 0);
  }
  // Sets the answer of the token endpoint. Calling it again replaces the earlier answer, which the
  // loops below depend on.
  void Token(int status, const std::string& body, double delay = 0) {
    platform_.Route("POST /oauth2/token", status, body, delay, {{"Content-Type", "application/json"}});
  }
  void Identity(int status, const std::string& body, double delay = 0) {
    platform_.Route("GET /iam/2019-12-10/caller-identity", status, body, delay, {{"Content-Type", "application/json"}});
  }
  // Cleared both before and after a test: before, against the caller's environment, and after,
  // because the insecure TLS test sets most of them. A variable that a new test sets belongs in
  // this list.
  static constexpr const char* kEnv[] = {"QORV_API_ADDRESS", "QORV_AUTH_URL", "QORV_CLIENT_ID", "QORV_CLIENT_SECRET",
                                         "QORV_CRED_FILE",   "QORV_API_TLS",  "QORV_AUTH_TLS"};
  // One caller-identity call of an API client, as the gateway makes it at
  // start: no deadline, and the start-up's context.
  static base::Error CallerIdentityOf(const std::shared_ptr<restruntime::Runtime>& rt,
                                      const base::Context& ctx = base::Context()) {
    namespace iam = clients::cloudidentity::client::iam_service;
    // Only the error of the result is returned, so a null error means that the call succeeded. The
    // identity itself is not checked here.
    auto client = iam::New(rt, nullptr);
    return client.IamServiceGetCallerIdentity(iam::NewIamServiceGetCallerIdentityParamsWithContext(ctx), nullptr)
        .error();
  }
  // The same through the gateway's own platform settings.
  base::Error CallerIdentity(const base::Context& ctx = base::Context()) {
    // The fake platform's certificate comes from its own CA, so the transport has to be given that
    // CA before either connection can be verified.
    auto trust = pooledhttp::DefaultPooledTransport();
    trust->tls_ca_pem = platform_.CAPem();
    // API and identity provider are the same fake server, told apart by path. A new client is
    // built on each call, so two calls in one test share a token only through the cache under
    // HOME.
    auto rt = New({.HostPath = platform_.Address(),
                   .AuthURL = "https://" + platform_.Address(),
                   .ClientID = "gateway-client",
                   .ClientSecret = "s3cret",
                   .Client = trust});
    if (!rt.ok()) return rt.error();
    return CallerIdentityOf(*rt, ctx);
  }
  // Counts what the platform has received since the test began, as it belongs to the fixture. A
  // test that loops has to subtract an earlier count.
  int Calls(const std::string& target) {
    int n = 0;
    for (const auto& r : platform_.Requests()) n += r["target"] == target;
    return n;
  }

  qorvsdk::testing::FakeServer platform_{/*tls=*/true};
  std::string home_, old_home_;
};

TEST_F(StartUpRoad, HostileTokenAnswers) {
  const std::string url = "https://" + platform_.Address() + "/oauth2/token";
  for (const auto& a : pooledhttp::httptest::HostileAnswers()) {
    Token(a.status, *a.body);
    base::Error err = CallerIdentity();
    ASSERT_TRUE(err) << a.name;
    // The status is checked first because the 400 body is over 1 MiB as well. For it, 65536 bytes
    // are read, 4096 are quoted and 65536 - 4096 = 61440 are reported as cut. The 20 MB of
    // brackets run into the 65536 byte cap, while the 60000 brackets fit under it and fail in the
    // JSON parser instead.
    std::string want = a.status == 400 ? "failed to get new token: oauth2: cannot fetch token: 400 Bad Request\nResponse: " +
                                             std::string(4096, 'e') + "... (more than 61440 bytes cut)"
                       : a.body->size() > (1 << 20)
                           ? "failed to get new token: oauth2: cannot fetch token: Post \"" + url +
                                 "\": response body larger than 65536 bytes"
                           : "failed to get new token: oauth2: cannot parse json: JSON nested deeper than 16 levels";
    EXPECT_EQ(err.Message(), want) << a.name;
  }
  // None of the bad token answers may lead to an API call without a usable token.
  EXPECT_EQ(Calls("/iam/2019-12-10/caller-identity"), 0);
}

TEST_F(StartUpRoad, HostileCallerIdentityAnswers) {
  for (const auto& a : pooledhttp::httptest::HostileAnswers()) {
    Identity(a.status, *a.body);
    base::Error err = CallerIdentity();
    ASSERT_TRUE(err) << a.name;
    // 16 KiB bounds the message for all the answers, including the 20 MB error body. QuoteBody
    // shortens the text so that a failure here does not flood the test log.
    EXPECT_LT(err.Message().size(), 16u << 10) << a.name << ": " << base::QuoteBody(err.Message(), 300);
    // The identity answer may be larger than a token answer: its cap is 1048576 bytes, against
    // 65536. The 400 answer is left out since an oversized error body is shortened and not
    // reported as too large.
    if (a.body->size() > (1 << 20) && a.status == 200) {
      EXPECT_NE(err.Message().find("response body larger than 1048576 bytes"), std::string::npos) << err.Message();
    }
  }
}

// A lifetime of any size keeps the token for at most a day, and for the
// next call: the token is not fetched on every use.
TEST_F(StartUpRoad, AbsurdTokenLifetimes) {
  // A float far beyond any integer type, the largest signed 64-bit value and the largest unsigned
  // one: each could overflow when added to the current time and make the token look expired.
  for (std::string lifetime : std::vector<std::string>{"1e300", "9223372036854775807", "18446744073709551615"}) {
    // Drops the token cached in the previous round. With it still there, this round would fetch
    // nothing and the count below would be 0 instead of 1.
    ASSERT_EQ(system(("rm -rf " + home_ + "/.config").c_str()), 0);
    int before = Calls("/oauth2/token");
    Token(200, R"({"access_token":"platform-token","expires_in":)" + lifetime + "}");
    ASSERT_FALSE(CallerIdentity()) << lifetime;
    ASSERT_FALSE(CallerIdentity()) << lifetime;
    EXPECT_EQ(Calls("/oauth2/token") - before, 1) << lifetime;
  }
}

TEST_F(StartUpRoad, SilentPlatformEndsThroughTheStallLimit) {
  pooledhttp::SetDefaultStallTimeoutForTesting(std::chrono::seconds(2));
  for (bool token : {true, false}) {
    if (token) {
      // The answer is held back far longer than the 2 s limit. The 20 s bound below lies between
      // the two, so passing it shows that the call did not wait for the answer.
      Token(200, R"({"access_token":"platform-token","expires_in":3600})", /*delay=*/60);
    } else {
      // The token endpoint has to answer promptly again, so that the stall happens in the
      // caller-identity call this time.
      Token(200, R"({"access_token":"platform-token","expires_in":3600})");
      Identity(200, "{}", /*delay=*/60);
    }
    auto start = std::chrono::steady_clock::now();
    base::Error err = CallerIdentity();
    ASSERT_TRUE(err) << token;
    EXPECT_NE(err.Message().find("transfer stalled: less than 1 B/s for 2 s"), std::string::npos) << err.Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// The TLS settings of the environment reach both clients: with "insecure",
// a platform whose certificate nothing here trusts is reached all the same.
TEST_F(StartUpRoad, InsecureTLSOfTheEnvironmentReachesBothClients) {
  setenv("QORV_API_ADDRESS", platform_.Address().c_str(), 1);
  setenv("QORV_AUTH_URL", ("https://" + platform_.Address()).c_str(), 1);
  setenv("QORV_CLIENT_ID", "gateway-client", 1);
  setenv("QORV_CLIENT_SECRET", "s3cret", 1);
  for (bool insecure : {false, true}) {
    // A token left in the cache would let a round skip the identity provider, whose TLS setting is
    // half of what is tested.
    ASSERT_EQ(system(("rm -rf " + home_ + "/.config").c_str()), 0);
    setenv("QORV_API_TLS", insecure ? "insecure" : "disabled", 1);
    setenv("QORV_AUTH_TLS", insecure ? "insecure" : "disabled", 1);
    auto rt = New({});
    ASSERT_TRUE(rt.ok()) << rt.error().Message();
    base::Error err = CallerIdentityOf(*rt);
    if (insecure) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // "disabled": the API is plain HTTP, the identity provider checks its certificate.
      ASSERT_TRUE(err);
      EXPECT_NE(err.Message().find("failed to get new token"), std::string::npos) << err.Message();
    }
  }
  // Both counts come from the insecure round. In the "disabled" round the handshake with the
  // identity provider fails, so no token request arrives, and without a token no identity call
  // follows.
  EXPECT_EQ(Calls("/oauth2/token"), 1);
  EXPECT_EQ(Calls("/iam/2019-12-10/caller-identity"), 1);
}

// A cached token that the platform refuses (one from an earlier platform
// address, or revoked) leaves the cache, and the call goes once more with a
// new token instead of failing every start until the file is deleted. A
// platform that refuses the new one too fails the call after that one retry.
TEST_F(StartUpRoad, RefusedCachedTokenIsReplacedOnce) {
  // Declared before the server because its handler uses both by reference from other threads. The
  // server is destroyed first and joins those threads.
  std::atomic<bool> refuse_all{false};
  std::atomic<int> calls{0};
  Server api([&](const pooledhttp::httptest::ServerRequest& r, pooledhttp::httptest::ServerResponse& w) {
    calls++;
    w.headers.push_back({"Content-Type", "application/json"});
    if (refuse_all || r.Header("Authorization") != "Bearer platform-token") {
      w.status = 401;
      w.body = R"({"code":16,"message":"unauthenticated"})";
      return;
    }
    w.body = R"({"principal":{"id":"p1","service":{"organization_id":"o1","project_id":"j1"}}})";
  });
  const std::string cache_file = home_ + "/.config/qorv/creds-cache.json";
  auth::tokencache::Cache earlier;
  // The expiry lies an hour ahead, so the client has no reason of its own to replace the token and
  // presents it. Only the platform's 401 can show that it is no good.
  earlier.ServicePrincipals["gateway-client"] = {"earlier-platform-token", "",
                                                 base::TimeSource::Real()->Now() + std::chrono::hours(1)};
  ASSERT_FALSE(earlier.Write(cache_file));
  auto trust = tlsclient::New();
  trust->root_ca_pem = platform_.CAPem();
  auto qc = config::NewQORVConfig({config::WithAPI("127.0.0.1:" + std::to_string(api.Port()), nullptr),
                                   config::WithAuth("https://" + platform_.Address(), trust),
                                   config::WithClientCredentials("gateway-client", "s3cret")});
  ASSERT_TRUE(qc.ok()) << qc.error().Message();
  auto rt = New({.QORVConfig = *qc});
  ASSERT_TRUE(rt.ok());
  base::Error err = CallerIdentityOf(*rt);
  EXPECT_FALSE(err) << err.Message();
  // The first call carries the cached token and gets 401, the second carries the newly fetched one
  // and succeeds.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(Calls("/oauth2/token"), 1);
  auth::tokencache::Cache now;
  ASSERT_FALSE(auth::tokencache::ReadCache(cache_file, &now));
  EXPECT_EQ(now.ServicePrincipals.at("gateway-client").AccessToken, "platform-token");

  // From here the new token is refused as well. The third call sends platform-token, a second
  // fetch brings second-token, and the fourth call is refused too. Totals of 4 and 2 prove that no
  // further retry follows.
  refuse_all = true;
  Token(200, R"({"access_token":"second-token","expires_in":3600})");
  err = CallerIdentityOf(*rt);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("unauthenticated"), std::string::npos) << err.Message();
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(Calls("/oauth2/token"), 2);
}

// A token answer dripped faster than the stall limit allows for holds the
// start-up no longer than the start-up's context lasts (Ctrl-C ends it).
TEST_F(StartUpRoad, DrippingTokenAnswerEndsWithTheStartUp) {
  platform_.Route("POST /oauth2/token", 200, R"({"access_token":")" + std::string(2000, 'a') + R"("})", 0,
                  {{"Content-Type", "application/json"}}, /*drip_seconds=*/0.3);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread interrupt([c = cancel] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    c();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = CallerIdentity(ctx);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  interrupt.join();
  ASSERT_TRUE(err);
  // The cancellation has to stay recognizable through the layers that wrap the error, so that a
  // caller can tell an interrupt from a failing platform.
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(Calls("/iam/2019-12-10/caller-identity"), 0);
}

}  // namespace
}  // namespace qorvsdk::httpclient
