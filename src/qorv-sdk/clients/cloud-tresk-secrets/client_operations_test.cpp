// Every operation of the secrets REST client against a local fake of the
// secrets API: the method, path, query and body on the wire, the 200 answer
// read into its model, the service's error status as the default answer, and
// the safety rules of the request (path segments, credentials, answer size).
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
  t->proxy_from_environment = false;
  if (max_body) t->max_response_body = max_body;
  rt->SetTransport(restruntime::NewPooledRoundTripper(t));
  return rt;
}

// The fake secrets API: answers every request with one status and body.
struct FakeAPI {
  FakeAPI(int status, std::string body)
      : srv([this](const ServerRequest&, ServerResponse& resp) {
          resp.status = status_;
          resp.headers.push_back({"Content-Type", "application/json"});
          resp.body = body_;
        }),
        status_(status),
        body_(std::move(body)) {}
  Server srv;
  int status_;
  std::string body_;
};

std::string Fill(std::string pattern, const std::string& text, int64_t number, const OperationEntry& op) {
  for (const ParamInfo& p : op.params) {
    if (std::string(p.in) != "path") continue;
    std::string value = std::string(p.type) == "int64" ? std::to_string(number) : text;
    pattern = base::ReplaceAll(pattern, std::string("{") + p.key + "}", value);
  }
  return pattern;
}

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
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  const std::string text = "v a:1";
  for (const OperationEntry& op : AllOperations()) {
    base::Error err = op.call(*cli, text, -7);
    EXPECT_EQ(err, nullptr) << op.id << ": " << err.Message();
  }
  auto reqs = api.srv.Requests();
  ASSERT_EQ(reqs.size(), AllOperations().size());
  for (size_t i = 0; i < reqs.size(); i++) {
    const OperationEntry& op = AllOperations()[i];
    EXPECT_EQ(reqs[i].method, op.method) << op.id;
    EXPECT_EQ(reqs[i].target, Fill(op.path, "v%20a:1", -7, op)) << op.id;
    EXPECT_EQ(reqs[i].body, "") << op.id;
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
    EXPECT_EQ(err.Message(), base::Sprintf("[%s %s][404] %s default  &{Code:5 Details:[] Message:not found}", op.method,
                                           op.path, op.id))
        << op.id;
  }
}

TEST(SecretsOperationsTest, PathValuesAreOneSegmentAndNeverEmptyOrDots) {
  FakeAPI api(200, "{}");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  struct Case {
    std::string value;
    std::string error;  // empty: sent
    std::string segment;
  };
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
    EXPECT_EQ(api.srv.Requests().back().target,
              "/secrets/2023-11-28/organizations/o/projects/p/apps/a/secrets/" + c.segment);
  }
  EXPECT_EQ(api.srv.Requests().size(), 4u);  // nothing was sent for the refused values
}

// ---- one operation of each group, in full ----

struct Exchange {
  std::string method, target, body;
};

Exchange Only(const Server& srv) {
  auto reqs = srv.Requests();
  EXPECT_EQ(reqs.size(), 1u);
  if (reqs.empty()) return {};
  return {reqs.back().method, reqs.back().target, reqs.back().body};
}

const std::string kProject = "/secrets/2023-11-28/organizations/o/projects/p";

TEST(SecretsOperationGroupsTest, Usage) {
  FakeAPI api(200, R"({"apps":{"active":2,"limit":5},"billing_tier":"FREE"})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto usage = NewGetUsage2Params();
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
  EXPECT_EQ((*set)->Payload, "done");
  e = Only(tier.srv);
  EXPECT_EQ(e.method, "PUT");
  EXPECT_EQ(e.target, "/secrets/2023-11-28/organizations/o/billing/tier");
  EXPECT_EQ(e.body, R"({"project_id":"p","tier":"STANDARD"})");
}

TEST(SecretsOperationGroupsTest, Apps) {
  FakeAPI api(200, R"({"apps":[{"name":"web","secret_count":2},null],"pagination":{"next_page_token":"n2"}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewListAppsParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName(std::string("we b")).WithPaginationPageSize(int64_t{0});
  p->WithPaginationNextPageToken(std::string("t/1")).WithPaginationPreviousPageToken(std::string(""));
  auto ok = cli->ListApps(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  ASSERT_EQ((*ok)->Payload->Apps->size(), 2u);
  EXPECT_EQ((*ok)->Payload->Apps->at(0)->SecretCount, 2);
  EXPECT_EQ((*ok)->Payload->Pagination->NextPageToken, "n2");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, kProject + "/apps?name=we%20b&pagination.next_page_token=t%2F1&pagination.page_size=0");
  EXPECT_EQ(e.body, "");
}

TEST(SecretsOperationGroupsTest, RotatingSecrets) {
  FakeAPI api(200, R"({"rotation":"started"})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewRotateSecretParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithSecretName("db").WithBody(kit::JSON::object());
  auto ok = cli->RotateSecret(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload["rotation"], "started");
  EXPECT_EQ((*ok)->Error(),
            "[POST /secrets/2023-11-28/organizations/{organization_id}/projects/{project_id}/apps/{app_name}/secrets/"
            "{secret_name}:rotate][200] rotateSecretOK  map[rotation:started]");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, kProject + "/apps/web/secrets/db:rotate");
  EXPECT_EQ(e.body, "{}");

  // The body is sent only when set.
  FakeAPI none(200, "");
  cli = New(LocalRuntime(none.srv), restruntime::DefaultRegistry());
  p->Body.reset();
  ASSERT_TRUE(cli->RotateSecret(p, nullptr).ok());
  EXPECT_EQ(Only(none.srv).body, "");
}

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
  auto* api_err = dynamic_cast<const restruntime::APIError*>(r.error().get());
  ASSERT_NE(api_err, nullptr) << r.error().Message();
  EXPECT_EQ(api_err->Code(), 204);
}

TEST(SecretsOperationGroupsTest, SecretOpening) {
  FakeAPI api(200, R"({"secrets":[{"name":"db","static_version":{"value":"s3cr3t","version":4}}]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewOpenAppSecretsParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web");
  p->WithTypes(std::vector<std::string>{"kv", "rotating,x", "kv"}).WithPaginationPageSize(int64_t{-1});
  auto ok = cli->OpenAppSecrets(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Secrets->at(0)->StaticVersion->Value, "s3cr3t");
  EXPECT_EQ((*ok)->Payload->Secrets->at(0)->StaticVersion->Version, 4);
  // The opened value never shows in the answer's text.
  EXPECT_EQ(kit::RefText((*ok)->Payload->Secrets->at(0)->StaticVersion).find("s3cr3t"), std::string::npos);
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, kProject + "/apps/web/secrets:open?pagination.page_size=-1&types=kv&types=rotating%2Cx&types=kv");

  // A set but empty list sends no item.
  FakeAPI empty(200, "{}");
  cli = New(LocalRuntime(empty.srv), restruntime::DefaultRegistry());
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
  body->AssumeRole = std::make_shared<models::Secrets20231128AssumeRoleRequest>();
  body->AssumeRole->RoleArn = "arn:r";
  auto p = NewCreateAwsDynamicSecretParams();
  p->WithOrganizationID("o").WithProjectID("p").WithAppName("web").WithBody(body);
  auto ok = cli->CreateAwsDynamicSecret(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Secret->AssumeRole->RoleArn, "arn:r");
  EXPECT_EQ((*ok)->Payload->Secret->CreatedAt.String(), "2024-03-05T10:11:12.000Z");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "POST");
  EXPECT_EQ(e.target, kProject + "/apps/web/dynamic/aws/secret");
  EXPECT_EQ(e.body, R"({"assume_role":{"role_arn":"arn:r"},"default_ttl":"1h","integration_name":"aws-1","name":"d"})");
}

TEST(SecretsOperationGroupsTest, AwsAndGcpIntegrations) {
  FakeAPI api(200, R"({"integration":{"name":"g/1","capabilities":["SYNC"],"service_account_key":{"client_email":"c@e"}}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewGetGcpIntegrationParams();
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
  p->WithOrganizationID("o").WithProjectID("p").WithIntegrationName("tw").WithName(std::string("other"));
  auto ok = cli->GetTwilioIntegration(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->Integration->StaticCredentialDetails->AccountSid, "AC1");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.target, kProject + "/integrations/twilio/config/tw?name=other");
}

TEST(SecretsOperationGroupsTest, SyncIntegrations) {
  struct Case {
    std::optional<bool> purge;
    std::string query;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, ""}, {false, "?purge_synced_secrets=false"},
                                         {true, "?purge_synced_secrets=true"}}) {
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
  p->WithCode(std::string("")).WithTeamID(std::string("team 1"));
  auto ok = cli->CompleteVercelInstallation(p, nullptr);
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ((*ok)->Payload->ContentType, "text/html");
  EXPECT_EQ((*ok)->Payload->Data, "<b>");
  Exchange e = Only(api.srv);
  EXPECT_EQ(e.method, "GET");
  EXPECT_EQ(e.target, "/secrets/2023-11-28/sync/vercel/callback?team_id=team%201");
}

TEST(SecretsOperationGroupsTest, SyncInstallations) {
  FakeAPI api(200, R"({"sync_installation":{"name":"i","qorv_gravelith":{"org":"o"}}})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto body = std::make_shared<models::SecretServiceUpdateSyncInstallationBody>();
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
  EXPECT_EQ(e.body, R"({"qorv_gravelith_update_installation_request":{"token":"t0k<1>"}})");
}

TEST(SecretsOperationGroupsTest, GatewayPools) {
  FakeAPI api(500, R"({"code":13,"message":"boom","details":[{"@type":"type.googleapis.com/x","v":1}]})");
  auto cli = New(LocalRuntime(api.srv), restruntime::DefaultRegistry());
  auto p = NewListGatewayPoolGatewaysParams();
  p->WithOrganizationID("o").WithProjectID("p").WithGatewayPoolName("g");
  auto r = cli->ListGatewayPoolGateways(p, nullptr);
  ASSERT_FALSE(r.ok());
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
  base::Error AuthenticateRequest(restruntime::ClientRequest& req, const restruntime::RegistryPtr&) const override {
    return req.SetHeaderParam("Authorization", {"Bearer tok"});
  }
};

TEST(SecretsTransportTest, CredentialsOnlyOverHTTPSOrToLoopback) {
  auto auth = std::make_shared<Bearer>();
  auto p = NewGetAppParams();
  p->WithOrganizationID("o").WithProjectID("p").WithName("a");

  // Plain http to another host: refused before anything is sent.
  auto remote = std::make_shared<restruntime::Runtime>("api.example.invalid", "/", std::vector<std::string>{"http"});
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
    EXPECT_EQ(restruntime::CheckCredentialURL(c.url) == nullptr, c.ok) << c.url;
  }
}

TEST(SecretsTransportTest, AnswerBodiesAreCapped) {
  FakeAPI api(200, R"({"apps":[],"pad":")" + std::string(64 * 1024, 'x') + R"("})");
  auto cli = New(LocalRuntime(api.srv, 16 * 1024), nullptr);
  auto p = NewListAppsParams();
  p->WithOrganizationID("o").WithProjectID("p");
  auto r = cli->ListApps(p, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("response body larger than 16384 bytes"), std::string::npos) << r.error().Message();
}

TEST(SecretsTransportTest, SetTransportWhileOperationsRun) {
  FakeAPI a(200, R"({"app":{"name":"a"}})");
  FakeAPI b(200, R"({"app":{"name":"b"}})");
  auto ta = LocalRuntime(a.srv);
  auto tb = LocalRuntime(b.srv);
  auto cli = New(ta, nullptr);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; i++) {
      cli->SetTransport(i % 2 ? restruntime::ClientTransportPtr(ta) : restruntime::ClientTransportPtr(tb));
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  std::atomic<int> oks{0};
  for (int t = 0; t < 4; t++) {
    callers.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        auto p = NewGetAppParams();
        p->WithOrganizationID("o").WithProjectID("p").WithName("x");
        auto r = cli->GetApp(p, nullptr);
        if (r.ok() && ((*r)->Payload->App->Name == "a" || (*r)->Payload->App->Name == "b")) oks++;
      }
    });
  }
  for (auto& t : callers) t.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(oks, 40);
  EXPECT_EQ(a.srv.Requests().size() + b.srv.Requests().size(), 40u);
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::client::secret_service
