/*
 * Runs the client credential and the Graph client against a local HTTP server whose handler is
 * written inside each test. A test points Endpoints at that server, builds a credential for tenant
 * t-1 and asks for a token, directly or through a GraphClient call that needs one first. Canned
 * answers then show how tokens are reused, how oversized or malformed answers turn into bounded
 * errors, how lifetimes are clamped, and which strings reach the context's redactor.
 */
#include "azuresdk/azuresdk.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/redact.h"

#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace azuresdk {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;

TEST(AzureSdkCredential, TenantRulesAndTokenReuse) {
  int token_requests = 0;
  httptest::Server server([&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    // The tenant is a path segment right after the authority's trailing slash. Anything that
    // misses this exact path falls through to the 500 below, which has the shape of a Graph error.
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
  // Since the tenant goes into the URL path, an empty one or one holding a slash, dots or a query
  // mark has to fail at construction, for both kinds of credential.
  for (const std::string tenant : {"", "a/b", "../t", "t?x"}) {
    EXPECT_FALSE(NewClientSecretCredential(tenant, "c", "good", ep).ok()) << tenant;
    EXPECT_FALSE(NewClientAssertionCredential(tenant, "c", [](const base::Context&) -> base::Result<std::string> { return std::string("a"); }, ep).ok());
  }
  auto good = NewClientSecretCredential("t-1", "c", "good", ep);
  ASSERT_TRUE(good.ok());
  // The token lasts 3600 s, so the second call must be met from the kept one: the counter stays at
  // 1.
  ASSERT_TRUE((*good)->GetToken(base::Context(), ep.graph_scopes).ok());
  ASSERT_TRUE((*good)->GetToken(base::Context(), ep.graph_scopes).ok());
  EXPECT_EQ(token_requests, 1);

  // Construction cannot tell that the secret is wrong. The refusal shows only when a token is
  // asked for, as a typed error carrying the 401.
  auto bad = NewClientSecretCredential("t-1", "c", "wrong-secret", ep);
  auto failed = (*bad)->GetToken(base::Context(), ep.graph_scopes);
  ASSERT_FALSE(failed.ok());
  auto auth = base::As<AuthenticationFailedError>(failed.error());
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->StatusCode, 401);
  EXPECT_EQ(failed.error().Message().find("wrong-secret"), std::string::npos);
  // The server sent a 10000-character description; the limit leaves room for a 4096-byte quote and
  // about 200 bytes of other text.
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
  // The id was passed in upper case and must go out in lower case.
  EXPECT_EQ(nlohmann::json::parse(last.body)["keyId"], "0e6f1d3a-1b2c-4d5e-8f90-123456789abc");
}

// Token and Graph answers are outside input: each costs at most its cap, and
// an error quotes at most 4 KiB of any field of it.
TEST(AzureSdkHostileAnswers, BoundedMemoryAndErrorTexts) {
  // Sizes are picked around the caps. 20 << 20 is 20971520 bytes, over both 65536 and 1048576,
  // while 60000 and 900000 fit and so reach the parser. The cut counts follow from the 4096-byte
  // quote: 60000 - 4096 = 55904 and 900000 - 4096 = 895904.
  struct Case {
    std::string name;
    bool token_road;
    int status;
    std::string body;
    std::string want;  // a part of the error
  } cases[] = {
      {"token: 20 MB of [", true, 200, std::string(20 << 20, '['), "response body larger than 65536 bytes"},
      {"token: deep nesting", true, 200, std::string(60000, '['), "the token answer carries no access token"},
      {"token: 20 MB error", true, 400, std::string(20 << 20, 'e'), "authentication failed: 400"},
      {"token: 20 MB error description", true, 400,
       R"({"error":"invalid_client","error_description":")" + std::string(60000, 'd') + R"("})",
       std::string(4096, 'd') + "... (55904 more bytes cut)"},
      {"graph: 20 MB of [", false, 200, std::string(20 << 20, '['), "response body larger than 1048576 bytes"},
      {"graph: deep nesting", false, 200, std::string(60000, '['), "JSON nested deeper than 64 levels"},
      {"graph: 20 MB error", false, 500, std::string(20 << 20, 'e'), "status 500"},
      {"graph: long error message", false, 500,
       R"({"error":{"code":"Boom","message":")" + std::string(900000, 'm') + R"("}})",
       std::string(4096, 'm') + "... (895904 more bytes cut)"},
  };
  for (const auto& c : cases) {
    httptest::Server server([&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
      w.headers = {{"Content-Type", "application/json"}};
      bool token = r.target == "/t-1/oauth2/v2.0/token";
      // Only the road under test gets the hostile body. For a Graph case the token request must
      // still succeed, or the call would fail before reaching Graph.
      if (token == c.token_road) {
        w.status = c.status;
        w.body = c.body;
      } else {
        w.body = R"({"access_token":"tok","expires_in":3600})";
      }
    });
    Endpoints ep;
    ep.authority = server.URL() + "/";
    ep.graph = server.URL() + "/graph";
    auto cred = NewClientSecretCredential("t-1", "c", "good", ep);
    ASSERT_TRUE(cred.ok());
    GraphClient graph(*cred, ep);
    // One call serves both roads, because a token failure comes back as the error of the Graph
    // call that needed the token.
    auto r = graph.GetApplication(base::Context(), "obj");
    ASSERT_FALSE(r.ok()) << c.name;
    std::string text = r.error().Message();
    // On failure the text is itself cut to 300, so a broken cap does not flood the test log.
    EXPECT_NE(text.find(c.want), std::string::npos) << c.name << ": " << base::QuoteBody(text, 300);
    EXPECT_LT(text.size(), 4096u + 300) << c.name;
  }
}

TEST(AzureSdkHostileAnswers, LifetimesAreHeldToASaneRange) {
  struct Case {
    // Raw JSON text pasted into the answer, so the case with inner quotes arrives as a string and
    // the others as numbers.
    std::string expires_in;
    std::optional<base::Duration> want;  // from now; none: no expiry
  } cases[] = {
      {"1e300", oauth2::kMaxTokenLifetime},
      {"\"1e300\"", oauth2::kMaxTokenLifetime},
      {"9223372036854775807", oauth2::kMaxTokenLifetime},
      {"-9223372036854775808", base::Duration(0)},
      {"-1", base::Duration(0)},
      {"3600", std::chrono::hours(1)},
      {"0", std::nullopt},
  };
  for (const auto& c : cases) {
    httptest::Server server([&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
      w.headers = {{"Content-Type", "application/json"}};
      w.body = R"({"access_token":"tok","expires_in":)" + c.expires_in + "}";
    });
    Endpoints ep;
    ep.authority = server.URL() + "/";
    auto before = base::TimeSource::Real()->Now();
    // A new credential for each case, so no token kept from an earlier one can answer.
    auto t = (*NewClientSecretCredential("t-1", "c", "good", ep))->GetToken(base::Context(), ep.graph_scopes);
    auto after = base::TimeSource::Real()->Now();
    ASSERT_TRUE(t.ok()) << c.expires_in << ": " << t.error().Message();
    // Stops the test on a mismatch, before the empty optional could be dereferenced below.
    ASSERT_EQ(t->expiry.has_value(), c.want.has_value()) << c.expires_in;
    if (c.want) {
      // The expiry is counted from a moment between before and after. For 3600 it must lie from
      // before + 3599 s to after + 3600 s; for a negative lifetime, which clamps to zero, it is no
      // later than after.
      EXPECT_GE(*t->expiry, before + *c.want - std::chrono::seconds(1)) << c.expires_in;
      EXPECT_LE(*t->expiry, after + *c.want) << c.expires_in;
    }
  }
}

// The token a credential hands out, even one it kept from before, and the
// secret text of a new password are secrets of the work that asked for them.
TEST(AzureSdkCredential, TokensAndNewPasswordsAreSecretsOfTheWork) {
  httptest::Server server([&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    if (r.target.find("/oauth2/v2.0/token") != std::string::npos) {
      w.body = R"({"access_token":"AZ-issued-1","expires_in":3600})";
    } else {
      w.body = R"({"keyId":"0e6f1d3a-1b2c-4d5e-8f90-123456789abc","secretText":"AZ-new-secret-2"})";
    }
  });
  Endpoints ep;
  ep.authority = server.URL() + "/";
  ep.graph = server.URL() + "/graph";
  auto cred = NewClientSecretCredential("t-1", "c", "good", ep);
  ASSERT_TRUE(cred.ok());
  // Fetched under a context without a redactor, so the redactor made below can learn this token
  // only when it is handed out again.
  ASSERT_TRUE((*cred)->GetToken(base::Context(), ep.graph_scopes).ok());  // kept for reuse
  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context(), secrets);
  GraphClient graph(*cred, ep);
  auto p = graph.AddPassword(ctx, "obj", "name");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The key id stays readable: it names the password but is not secret.
  EXPECT_EQ(secrets->Redact("AZ-issued-1 AZ-new-secret-2 0e6f1d3a-1b2c-4d5e-8f90-123456789abc"),
            "[redacted] [redacted] 0e6f1d3a-1b2c-4d5e-8f90-123456789abc");
}

}  // namespace
}  // namespace azuresdk
