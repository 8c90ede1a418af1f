#include "gcpsdk/gcpsdk.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/redact.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace gcpsdk {
namespace {

namespace httptest = qorvsdk::pooledhttp::httptest;
using nlohmann::json;

struct TestKey {
  std::string private_pem;  // PKCS #8
  std::string public_pem;
};

TestKey MakeKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  TestKey out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  out.private_pem.assign(p, n);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(b, k);
  n = BIO_get_mem_data(b, &p);
  out.public_pem.assign(p, n);
  BIO_free(b);
  EVP_PKEY_free(k);
  return out;
}

std::string RunPython(const std::string& script, const std::vector<std::string>& args) {
  std::string path = testing::TempDir() + "gcpsdk_check.py";
  std::ofstream(path) << script;
  std::string cmd = "/usr/bin/python3 " + path;
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  pclose(f);
  return out;
}

struct Fake {
  std::function<void(const httptest::ServerRequest&, httptest::ServerResponse&)> handle;
  httptest::Server server{[this](const httptest::ServerRequest& r, httptest::ServerResponse& w) { handle(r, w); }};
};

TEST(GcpSdkJWTSource, AssertionVerifiesWithIndependentLibrary) {
  TestKey key = MakeKey();
  Fake fake;
  fake.handle = [](const httptest::ServerRequest&, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    w.body = R"({"access_token":"ya29.test","token_type":"Bearer","expires_in":3600})";
  };
  std::string token_url = fake.server.URL() + "/token";
  json kf = {{"type", "service_account"},
             {"project_id", "proj"},
             {"private_key_id", "kid123"},
             {"private_key", key.private_pem},
             {"client_email", "sa@proj.iam.gserviceaccount.com"},
             {"token_uri", token_url}};
  auto ts = NewJWTSourceFromJSON(kf.dump(), {kCloudPlatformScope}, pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE(ts.ok()) << ts.error().Message();
  auto tok = (*ts)->Token(base::Context());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->access_token, "ya29.test");
  // Reused while valid.
  ASSERT_TRUE((*ts)->Token(base::Context()).ok());
  auto reqs = fake.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto form = neturl::ParseQuery(reqs[0].body);
  EXPECT_EQ(form.Get("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
  std::string pub_path = testing::TempDir() + "gcpsdk_pub.pem";
  std::ofstream(pub_path) << key.public_pem;
  std::string out = RunPython(R"(
import sys, jwt
tok, pub, aud = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
h = jwt.get_unverified_header(tok)
c = jwt.decode(tok, pub, algorithms=["RS256"], audience=aud)
assert h["alg"] == "RS256" and h["kid"] == "kid123", h
assert c["iss"] == "sa@proj.iam.gserviceaccount.com", c
assert c["scope"] == "https://www.googleapis.com/auth/cloud-platform", c
assert c["exp"] - c["iat"] == 3600, c
print("OK")
)",
                              {form.Get("assertion"), pub_path, token_url});
  EXPECT_EQ(base::TrimSpace(out), "OK") << out;
}

TEST(GcpSdkJWTSource, ReadsPKCS1AndRefusesGarbage) {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(k, &der);  // PKCS #1 for RSA
  std::string pkcs1(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  EVP_PKEY_free(k);
  std::string pem = "-----BEGIN PRIVATE KEY-----\n" + base::Base64Encode(pkcs1) + "\n-----END PRIVATE KEY-----\n";
  KeyFile kf{"service_account", "p", "id", pem, "sa@p.iam.gserviceaccount.com", ""};
  EXPECT_TRUE(SignAssertion(kf, {"s"}, "aud", base::SystemTime()).ok());
  kf.private_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  auto bad = SignAssertion(kf, {"s"}, "aud", base::SystemTime());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("x509: failed to parse private key"), std::string::npos);
  EXPECT_FALSE(ParseKeyFile("{").ok());
  EXPECT_FALSE(ParseKeyFile(R"({"type":"authorized_user"})").ok());
}

TEST(GcpSdkExternalAccount, ExchangesThenImpersonates) {
  Fake fake;
  fake.handle = [](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/sts") {
      w.body = R"({"access_token":"federated","token_type":"Bearer","expires_in":3600})";
    } else if (r.Header("Authorization") == "Bearer federated") {
      w.body = R"({"accessToken":"sa-token","expireTime":"2099-01-01T00:00:00Z"})";
    } else {
      w.status = 403;
      w.body = R"({"error":{"code":403,"message":"denied"}})";
    }
  };
  ExternalAccountConfig cfg;
  cfg.audience = "//iam.googleapis.com/projects/1/locations/global/workloadIdentityPools/p/providers/x";
  cfg.subject_token_type = "urn:ietf:params:oauth:token-type:jwt";
  cfg.subject_token = [](const base::Context&) -> base::Result<std::string> { return std::string("id-token"); };
  cfg.token_url = fake.server.URL() + "/sts";
  cfg.service_account_impersonation_url =
      fake.server.URL() + "/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com:generateAccessToken";
  cfg.scopes = {kCloudPlatformScope};
  auto ts = NewExternalAccountSource(cfg, pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE(ts.ok());
  auto tok = (*ts)->Token(base::Context());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_EQ(tok->access_token, "sa-token");
  auto reqs = fake.server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto form = neturl::ParseQuery(reqs[0].body);
  EXPECT_EQ(form.Get("grant_type"), "urn:ietf:params:oauth:grant-type:token-exchange");
  EXPECT_EQ(form.Get("audience"), cfg.audience);
  EXPECT_EQ(form.Get("subject_token"), "id-token");
  EXPECT_EQ(form.Get("subject_token_type"), "urn:ietf:params:oauth:token-type:jwt");
  EXPECT_EQ(form.Get("requested_token_type"), "urn:ietf:params:oauth:token-type:access_token");
  auto body = json::parse(reqs[1].body);
  EXPECT_EQ(body["lifetime"], "3600s");
  EXPECT_EQ(body["scope"], json::array({kCloudPlatformScope}));

  // A refusal carries the status and the service's answer.
  cfg.service_account_impersonation_url = fake.server.URL() + "/other";
  fake.handle = [](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.status = r.target == "/sts" ? 200 : 404;
    w.headers = {{"Content-Type", "application/json"}};
    w.body = r.target == "/sts" ? R"({"access_token":"federated"})" : R"({"error":{"message":"gone"}})";
  };
  auto ts2 = NewExternalAccountSource(cfg, pooledhttp::DefaultPooledTransport());
  auto failed = (*ts2)->Token(base::Context());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(base::HTTPStatusOf(failed.error()), 404);
  EXPECT_EQ(failed.error().Message().rfind("oauth2/google: status code 404: ", 0), 0u) << failed.error().Message();
}

// Every token a source obtains or hands out, the intermediate federated
// token and the signed key-file assertion among them, is a secret of the
// work that asked for it.
TEST(GcpSdkTokenSources, TokensAreSecretsOfTheWorkThatObtainsThem) {
  TestKey key = MakeKey();
  Fake fake;
  fake.handle = [](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    if (r.target == "/token") w.body = R"({"access_token":"KEYFILE-token-1","expires_in":3600})";
    if (r.target == "/sts") w.body = R"({"access_token":"FEDERATED-token-2","expires_in":3600})";
    if (r.target.find(":generateAccessToken") != std::string::npos) {
      w.body = R"({"accessToken":"SA-token-3","expireTime":"2099-01-01T00:00:00Z"})";
    }
  };
  json kf = {{"type", "service_account"},
             {"private_key", key.private_pem},
             {"client_email", "sa@proj.iam.gserviceaccount.com"},
             {"token_uri", fake.server.URL() + "/token"}};
  auto jwt = NewJWTSourceFromJSON(kf.dump(), {kCloudPlatformScope}, pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE(jwt.ok());
  ExternalAccountConfig cfg;
  cfg.audience = "//iam.googleapis.com/x";
  cfg.subject_token_type = "urn:ietf:params:oauth:token-type:jwt";
  cfg.subject_token = [](const base::Context&) -> base::Result<std::string> { return std::string("id-token"); };
  cfg.token_url = fake.server.URL() + "/sts";
  cfg.service_account_impersonation_url = fake.server.URL() + "/v1/projects/-/serviceAccounts/sa:generateAccessToken";
  auto fed = NewExternalAccountSource(cfg, pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE(fed.ok());
  ASSERT_TRUE((*jwt)->Token(base::Context()).ok());  // obtained outside the work, handed out inside it

  auto secrets = std::make_shared<base::Redactor>();
  auto ctx = base::WithRedactor(base::Context(), secrets);
  ASSERT_TRUE((*jwt)->Token(ctx).ok());
  ASSERT_TRUE((*fed)->Token(ctx).ok());
  EXPECT_EQ(secrets->Redact("KEYFILE-token-1 FEDERATED-token-2 SA-token-3"), "[redacted] [redacted] [redacted]");
  // The assertion the key-file grant sent: a JWT that buys tokens while valid.
  auto jwt2 = NewJWTSourceFromJSON(kf.dump(), {kCloudPlatformScope}, pooledhttp::DefaultPooledTransport());
  ASSERT_TRUE((*jwt2)->Token(ctx).ok());
  const std::string assertion = neturl::ParseQuery(fake.server.Requests().back().body).Get("assertion");
  ASSERT_FALSE(assertion.empty());
  EXPECT_EQ(secrets->Redact("sent " + assertion), "sent [redacted]");
}

TEST(GcpSdkImpersonate, LifetimeRules) {
  struct StaticSource : TokenSource {
    base::Result<oauth2::Token> Token(const base::Context&) override { return oauth2::Token{"base", "", "", {}}; }
  };
  auto base = std::make_shared<StaticSource>();
  ImpersonateConfig cfg{"sa@p.iam.gserviceaccount.com", {kCloudPlatformScope}, {}, std::chrono::hours(13), ""};
  auto refused = NewImpersonatedSource(cfg, base, pooledhttp::DefaultPooledTransport());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "impersonate: max lifetime is 12 hours");

  std::vector<std::string> lifetimes;
  Fake fake;
  fake.handle = [&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    lifetimes.push_back(json::parse(r.body)["lifetime"]);
    EXPECT_EQ(r.target, "/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com:generateAccessToken");
    EXPECT_EQ(r.Header("Authorization"), "Bearer base");
    w.body = R"({"accessToken":"minted","expireTime":"2099-01-01T00:00:00Z"})";
  };
  cfg.iam_credentials_url = fake.server.URL();
  for (auto lt : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(std::chrono::milliseconds(90600))}) {
    cfg.lifetime = lt;
    auto ts = NewImpersonatedSource(cfg, base, pooledhttp::DefaultPooledTransport());
    ASSERT_TRUE(ts.ok());
    auto tok = (*ts)->Token(base::Context());
    ASSERT_TRUE(tok.ok()) << tok.error().Message();
    EXPECT_EQ(tok->access_token, "minted");
    EXPECT_EQ(tok->Type(), "Bearer");
  }
  EXPECT_EQ(lifetimes, (std::vector<std::string>{"3600s", "91s"}));
}

TEST(GcpSdkIAMClient, KeyCallsAndErrors) {
  struct StaticSource : TokenSource {
    base::Result<oauth2::Token> Token(const base::Context&) override { return oauth2::Token{"tok", "", "", {}}; }
  };
  Fake fake;
  fake.handle = [](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
    w.headers = {{"Content-Type", "application/json"}};
    if (r.Header("Authorization") != "Bearer tok") {
      w.status = 401;
      return;
    }
    if (r.method == "GET" && r.target == "/v1/projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com/keys") {
      w.body = R"({"keys":[{"name":"a","keyType":"SYSTEM_MANAGED"},{"name":"b","disabled":true}]})";
    } else if (r.method == "GET" && r.target == "/v1/projects/p/serviceAccounts/sa/keys/k") {
      w.body = R"({"name":"projects/p/serviceAccounts/sa/keys/k","disabled":true})";
    } else {
      w.status = 404;
      w.body = R"({"error":{"code":404,"message":"Unknown service account","status":"NOT_FOUND"}})";
    }
  };
  IAMClient c(std::make_shared<StaticSource>(), fake.server.URL(), nullptr);
  auto list = c.ListServiceAccountKeys(base::Context(), "projects/-/serviceAccounts/sa@p.iam.gserviceaccount.com");
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[1].disabled);
  auto key = c.GetServiceAccountKey(base::Context(), "projects/p/serviceAccounts/sa/keys/k");
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->disabled);
  auto err = c.DeleteServiceAccountKey(base::Context(), "projects/p/serviceAccounts/sa/keys/k");
  auto api = base::As<APIError>(err);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->Code, 404);
  EXPECT_EQ(api->Message_, "Unknown service account");
  EXPECT_EQ(err.Message(), "googleapi: Error 404: Unknown service account");
}

// Every answer read here is outside input: a token answer costs at most its
// 64 KiB cap, an IAM answer its 1 MiB, and errors quote at most 4 KiB.
TEST(GcpSdkHostileAnswers, BoundedMemoryAndErrorTexts) {
  struct StaticSource : TokenSource {
    base::Result<oauth2::Token> Token(const base::Context&) override { return oauth2::Token{"tok", "", "", {}}; }
  };
  struct Answer {
    std::string name;
    int status;
    std::string body;
  };
  const Answer answers[] = {
      {"20 MB of [", 200, std::string(20 << 20, '[')},
      {"deep nesting under the cap", 200, std::string(60000, '[')},
      {"20 MB error answer", 403, std::string(20 << 20, 'e')},
  };
  const Answer* current = nullptr;
  Fake fake;
  fake.handle = [&](const httptest::ServerRequest&, httptest::ServerResponse& w) {
    w.status = current->status;
    w.headers = {{"Content-Type", "application/json"}};
    w.body = current->body;
  };
  // The three roads: the token exchange, impersonation, an IAM call.
  ExternalAccountConfig sts;
  sts.audience = "aud";
  sts.subject_token_type = "urn:ietf:params:oauth:token-type:jwt";
  sts.subject_token = [](const base::Context&) -> base::Result<std::string> { return std::string("id-token"); };
  sts.token_url = fake.server.URL() + "/sts";
  ImpersonateConfig imp{"sa@p.iam.gserviceaccount.com", {kCloudPlatformScope}, {}, {}, fake.server.URL()};
  std::vector<std::pair<std::string, std::function<base::Error()>>> roads = {
      {"sts", [&] { return (*NewExternalAccountSource(sts, pooledhttp::DefaultPooledTransport()))->Token({}).error(); }},
      {"impersonate",
       [&] {
         return (*NewImpersonatedSource(imp, std::make_shared<StaticSource>(), pooledhttp::DefaultPooledTransport()))
             ->Token({})
             .error();
       }},
      {"iam",
       [&] {
         IAMClient c(std::make_shared<StaticSource>(), fake.server.URL(), nullptr);
         return c.GetServiceAccountKey({}, "projects/p/serviceAccounts/sa/keys/k").error();
       }},
  };
  for (const auto& a : answers) {
    current = &a;
    for (const auto& [road, call] : roads) {
      base::Error err = call();
      ASSERT_TRUE(err) << road << ", " << a.name;
      std::string text = err.Message();
      EXPECT_LT(text.size(), 4096u + 200) << road << ", " << a.name;
      if (a.status != 200) {
        EXPECT_NE(text.find(std::string(4096, 'e') + "... (more than "), std::string::npos) << road << ", " << a.name;
      } else if (a.body.size() > (1 << 20)) {
        EXPECT_NE(text.find("response body larger than"), std::string::npos) << road << ": " << text;
      } else {
        EXPECT_NE(text.find("JSON nested deeper than"), std::string::npos) << road << ": " << text;
      }
    }
  }
}

// However far off a token's end is put, it is asked for again within a day;
// a negative lifetime is an expired token; no cast overflows on the way.
TEST(GcpSdkHostileAnswers, LifetimesAreHeldToASaneRange) {
  auto clock = std::make_shared<base::FakeTimeSource>();
  const auto day = std::chrono::duration_cast<base::Duration>(oauth2::kMaxTokenLifetime);
  struct Case {
    std::string sts_expires_in;
    std::string expire_time;  // empty: no impersonation
    base::Duration want;
  } cases[] = {
      {"1e300", "", day},
      {"-1e300", "", base::Duration(0)},
      {"9223372036854775807", "", day},
      {"-9223372036854775808", "", base::Duration(0)},
      {"3600", "", std::chrono::hours(1)},
      {"3600", "9999-12-31T23:59:59Z", day},
  };
  for (const auto& c : cases) {
    Fake fake;
    fake.handle = [&](const httptest::ServerRequest& r, httptest::ServerResponse& w) {
      w.headers = {{"Content-Type", "application/json"}};
      w.body = r.target == "/sts" ? R"({"access_token":"federated","expires_in":)" + c.sts_expires_in + "}"
                                  : R"({"accessToken":"sa","expireTime":")" + c.expire_time + "\"}";
    };
    ExternalAccountConfig cfg;
    cfg.audience = "aud";
    cfg.subject_token_type = "urn:ietf:params:oauth:token-type:jwt";
    cfg.subject_token = [](const base::Context&) -> base::Result<std::string> { return std::string("id"); };
    cfg.token_url = fake.server.URL() + "/sts";
    if (!c.expire_time.empty()) cfg.service_account_impersonation_url = fake.server.URL() + "/imp";
    auto tok = (*NewExternalAccountSource(cfg, pooledhttp::DefaultPooledTransport(), clock))->Token({});
    ASSERT_TRUE(tok.ok()) << tok.error().Message();
    ASSERT_TRUE(tok->expiry) << c.sts_expires_in;
    EXPECT_EQ(*tok->expiry - clock->Now(), c.want) << c.sts_expires_in << " " << c.expire_time;
  }
}

}  // namespace
}  // namespace gcpsdk
