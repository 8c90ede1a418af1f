/*
 * Drives the secrets client through whole calls and checks both what goes out and what comes back.
 * Tests that concern the wire start a local HTTP server, point a runtime at it with LocalRuntime,
 * make a call and then compare the recorded request or the decoded answer. Tests that concern the
 * operation record use RecordingTransport instead, which runs the parameter writer but sends
 * nothing. Expected error texts are compared whole, so a change in their wording shows up here.
 * The last test covers the default host, base path and scheme, and the shared default client.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "neturl/neturl.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/cloud_tresk_secrets_client.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::clients::cloudtresksecrets::client::secret_service {
namespace {

using pooledhttp::httptest::Server;
using pooledhttp::httptest::ServerRequest;
using pooledhttp::httptest::ServerResponse;

// Kept with its placeholders unfilled, because answer texts and the operation's PathPattern carry
// the template; the filled path is compared separately against the request target.
const char* kCertPath =
    "/secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/gateway-pools/{gateway_pool_name}/"
    "certificate";

// A runtime transport to the local server, without proxies from the environment.
std::shared_ptr<restruntime::Runtime> LocalRuntime(const Server& srv) {
  // The scheme list is plain http, unlike the https default checked in DefaultsAndConfig, since
  // the test server is reached without TLS on the port it reports.
  auto rt = std::make_shared<restruntime::Runtime>("127.0.0.1:" + std::to_string(srv.Port()), "/",
                                                   std::vector<std::string>{"http"});
  auto t = std::make_shared<pooledhttp::Transport>();
  // Set before the transport is handed to the runtime, so a proxy variable on the test machine
  // cannot divert the loopback request.
  t->proxy_from_environment = false;
  rt->SetTransport(restruntime::NewPooledRoundTripper(t));
  return rt;
}

// Fills the three path values with short valid texts, since an empty one is refused before
// sending. The optional keeps an absent CSR (nullopt) apart from an empty one, so both can be
// tested.
std::shared_ptr<GetGatewayPoolCertificateParams> CertParams(std::optional<std::string> csr) {
  auto p = NewGetGatewayPoolCertificateParams();
  p->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g").WithCsrPem(std::move(csr));
  return p;
}

TEST(SecretsClientGetGatewayPoolCertificateTest, RequestAndAnswer) {
  // The newlines, spaces, plus, slash and equals sign all need care in a query. A plus sent
  // unescaped, for instance, would be parsed as a space, and the comparison with csr below would
  // fail.
  const std::string csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/=\n-----END CERTIFICATE REQUEST-----\n";
  // The handler sets no status, so the 200 expected below is the server's default.
  Server srv([](const ServerRequest&, ServerResponse& resp) {
    resp.headers.push_back({"Content-Type", "application/json"});
    // In this raw string the \n is two characters that the JSON reader turns into one newline. The
    // unknown "extra" member checks that additional fields do not fail the read.
    resp.body = R"({"certificate_pem":"PEM\n","extra":1})";
  });
  auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
  auto ok = cli->GetGatewayPoolCertificate(CertParams(csr), nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_TRUE((*ok)->GetPayload());
  EXPECT_EQ((*ok)->Payload->CertificatePem, "PEM\n");
  EXPECT_TRUE((*ok)->IsSuccess());
  EXPECT_TRUE((*ok)->IsCode(200));
  // The text of a successful answer prints the certificate unescaped, so it contains a real line
  // break before the closing brace.
  EXPECT_EQ((*ok)->Error(), std::string("[GET ") + kCertPath + "][200] getGatewayPoolCertificateOK  &{CertificatePem:PEM\n}");

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The recorded target is path and query in one string. The path is compared as sent, while the
  // query is parsed first, so the test does not depend on which escaping was chosen.
  auto q = reqs[0].target.find('?');
  ASSERT_NE(q, std::string::npos);
  EXPECT_EQ(reqs[0].target.substr(0, q), "/secrets/2023-11-28/organizations/o/projects/p/gateway-pools/g/certificate");
  neturl::Values values = neturl::ParseQuery(reqs[0].target.substr(q + 1));
  EXPECT_EQ(values.Get("csr_pem"), csr);
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].body, "");
}

// Runs one call for each status and body pair, with a new server every time, and checks which kind
// of result it becomes: the OK answer, the default answer as an error, or an APIError wrapping the
// default answer.
TEST(SecretsClientGetGatewayPoolCertificateTest, Answers) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: OK answer
  };
  const std::string def = std::string("[GET ") + kCertPath + "]";
  // The bracketed number is the HTTP status and Code is read from the body, so status 404 with
  // code 5 gives "[404] ... Code:5". Fields missing from the body print as zero values. A 204 is a
  // success status other than the expected 200, which makes it an error of its own kind. A 200
  // with an empty or blank body still counts as OK.
  const Case cases[] = {
      {404, R"({"code":5,"message":"not found","details":[]})",
       def + "[404] GetGatewayPoolCertificate default  &{Code:5 Details:[] Message:not found}"},
      {500, R"({"code":13,"message":"boom"})", def + "[500] GetGatewayPoolCertificate default  &{Code:13 Details:[] Message:boom}"},
      {302, R"({})", def + "[302] GetGatewayPoolCertificate default  &{Code:0 Details:[] Message:}"},
      {204, "",
       "unexpected success response: content available as default response in error (status 204): '" + def +
           "[204] GetGatewayPoolCertificate default  &{Code:0 Details:[] Message:}'"},
      {200, "", ""},
      {200, "  \n", ""},
  };
  for (const auto& c : cases) {
    // The handler refers to the loop's current case, which outlives this server because both end
    // with the same iteration.
    Server srv([&](const ServerRequest&, ServerResponse& resp) {
      resp.status = c.status;
      resp.headers.push_back({"Content-Type", "application/json"});
      resp.body = c.body;
    });
    auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
    auto r = cli->GetGatewayPoolCertificate(CertParams("csr"), nullptr);
    // An OK answer must have a payload object even when the body was empty; callers can then read
    // CertificatePem without a null check.
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.ok()) << c.status << ": " << r.error().Message();
      ASSERT_TRUE((*r)->Payload);
      EXPECT_EQ((*r)->Payload->CertificatePem, "");
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().Message(), c.want_error);
    // Here the default answer is not the error itself: it sits inside the APIError's response as a
    // base::Error, so it takes an any_cast and then a second As to reach it. The any_cast throws
    // if the stored type changes.
    if (c.status == 204) {
      auto api = base::As<restruntime::APIError>(r.error());
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->Code(), 204);
      auto d = std::any_cast<base::Error>(api->Response());
      auto answer = base::As<GetGatewayPoolCertificateDefault>(d);
      ASSERT_NE(answer, nullptr);
      // The wrapped answer goes by its status class, so a 204 reports success although the call as
      // a whole failed.
      EXPECT_TRUE(answer->IsSuccess());
    } else {
      auto answer = base::As<GetGatewayPoolCertificateDefault>(r.error());
      ASSERT_NE(answer, nullptr);
      // Code() is the HTTP status, not the code in the body: for the 500 case it is 500 while the
      // payload holds 13.
      EXPECT_EQ(answer->Code(), c.status);
      EXPECT_TRUE(answer->IsCode(c.status));
      // Integer division gives the status class, for example 404 / 100 == 4, so each of the three
      // predicates is checked for both true and false across the cases.
      EXPECT_EQ(answer->IsClientError(), c.status / 100 == 4);
      EXPECT_EQ(answer->IsServerError(), c.status / 100 == 5);
      EXPECT_EQ(answer->IsRedirect(), c.status / 100 == 3);
    }
  }
}

// A body that cannot be read is the reading error, not an answer; the error
// keeps the answer's status, and for a failure status the start of its body.
TEST(SecretsClientGetGatewayPoolCertificateTest, UndecodableBodies) {
  const std::string def = std::string("[GET ") + kCertPath + "]";
  struct Case {
    int status;
    std::string want;
  };
  // The same HTML body is sent with both statuses. Its first character is already invalid JSON,
  // hence column 1, and the 500 text differs in its status and in the quoted body at the end.
  const Case cases[] = {
      {200, def + "[200] GetGatewayPoolCertificate: the answer could not be read: invalid JSON: parse error at line 1, "
                  "column 1: syntax error while parsing value - invalid literal"},
      {500, def + "[500] GetGatewayPoolCertificate: the answer could not be read: invalid JSON: parse error at line 1, "
                  "column 1: syntax error while parsing value - invalid literal; body: \"<html>oops</html>\""},
  };
  for (const Case& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& resp) {
      resp.status = c.status;
      // The answer claims to be JSON, so the failure comes from parsing the body and not from an
      // unknown content type.
      resp.headers.push_back({"Content-Type", "application/json"});
      resp.body = "<html>oops</html>";
    });
    auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
    auto r = cli->GetGatewayPoolCertificate(CertParams("csr"), nullptr);
    ASSERT_FALSE(r.ok());
    // Even for the 500, no default answer may be found in the error, otherwise a caller would take
    // zero values for something the service said.
    EXPECT_EQ(base::As<GetGatewayPoolCertificateDefault>(r.error()), nullptr) << c.status;
    EXPECT_EQ(r.error().Message(), c.want);
    auto read = base::As<restruntime::AnswerReadError>(r.error());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->Code(), c.status);
  }
}

// A listing answer is capped in bytes, and what it costs once read is capped
// too: each "{}" is a whole record, so a page of empty objects is refused at
// the memory limit instead of costing a hundred times its size, while a page
// of real apps of the same size reads.
TEST(SecretsClientListingTest, AnswerCostIsBoundedOnceRead) {
  // Builds the largest listing of one repeated item that fits in 8 MiB. The 3 reserves room for a
  // comma and the closing "]}", so the body never passes the byte cap and a refusal must come from
  // the memory limit. The comma is left out while the text still ends in the opening bracket.
  auto repeat = [](const std::string& item) {
    std::string out = R"({"apps":[)";
    while (out.size() + item.size() + 3 <= (8u << 20)) out += (out.back() == '[' ? "" : ",") + item;
    return out + "]}";
  };
  const std::string app = R"({"name":"app","description":"an app of the project","secret_count":3})";
  struct Case {
    std::string body;
    size_t apps;  // 0: refused
  };
  // An empty object with its comma is 3 bytes, so the first page holds about 2.8 million records,
  // and 64 MiB would leave some 24 bytes for each. The app text is 69 bytes, 70 with its comma,
  // and 8388608 / 70 gives 119837 apps; the remaining 18 bytes hold the 10 bytes of wrapping.
  const Case cases[] = {
      {repeat("{}"), 0},
      {repeat(R"({"secret_count":0})"), 0},
      {repeat(app), (8u << 20) / (app.size() + 1)},
  };
  for (const Case& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& resp) {
      resp.status = 200;
      resp.headers.push_back({"Content-Type", "application/json"});
      resp.body = c.body;
    });
    auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
    // The reading is taken after the body and client exist, so the difference covers the call and
    // not the setup. ru_maxrss is a high-water mark for the whole process, server threads
    // included, and shows growth beyond the earlier peak.
    struct rusage before {};
    getrusage(RUSAGE_SELF, &before);
    auto params = NewListAppsParams();
    params->WithOrganizationID("o").WithProjectID("p");
    auto r = cli->ListApps(params, nullptr);
    struct rusage after {};
    getrusage(RUSAGE_SELF, &after);
    if (c.apps == 0) {
      ASSERT_FALSE(r.ok());
      // The error kind and the limit in the text are both checked, because a parse failure would
      // also make the call fail. 67108864 bytes are 64 MiB.
      EXPECT_TRUE(base::Is(r.error(), base::ErrJSONLimit)) << r.error().Message();
      EXPECT_NE(r.error().Message().find("would take more than 67108864 bytes of memory"), std::string::npos)
          << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ASSERT_TRUE((*r)->Payload->Apps.has_value());
      EXPECT_EQ((*r)->Payload->Apps->size(), c.apps);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // sanitizers keep their own allocator
    // The answer's own 8 MiB are held twice (transport and reader); what is
    // built from them stays within the limits.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 200 << 10);
#endif
  }
}

// A transport that records the operation it is given and answers with a fixed result.
class RecordingTransport : public restruntime::ClientTransport {
 public:
  // The same result is returned for every submitted operation; the tests pass a shared
  // GetGatewayPoolCertificateOK, the type the called method expects.
  explicit RecordingTransport(std::any result) : result_(std::move(result)) {}
  // Records the operation first and the request only after its parameters were written. A refused
  // parameter therefore leaves an entry in ops but none in requests, and the two lists stop
  // sharing indexes from then on.
  base::Result<std::any> Submit(restruntime::ClientOperation& op) override {
    ops.push_back(op);
    restruntime::ClientRequest req;
    // Writing the parameters is done here because the transport, not the client, turns them into a
    // request.
    if (op.Params) RETURN_IF_ERROR(op.Params->WriteToRequest(req, nullptr));
    requests.push_back(req);
    return result_;
  }
  std::vector<restruntime::ClientOperation> ops;
  std::vector<restruntime::ClientRequest> requests;

 private:
  std::any result_;
};

// Follows parameters, options, timeout and context from the caller to the transport. The calls
// share one RecordingTransport, so the indexes below depend on their order.
TEST(SecretsClientRequestWriterTest, Parameters) {
  auto t = std::make_shared<RecordingTransport>(std::any(std::make_shared<GetGatewayPoolCertificateOK>()));
  auto cli = New(t, restruntime::DefaultRegistry());
  // Absent or empty csr_pem: no query value.
  ASSERT_TRUE(cli->GetGatewayPoolCertificate(CertParams(std::nullopt), nullptr).ok());
  // An empty CSR must succeed like an absent one and send the same request.
  ASSERT_TRUE(cli->GetGatewayPoolCertificate(CertParams(""), nullptr).ok());
  // No parameters: the empty path values are refused before a request is made.
  auto none = cli->GetGatewayPoolCertificate(nullptr, nullptr);
  // A null record behaves as one with no values set, so the writer's own check reports the missing
  // pool name.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "GatewayPoolName: the path value \"gateway_pool_name\" must not be empty");
  // Three calls were made but two requests exist, since the third stopped while its parameters
  // were being written.
  ASSERT_EQ(t->requests.size(), 2u);
  EXPECT_TRUE(t->requests[0].query().empty());
  EXPECT_TRUE(t->requests[1].query().empty());
  // CertParams sets no timeout, so 30 seconds is the default of a new parameters record.
  EXPECT_EQ(t->requests[0].timeout(), std::chrono::seconds(30));
  EXPECT_EQ(t->requests[0].path().at("gateway_pool_name"), "g");
  EXPECT_EQ(t->requests[0].path().size(), 3u);
  // This is the refused third call, recorded before its parameters failed. The reference points
  // into the vector, so it must not be used after the next call appends to it.
  const auto& op = t->ops[2];
  EXPECT_EQ(op.ID, "GetGatewayPoolCertificate");
  EXPECT_EQ(op.Method, "GET");
  EXPECT_EQ(op.PathPattern, kCertPath);
  EXPECT_EQ(op.ProducesMediaTypes, std::vector<std::string>{"application/json"});
  EXPECT_EQ(op.Schemes, std::vector<std::string>{"http"});
  EXPECT_FALSE(op.Context.has_value());

  // Options run in order after the record is complete.
  std::vector<std::string> seen;
  // Options get the operation by reference, so a change made by one is visible to the next and
  // reaches the transport.
  ClientOption first = [&](restruntime::ClientOperation& o) {
    seen.push_back(o.Method);
    o.Method = "HEAD";
  };
  ClientOption second = [&](restruntime::ClientOperation& o) {
    seen.push_back(o.Method);
    o.PathPattern = "/other";
  };
  ASSERT_TRUE(cli->GetGatewayPoolCertificate(CertParams("x"), nullptr, {first, second}).ok());
  // The second option sees "HEAD", which proves that it ran after the first one's change.
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(t->ops.back().Method, "HEAD");
  EXPECT_EQ(t->ops.back().PathPattern, "/other");
  EXPECT_EQ(t->requests.back().query().at(0).second, std::vector<std::string>{"x"});
  EXPECT_EQ(t->requests.back().timeout(), std::chrono::seconds(30));

  // A parameters record's own timeout and context reach the request and the operation.
  auto p = CertParams("y");
  p->WithTimeout(std::chrono::seconds(3)).WithContext(base::Context::Background());
  ASSERT_TRUE(cli->GetGatewayPoolCertificate(p, nullptr).ok());
  // The record's own 3 seconds replace the 30-second default.
  EXPECT_EQ(t->requests.back().timeout(), std::chrono::seconds(3));
  EXPECT_TRUE(t->ops.back().Context.has_value());
}

// Checks that a replaced transport takes over later calls, that the registry given to New reaches
// the answer reader, and that transport errors are not wrapped.
TEST(SecretsClientClientTest, SetTransportAndTransportErrors) {
  auto first = std::make_shared<RecordingTransport>(std::any(std::make_shared<GetGatewayPoolCertificateOK>()));
  auto second = std::make_shared<RecordingTransport>(std::any(std::make_shared<GetGatewayPoolCertificateOK>()));
  // A separate registry, not the default one, so the pointer comparison below shows that the
  // client passed on the one it was given.
  auto formats = std::make_shared<restruntime::Registry>();
  auto cli = New(first, formats);
  cli->SetTransport(second);
  ASSERT_TRUE(cli->GetGatewayPoolCertificate(CertParams("x"), nullptr).ok());
  EXPECT_TRUE(first->ops.empty());
  ASSERT_EQ(second->ops.size(), 1u);
  auto reader = std::dynamic_pointer_cast<const GetGatewayPoolCertificateReader>(second->ops[0].Reader);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->formats, formats);

  // A transport failure comes back unchanged.
  class Failing : public restruntime::ClientTransport {
   public:
    // Fails without touching the parameters, which is why the null record in the next call yields
    // the deadline error and not the complaint about an empty path value.
    base::Result<std::any> Submit(restruntime::ClientOperation&) override { return base::ErrDeadlineExceeded; }
  };
  cli->SetTransport(std::make_shared<Failing>());
  auto r = cli->GetGatewayPoolCertificate(nullptr, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), base::ErrDeadlineExceeded);
}

// Calls the gateway pool operations in a fixed order against one server, then compares the
// recorded requests with a table in that same order. A call added or moved here needs its row
// added or moved too.
TEST(SecretsClientGatewayPoolOperationsTest, MethodsPathsBodiesAndTexts) {
  std::vector<ServerRequest> got;
  Server srv([&](const ServerRequest&, ServerResponse& resp) {
    resp.headers.push_back({"Content-Type", "application/json"});
    // One empty object serves all operations, since each answer type accepts missing fields.
    resp.body = "{}";
  });
  auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
  const std::string base = "/secrets/2023-11-28/organizations/o/projects/p/gateway-pools";

  auto create = NewCreateGatewayPoolParams();
  create->WithOrganizationID("o").WithProjectID("p").WithBody(
      std::make_shared<models::SecretServiceCreateGatewayPoolBody>(models::SecretServiceCreateGatewayPoolBody{"d", "n"}));
  auto c = cli->CreateGatewayPool(create, nullptr);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // With "{}" as the answer the texts are empty and the nested pool is unset, printed as <nil>.
  EXPECT_EQ((*c)->Error(),
            "[POST /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/gateway-pools][200] "
            "createGatewayPoolOK  &{CertPem: ClientID: ClientSecret: GatewayPool:<nil>}");
  auto create_no_body = NewCreateGatewayPoolParams();
  create_no_body->WithOrganizationID("o").WithProjectID("p");
  ASSERT_TRUE(cli->CreateGatewayPool(create_no_body, nullptr).ok());

  auto list = NewListGatewayPoolsParams();
  list->WithOrganizationID("o").WithProjectID("p");
  ASSERT_TRUE(cli->ListGatewayPools(list, nullptr).ok());

  auto upd = NewUpdateGatewayPoolParams();
  // An update body with no fields set is still a body and is sent as "{}", unlike the create
  // without a body above, which sends nothing.
  upd->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g").WithBody(
      std::make_shared<models::SecretServiceUpdateGatewayPoolBody>());
  ASSERT_TRUE(cli->UpdateGatewayPool(upd, nullptr).ok());

  auto get = NewGetGatewayPoolParams();
  get->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
  ASSERT_TRUE(cli->GetGatewayPool(get, nullptr).ok());

  auto gws = NewListGatewayPoolGatewaysParams();
  gws->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
  ASSERT_TRUE(cli->ListGatewayPoolGateways(gws, nullptr).ok());
  auto ints = NewListGatewayPoolIntegrationsParams();
  // The slash in the name must be escaped as %2F in the target; left as it is, it would split the
  // name into two path segments.
  ints->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g/x");
  ASSERT_TRUE(cli->ListGatewayPoolIntegrations(ints, nullptr).ok());

  auto del = NewDeleteGatewayPoolParams();
  del->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
  auto d = cli->DeleteGatewayPool(del, nullptr);
  ASSERT_TRUE(d.ok());
  // This answer has no model of its own: the payload is kept as plain JSON and printed in map
  // form.
  EXPECT_TRUE((*d)->Payload.is_object());
  EXPECT_EQ((*d)->Error(),
            "[DELETE /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/gateway-pools/"
            "{gateway_pool_name}][200] deleteGatewayPoolOK  map[]");

  auto reqs = srv.Requests();
  // Must stop the test on a mismatch, because the loop below indexes the eight expected rows by
  // request number.
  ASSERT_EQ(reqs.size(), 8u);
  struct Want {
    const char* method;
    std::string target;
    std::string body;
  };
  // JSON bodies end with a newline, so the expected texts do too.
  const Want want[] = {
      {"POST", base, "{\"description\":\"d\",\"name\":\"n\"}\n"},
      {"POST", base, ""},
      {"GET", base, ""},
      {"PUT", base + "/g", "{}\n"},
      {"GET", base + "/g", ""},
      {"GET", base + "/g/gateways", ""},
      {"GET", base + "/g%2Fx/integrations", ""},
      {"DELETE", base + "/g", ""},
  };
  for (size_t i = 0; i < reqs.size(); i++) {
    EXPECT_EQ(reqs[i].method, want[i].method) << i;
    EXPECT_EQ(reqs[i].target, want[i].target) << i;
    EXPECT_EQ(reqs[i].body, want[i].body) << i;
  }
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "");  // a create without its body says nothing of a body type
}

// Reads free-form JSON through the delete operation, whose payload can be any value, and checks
// its printed form as well as the nesting limit.
TEST(SecretsClientGatewayPoolOperationsTest, AnyValuePayload) {
  struct Case {
    std::string body;
    bool ok;
    // Empty when the printed form is not compared, either because the read fails or because just
    // its success matters.
    std::string text;
  };
  // An empty body reads as null. Object members print in key order, so "a" comes before "b"
  // although it was sent second. Nesting of 64 is accepted and 65 is refused, which fixes the
  // limit on both sides.
  const Case cases[] = {
      {"", true, "<nil>"},
      {"null", true, "<nil>"},
      {"{}", true, "map[]"},
      {R"({"b":[1,"x",true],"a":{"c":null}})", true, "map[a:map[c:<nil>] b:[1 x true]]"},
      {"not json", false, ""},
      {std::string(65, '[') + std::string(65, ']'), false, ""},
      {std::string(64, '[') + std::string(64, ']'), true, ""},
  };
  for (const auto& c : cases) {
    Server srv([&](const ServerRequest&, ServerResponse& resp) {
      resp.headers.push_back({"Content-Type", "application/json"});
      resp.body = c.body;
    });
    auto cli = New(LocalRuntime(srv), restruntime::DefaultRegistry());
    auto del = NewDeleteGatewayPoolParams();
    del->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
    auto d = cli->DeleteGatewayPool(del, nullptr);
    ASSERT_EQ(d.ok(), c.ok) << c.body;
    if (!c.ok || c.text.empty()) continue;
    EXPECT_EQ(restruntime::FmtAny((*d)->GetPayload()), c.text) << c.body;
  }
}

// Checks the defaults used when no registry or configuration is given, then a custom host and base
// path, then the shared client. URLs are built but nothing is sent.
TEST(SecretsClientCompleteClientTest, DefaultsAndConfig) {
  auto def = DefaultTransportConfig();
  EXPECT_EQ(def->Host, kDefaultHost);
  EXPECT_EQ(def->BasePath, "/");
  // https only: the platform API's requests carry the platform's token.
  EXPECT_EQ(def->Schemes, std::vector<std::string>{"https"});

  auto cli = client::NewHTTPClientWithConfig(nullptr, nullptr);
  auto rt = std::dynamic_pointer_cast<restruntime::Runtime>(cli->Transport);
  ASSERT_NE(rt, nullptr);
  restruntime::ClientOperation op;
  op.PathPattern = "/x";
  // The operation names no scheme, so https has to come from the runtime. Base path "/" and
  // pattern "/x" must join without a doubled slash.
  auto url = rt->BuildURL(op, restruntime::ClientRequest());
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, std::string("https://") + kDefaultHost + "/x");
  auto inner = std::dynamic_pointer_cast<Client>(cli->SecretService);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->formats(), restruntime::DefaultRegistry());
  // The service and the outer client hold the same transport object, not two built from equal
  // settings.
  EXPECT_EQ(inner->transport(), cli->Transport);

  // The port stays part of the host, and the base path goes in front of the pattern: "/base" and
  // "/x" give "/base/x".
  client::TransportConfig cfg{"example.test:8443", "/base", {"https"}};
  auto custom = client::NewHTTPClientWithConfig(nullptr, &cfg);
  auto url2 = std::dynamic_pointer_cast<restruntime::Runtime>(custom->Transport)->BuildURL(op, restruntime::ClientRequest());
  EXPECT_EQ(*url2, "https://example.test:8443/base/x");

  // The default client is built once: NewHTTPClient with no registry.
  const auto& dc = client::DefaultClient();
  ASSERT_NE(dc, nullptr);
  // Compares pointers: a second call must return the same object, not an equal one.
  EXPECT_EQ(client::DefaultClient(), dc);
  auto drt = std::dynamic_pointer_cast<restruntime::Runtime>(dc->Transport);
  ASSERT_NE(drt, nullptr);
  EXPECT_EQ(*drt->BuildURL(op, restruntime::ClientRequest()), std::string("https://") + kDefaultHost + "/x");
  EXPECT_EQ(std::dynamic_pointer_cast<Client>(dc->SecretService)->formats(), restruntime::DefaultRegistry());
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::client::secret_service
