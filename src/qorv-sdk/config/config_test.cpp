/*
 * Builds platform configurations from options, environment variables and credential files, then
 * checks their settings, error texts and tokens. The fixture gives each test its own HOME, under
 * which the default credential file and the token cache lie, and clears the QORV variables, so
 * that outside settings stay out. In the token tests a fake TLS server answers the chosen token
 * source, and two of them read the cache file back to see under which key the token was stored.
 * The environment belongs to the whole process, so these tests must not run side by side in
 * threads.
 */
#include "qorv-sdk/config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "base/strings.h"
#include "qorv-sdk/auth/tokencache/tokencache.h"
#include "qorv-sdk/testing/fake_server.h"

namespace qorvsdk::config {
namespace {

// No error becomes empty text, so an unexpected success shows up as a mismatch with the wanted
// message.
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

// The fixture unsets these around each test. A variable that FromEnv reads but this list lacks
// would leak in from the developer's shell or from an earlier test.
const char* kEnvVars[] = {"QORV_CLIENT_ID",   "QORV_CLIENT_SECRET", "QORV_AUTH_URL",       "QORV_OAUTH_CLIENT_ID",
                          "QORV_PORTAL_URL",  "QORV_API_ADDRESS",   "QORV_API_HOST",       "QORV_API_TLS",
                          "QORV_AUTH_TLS",    "QORV_ZARVO_ADDRESS", "QORV_ZARVO_TLS",      "QORV_ORGANIZATION_ID",
                          "QORV_PROJECT_ID",  "QORV_CRED_FILE"};

// HOME points to a new temporary directory during a test, which keeps the user's real credential
// file and token cache out of reach.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qorvconfig-XXXXXX";
    home_ = mkdtemp(tmpl);
    // Copied into a string before setenv, which may invalidate the pointer from getenv. An unset
    // HOME is kept as empty, and HomeDir treats both alike.
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : kEnvVars) unsetenv(v);
  }
  void TearDown() override {
    setenv("HOME", old_home_.c_str(), 1);
    for (const char* v : kEnvVars) unsetenv(v);
    ASSERT_EQ(system(("rm -rf " + home_).c_str()), 0);
  }
  std::string WriteCredFile(const std::string& text) {
    std::string p = home_ + "/cred.json";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned. A second call overwrites the same cred.json.
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  std::string home_, old_home_;
};

TEST_F(ConfigTest, DefaultsChooseBrowserLoginAndValidate) {
  auto c = NewQORVConfig({});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // With no options, no variables and no credential file under HOME, the browser login is what
  // remains.
  EXPECT_EQ(TokenSourceKind(*c), "login");
  EXPECT_EQ((*c)->APIAddress(), kDefaultAPIAddress);
  EXPECT_EQ((*c)->ZARVOAddress(), kDefaultZARVOAddress);
  ASSERT_TRUE((*c)->APITLSConfig());
  // Both temporaries live until the comparison ends, so different addresses prove two separate
  // copies: a caller that edits one doesn't change the configuration. The profile below is the
  // opposite case, one shared record.
  EXPECT_NE((*c)->APITLSConfig().get(), (*c)->APITLSConfig().get());
  EXPECT_NE((*c)->ZARVOTLSConfig().get(), (*c)->ZARVOTLSConfig().get());
  EXPECT_EQ((*c)->Profile().get(), (*c)->Profile().get());
  EXPECT_EQ((*c)->PortalURL().scheme, "https");
}

TEST_F(ConfigTest, ValidationOrderAndTexts) {
  struct Case {
    const char* name;
    std::vector<Option> opts;
    std::string want;
  };
  // Only the organization is set; the project ID stays empty, which the check for a pair must
  // refuse.
  auto half_profile = std::make_shared<profile::UserProfile>();
  half_profile->OrganizationID = "o";
  // The prefix tells where a case fails. An option that fails itself gives "failed to apply
  // configuration option", as the unparsable "::" does; a value that the option accepts but the
  // finished record may not hold gives "the configuration is not valid", as the empty auth URL
  // does. The portal URL "/x" parses, but having a path and no host it counts as empty.
  std::vector<Case> cases = {
      {"id without secret", {WithClientCredentials("id", "")},
       "the configuration is not valid: both client ID and secret must be provided"},
      {"secret without id", {WithClientCredentials("", "s")},
       "the configuration is not valid: both client ID and secret must be provided"},
      {"no client at all", {WithOAuth2ClientID("")},
       "the configuration is not valid: either client credentials or oauth2 client ID must be provided"},
      {"half profile", {WithProfile(half_profile)},
       "the configuration is not valid: when setting a user profile, both organization ID and project ID must be provided"},
      {"http auth", {WithAuth("http://auth.example", nullptr)},
       "the configuration is not valid: the auth URL has to use https at its scheme"},
      {"empty auth", {WithAuth("", nullptr)}, "the configuration is not valid: the auth URL has to be non-empty"},
      {"bad auth", {WithAuth("::", nullptr)},
       "failed to apply configuration option: failed to parse auth URL: parse \"::\": missing protocol scheme"},
      {"empty portal", {WithPortalURL("/x")}, "the configuration is not valid: the portal URL has to be non-empty"},
      {"empty api", {WithAPI("", nullptr)}, "the configuration is not valid: the API address has to be non-empty"},
      {"empty zarvo", {WithZARVO("", nullptr)}, "the configuration is not valid: the ZARVO address has to be non-empty"},
      {"bad cred file", {WithCredentialFilePath("/nonexistent/cred.json")},
       "failed to apply configuration option: failed to read credential file: open /nonexistent/cred.json: No such file "
       "or directory"},
  };
  for (const auto& c : cases) {
    auto r = NewQORVConfig(c.opts);
    // Stops at the first case that succeeds, since there is no error text to compare then.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
  // A null TLS setting is valid for the API and stays null, whereas the auth URL above must use
  // https.
  auto api = NewQORVConfig({WithAPI("h:1", nullptr)});
  ASSERT_TRUE(api.ok());
  EXPECT_EQ((*api)->APITLSConfig(), nullptr);
}

TEST_F(ConfigTest, InvalidDefaultCredentialFileFailsUnwrapped) {
  // The file is put at the default path and no option names it, so the error comes without the
  // option prefix. A missing default file is no error, as the tests with an empty HOME show.
  ASSERT_EQ(system(("mkdir -p " + home_ + "/.config/qorv").c_str()), 0);
  std::ofstream(home_ + "/.config/qorv/cred_file.json") << R"({"scheme":"nope"})";
  auto r = NewQORVConfig({});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "scheme must be one of: \"service_principal_creds\", \"workload\"");
}

TEST_F(ConfigTest, FromEnv) {
  setenv("QORV_API_HOST", "HTTPS://api.host:9", 1);
  setenv("QORV_API_ADDRESS", "ignored:1", 1);
  setenv("QORV_ZARVO_TLS", "disabled", 1);
  setenv("QORV_API_TLS", "insecure", 1);
  setenv("QORV_CLIENT_ID", "only-id", 1);
  setenv("QORV_ORGANIZATION_ID", "o1", 1);
  setenv("QORV_PROJECT_ID", "p1", 1);
  auto c = NewQORVConfig({FromEnv()});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->APIAddress(), "api.host:9");
  EXPECT_EQ((*c)->ZARVOTLSConfig(), nullptr);
  ASSERT_TRUE((*c)->APITLSConfig());
  EXPECT_TRUE((*c)->APITLSConfig()->insecure_skip_verify);
  EXPECT_EQ(TokenSourceKind(*c), "login");  // one client variable alone sets nothing
  EXPECT_EQ((*c)->Profile()->ProjectID, "p1");

  // Only the https prefix is cut off; an http one stays part of the address.
  setenv("QORV_API_HOST", "http://plain:80", 1);
  EXPECT_EQ((*NewQORVConfig({FromEnv()}))->APIAddress(), "http://plain:80");

  // The values are case-sensitive, and a variable that is set but empty is an error, unlike one
  // that is not set at all.
  for (const char* bad : {"Disabled", ""}) {
    setenv("QORV_API_TLS", bad, 1);
    auto r = NewQORVConfig({FromEnv()});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              base::Sprintf("failed to apply configuration option: failed to configure TLS based on environment "
                            "variable QORV_API_TLS: invalid TLS setting value: %q",
                            std::string(bad)));
  }
  // Puts a valid value back, so that the auth URL is the only bad variable left.
  setenv("QORV_API_TLS", "insecure", 1);
  setenv("QORV_AUTH_URL", "::", 1);
  EXPECT_EQ(Msg(NewQORVConfig({FromEnv()}).error()),
            "failed to apply configuration option: failed to parse environment variable QORV_AUTH_URL: failed to parse "
            "auth URL: parse \"::\": missing protocol scheme");
}

TEST_F(ConfigTest, LogoutTwice) {
  auto c = NewQORVConfig({});
  ASSERT_TRUE(c.ok());
  // An error converts to true, so EXPECT_FALSE means success. Nothing was ever cached here, and
  // logging out must still succeed, the second time too.
  EXPECT_FALSE((*c)->Logout());
  EXPECT_FALSE((*c)->Logout());
  auth::tokencache::Cache cache;
  // After the logouts the cache file must read without an error and hold no login entry.
  EXPECT_FALSE(auth::tokencache::ReadCache(home_ + "/.config/qorv/creds-cache.json", &cache));
  EXPECT_FALSE(cache.Login);
}

TEST_F(ConfigTest, ClientCredentialsTokenThroughCache) {
  qorvsdk::testing::FakeServer idp(/*tls=*/true);
  ASSERT_TRUE(idp.ok());
  idp.Route("POST /oauth2/token", 200, R"({"access_token":"sp-token","token_type":"bearer","expires_in":3600})", 0,
            {{"Content-Type", "application/json"}});
  auto tls = tlsclient::New();
  tls->root_ca_pem = idp.CAPem();
  std::string cred = WriteCredFile(R"({"scheme":"service_principal_creds","oauth":{"client_id":"sp-id","client_secret":"sp-secret"}})");
  // The auth URL carries a path on purpose: the request must still go to /oauth2/token, as the
  // target check below shows.
  auto c = NewQORVConfig({WithCredentialFilePath(cred), WithAuth(idp.URL() + "/some/path", tls)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(TokenSourceKind(*c), "service-principal");
  auto t = (*c)->Token(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "sp-token");
  ASSERT_TRUE((*c)->Token(base::Context::Background()).ok());  // served from the cache file
  auto reqs = idp.Requests();
  // Two Token calls but one request: the first token is valid for 3600 seconds, so the second call
  // needs no server.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["target"], "/oauth2/token");
  // The client's ID and secret travel in the Basic header, not in the form, which holds the
  // audience, percent-encoded, and the grant type.
  EXPECT_EQ(reqs[0]["body"], "audience=https%3A%2F%2Fapi.cloud.qorv.com&grant_type=client_credentials");
  EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Basic " + base::Base64Encode("sp-id:sp-secret"));
  auth::tokencache::Cache cache;
  ASSERT_FALSE(auth::tokencache::ReadCache(home_ + "/.config/qorv/creds-cache.json", &cache));
  // Service principal tokens are cached under their client ID, so that different clients don't get
  // each other's tokens.
  EXPECT_EQ(cache.ServicePrincipals.at("sp-id").AccessToken, "sp-token");
}

TEST_F(ConfigTest, WorkloadTokenThroughCache) {
  qorvsdk::testing::FakeServer api(/*tls=*/true);
  ASSERT_TRUE(api.ok());
  api.Route("POST /2019-12-10/wip/w1/exchange-token", 200, R"({"access_token":"wl-token","expires_in":600})");
  auto tls = tlsclient::New();
  tls->root_ca_pem = api.CAPem();
  // The credential file names this variable as the source of the subject token to be exchanged. It
  // is not in kEnvVars, so the test unsets it itself.
  setenv("WL_SUBJECT", "subject-jwt", 1);
  std::string cred = WriteCredFile(
      R"({"scheme":"workload","workload":{"provider_resource_name":"wip/w1","env":{"var":"WL_SUBJECT"}}})");
  // The exchange is served by the platform API, not the identity provider, so the fake server is
  // passed with WithAPI.
  auto c = NewQORVConfig({WithCredentialFilePath(cred), WithAPI(api.Address(), tls)});
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(TokenSourceKind(*c), "workload");
  auto t = (*c)->Token(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "wl-token");
  auth::tokencache::Cache cache;
  ASSERT_FALSE(auth::tokencache::ReadCache(home_ + "/.config/qorv/creds-cache.json", &cache));
  // The key for a workload token is the provider's resource name, as the credential file gives it.
  EXPECT_EQ(cache.Workloads.at("wip/w1").AccessToken, "wl-token");
  unsetenv("WL_SUBJECT");
}

// Every TLS setting reaches the identity provider's and the token exchange's
// clients: a server whose certificate is its own root (for 127.0.0.1 and
// localhost) is reached with "insecure" or with its root, and a server name
// replaces the dialled host in the certificate check.
TEST_F(ConfigTest, TLSSettingsReachTheTokenClients) {
  qorvsdk::testing::FakeServer platform(/*tls=*/true);
  ASSERT_TRUE(platform.ok());
  platform.Route("POST /oauth2/token", 200, R"({"access_token":"sp-token","expires_in":3600})", 0,
                 {{"Content-Type", "application/json"}});
  platform.Route("POST /2019-12-10/wip/w1/exchange-token", 200, R"({"access_token":"wl-token","expires_in":600})");
  setenv("WL_SUBJECT", "subject-jwt", 1);
  std::string sp = WriteCredFile(R"({"scheme":"service_principal_creds","oauth":{"client_id":"sp-id","client_secret":"s"}})");
  // Written under a name of its own, because a second WriteCredFile would replace the service
  // principal's file that sp points to.
  std::string wl = home_ + "/wl.json";
  std::ofstream(wl) << R"({"scheme":"workload","workload":{"provider_resource_name":"wip/w1","env":{"var":"WL_SUBJECT"}}})";
  // Makes a new settings object per call, so the cases share nothing. An empty name leaves the
  // dialled host as the one to check.
  auto with = [&](bool insecure, bool roots, std::string name) {
    auto t = tlsclient::New();
    t->insecure_skip_verify = insecure;
    if (roots) t->root_ca_pem = platform.CAPem();
    t->server_name = name;
    return t;
  };
  struct Case {
    const char* name;
    tlsclient::ConfigPtr tls;
    bool ok;
  };
  // Trusting the root is not enough when the name is wrong: "localhost" is in the certificate and
  // passes, "other.example" fails. With "insecure" neither the root nor the name matters.
  std::vector<Case> cases = {
      {"system roots", tlsclient::New(), false},
      {"insecure", with(true, false, ""), true},
      {"own root", with(false, true, ""), true},
      {"own root, certificate's other name", with(false, true, "localhost"), true},
      {"own root, a name the certificate lacks", with(false, true, "other.example"), false},
      {"insecure, any name", with(true, false, "other.example"), true},
  };
  for (const auto& c : cases) {
    // The two sources use different settings: the token exchange takes those of WithAPI, the
    // identity provider those of WithAuth, so each case runs once for both.
    for (bool workload : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (workload ? " (token exchange)" : " (identity provider)"));
      // A token cached by an earlier case would answer without a connection, and the cases that
      // must fail would seem to succeed.
      ASSERT_EQ(system(("rm -rf " + home_ + "/.config").c_str()), 0);  // no cached token
      auto cfg = workload ? NewQORVConfig({WithCredentialFilePath(wl), WithAPI(platform.Address(), c.tls)})
                          : NewQORVConfig({WithCredentialFilePath(sp), WithAuth(platform.URL(), c.tls)});
      ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
      auto t = (*cfg)->Token(base::Context::Background());
      EXPECT_EQ(t.ok(), c.ok) << (t.ok() ? t->access_token : t.error().Message());
      if (t.ok()) {
        EXPECT_EQ(t->access_token, workload ? "wl-token" : "sp-token");
      }
    }
  }
  // The server name changes only the certificate check: Host is the address dialled.
  auto reqs = platform.Requests();
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(reqs.empty());
  for (const auto& r : reqs) EXPECT_EQ(r["headers"]["Host"], platform.Address());

  // The variables of the environment reach the same clients.
  ASSERT_EQ(system(("rm -rf " + home_ + "/.config").c_str()), 0);
  // The environment supplies the address and TLS setting, the credential file the client.
  // "insecure" replaces the fake server's root, which is not given here.
  setenv("QORV_AUTH_URL", platform.URL().c_str(), 1);
  setenv("QORV_AUTH_TLS", "insecure", 1);
  auto env = NewQORVConfig({FromEnv(), WithCredentialFilePath(sp)});
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto t = (*env)->Token(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "sp-token");
  unsetenv("WL_SUBJECT");
}

}  // namespace
}  // namespace qorvsdk::config
