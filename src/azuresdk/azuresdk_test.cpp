#include "azuresdk/azuresdk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace azuresdk {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;

TEST(AzureSdkCredential, TenantRulesAndTokenReuse) {
  int token_requests = 0;
  httptest::Server server([&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/t-1/oauth2/v2.0/token") {
      ++token_requests;
      auto form = neturl::ParseQuery(r.body);
      if (form.Get("client_secret") != "good") {
        w.status = 401;
        w.body = R"({"error":"invalid_client","error_description":")" + std::string(10000, 'x') + R"("})";
        return;
      }
      w.body = R"({"access_token":"tok","token_type":"Bearer","expires_in":3600})";
      return;
    }
    w.status = 500;
    w.body = R"({"error":{"code":"Boom","message":"went wrong"}})";
  });
  Endpoints ep;
  ep.authority = server.URL() + "/";
  ep.graph = server.URL() + "/graph";
  for (const std::string tenant : {"", "a/b", "../t", "t?x"}) {
    EXPECT_FALSE(NewClientSecretCredential(tenant, "c", "good", ep).ok()) << tenant;
    EXPECT_FALSE(NewClientAssertionCredential(tenant, "c", [](const base::Context&) -> base::Result<std::string> { return std::string("a"); }, ep).ok());
  }
  auto good = NewClientSecretCredential("t-1", "c", "good", ep);
  ASSERT_TRUE(good.ok());
  ASSERT_TRUE((*good)->GetToken(base::Context(), ep.graph_scopes).ok());
  ASSERT_TRUE((*good)->GetToken(base::Context(), ep.graph_scopes).ok());
  EXPECT_EQ(token_requests, 1);

  auto bad = NewClientSecretCredential("t-1", "c", "wrong-secret", ep);
  auto failed = (*bad)->GetToken(base::Context(), ep.graph_scopes);
  ASSERT_FALSE(failed.ok());
  auto auth = base::As<AuthenticationFailedError>(failed.error());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->StatusCode, 401);
  EXPECT_EQ(failed.error().Message().find("wrong-secret"), std::string::npos);
  EXPECT_LT(failed.error().Message().size(), 4300u);

  GraphClient graph(*good, ep);
  auto err = graph.RemovePassword(base::Context(), "obj", "not-a-uuid");
  EXPECT_TRUE(err);
  err = graph.RemovePassword(base::Context(), "obj", "0E6F1D3A-1B2C-4D5E-8F90-123456789ABC");
  auto ge = base::As<GraphError>(err);
  ASSERT_TRUE(ge);
  EXPECT_EQ(ge->StatusCode, 500);
  EXPECT_EQ(err.Message(), "Boom: went wrong");
  auto last = server.Requests().back();
  EXPECT_EQ(last.target, "/graph/applications/obj/removePassword");
  EXPECT_EQ(nlohmann::json::parse(last.body)["keyId"], "0e6f1d3a-1b2c-4d5e-8f90-123456789abc");
}

}  // namespace
}  // namespace azuresdk
