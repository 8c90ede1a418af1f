#include "qorv-sdk/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>

#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::httpclient {
namespace {

using pooledhttp::httptest::Server;

// A platform configuration with a fixed API address and token.
class FakeConfig : public config::QORVConfig {
 public:
  FakeConfig(std::string addr, bool fail = false) : addr_(std::move(addr)), fail_(fail) {}
  std::string APIAddress() const override { return addr_; }
  tlsclient::ConfigPtr APITLSConfig() const override { return nullptr; }
  base::Error Logout() override { return nullptr; }
  neturl::URL PortalURL() const override { return {}; }
  profile::UserProfilePtr Profile() const override { return profile_; }
  std::string ZARVOAddress() const override { return ""; }
  tlsclient::ConfigPtr ZARVOTLSConfig() const override { return nullptr; }
  base::Result<oauth2::Token> Token() override {
    calls++;
    if (fail_) return base::New("failed to get new token: idp down");
    return oauth2::Token{"tok-" + std::to_string(calls.load()), "", "", std::nullopt};
  }
  std::atomic<int> calls{0};
  profile::UserProfilePtr profile_ = profile::NewUserProfile();

 private:
  std::string addr_;
  bool fail_;
};

struct NoParams : restruntime::ClientRequestWriter {
  base::Error WriteToRequest(restruntime::ClientRequest&, const restruntime::RegistryPtr&) const override {
    return nullptr;
  }
};
struct StatusReader : restruntime::ClientResponseReader {
  base::Result<std::any> ReadResponse(const restruntime::ClientResponse& r, const restruntime::Consumer&) const override {
    return std::any(r.code);
  }
};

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
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[1].Header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(reqs[0].Header("X-QORV-Source-Channel"), "");
}

TEST(APITransport, NoBearerOverPlainHTTPToAnotherHost) {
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
  EXPECT_EQ(api.Connections(), 0);
}

TEST(APITransport, CanonicalizeWithoutConfiguration) {
  char tmpl[] = "/tmp/httpclient-XXXXXX";
  std::string home = mkdtemp(tmpl);
  std::string old = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("QORV_AUTH_URL");
  Config c;
  c.HostPath = "HTTPS://h:1";
  ASSERT_FALSE(c.Canonicalize());
  EXPECT_EQ(c.QORVConfig->APIAddress(), "h:1");
  ASSERT_TRUE(c.QORVConfig->APITLSConfig());

  Config bad;
  bad.ClientID = "id";
  bad.AuthURL = "http://insecure";
  auto r = New(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "invalid config: failed to construct QORV config: the configuration is not valid: the auth URL has to use "
            "https at its scheme");
  setenv("HOME", old.c_str(), 1);
  ASSERT_EQ(system(("rm -rf " + home).c_str()), 0);
}

}  // namespace
}  // namespace qorvsdk::httpclient
