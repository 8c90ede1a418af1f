/*
 * Checks the workload credential path from JSON configuration to exchanged token. The
 * configuration and format tests work on strings alone, the source tests use real files,
 * environment variables and a local HTTP server, and the exchange tests run a provider against a
 * fake TLS platform server. Expected error texts are compared literally, or by prefix where the
 * tail comes from a lower layer. Exchange tests share one order: route the answer, build the
 * provider, set its API, then ask for a token.
 */
#include "qorv-sdk/auth/workload/workload.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "qorv-sdk/pooledhttp/httptest.h"
#include "qorv-sdk/testing/fake_server.h"

namespace qorvsdk::auth::workload {
namespace {

using nlohmann::json;

// Gives an empty string for no error, so a table row can state success as "".
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

// Parses a block that is expected to be readable. Validation is left to the caller, which lets
// tests build configs that are well-formed JSON but invalid.
IdentityProviderConfig Parse(const std::string& text) {
  IdentityProviderConfig c;
  EXPECT_FALSE(c.FromJSON(json::parse(text)));
  return c;
}

// Goes through the validation errors one by one. The rows also fix two rules about case: keys
// match in any case, as the last row shows, while the format type "JSON" is refused.
TEST(Config, ValidationTexts) {
  struct Case {
    std::string json, want;
  };
  std::vector<Case> cases = {
      {R"({"file":{"path":"/x"}})", "workload identity provider resource name must be set"},
      {R"({"provider_resource_name":"r"})", "a credential source must be configured"},
      {R"({"provider_resource_name":"r","file":{"path":"/x"},"env":{"var":"V"}})",
       "only one credential source may be configured"},
      {R"({"provider_resource_name":"r","file":{}})", "path must be set"},
      {R"({"provider_resource_name":"r","token":{}})", "token must be set"},
      {R"({"provider_resource_name":"r","env":{}})", "environment variable must be specified"},
      {R"({"provider_resource_name":"r","url":{}})", "non-empty URL is required"},
      {R"({"provider_resource_name":"r","url":{"url":"::"}})",
       "failed to parse url \"::\": parse \"::\": missing protocol scheme"},
      {R"({"provider_resource_name":"r","file":{"path":"/x","format_type":"JSON"}})",
       "format type must either be \"value\" or \"json\""},
      {R"({"provider_resource_name":"r","file":{"path":"/x","subject_cred_pointer":"/a"}})",
       "subject credential pointer must not be set with format type \"value\""},
      {R"({"provider_resource_name":"r","env":{"var":"V","format_type":"json"}})",
       "subject credential pointer must be set with format type \"json\""},
      {R"({"provider_resource_name":"r","url":{"url":"http://x","format_type":"json","subject_cred_pointer":"a"}})",
       "subject credential pointer is invalid: JSON pointer must be empty or start with a \"/\""},
      {R"({"provider_resource_name":"r","aws":{"imds_v2":true}})", ""},
      {R"({"Provider_Resource_Name":"r","TOKEN":{"token":"t"}})", ""},
  };
  for (const auto& c : cases) {
    // The row's JSON is added to the failure message, since the loop would otherwise not show
    // which row failed.
    EXPECT_EQ(Msg(Parse(c.json).Validate()), c.want) << c.json;
    auto p = New(Parse(c.json));
    // New must accept exactly the configs that Validate accepts.
    EXPECT_EQ(p.ok(), c.want.empty()) << c.json;
  }
}

TEST(Format, JSONPointer) {
  CredentialFormat f{"json", "/access/token"};
  struct Case {
    // Here err is the start of the expected message, not all of it; an empty err marks a row that
    // succeeds.
    std::string cred, want, err;
  };
  std::vector<Case> cases = {
      {R"({"access":{"token":"abc"}})", "abc", ""},
      {R"({"access":{"token":5}})", "", "credential must be a string; got float64"},
      {R"({"access":{"token":{}}})", "", "credential must be a string; got map[string]interface {}"},
      {R"([1])", "", "failed to unmarshal json value: "},
      {"nope", "", "failed to unmarshal json value: "},
  };
  for (const auto& c : cases) {
    auto r = f.Apply(c.cred);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.cred << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.cred;
      // rfind with position 0 can only match at the start of the text, so this is a prefix test.
      EXPECT_EQ(r.error().Message().rfind(c.err, 0), 0u) << r.error().Message();
    }
  }
  // The default format hands the credential back untouched, white space included; trimming is the
  // file reader's job.
  EXPECT_EQ(*CredentialFormat{}.Apply(" raw\n"), " raw\n");
}

// Covers what the two local sources accept and how each failure is worded. The steps reuse one
// path and one variable name, so their order matters.
TEST(Sources, FileAndEnv) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/wl-token";
  // The temporary stream is destroyed at the end of the statement, which writes the data and
  // closes the file before it is read back.
  std::ofstream(path) << "tok-1\n";
  EXPECT_EQ(*ReadFileToken({path, {}}), "tok-1");
  // Opening with trunc and writing nothing leaves an existing file of zero bytes, a different case
  // from the missing file below.
  std::ofstream(path, std::ios::trunc).flush();
  EXPECT_EQ(Msg(ReadFileToken({path, {}}).error()), "credential file is empty");
  EXPECT_EQ(Msg(ReadFileToken({dir + "/missing", {}}).error()),
            "failed to open credential file \"" + dir + "/missing\"");
  // The file holds 1048576 + 100 bytes; the reader keeps the first 1048576 and reports no error.
  std::ofstream(path, std::ios::trunc) << std::string((1 << 20) + 100, 'a');
  EXPECT_EQ(ReadFileToken({path, {}})->size(), size_t{1 << 20});
  // A FIFO (or a device) is refused at once rather than waited on.
  std::string fifo = dir + "/wl-fifo";
  // mkfifo fails if the path exists, so a FIFO left by an earlier run is removed first.
  unlink(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Msg(ReadFileToken({fifo, {}}).error()), "failed to open credential file \"" + fifo + "\"");
  // This device never reaches an end of file, so it too has to be refused at opening.
  EXPECT_EQ(Msg(ReadFileToken({"/dev/zero", {}}).error()), "failed to open credential file \"/dev/zero\"");
  unlink(fifo.c_str());

  setenv("WL_TEST_TOKEN", "tok-2\n", 1);
  // The newline stays, unlike in the file case above.
  EXPECT_EQ(*ReadEnvToken({"WL_TEST_TOKEN", {}}), "tok-2\n");
  setenv("WL_TEST_TOKEN", "", 1);
  EXPECT_EQ(Msg(ReadEnvToken({"WL_TEST_TOKEN", {}}).error()), "environment variable value is empty");
  unsetenv("WL_TEST_TOKEN");
  EXPECT_EQ(Msg(ReadEnvToken({"WL_TEST_TOKEN", {}}).error()), "environment variable not found");
}

TEST(Sources, URL) {
  // The server has three behaviours: a JSON credential at /token, a successful answer without a
  // body at /empty, and 403 with a short text elsewhere.
  qorvsdk::pooledhttp::httptest::Server srv([](const auto& r, auto& w) {
    if (r.target == "/token") {
      w.body = R"({"id_token":"jwt-3"})";
    } else if (r.target == "/empty") {
    } else {
      w.status = 403;
      w.body = "denied";
    }
  });
  // Header names are given in lower case and looked up in canonical form below. The pointer
  // "/id_token" picks the token out of the JSON answer.
  URLCredentialSource s{srv.URL() + "/token", {{"x-custom-header", "v1"}, {"metadata", "true"}}, {"json", "/id_token"}};
  auto t = ReadURLToken(base::Context::Background(), s);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(*t, "jwt-3");
  auto reqs = srv.Requests();
  // One read makes one request; it also guards the index used below.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("X-Custom-Header"), "v1");
  EXPECT_EQ(reqs[0].Header("Metadata"), "true");
  EXPECT_EQ(Msg(ReadURLToken(base::Context::Background(), {srv.URL() + "/nope", {}, {}}).error()),
            "subject token response failed with status code 403: denied");
  EXPECT_EQ(Msg(ReadURLToken(base::Context::Background(), {srv.URL() + "/empty", {}, {}}).error()), "response body is empty");
  // A hostile source: its first MiB is read, and an error quotes 4 KiB of that.
  for (const auto& a : qorvsdk::pooledhttp::httptest::HostileAnswers()) {
    // The handler captures the loop variable by reference, which holds because the server is
    // destroyed at the end of the same iteration.
    qorvsdk::pooledhttp::httptest::Server hostile([&](const auto&, auto& w) {
      w.status = a.status;
      w.body = *a.body;
    });
    // Ten seconds replace the default of one, so that the outcome depends on the size and depth
    // limits and not on how fast a large body arrives.
    auto r = ReadURLToken(base::Context::Background(), {hostile.URL() + "/token", {}, {"json", "/id_token"}}, std::chrono::seconds(10));
    ASSERT_FALSE(r.ok()) << a.name;
    // A status of 200 gets as far as the parser and fails on depth. Any other status is reported
    // with a quoted body: of the 1048576 bytes read, 4096 are shown, which leaves the 1044480
    // named in the message.
    EXPECT_EQ(Msg(r.error()), a.status == 200 ? "failed to unmarshal json value: JSON nested deeper than 64 levels"
                                              : "subject token response failed with status code 400: " +
                                                    std::string(4096, 'e') + "... (more than 1044480 bytes cut)")
        << a.name;
  }
}

// The server waits 400 ms and the limit is 100 ms, so the read must fail although the answer would
// have been a good one. Only the prefix is compared, because the rest comes from the transport.
TEST(Sources, URLSlowerThanItsLimitFails) {
  qorvsdk::pooledhttp::httptest::Server srv([](const auto&, auto& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    w.body = "late";
  });
  auto t = ReadURLToken(base::Context::Background(), {srv.URL() + "/token", {}, {}}, std::chrono::milliseconds(100));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("invalid response retrieving token: ", 0), 0u) << t.error().Message();
}

// A fixed platform address with TLS settings for the exchange tests. Providers keep a plain
// pointer to it, so it has to outlive their use.
class API : public APIInfo {
 public:
  API(std::string addr, tlsclient::ConfigPtr tls) : addr_(std::move(addr)), tls_(std::move(tls)) {}
  std::string APIAddress() const override { return addr_; }
  // Each caller gets a clone and cannot change the stored settings. The stored pointer may be
  // null, as in AlwaysHTTPSEvenWithoutAPITLS.
  tlsclient::ConfigPtr APITLSConfig() const override { return tlsclient::Clone(tls_); }

 private:
  std::string addr_;
  tlsclient::ConfigPtr tls_;
};

// Stands in for AWS signing without credentials or network access. It repeats the resource name in
// a header, so a test can see that the provider passed it on.
class FakeSigner : public AWSRequestSigner {
 public:
  base::Result<CallerIdentityRequest> GetCallerIdentityReq(const base::Context&, const std::string& wip) override {
    return CallerIdentityRequest{{{"Authorization", "AWS4-HMAC-SHA256 x"}, {"X-Qorv-Workload-Identity-Provider", wip}},
                                 "POST",
                                 "https://sts.us-east-1.amazonaws.com?Action=GetCallerIdentity&Version=2011-06-15"};
  }
};

// Follows two successful exchanges, one with a literal token and one with AWS, and then two
// failures on the first provider. The requests are recorded by the server and checked together
// after both successes.
TEST(Exchange, OverTLSWithPathBodyAndExpiry) {
  qorvsdk::testing::FakeServer api(/*tls=*/true);
  ASSERT_TRUE(api.ok());
  const std::string wip = "iam/project/p1/service-principal/sp/workload-identity-provider/w1";
  api.Route("POST /2019-12-10/" + wip + "/exchange-token", 200, R"({"access_token":"platform-1","expires_in":3600})");
  auto tls = tlsclient::New();
  // The server's certificate comes from its own CA; without this root the handshake would fail.
  tls->root_ca_pem = api.CAPem();
  API info(api.Address(), tls);
  // With a fake clock the expiry can be compared exactly: 3600 seconds after its current time is
  // one hour.
  auto clock = std::make_shared<base::FakeTimeSource>();

  auto p = New(Parse(R"({"provider_resource_name":")" + wip + R"(","token":{"token":"subject-jwt"}})"));
  ASSERT_TRUE(p.ok());
  (*p)->SetAPI(&info);
  (*p)->SetClock(clock);
  auto t = (*p)->GetToken(base::Context::Background());
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->access_token, "platform-1");
  EXPECT_EQ(*t->expiry, clock->Now() + std::chrono::hours(1));
  EXPECT_TRUE(t->refresh_token.empty());

  // Has to come before New, which is where the signer is chosen.
  SetAWSSignerFactory([](const AWSCredentialSource&) { return std::make_shared<FakeSigner>(); });
  auto a = New(Parse(R"({"provider_resource_name":")" + wip + R"(","aws":{}})"));
  ASSERT_TRUE(a.ok());
  (*a)->SetAPI(&info);
  ASSERT_TRUE((*a)->GetToken(base::Context::Background()).ok());
  // The factory is global to the process, so it is reset to keep later providers from getting the
  // fake signer.
  SetAWSSignerFactory(nullptr);

  auto reqs = api.Requests();
  // Requests are recorded in order: index 0 is the literal token's, index 1 the AWS one.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["target"], "/2019-12-10/" + wip + "/exchange-token");
  EXPECT_EQ(reqs[0]["headers"]["Content-Type"], "application/json");
  // Comparing the whole body also proves that no other key is sent.
  EXPECT_EQ(reqs[0]["body"], R"({"jwt_token":"subject-jwt"})");
  auto aws = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(aws["aws_get_caller_id_token"]["method"], "POST");
  EXPECT_EQ(aws["aws_get_caller_id_token"]["headers"]["X-Qorv-Workload-Identity-Provider"], wip);

  // Routing the same method and path again changes the answer. The existing provider sees it on
  // its next call, because it does not cache tokens.
  api.Route("POST /2019-12-10/" + wip + "/exchange-token", 401, "not allowed");
  EXPECT_EQ(Msg((*p)->GetToken(base::Context::Background()).error()), "exchange token status code 401: not allowed");
  api.Route("POST /2019-12-10/" + wip + "/exchange-token", 200, "{bad");
  EXPECT_EQ(Msg((*p)->GetToken(base::Context::Background()).error()).rfind("failed to unmarshal response body from exchange token endpoint: ", 0),
            0u);
}

// A provider resource name is the path, whatever it holds: "?", "#" and
// blanks are escaped instead of starting a query or fragment ("/" stays).
TEST(Exchange, ResourceNameStaysInThePath) {
  qorvsdk::testing::FakeServer api(/*tls=*/true);
  ASSERT_TRUE(api.ok());
  auto tls = tlsclient::New();
  tls->root_ca_pem = api.CAPem();
  API info(api.Address(), tls);
  struct Case {
    std::string name, path;
  };
  // In the last row the name already contains "%2F". Its percent sign is escaped to "%25", so the
  // name is sent as literal text and not taken for an encoded slash.
  std::vector<Case> cases = {
      {"iam/w?audience=other", "/2019-12-10/iam/w%3Faudience=other/exchange-token"},
      {"iam/w#frag", "/2019-12-10/iam/w%23frag/exchange-token"},
      {"iam/w 1", "/2019-12-10/iam/w%201/exchange-token"},
      {"iam/w%2F", "/2019-12-10/iam/w%252F/exchange-token"},
  };
  for (const auto& c : cases) {
    // Only the expected path is routed, so a provider that built another path would not get this
    // answer.
    api.Route("POST " + c.path, 200, R"({"access_token":"t","expires_in":60})");
    // The config is built as a JSON value and dumped, which leaves the quoting of the odd names to
    // the library.
    auto p = New(Parse(json{{"provider_resource_name", c.name}, {"token", {{"token", "jwt"}}}}.dump()));
    ASSERT_TRUE(p.ok()) << c.name;
    (*p)->SetAPI(&info);
    auto t = (*p)->GetToken(base::Context::Background());
    EXPECT_TRUE(t.ok()) << c.name << ": " << (t.ok() ? "" : t.error().Message());
    // The server is shared by all rows, so the newest request is the one that belongs to this row.
    EXPECT_EQ(api.Requests().back()["target"], c.path) << c.name;
  }
}

// The platform's exchange answer is outside input on the start-up road: at
// most its first 1 MiB is read, nesting is bounded, an error quotes at most
// 4 KiB of it, and a lifetime of any size gives an expiry within a day.
TEST(Exchange, HostileAnswers) {
  qorvsdk::testing::FakeServer api(/*tls=*/true);
  ASSERT_TRUE(api.ok());
  auto tls = tlsclient::New();
  tls->root_ca_pem = api.CAPem();
  API info(api.Address(), tls);
  auto clock = std::make_shared<base::FakeTimeSource>();
  auto p = New(Parse(R"({"provider_resource_name":"r","token":{"token":"t"}})"));
  ASSERT_TRUE(p.ok());
  (*p)->SetAPI(&info);
  (*p)->SetClock(clock);
  const std::string route = "POST /2019-12-10/r/exchange-token";
  const std::string prefix = "failed to unmarshal response body from exchange token endpoint: ";
  for (const auto& a : qorvsdk::pooledhttp::httptest::HostileAnswers()) {
    api.Route(route, a.status, *a.body);
    auto t = (*p)->GetToken(base::Context::Background());
    ASSERT_FALSE(t.ok()) << a.name;
    // The exchange answer may nest 16 levels, fewer than the 64 allowed for a credential document,
    // hence the different number in the message.
    if (a.status == 200) {
      // 20 MB of "[" is read to its first MiB, and refused for its depth as any deep text is.
      EXPECT_EQ(Msg(t.error()), prefix + "JSON nested deeper than 16 levels") << a.name;
    } else {
      EXPECT_EQ(Msg(t.error()), "exchange token status code 400: " + std::string(4096, 'e') +
                                    "... (more than 1044480 bytes cut)");
    }
  }
  // Pairs an expires_in value, kept as text so that it reaches the server digit for digit, with
  // the lifetime the token should get. The rows hold the largest signed and unsigned 64-bit
  // numbers, which are cut to the maximum, the smallest signed one, which expires at once, and an
  // ordinary hour.
  struct Lifetime {
    std::string expires_in;
    base::Duration want;
  } lifetimes[] = {
      {"9223372036854775807", oauth2::kMaxTokenLifetime},
      {"18446744073709551615", oauth2::kMaxTokenLifetime},
      {"-9223372036854775808", base::Duration(0)},
      {"3600", std::chrono::hours(1)},
  };
  for (const auto& l : lifetimes) {
    api.Route(route, 200, R"({"access_token":"x","expires_in":)" + l.expires_in + "}");
    auto t = (*p)->GetToken(base::Context::Background());
    ASSERT_TRUE(t.ok()) << l.expires_in << ": " << Msg(t.error());
    // The fake clock does not move between the call and this comparison, so even a lifetime of
    // zero can be tested for equality.
    EXPECT_EQ(*t->expiry, clock->Now() + l.want) << l.expires_in;
  }
  // A number that is not an integer is refused, as before.
  api.Route(route, 200, R"({"access_token":"x","expires_in":1e300})");
  // 1e300 would fit a double; it is refused because JSON text with an exponent is parsed as a
  // float, not an integer.
  EXPECT_EQ(Msg((*p)->GetToken(base::Context::Background()).error()),
            prefix + "json: cannot unmarshal into Go struct field exchangeTokenResponse.expires_in of type int");
}

TEST(Exchange, AlwaysHTTPSEvenWithoutAPITLS) {
  // No API TLS settings: the exchange still speaks TLS, with the default roots,
  // so the test server's own certificate is refused.
  qorvsdk::testing::FakeServer api(/*tls=*/true);
  ASSERT_TRUE(api.ok());
  api.Route("POST /2019-12-10/r/exchange-token", 200, R"({"access_token":"x","expires_in":1})");
  API info(api.Address(), nullptr);
  auto p = New(Parse(R"({"provider_resource_name":"r","token":{"token":"t"}})"));
  ASSERT_TRUE(p.ok());
  (*p)->SetAPI(&info);
  auto t = (*p)->GetToken(base::Context::Background());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(Msg(t.error()).rfind("invalid response from exchange token endpoint: ", 0), 0u) << Msg(t.error());
  // The connection failed before any request was recorded, so the subject token never reached the
  // server.
  EXPECT_TRUE(api.Requests().empty());
}

}  // namespace
}  // namespace qorvsdk::auth::workload
