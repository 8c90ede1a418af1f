#include "oauth2/oauth2.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace oauth2 {
namespace {

using qorvsdk::pooledhttp::httptest::Server;
using qorvsdk::pooledhttp::httptest::ServerRequest;
using qorvsdk::pooledhttp::httptest::ServerResponse;

TEST(ClientCredentials, SendsFormAndReadsToken) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    if (r.target != "/oauth2/token") {
      w.status = 404;
      return;
    }
    w.body = R"({"access_token":"at1","token_type":"bearer","expires_in":3600})";
  });
  auto clock = std::make_shared<base::FakeTimeSource>();
  neturl::Values params;
  params.Add("audience", "https://api.example.test");
  auto src = NewClientCredentialsSource({"id 1", "s/ecret", srv.URL() + "/oauth2/token", {}, params},
                                        qorvsdk::pooledhttp::DefaultPooledTransport(), clock);
  auto reuse = ReuseTokenSource(src, clock);
  auto t = reuse->GetToken();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "at1");
  EXPECT_EQ(t->Type(), "Bearer");
  ASSERT_TRUE(t->expiry);
  EXPECT_EQ(*t->expiry, clock->Now() + std::chrono::hours(1));
  ASSERT_TRUE(reuse->GetToken().ok());
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // reused in memory
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "audience=https%3A%2F%2Fapi.example.test&grant_type=client_credentials");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Basic " + base::Base64Encode("id+1:s%2Fecret"));
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
}

TEST(ClientCredentials, Failures) {
  Server srv([](const ServerRequest&, ServerResponse& w) {
    w.status = 401;
    w.body = "bad client";
  });
  auto src = NewClientCredentialsSource({"id", "s", srv.URL() + "/oauth2/token", {}, {}},
                                        qorvsdk::pooledhttp::DefaultPooledTransport());
  auto t = src->GetToken();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "oauth2: cannot fetch token: 401 Unauthorized\nResponse: bad client");
  EXPECT_EQ(base::HTTPStatusOf(t.error()), 401);
}

TEST(AuthCode, URLAndExchangeAndRefresh) {
  Server srv([](const ServerRequest& r, ServerResponse& w) {
    w.headers.push_back({"Content-Type", "application/json"});
    if (r.body.find("grant_type=refresh_token") != std::string::npos)
      w.body = R"({"access_token":"at3","expires_in":60})";
    else
      w.body = R"({"access_token":"at2","refresh_token":"rt","expires_in":60})";
  });
  Config c{"cid", "", {srv.URL() + "/oauth2/auth", srv.URL() + "/oauth2/token"}, "http://localhost:8443/oidc/callback",
           {"openid", "offline_access"}};
  neturl::Values extra;
  extra.Add("access_type", "offline");
  EXPECT_EQ(c.AuthCodeURL("st", extra),
            srv.URL() + "/oauth2/auth?access_type=offline&client_id=cid&redirect_uri=http%3A%2F%2Flocalhost%3A8443%2Foidc%2F"
                        "callback&response_type=code&scope=openid+offline_access&state=st");
  auto clock = std::make_shared<base::FakeTimeSource>();
  auto t = c.Exchange(base::Context::Background(), "code1", nullptr, clock);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->refresh_token, "rt");
  clock->Advance(std::chrono::minutes(5));
  auto r = c.RefreshSource(base::Context::Background(), *t, nullptr, clock)->GetToken();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->access_token, "at3");
  EXPECT_EQ(r->refresh_token, "rt");
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "code=code1&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A8443%2Foidc%2Fcallback");
  EXPECT_EQ(reqs[1].body, "grant_type=refresh_token&refresh_token=rt");
}

}  // namespace
}  // namespace oauth2
