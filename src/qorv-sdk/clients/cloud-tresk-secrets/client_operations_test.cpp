// Every operation of the secrets REST client against a local fake of the
// secrets API: the method, path, query and body on the wire, the 200 answer
// read into its model, the service's error status as the default answer, the
// safety rules of the request (path segments, credentials, answer size), and
// hostile answers (deep nesting, huge or undecodable error bodies, invalid
// UTF-8, numbers beyond a double, text after the value).
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/fmt.h"
#include "base/strings.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/cloud_tresk_secrets_client.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/client/secret_service/operation_table.h"
#include "qorv-sdk/pooledhttp/httptest.h"

namespace qorvsdk::clients::cloudtresksecrets::client::secret_service {
namespace {

using pooledhttp::httptest::Server;
using pooledhttp::httptest::ServerRequest;
using pooledhttp::httptest::ServerResponse;

// The published list of the service's operations (SetTransport aside).
const std::vector<const char*> kPublishedOperations = {
    "CompleteGitHubInstall", "CompleteVercelInstallation", "ConnectGitHubInstallation",
    "CreateApp", "CreateAppKVSecret", "CreateAwsDynamicSecret",
    "CreateAwsIntegration", "CreateAwsSmSyncIntegration", "CreateAzureKvSyncIntegration",
    "CreateGatewayPool", "CreateGcpDynamicSecret", "CreateGcpIntegration",
    "CreateGcpSmSyncIntegration", "CreateGhOrgSyncIntegration", "CreateGhRepoSyncIntegration",
    "CreateQorvGravelithSyncInstallation", "CreateQorvGravelithSyncIntegration", "CreateMongoDBAtlasIntegration",
    "CreateMongoDBAtlasRotatingSecret", "CreateTwilioIntegration", "CreateTwilioRotatingSecret",
    "CreateVercelProjectSyncIntegration", "DeleteApp", "DeleteAppSecret",
    "DeleteAppSecretVersion", "DeleteAwsDynamicSecret", "DeleteAwsIntegration",
    "DeleteGatewayPool", "DeleteGcpDynamicSecret", "DeleteGcpIntegration",
    "DeleteMongoDBAtlasIntegration", "DeleteSyncInstallation", "DeleteSyncIntegration",
    "DeleteTwilioIntegration", "ForceSync", "GetApp",
    "GetAppSecret", "GetAppSecretVersion", "GetAwsDynamicSecret",
    "GetAwsIntegration", "GetGatewayPool", "GetGatewayPoolCertificate",
    "GetGcpDynamicSecret", "GetGcpIntegration", "GetGitHubEnvironments",
    "GetGitHubInstallLinks", "GetGitHubRepositories", "GetIntegration",
    "GetMongoDBAtlasIntegration", "GetMongoDBAtlasRotatingSecretConfig", "GetRotatingSecretState",
    "GetSyncInstallation", "GetSyncIntegration", "GetTwilioIntegration",
    "GetTwilioRotatingSecretConfig", "GetUsage", "GetUsage2",
    "GetVercelInstallationLink", "ListAppSecretVersions", "ListAppSecrets",
    "ListApps", "ListAwsDynamicSecrets", "ListAwsIntegrations",
    "ListGatewayPoolGateways", "ListGatewayPoolIntegrations", "ListGatewayPools",
    "ListGcpDynamicSecrets", "ListGcpIntegrations", "ListGitHubInstallations",
    "ListIntegrations", "ListMongoDBAtlasIntegrations", "ListOpenAppSecretVersions",
    "ListSyncInstallations", "ListSyncIntegrations", "ListTwilioIntegrations",
    "OpenAppSecret", "OpenAppSecretVersion", "OpenAppSecrets",
    "RotateSecret", "SetTier", "UpdateApp",
    "UpdateGatewayPool", "UpdateSyncInstallation",
};

std::shared_ptr<restruntime::Runtime> LocalRuntime(const Server& srv, size_t max_body = 0) {
  auto rt = std::make_shared<restruntime::Runtime>("127.0.0.1:" + std::to_string(srv.Port()), "/",
                                                   std::vector<std::string>{"http"});
  auto t = std::make_shared<pooledhttp::Transport>();
  // Keeps proxy settings in the environment of the test machine from drawing the requests away
  // from the local server.
  t->proxy_from_environment = false;
  if (max_body) t->max_response_body = max_body;
  rt->SetTransport(restruntime::NewPooledRoundTripper(t));
  return rt;
}

// The fake secrets API: answers every request with one status and body.
struct FakeAPI {
  // The handler captures this and reads the status and body when a request comes in, so a FakeAPI
  // has to stay where it was built while its server runs.
  FakeAPI(int status, std::string body)
      : srv([this](const ServerRequest&, ServerResponse& resp) {
          resp.status = status_;
          resp.headers.push_back({"Content-Type", "application/json"});
          resp.body = body_;
        }),
        status_(status),
        body_(std::move(body)) {}
  // Keeps the requests it received in order of arrival. The tests read them back through
  // Requests() to check what went over the wire.
  Server srv;
  int status_;
  std::string body_;
};

// The path prefix for organization "o" and project "p", the values that the tests below put in
// their parameters. Expected targets are this prefix plus the operation's own tail.
const std::string kProject = "/secrets/2023-11-28/organizations/o/projects/p";

// Builds the expected request path from an operation's template by replacing the "{key}" of its
// path parameters; parameters sent elsewhere are skipped. The text is inserted as it is, so the
// caller passes it already escaped: with text "x", "{secret_name}:rotate" becomes "x:rotate".
std::string Fill(std::string pattern, const std::string& text, int64_t number, const OperationEntry& op) {
  for (const ParamInfo& p : op.params) {
    if (std::string(p.in) != "path") continue;
    // An int64 parameter takes the number in decimal, sign included, so -7 is expected as "-7" and
    // needs no escaping.
    std::string value = std::string(p.type) == "int64" ? std::to_string(number) : text;
    pattern = base::ReplaceAll(pattern, std::string("{") + p.key + "}", value);
  }
  return pattern;
}

// Compares the operation table with the list above in both directions through set equality. A set
// drops duplicates, so repeats are caught apart from that: a name listed twice would leave fewer
// than 83 in want, and an id used twice in the table makes insert report false.
TEST(SecretsOperationsTest, CountAndNamesMatchThePublishedList) {
  std::set<std::string> want(kPublishedOperations.begin(), kPublishedOperations.end()), got;
  ASSERT_EQ(want.size(), 83u);
  for (const OperationEntry& op : AllOperations()) EXPECT_TRUE(got.insert(op.id).second) << op.id;
  EXPECT_EQ(got, want);
  EXPECT_EQ(AllOperations().size(), 83u);
}

// Each operation hits its own method and path template, with its path values
// in place, and reads its 200 answer.
TEST(SecretsOperationsTest, EveryOperationHitsItsMethodAndPath) {
  // An empty object can be read by record payloads and free-form ones alike, so one answer serves
  // the whole table.
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  // Holds the characters that carry a meaning in these paths: a space, the colon that starts
  // suffixes such as ":open", and the ";" and "," that separate parameters. The expected form
  // below has them as %20, %3A, %3B and %2C.
  const std::string text = "v a:1;b,c";
  for (const OperationEntry& op : AllOperations()) {
    // The text goes into the string path values and -7 into the int64 ones, the same split that
    // Fill makes for the expected path. A negative number shows that the sign survives.
    base::Error err = op.call(*cli, text, -7);
    EXPECT_EQ(err, nullptr) << op.id << ": " << err.Message();
  }
  auto reqs = api.srv.Requests();
  // Must hold before the loop, which pairs request i with table entry i. The pairing works because
  // the calls were made one after another in table order.
  ASSERT_EQ(reqs.size(), AllOperations().size());
  for (size_t i = 0; i < reqs.size(); i++) {
    const OperationEntry& op = AllOperations()[i];
    EXPECT_EQ(reqs[i].method, op.method) << op.id;
    // The whole target is compared, so a stray query string would fail here as well. Query
    // parameters were left unset and have to stay off the wire.
    EXPECT_EQ(reqs[i].target, Fill(op.path, "v%20a%3A1%3Bb%2Cc", -7, op)) << op.id;
    EXPECT_EQ(reqs[i].body, "") << op.id;
    // No body, so no body type (POST, PUT and PATCH included).
    EXPECT_EQ(reqs[i].Header("Content-Type"), "") << op.id << " " << op.method;
    EXPECT_EQ(reqs[i].Header("Accept"), "application/json") << op.id;
  }
}

// Every operation turns a google.rpc status answer into its default answer,
// whose text names the method, the path template and the operation.
TEST(SecretsOperationsTest, EveryOperationReadsTheServiceStatus) {
  FakeAPI api(404, R"({"code":5,"message":"not found","details":[]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  for (const OperationEntry& op : AllOperations()) {
    base::Error err = op.call(*cli, "x", 1);
    ASSERT_NE(err, nullptr) << op.id;
    // The path in the text is the template with its braces, not the path that was sent, so the
    // value "x" does not appear. The payload is printed as Go prints a pointer to a struct with
    // "%+v", with its fields in the order Code, Details, Message.
    EXPECT_EQ(err.Message(), base::Sprintf("[%s %s][404] %s default  &{Code:5 Details:[] Message:not found}", op.method,
                                           op.path, op.id))
        << op.id;
  }
}

// A path value is one literal segment: "x:open" as a secret's name must not
// reach the open operation's path "x:open", nor ";" or "," add parameters.
TEST(SecretsOperationsTest, PathValuesAreOneLiteralSegment) {
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto get = NewGetAppSecretParams();
  // This name and the call below aim at the same text, "x:open". Here the colon belongs to the
  // value, there it belongs to the operation, and the two targets have to differ.
  get->WithOrganizationID("o").WithProjectID("p").WithAppName("a").WithSecretName("x:open");
  ASSERT_TRUE(cli->GetAppSecret(get, nullptr).ok());
  auto open = NewOpenAppSecretParams();
  open->WithOrganizationID("o").WithProjectID("p").WithAppName("a").WithSecretName("x");
  ASSERT_TRUE(cli->OpenAppSecret(open, nullptr).ok());
  auto rotate = NewRotateSecretParams();
  // The name ends in the operation's own suffix. If the value's colon were left bare, the target
  // would end in ":rotate:rotate" and the server could not tell where the name stops.
  rotate->WithOrganizationID("o").WithProjectID("p").WithAppName("a;v=1").WithSecretName("s,t:rotate");
  ASSERT_TRUE(cli->RotateSecret(rotate, nullptr).ok());
  auto reqs = api.srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, kProject + "/apps/a/secrets/x%3Aopen");
  // The colon of the template stays bare, since escaping applies to the inserted value and not to
  // the pattern around it.
  EXPECT_EQ(reqs[1].target, kProject + "/apps/a/secrets/x:open");
  EXPECT_EQ(reqs[2].target, kProject + "/apps/a%3Bv%3D1/secrets/s%2Ct%3Arotate:rotate");
}

// An empty value, "." and ".." are refused because a path that gets normalized would lose them:
// "secrets/.." is the parent "apps/a", a different resource. Seven values are tried and three
// refused, which leaves the four requests counted at the end.
TEST(SecretsOperationsTest, PathValuesAreOneSegmentAndNeverEmptyOrDots) {
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  struct Case {
    std::string value;
    std::string error;  // empty: sent
    std::string segment;
  };
  // "..." has no special meaning in a path and goes through unchanged. "%2F" is taken as literal
  // text, so its percent sign is escaped to give "%252F"; a server that decodes once gets back the
  // three characters the caller passed, not a slash.
  const Case cases[] = {
      {"", "SecretName: the path value \"secret_name\" must not be empty", ""},
      {".", "SecretName: the path value \"secret_name\" must not be \".\"", ""},
      {"..", "SecretName: the path value \"secret_name\" must not be \"..\"", ""},
      {"../../apps", "", "..%2F..%2Fapps"},
      {"a/b?c#d", "", "a%2Fb%3Fc%23d"},
      {"...", "", "..."},
      {"%2F", "", "%252F"},
  };
  for (const Case& c : cases) {
    auto p = NewGetAppSecretParams();
    p->WithOrganizationID("o").WithProjectID("p").WithAppName("a").WithSecretName(c.value);
    auto r = cli->GetAppSecret(p, nullptr);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.value << ": " << r.error().Message();
    // The calls run one by one against a single server, so the last recorded request is the one of
    // this case.
    EXPECT_EQ(api.srv.Requests().back().target,
              "/secrets/2023-11-28/organizations/o/projects/p/apps/a/secrets/" + c.segment);
  }
  EXPECT_EQ(api.srv.Requests().size(), 4u);  // nothing was sent for the refused values
}

// ---- one operation of each group, in full ----

struct Exchange {
  std::string method, target, body;
};

// Returns the single request a server received. The count is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value. With no request the result is an empty
// Exchange, so the caller's comparisons fail instead of reading from an empty list.
Exchange Only(const Server& srv) {
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs.size(), 1u);
  if (reqs.empty()) return {};
  return {reqs.back().method, reqs.back().target, reqs.back().body};
}


// Covers a query parameter on a GET, then a PUT with a typed body whose answer is free-form. The
// second half uses its own server and client, so that Only still finds exactly one request.
TEST(SecretsOperationGroupsTest, Usage) {
  FakeAPI api(200, R"({"apps":{"active":2,"limit":5},"billing_tier":"FREE"})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto usage = NewGetUsage2Params();
  // The "&" has to arrive as %26. Left bare it would end the project_id value at "p" and start a
  // second parameter named "q".
  usage->WithOrganizationID("o").WithProjectID(std::string("p&q"));
  auto ok = cli->GetUsage2(usage, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Apps->Limit, 5);
  EXPECT_EQ((*ok)->Payload->BillingTier->value, "FREE");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, "/secrets/2023-11-28/organizations/o/usage?project_id=p%26q");

  FakeAPI tier(200, R"("done")");
  cli = New(LocalRuntime(tier.srv), restruntime::DefaultRegistry());
  auto body = std::make_shared<models::SecretServiceSetTierBody>();
  body->ProjectID = "p";
  body->Tier = models::Secrets20231128Tier("STANDARD").Pointer();
  auto params = NewSetTierParams();
  params->WithOrganizationID("o").WithBody(body);
  auto set = cli->SetTier(params, nullptr);
  ASSERT_TRUE(set.ok()) << set.error().Message();
  // The payload of this operation is a free-form JSON value, so a bare string is a valid answer
  // and keeps its kind instead of being forced into a record.
  EXPECT_TRUE((*set)->Payload.is_string());
  EXPECT_EQ((*set)->Payload.text(), "done");
  e = Only(tier.srv);
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.target, "/secrets/2023-11-28/organizations/o/billing/tier");
  // The body ends with a newline, as Go's JSON encoder writes it. The comparison is byte for byte,
  // so spacing and the order of the members count too.
  EXPECT_EQ(e.body, "{\"project_id\":\"p\",\"tier\":\"STANDARD\"}\n");
}

// Covers a listing with optional query parameters and a list that holds a null element.
TEST(SecretsOperationGroupsTest, Apps) {
  FakeAPI api(200, R"({"apps":[{"name":"web","secret_count":2},null],"pagination":{"next_page_token":"n2"}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewListAppsParams();
  // A page size that is set to 0 is still sent, as "pagination.page_size=0". What counts for a
  // number is whether it was set, not whether it is zero.
  p->WithOrganizationID("o").WithProjectID("p").WithName(std::string("we b")).WithPaginationPageSize(int64_t{0});
  // A text parameter differs from a number here: the previous page token is set but empty, and it
  // is left out of the expected query.
  p->WithPaginationNextPageToken(std::string("t/1")).WithPaginationPreviousPageToken(std::string(""));
  auto ok = cli->ListApps(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  // The null in the answer is kept as an element, so the list has two entries for one app. Code
  // that walks such a list has to expect an empty pointer.
  ASSERT_EQ((*ok)->Payload->Apps->size(), 2u);
  EXPECT_EQ((*ok)->Payload->Apps->at(0)->SecretCount, 2);
  EXPECT_EQ((*ok)->Payload->Pagination->NextPageToken, "n2");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  // The parameters come in order of their names, not in the order they were set: the page size was
  // set before the token but follows it here. The slash in "t/1" is escaped in a query value too.
  EXPECT_EQ(e.target, kProject + "/apps?name=we%20b&pagination.next_page_token=t%2F1&pagination.page_size=0");
  EXPECT_EQ(e.body, "");
}

TEST(SecretsOperationGroupsTest, RotatingSecrets) {
  FakeAPI api(200, R"({"rotation":"started"})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewRotateSecretParams();
  // An empty object is a body that is set. It goes out as "{}", unlike the reset body further
  // down, which sends nothing.
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithSecretName("db").WithBody(
      restruntime::Value::Object());
  auto ok = cli->RotateSecret(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload.Find("rotation")->text(), "started");
  // The text of a success names the method, the template and the status, then prints the free-form
  // object the way Go prints a map.
  EXPECT_EQ((*ok)->Error(),
            "[POST /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/apps/{app_name}/secrets/"
            "{secret_name}:rotate][200] rotateSecretOK  map[rotation:started]");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, kProject + "/apps/web/secrets/db:rotate");
  EXPECT_EQ(e.body, "{}\n");

  // The body is sent only when set, and its type only with it.
  FakeAPI none(200, "");
  cli = New(LocalRuntime(none.srv), restruntime::DefaultRegistry());
  // The parameters are used again with the body cleared; the path values from above stay in place.
  p->Body.reset();
  // The answer has no body at all, and this free-form operation still counts the 200 as a success.
  ASSERT_TRUE(cli->RotateSecret(p, nullptr).ok());
  auto sent = none.srv.Requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].Header("Content-Type"), "");
  // A POST without a body still states its length as 0, so the server need not wait for more.
  EXPECT_EQ(sent[0].Header("Content-Length"), "0");
}

// A free-form body is written as given: numbers keep their text, and text
// that is not UTF-8 is written as U+FFFD instead of ending the process.
TEST(SecretsOperationGroupsTest, RotateSecretFreeFormBodies) {
  struct Case {
    std::string name;
    restruntime::Value body;
    std::string wire;
  };
  restruntime::Value bad_utf8 = restruntime::Value::Object();
  // The literal is split after the escape because "b" is a hex digit: in one piece the compiler
  // would read "\xffb" as a single escape. The byte 0xff cannot occur in UTF-8.
  bad_utf8.Add("k", restruntime::Value::String("a\xff" "b"));
  // Numbers that a round trip through a double would change: 1.10 would lose its last zero, the
  // 30-digit integer its low digits, and 1e400 would overflow to infinity.
  restruntime::Value numbers = *restruntime::Value::Parse(
      R"({"a":1.10,"b":123456789012345678901234567890,"c":-0,"d":1E+2,"e":1e400})", base::kObjectAnswerLimits);
  // The three bytes after "<&>" are U+2028, the line separator. It is written as an escape, while
  // "<", "&" and ">" go out as they are.
  restruntime::Value text = restruntime::Value::String("<&>\xe2\x80\xa8");
  // A default-constructed Value is JSON null. Passing it sets the body, so "null" is sent with its
  // content type, whereas a body that was reset sends neither.
  const Case cases[] = {
      {"invalid UTF-8", bad_utf8, "{\"k\":\"a\\ufffdb\"}\n"},
      {"numbers as written", numbers, "{\"a\":1.10,\"b\":123456789012345678901234567890,\"c\":-0,\"d\":1E+2,\"e\":1e400}\n"},
      {"a string", text, "\"<&>\\u2028\"\n"},
      {"null", restruntime::Value(), "null\n"},
  };
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  for (const Case& c : cases) {
    auto p = NewRotateSecretParams();
    p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithSecretName("db").WithBody(c.body);
    auto ok = cli->RotateSecret(p, nullptr);
    ASSERT_TRUE(ok.ok()) << c.name << ": " << ok.error().Message();
    // One server answers the whole table, so the newest request belongs to this case.
    const auto req = api.srv.Requests().back();
    EXPECT_EQ(req.body, c.wire) << c.name;
    EXPECT_EQ(req.Header("Content-Type"), "application/json") << c.name;
  }
}

// Covers a numeric path value, where the negative version -3 is sent as it is, and a success
// status that the operation does not define.
TEST(SecretsOperationGroupsTest, AppSecrets) {
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewDeleteAppSecretVersionParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithSecretName("db").WithVersion(-3);
  auto ok = cli->DeleteAppSecretVersion(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE((*ok)->Payload.is_object());
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "DELETE");
  EXPECT_EQ(e.target, kProject + "/apps/web/secrets/db/versions/-3");

  // A 204 is no success: the API error holding the default answer.
  FakeAPI gone(204, "");
  cli = New(LocalRuntime(gone.srv), restruntime::DefaultRegistry());
  auto r = cli->DeleteAppSecretVersion(p, nullptr);
  ASSERT_FALSE(r.ok());
  // The cast looks at the error object itself and gives null for another type, hence the assertion
  // before it is read. The pointer refers into the error held by r and must not outlive it.
  auto* api_err = dynamic_cast<const restruntime::APIError*>(r.error().get());
  ASSERT_NE(api_err, nullptr) << r.error().Message();
  EXPECT_EQ(api_err->Code(), 204);
}

// Covers opening several secrets at once: a repeated query parameter, a nested record in the
// answer, and the hiding of the opened value when the answer is printed.
TEST(SecretsOperationGroupsTest, SecretOpening) {
  FakeAPI api(200, R"({"secrets":[{"name":"db","static_version":{"value":"s3cr3t","version":4}}]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewOpenAppSecretsParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web");
  // A list becomes one "types=" per item, with order and duplicates kept. The comma in
  // "rotating,x" is escaped, so a server that splits on commas does not take that item for two.
  p->WithTypes(std::vector<std::string>{"kv", "rotating,x", "kv"}).WithPaginationPageSize(int64_t{-1});
  auto ok = cli->OpenAppSecrets(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Secrets->at(0)->StaticVersion->Value, "s3cr3t");
  EXPECT_EQ((*ok)->Payload->Secrets->at(0)->StaticVersion->Version, 4);
  // The opened value never shows in the answer's text.
  EXPECT_EQ(restruntime::RefText((*ok)->Payload->Secrets->at(0)->StaticVersion).find("s3cr3t"), std::string::npos);
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, kProject + "/apps/web/secrets:open?pagination.page_size=-1&types=kv&types=rotating%2Cx&types=kv");

  // A set but empty list sends no item.
  FakeAPI empty(200, "{}");
  cli = New(LocalRuntime(empty.srv), restruntime::DefaultRegistry());
  // The parameters are reused, so the page size of -1 has to be cleared with nullopt. With nothing
  // left to send, the target ends without even a "?".
  p->WithTypes(std::vector<std::string>{}).WithPaginationPageSize(std::nullopt);
  ASSERT_TRUE(cli->OpenAppSecrets(p, nullptr).ok());
  EXPECT_EQ(Only(empty.srv).target, kProject + "/apps/web/secrets:open");
}

TEST(SecretsOperationGroupsTest, DynamicSecrets) {
  FakeAPI api(200, R"({"secret":{"name":"d","assume_role":{"role_arn":"arn:r"},"created_at":"2024-03-05T10:11:12Z"}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto body = std::make_shared<models::SecretServiceCreateAwsDynamicSecretBody>();
  body->Name = "d";
  body->DefaultTTL = "1h";
  body->IntegrationName = "aws-1";
  // The nested record is held by a shared pointer and has to exist before its member is written in
  // the next statement.
  body->AssumeRole = std::make_shared<models::Secrets20231128AssumeRoleRequest>();
  body->AssumeRole->RoleArn = "arn:r";
  auto p = NewCreateAwsDynamicSecretParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithBody(body);
  auto ok = cli->CreateAwsDynamicSecret(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Secret->AssumeRole->RoleArn, "arn:r");
  // Times are printed with milliseconds, so the answer's "10:11:12Z" comes out as "10:11:12.000Z".
  EXPECT_EQ((*ok)->Payload->Secret->CreatedAt.String(), "2024-03-05T10:11:12.000Z");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, kProject + "/apps/web/dynamic/aws/secret");
  // The members are written in order of their names rather than in the order they were set, and at
  // the top level just the four that were given a value appear.
  EXPECT_EQ(e.body,
            "{\"assume_role\":{\"role_arn\":\"arn:r\"},\"default_ttl\":\"1h\",\"integration_name\":\"aws-1\","
            "\"name\":\"d\"}\n");
}

TEST(SecretsOperationGroupsTest, AwsAndGcpIntegrations) {
  FakeAPI api(200, R"({"integration":{"name":"g/1","capabilities":["SYNC"],"service_account_key":{"client_email":"c@e"}}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewGetGcpIntegrationParams();
  // The slash belongs to the name and must reach the server as %2F. Left bare, "g/1" would be two
  // segments and match a different path.
  p->WithOrganizationID("o").WithProjectID("p").WithName("g/1");
  auto ok = cli->GetGcpIntegration(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Integration->ServiceAccountKey->ClientEmail, "c@e");
  EXPECT_EQ((*ok)->Payload->Integration->Capabilities->at(0)->value, "SYNC");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, kProject + "/integrations/gcp/config/g%2F1");
}

TEST(SecretsOperationGroupsTest, IntegrationDirectory) {
  FakeAPI api(200, R"({"integrations":[{"name":"i","provider":"twilio"}]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewListIntegrationsParams();
  // An empty item inside a list is sent as "capabilities=", and its place between the others is
  // kept. That differs from a single empty text parameter, which ListApps leaves out.
  p->WithOrganizationID("o").WithProjectID("p").WithCapabilities(std::vector<std::string>{"SYNC", "", "ROTATION"});
  auto ok = cli->ListIntegrations(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Integrations->at(0)->Provider, "twilio");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.target, kProject + "/integrations?capabilities=SYNC&capabilities=&capabilities=ROTATION");
}

TEST(SecretsOperationGroupsTest, MongoDBAtlasAndTwilioIntegrations) {
  FakeAPI api(200, R"({"integration":{"name":"tw","static_credential_details":{"account_sid":"AC1"}}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewGetTwilioIntegrationParams();
  // This operation takes two names: the integration name is the path segment and the plain name is
  // a query parameter. Different values show that they are not mixed up.
  p->WithOrganizationID("o").WithProjectID("p").WithIntegrationName("tw").WithName(std::string("other"));
  auto ok = cli->GetTwilioIntegration(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Integration->StaticCredentialDetails->AccountSid, "AC1");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.target, kProject + "/integrations/twilio/config/tw?name=other");
}

// The purge flag has three states. Unset sends nothing and leaves the choice to the service, while
// false is sent explicitly and must not be mistaken for unset.
TEST(SecretsOperationGroupsTest, SyncIntegrations) {
  struct Case {
    std::optional<bool> purge;
    std::string query;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ""}, {false, "?purge_synced_secrets=false"},
                                         {true, "?purge_synced_secrets=true"}}) {
    // A new server for each case keeps the recorded requests at one, which Only requires.
    FakeAPI api(200, "[]");
    auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
    auto p = NewDeleteSyncIntegrationParams();
    p->WithOrganizationID("o").WithProjectID("p").WithName("gh").WithPurgeSyncedSecrets(c.purge);
    auto ok = cli->DeleteSyncIntegration(p, nullptr);
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_TRUE((*ok)->Payload.is_array());
    Exchange e = Only(api.srv);
    EXPECT_EQ(e.method, "DELETE");
    EXPECT_EQ(e.target, kProject + "/sync/integrations/gh" + c.query);
  }
}

TEST(SecretsOperationGroupsTest, GitHubAndVercelConnections) {
  FakeAPI api(200, R"({"content_type":"text/html","data":"PGI+"})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewCompleteVercelInstallationParams();
  // The code is set but empty and so is missing from the query. The space in the team id becomes
  // %20, not "+".
  p->WithCode(std::string("")).WithTeamID(std::string("team 1"));
  auto ok = cli->CompleteVercelInstallation(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->ContentType, "text/html");
  // The data member carries base64 and is decoded on reading. The four characters "PGI+" stand for
  // the bytes 0x3c, 0x62 and 0x3e, which are "<b>".
  EXPECT_EQ((*ok)->Payload->Data, "<b>");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, "/secrets/2023-11-28/sync/vercel/callback?team_id=team%201");
}

TEST(SecretsOperationGroupsTest, SyncInstallations) {
  FakeAPI api(200, R"({"sync_installation":{"name":"i","qorv_gravelith":{"org":"o"}}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto body = std::make_shared<models::SecretServiceUpdateSyncInstallationBody>();
  // The body holds its request in a nested record, which has to be created before the token is set
  // on it.
  body->QorvGravelithUpdateInstallationRequest = std::make_shared<models::Secrets20231128QorvGravelithUpdateInstallationRequest>();
  body->QorvGravelithUpdateInstallationRequest->Token = "t0k<1>";
  auto p = NewUpdateSyncInstallationParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName("i").WithBody(body);
  auto ok = cli->UpdateSyncInstallation(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->SyncInstallation->QorvGravelith->Org, "o");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "PATCH");
  EXPECT_EQ(e.target, kProject + "/sync/installations/i");
  EXPECT_EQ(e.body, "{\"qorv_gravelith_update_installation_request\":{\"token\":\"t0k<1>\"}}\n");
}

// Reads a failing answer through its typed default: the status, the message and the first detail,
// whose "@type" member is exposed as AtType. The extra member "v" in the detail does not get in
// the way.
TEST(SecretsOperationGroupsTest, GatewayPools) {
  FakeAPI api(500, R"({"code":13,"message":"boom","details":[{"@type":"type.googleapis.com/x","v":1}]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewListGatewayPoolGatewaysParams();
  p->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
  auto r = cli->ListGatewayPoolGateways(p, nullptr);
  ASSERT_FALSE(r.ok());
  // Gives the typed answer when the error is or holds one and null otherwise, so it has to be
  // checked before use.
  auto answer = base::As<ListGatewayPoolGatewaysDefault>(r.error());
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(answer->IsServerError());
  EXPECT_EQ(answer->Code(), 500);
  EXPECT_EQ(answer->GetPayload()->Message, "boom");
  EXPECT_EQ(answer->GetPayload()->Details->at(0)->AtType, "type.googleapis.com/x");
  EXPECT_EQ(Only(api.srv).target, kProject + "/gateway-pools/g/gateways");
}

// ---- transport rules ----

// An authentication writer that adds a bearer token.
class Bearer : public restruntime::ClientAuthInfoWriter {
 public:
  // Adds the token as the single value of the header and passes on any error from setting it.
  base::Error AuthenticateRequest(restruntime::ClientRequest& req, const restruntime::RegistryPtr&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer tok"});
  }
};

// Checks the rule three ways: a refused call to a remote host, an accepted call to the local
// server, and a table of addresses given straight to CheckCredentialURL.
TEST(SecretsTransportTest, CredentialsOnlyOverHTTPSOrToLoopback) {
  auto auth = std::make_shared<Bearer>();
  auto p = NewGetAppParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName("a");

  // Plain http to another host: refused before anything is sent.
  auto remote = std::make_shared<restruntime::Runtime>("api.example.invalid", "/", std::vector<std::string>{"http"});
  // Names under ".invalid" are reserved and do not resolve. Had the request been tried, the error
  // would be about the connection and not the refusal expected here.
  auto r = New(remote, nullptr)->GetApp(p, auth);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "refusing to send credentials over http to api.example.invalid: only https is allowed (or http to a "
            "loopback host)");

  // Plain http to a loopback host carries the token.
  FakeAPI api(200, "{}");
  auto ok = New(LocalRuntime(api.srv), nullptr)->GetApp(p, auth);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(api.srv.Requests().at(0).Header("Authorization"), "Bearer tok");

  struct Case {
    const char* url;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"https://api.example.com/x", true},
                                         {"HTTPS://api.example.com", true},
                                         {"http://127.0.0.1:8080/x", true},
                                         {"http://127.8.9.10/x", true},
                                         {"http://localhost/x", true},
                                         {"http://[::1]:99/x", true},
                                         {"http://api.example.com/x", false},
                                         {"http://127.0.0.1.example.com/x", false},
                                         {"http://127.0.0.1@evil.example/x", false},
                                         {"http://localhost.evil/x", false},
                                         {"ftp://127.0.0.1/x", false},
                                         {"api.example.com", false}}) {
    // A null error means that credentials may be sent to this address.
    EXPECT_EQ(restruntime::CheckCredentialURL(c.url) == nullptr, c.ok) << c.url;
  }
}

TEST(SecretsTransportTest, AnswerBodiesAreCapped) {
  // The answer is valid JSON with about 64 KiB of padding in a member, so its size is what makes
  // the call fail.
  FakeAPI api(200, R"({"apps":[],"pad":")" + std::string(64 * 1024, 'x') + R"("})");
  // 16 * 1024 is the 16384 that the error has to name.
  auto cli = New(LocalRuntime(api.srv, 16 * 1024), nullptr);
  auto p = NewListAppsParams();
  p->WithOrganizationID("o").WithProjectID("p");
  auto r = cli->ListApps(p, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("response body larger than 16384 bytes"), std::string::npos) << r.error().Message();
}

// Replaces the client's transport in one thread while four others make calls. An operation may use
// either transport but must complete on the one it picked: a call that fails or gets lost shows up
// in the counts at the end.
TEST(SecretsTransportTest, SetTransportWhileOperationsRun) {
  FakeAPI a(200, R"({"app":{"name":"a"}})");
  FakeAPI b(200, R"({"app":{"name":"b"}})");
  auto ta = LocalRuntime(a.srv);
  auto tb = LocalRuntime(b.srv);
  auto cli = New(ta, nullptr);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; i++) {
      // Odd rounds install the runtime of server a and even rounds that of b. Both runtimes are
      // also held by the test, so neither is destroyed when it is swapped out.
      cli->SetTransport(i % 2 ? restruntime::ClientTransportPtr(ta) : restruntime::ClientTransportPtr(tb));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> oks{0};
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        // The parameters are built anew for each call, so the threads share the client and the
        // counter but no parameters.
        auto p = NewGetAppParams();
        p->WithOrganizationID("o").WithProjectID("p").WithName("x");
        auto r = cli->GetApp(p, nullptr);
        // The answer may come from either server, since the swap can fall before or after the call
        // takes its transport.
        if (r.ok() && ((*r)->Payload->App->Name == "a" || (*r)->Payload->App->Name == "b")) oks++;
      }
    });
  }
  // The callers are joined before the flag is raised, so that swapping goes on until the last call
  // is done. The swapper has to be joined as well, because destroying a running std::thread ends
  // the process.
  for (auto& t : callers) t.join();
  stop = true;
  swapper.join();
  // Four threads with ten calls each make 40. The sum over both servers shows that no call was
  // sent twice or dropped.
  EXPECT_EQ(oks, 40);
  EXPECT_EQ(a.srv.Requests().size() + b.srv.Requests().size(), 40u);
}

// ---- hostile answers ----

std::shared_ptr<DeleteAppParams> DeleteAppOf(const std::string& name) {
  auto p = NewDeleteAppParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName(name);
  return p;
}

std::shared_ptr<GetAppParams> GetAppOf(const std::string& name) {
  auto p = NewGetAppParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName(name);
  return p;
}

// A free-form payload keeps every number as it was written, one beyond the
// range of a double included: a delete that succeeded is reported as one.
TEST(SecretsHostileAnswersTest, FreeFormPayloadsKeepTheirNumbers) {
  struct Case {
    std::string body;
    std::string text;  // the payload's "%+v"
  };
  // The last two bodies lie outside a double's range at either end: 1e400 would turn into infinity
  // and -1e-400 into zero. Both have to come back with the text they arrived in.
  const Case cases[] = {
      {R"({"a":1.10,"b":123456789012345678901234567890,"c":-0,"d":1E+2})",
       "map[a:1.10 b:123456789012345678901234567890 c:-0 d:1E+2]"},
      {R"({"x":1e400})", "map[x:1e400]"},
      {R"([-1e-400,0.0])", "[-1e-400 0.0]"},
  };
  for (const Case& c : cases) {
    FakeAPI api(200, c.body);
    // The client is a temporary that is gone after this statement, so the result read below has to
    // own its payload.
    auto r = New(LocalRuntime(api.srv), nullptr)->DeleteApp(DeleteAppOf("a"), nullptr);
    ASSERT_TRUE(r.ok()) << c.body << ": " << r.error().Message();
    EXPECT_EQ(restruntime::FmtAny((*r)->GetPayload()), c.text);
    EXPECT_EQ((*r)->Error(),
              "[DELETE /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/apps/{name}][200] "
              "deleteAppOK  " + c.text);
  }
}

// An answer is one JSON value, read as the Go decoder reads it: what follows
// the value is left unread, text that is not UTF-8 reads as U+FFFD, and a
// member the record does not know is skipped whatever number it holds. The
// service's status always reaches the caller.
TEST(SecretsHostileAnswersTest, AnswersAreReadAsOneValue) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string app_name;  // 200: the app's name read
    std::string message;   // otherwise: the status message read
  };
  const Case cases[] = {
      {"text after the value", 200, R"({"app":{"name":"a"}} and then <html>)", "a", ""},
      {"a second value", 200, R"({"app":{"name":"a"}}{"app":{"name":"b"}})", "a", ""},
      {"invalid UTF-8 in an answer", 200, "{\"app\":{\"name\":\"a\xff\"}}", "a\xef\xbf\xbd", ""},
      {"invalid UTF-8 in an error", 404, "{\"code\":5,\"message\":\"no \xc0 such\"}", "", "no \xef\xbf\xbd such"},
      {"a lone surrogate in an error", 404, R"({"code":5,"message":"\ud800!"})", "", "\xef\xbf\xbd!"},
      {"1e400 in an unknown member", 503, R"({"code":14,"message":"later","retry_after":1e400})", "", "later"},
      {"text after an error", 409, R"({"code":6,"message":"exists"} trailing)", "", "exists"},
  };
  for (const Case& c : cases) {
    FakeAPI api(c.status, c.body);
    auto r = New(LocalRuntime(api.srv), nullptr)->GetApp(GetAppOf("a"), nullptr);
    if (c.status == 200) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ((*r)->Payload->App->Name, c.app_name) << c.name;
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.name;
    // An error answer still has to arrive as the typed default, with the service's status and
    // message, despite the flaw in its body.
    auto answer = base::As<GetAppDefault>(r.error());
    ASSERT_NE(answer, nullptr) << c.name << ": " << r.error().Message();
    EXPECT_EQ(answer->Code(), c.status) << c.name;
    EXPECT_EQ(answer->GetPayload()->Message, c.message) << c.name;
  }
}

// What cannot be an answer fails the call with a bounded error that keeps the
// answer's status; a failure's body is quoted, cut to a few KiB.
TEST(SecretsHostileAnswersTest, UnreadableAnswersKeepTheirStatus) {
  // Far past the limit of 64 levels. A reader that calls itself once per level with no limit could
  // run out of stack on such input.
  const std::string deep = std::string(100000, '[');
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string cause;  // the reading failure
    bool quoted;        // the start of the body is in the error
  };
  // The huge page is 10 MiB, ten times the 1048576 bytes read. 2147483648 is one more than an
  // int32 can hold. The 200 cases expect no quotation of the body and the failing statuses do.
  const Case cases[] = {
      {"deep nesting in an answer", 200, R"({"app":)" + deep, "JSON nested deeper than 64 levels", false},
      {"deep nesting in an error", 500, deep, "JSON nested deeper than 64 levels", true},
      // Read no further than the reader would accept: the start is quoted.
      {"a huge error page", 502, "<html>" + std::string(10 << 20, 'x'), "the body is longer than the 1048576 bytes read",
       true},
      {"not JSON", 404, "Not Found", "invalid JSON: parse error at line 1", true},
      {"1e400 where an integer goes", 200, R"({"app":{"secret_count":1e400}})",
       "json: cannot unmarshal number 1e400 into Go struct field Secrets20231128App.secret_count of type int32",
       false},
      {"a number too large for its field", 404, R"({"code":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field GooglerpcStatus.code of type int32", true},
  };
  for (const Case& c : cases) {
    FakeAPI api(c.status, c.body);
    auto r = New(LocalRuntime(api.srv), nullptr)->GetApp(GetAppOf("a"), nullptr);
    ASSERT_FALSE(r.ok()) << c.name;
    auto read = base::As<restruntime::AnswerReadError>(r.error());
    // A separate error type for answers that arrived but could not be read. It carries the status,
    // so the caller can still tell a 502 from a 200.
    ASSERT_NE(read, nullptr) << c.name << ": " << r.error().Message().substr(0, 300);
    EXPECT_EQ(read->Code(), c.status) << c.name;
    const std::string text = r.error().Message();
    const std::string head = base::Sprintf(
        "[GET /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/apps/{name}][%d] GetApp: "
        "the answer could not be read: ",
        c.status);
    // The text has to start with the method, the template, the real status and the operation; the
    // cause and the quoted body come after it.
    EXPECT_EQ(text.substr(0, head.size()), head) << c.name;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text.substr(0, 300);
    EXPECT_EQ(text.find("; body: ") != std::string::npos, c.quoted) << c.name;
    if (c.quoted) {
      // The excerpt goes on past these 8 bytes, so the closing quote that %q adds must not be
      // compared. "; body: " is 8 characters long and the opening quote is the ninth, which leaves
      // 7 of the quoted text: for "Not Found" the search is for "Not Fou".
      EXPECT_NE(text.find(base::Sprintf("; body: %q", c.body.substr(0, 8)).substr(0, 16)), std::string::npos) << c.name;
    }
    // Never the whole of a large body: a few KiB and the size of what was cut.
    EXPECT_LT(text.size(), 4096u + 512u) << c.name;
    // Reading stopped at 1 MiB, so the real size is unknown and the note says "more than": 1048576
    // - 4096 = 1044480 bytes.
    if (c.body.size() > (1 << 20) && c.quoted) {
      EXPECT_NE(text.find(base::Sprintf("... (more than %d bytes cut)", (1 << 20) - 4096)), std::string::npos) << c.name;
    } else if (c.body.size() > 4096 && c.quoted) {
      // This body was read whole, so the exact rest is given: for the 100000 brackets that is
      // 100000 - 4096 = 95904 bytes.
      EXPECT_NE(text.find(base::Sprintf("... (%d more bytes cut)", c.body.size() - 4096)), std::string::npos) << c.name;
    }
  }
}

// A listing may be larger than one record, within its own bound.
TEST(SecretsHostileAnswersTest, ListingsHaveTheirOwnBound) {
  // Grows a valid listing just past 2 MiB. The repeated entries end with a comma, which the entry
  // named "last" then completes.
  std::string page = R"({"apps":[)";
  while (page.size() < (2u << 20)) page += R"({"name":"app","description":"an app of the project"},)";
  page += R"({"name":"last"}]})";
  FakeAPI api(200, page);
  auto cli = New(LocalRuntime(api.srv), nullptr);
  auto list = NewListAppsParams();
  list->WithOrganizationID("o").WithProjectID("p");
  auto ok = cli->ListApps(list, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message().substr(0, 300);
  // Finding the final entry proves that the page was read to its end and not cut at the 1 MiB
  // bound of a single record.
  EXPECT_EQ((*ok)->Payload->Apps->back()->Name, "last");
  // The same size is more than one record may be.
  // (The transport stops reading there.)
  auto one = cli->GetApp(GetAppOf("a"), nullptr);
  // The same server and client are used, so what differs is the operation and with it the bound:
  // 1048576 bytes for one app against 8388608 for a listing.
  ASSERT_FALSE(one.ok());
  EXPECT_NE(one.error().Message().find("response body larger than 1048576 bytes"), std::string::npos)
      << one.error().Message();

  // Nine MiB of spaces inside an empty list are still valid JSON, so it is the 8 MiB bound of
  // listings that refuses this answer.
  FakeAPI huge(200, R"({"apps":[)" + std::string(9 << 20, ' ') + "]}");
  auto r = New(LocalRuntime(huge.srv), nullptr)->ListApps(list, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("response body larger than 8388608 bytes"), std::string::npos)
      << r.error().Message();
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::client::secret_service
