/*
 * Drives the caller-identity client end to end against a local HTTP server. Call starts the server
 * with one prepared answer, builds the platform transport from a FakeConfig that points at it, and
 * returns what the client made of the answer. Two tables of cases then compare the error text by
 * its beginning and look inside the error with base::As for the Default record, the APIError or
 * the reading error. The time-out test needs no server and writes the parameters straight into a
 * request.
 */
#include "qorv-sdk/clients/cloud-identity/client/iam_service/iam_service.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "qorv-sdk/httpclient/httpclient.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::clients::cloudidentity::client::iam_service {
namespace {

using pooledhttp::httptest::Server;

// Supplies the transport with the server's address and a fixed token; the rest of the interface
// gets null, empty or freshly made values. The token's text has to match the one the server in
// Call compares, or each call ends in status 418.
class FakeConfig : public config::QORVConfig {
 public:
  explicit FakeConfig(std::string addr) : addr_(std::move(addr)) {}
  std::string APIAddress() const override { return addr_; }
  tlsclient::ConfigPtr APITLSConfig() const override { return nullptr; }
  base::Error Logout() override { return nullptr; }
  neturl::URL PortalURL() const override { return {}; }
  profile::UserProfilePtr Profile() const override { return profile::NewUserProfile(); }
  std::string ZARVOAddress() const override { return ""; }
  tlsclient::ConfigPtr ZARVOTLSConfig() const override { return nullptr; }
  base::Result<oauth2::Token> Token(const base::Context&) override {
    return oauth2::Token{"platform-token", "", "", std::nullopt};
  }
  void TokenRefused(const base::Context&, const oauth2::Token&) override {}

 private:
  std::string addr_;
};

struct Answer {
  int status;
  std::string body;
  bool json = true;
};

// Runs one call against a fake identity API answering `a`.
base::Result<std::shared_ptr<IamServiceGetCallerIdentityOK>> Call(const Answer& a,
                                                                   std::vector<pooledhttp::httptest::ServerRequest>* seen = nullptr) {
  // The lambda holds a by reference, so the server must not outlive this function; it is a local
  // here and ends with it.
  Server api([&](const auto& r, auto& w) {
    if (r.target != "/iam/2019-12-10/caller-identity" || r.Header("Authorization") != "Bearer platform-token") {
      // A wrong path or a missing token shows up as 418, a status no case uses, so it cannot pass
      // for a prepared answer.
      w.status = 418;
      return;
    }
    w.status = a.status;
    if (a.json) w.headers.push_back({"Content-Type", "application/json"});
    w.body = a.body;
  });
  auto transport = httpclient::New({.QORVConfig = std::make_shared<FakeConfig>("127.0.0.1:" + std::to_string(api.Port()))});
  EXPECT_TRUE(transport.ok());
  auto client = New(*transport, nullptr);
  auto r = client.IamServiceGetCallerIdentity(NewIamServiceGetCallerIdentityParamsWithContext(base::Context::Background()),
                                              nullptr);
  // Copied out before the server goes away at the end of the function.
  if (seen) *seen = api.Requests();
  return r;
}

TEST(CallerIdentity, OKGivesOrganizationAndProject) {
  std::vector<pooledhttp::httptest::ServerRequest> seen;
  auto r = Call({200, R"({"principal":{"id":"p1","type":"PRINCIPAL_TYPE_SERVICE",
      "service":{"organization_id":"o1","project_id":"j1","created_at":"2024-05-01T10:00:00Z"},"extra":1}})"},
                &seen);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& p = (*r)->GetPayload()->Principal;
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "p1");
  EXPECT_EQ(p->Type->value, "PRINCIPAL_TYPE_SERVICE");
  EXPECT_EQ(p->Service->OrganizationID, "o1");
  EXPECT_EQ(p->Service->ProjectID, "j1");
  EXPECT_EQ((*r)->Code(), 200);
  EXPECT_TRUE((*r)->IsSuccess());
  // rfind with position 0 matches only at the start, so a result of 0 means the text begins this
  // way. The comparison stops at 0x because the address after it can change from run to run.
  EXPECT_EQ((*r)->Error().rfind("[GET /iam/2019-12-10/caller-identity][200] iamServiceGetCallerIdentityOK  &{Principal:0x", 0), 0u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
}

TEST(CallerIdentity, Answers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want_err;
    int default_code;  // 0: no Default answer expected in the error
  };
  std::vector<Case> cases = {
      {"404 status", {404, R"({"code":5,"message":"not found"})"},
       "[GET /iam/2019-12-10/caller-identity][404] IamService_GetCallerIdentity default  &{Code:5 Details:[] Message:not found}",
       404},
      {"204 empty", {204, ""},
       "unexpected success response: content available as default response in error (status 204): "
       "'[GET /iam/2019-12-10/caller-identity][204] IamService_GetCallerIdentity default  &{Code:0 Details:[] Message:}'",
       204},
      {"201 valid", {201, R"({"code":0})"},
       "unexpected success response: content available as default response in error (status 201): "
       "'[GET /iam/2019-12-10/caller-identity][201] IamService_GetCallerIdentity default  &{Code:0 Details:[] Message:}'",
       201},
      // A body that cannot be read: the reading error, which keeps the status.
      {"500 not JSON", {500, "oops"},
       "[GET /iam/2019-12-10/caller-identity][500] IamService_GetCallerIdentity: the answer could not be read: "
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "body: \"oops\"",
       0},
      {"200 bad date", {200, R"({"principal":{"service":{"created_at":"word"}}})"},
       "[GET /iam/2019-12-10/caller-identity][200] IamService_GetCallerIdentity: the answer could not be read: "
       "parsing time",
       0},
      {"404 bad base64", {404, R"({"code":5,"details":[{"value":"*"}]})"},
       "[GET /iam/2019-12-10/caller-identity][404] IamService_GetCallerIdentity: the answer could not be read: "
       "illegal base64 data in GoogleProtobufAny.value",
       0},
      // The platform's message reaches the error (and the start-up log) cut to a few KiB.
      {"404 long message", {404, R"({"code":5,"message":")" + std::string(900000, 'm') + R"("})"},
       "[GET /iam/2019-12-10/caller-identity][404] IamService_GetCallerIdentity default  " +
           base::QuoteBody("&{Code:5 Details:[] Message:" + std::string(900000, 'm') + "}"),
       404},
  };
  // Each of these answers is an error to the caller, the 201 and 204 included, as the client takes
  // 200 alone for success.
  for (const auto& c : cases) {
    auto r = Call(c.answer);
    ASSERT_FALSE(r.ok()) << c.name;
    // Compares the beginning only, so a case may leave out the tail, as the bad date does after
    // "parsing time".
    EXPECT_EQ(r.error().Message().substr(0, c.want_err.size()), c.want_err) << c.name << ": " << r.error().Message();
    auto def = base::As<IamServiceGetCallerIdentityDefault>(r.error());
    // Zero marks bodies that could not be read: the reader returns before the Default record gets
    // out, so none may be found in the error.
    if (c.default_code == 0) {
      EXPECT_FALSE(def) << c.name;
      continue;
    }
    ASSERT_TRUE(def) << c.name;
    EXPECT_EQ(def->Code(), c.default_code);
    EXPECT_EQ(def->IsSuccess(), c.default_code / 100 == 2);
    EXPECT_EQ(def->IsClientError(), c.default_code / 100 == 4);
    EXPECT_TRUE(def->IsCode(c.default_code));
    // The size separates the two 404 cases that get here: the short one has its payload checked,
    // the long one its text.
    if (c.default_code == 404 && c.answer.body.size() < 1000) {
      EXPECT_EQ(def->GetPayload()->Code, 5);
      EXPECT_EQ(def->GetPayload()->Message, "not found");
    } else if (c.default_code == 404) {
      // The whole text has to match here; the prefix check above would let an uncut rest go by.
      EXPECT_EQ(r.error().Message(), c.want_err) << c.name;
    } else {
      // What remains are 201 and 204, where the client wraps the Default record in an APIError;
      // both are found in the same error.
      auto api = base::As<restruntime::APIError>(r.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->Code(), c.default_code);
    }
  }
  // End of input is no error for a 200: the payload exists but its Principal is null.
  auto empty = Call({200, ""});
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE((*empty)->GetPayload());
  EXPECT_FALSE((*empty)->GetPayload()->Principal);
}

// The caller-identity answer is read at start-up, from whatever the platform
// API (or whoever answers in its place) sends: within bounds, as one JSON
// value, and never losing the answer's status.
TEST(CallerIdentity, HostileAnswers) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // the error's text starts so; empty: the OK answer
    int default_code;  // a Default answer with this status is the error
  };
  const std::string head = "[GET /iam/2019-12-10/caller-identity]";
  // 20 << 20 is 20971520 and 5 << 20 is 5242880, both above the 1048576 bytes in the expected
  // texts. The first fails in the transport and is expected without a status in its text; the
  // second gets as far as the reader and keeps its 400.
  std::vector<Case> cases = {
      // Refused by the platform transport before it is read whole.
      {"20 MB of nesting", {200, std::string(20 << 20, '[')}, "Get \"http://127.0.0.1:", 0},
      {"deep nesting", {200, R"({"principal":)" + std::string(100000, '[')},
       head + "[200] IamService_GetCallerIdentity: the answer could not be read: JSON nested deeper than 64 levels", 0},
      {"a huge error body", {400, std::string(5 << 20, 'e')},
       head + "[400] IamService_GetCallerIdentity: the answer could not be read: the body is longer than the 1048576 "
              "bytes read; body: \"eeee",
       0},
      {"text after the value", {200, R"({"principal":{"id":"p1"}} <trailing>)"}, "", 0},
      {"1e400 in an unknown member", {200, R"({"principal":{"id":"p1","weight":1e400}})"}, "", 0},
      {"invalid UTF-8 in an error", {404, "{\"code\":5,\"message\":\"bad \xff\"}"},
       head + "[404] IamService_GetCallerIdentity default  &{Code:5 Details:[] Message:bad \xef\xbf\xbd}", 404},
  };
  for (const auto& c : cases) {
    auto r = Call(c.answer);
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)->GetPayload()->Principal->ID, "p1");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string text = r.error().Message();
    EXPECT_EQ(text.substr(0, c.want.size()), c.want) << c.name << ": " << text.substr(0, 300);
    // Bounds the text whatever the body's size: 4096 + 512 is 4608 bytes, room for the quoted part
    // and the words around it.
    EXPECT_LT(text.size(), 4096u + 512u) << c.name;
    auto def = base::As<IamServiceGetCallerIdentityDefault>(r.error());
    EXPECT_EQ(def ? def->Code() : 0, c.default_code) << c.name;
    if (c.want.rfind("Get ", 0) == 0) {
      EXPECT_NE(text.find(": response body larger than 1048576 bytes"), std::string::npos) << c.name << ": " << text;
      continue;
    }
    // Without a Default record the body was the trouble; the error still has to carry the status
    // that was sent, such as 400 for the huge body.
    if (!def) {
      auto read = base::As<restruntime::AnswerReadError>(r.error());
      ASSERT_TRUE(read) << c.name;
      EXPECT_EQ(read->Code(), c.answer.status);
    }
  }
}

TEST(CallerIdentity, ParameterTimeouts) {
  restruntime::ClientRequest a, b;
  ASSERT_FALSE(NewIamServiceGetCallerIdentityParams()->WriteToRequest(a, nullptr));
  EXPECT_EQ(a.timeout(), std::chrono::seconds(30));
  ASSERT_FALSE(NewIamServiceGetCallerIdentityParamsWithContext(base::Context::Background())->WriteToRequest(b, nullptr));
  EXPECT_EQ(b.timeout(), base::Duration::zero());
  EXPECT_TRUE(a.query().empty());
  EXPECT_FALSE(a.body());
}

}  // namespace
}  // namespace qorvsdk::clients::cloudidentity::client::iam_service
