// The models of every theme of the secrets API against answers written by an
// independent JSON writer (Python's json module, members in another order and
// keys in another letter case), their validation paths, and the redaction of
// every field that holds a secret.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/fmt.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/models/model_table.h"
#include "qorv-sdk/clients/cloud-tresk-secrets/models/models.h"

namespace qorvsdk::clients::cloudtresksecrets::models {
namespace {

// Built from the source directory that the build passes in as TRESK_SOURCE_DIR, so the test finds
// the script whatever directory it is started from.
const std::string kPeer = std::string(TRESK_SOURCE_DIR) + "/src/qorv-sdk/clients/cloud-tresk-secrets/testdata/json_peer.py";
const std::string kSchema =
    std::string(TRESK_SOURCE_DIR) + "/src/qorv-sdk/clients/cloud-tresk-secrets/schema/secrets-2023-11-28.json";

// Runs the Python peer and returns what it printed.
std::string RunPeer(const std::string& args) {
  // The command goes through a shell, which splits args at spaces. A caller can pass a subcommand
  // and its file in one string, such as "reshape /tmp/x", but a path in it must hold no spaces or
  // shell characters.
  std::string cmd = "/usr/bin/python3 " + kPeer + " " + args;
  FILE* p = popen(cmd.c_str(), "r");
  // The empty text returned here is not valid JSON, so a caller that parses it gets an exception,
  // which gtest reports as a failure of the test.
  if (!p) return "";
  std::string out;
  // fread may return less than a full buffer, so just the n bytes it delivered are appended.
  // Output longer than 65536 bytes is gathered over several turns of the loop.
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the script to end and gives its wait status, which is 0 for a clean exit. The
  // check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The texts written again by the peer.
std::vector<std::string> Reshape(const std::vector<std::string>& texts) {
  // mkstemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char path[] = "/tmp/secrets-models-XXXXXX";
  int fd = mkstemp(path);
  // The empty result makes the size check in RoundTrip fail, so a missing temporary file cannot
  // pass for a successful run.
  if (fd < 0) return {};
  close(fd);
  {
    // The inner block ends the stream's life before the peer is started. Without it, text still in
    // the stream's buffer would be missing from the file the peer reads.
    std::ofstream f(path);
    // The texts travel as one JSON array of strings. Quotes, backslashes and line breaks inside a
    // text survive, and one run of the peer serves the whole batch.
    f << nlohmann::json(texts).dump();
  }
  std::string out = RunPeer(std::string("reshape ") + path);
  // Removing the file is possible here because RunPeer returns after the script has ended.
  unlink(path);
  std::vector<std::string> result;
  // The order of the peer's array is kept, since RoundTrip pairs result i with case i.
  for (const auto& e : nlohmann::json::parse(out)) result.push_back(e.get<std::string>());
  return result;
}

// Looks a record up by its exact, case-sensitive name and gives null for an unknown one, which the
// callers turn into a test failure. The pointer leads into the table that AllModels() hands out
// and is good for as long as that table lives.
const ModelInfo* Find(const std::string& name) {
  for (const ModelInfo& m : AllModels())
    if (name == m.name) return &m;
  return nullptr;
}

// One row of a round trip table. The constructor's default argument lets a row have two strings
// when input and output agree, and three when they differ.
struct Case {
  Case(const char* m, std::string e, std::string i = "") : model(m), expected(std::move(e)), input(std::move(i)) {}
  const char* model;
  std::string expected;  // the compact form written back
  std::string input;     // what the peer rewrites; the expected form when empty
};

// Each case's input, rewritten by the peer, is read into a fresh record and
// written back byte for byte as the expected compact form.
void RoundTrip(const std::vector<Case>& cases) {
  // The function returns void because the ASSERT macros leave it with a plain return. Such a
  // failure skips the remaining cases of this table, while an EXPECT failure lets the loop go on
  // to the next case.
  std::vector<std::string> inputs;
  for (const Case& c : cases) inputs.push_back(c.input.empty() ? c.expected : c.input);
  std::vector<std::string> reshaped = Reshape(inputs);
  // The loop below indexes both vectors with the same i, so a short answer from the peer must stop
  // the test here.
  ASSERT_EQ(reshaped.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    const ModelInfo* m = Find(cases[i].model);
    ASSERT_NE(m, nullptr) << cases[i].model;
    // A new probe for each case keeps the written text and the validation result of the previous
    // case from being compared by mistake.
    ModelProbe probe;
    // A single probe call reads the text into a record and fills in both the text written back and
    // the validation result that are checked next.
    base::Error err = m->probe(reshaped[i], &probe);
    ASSERT_EQ(err, nullptr) << cases[i].model << ": " << err.Message() << "\n" << reshaped[i];
    EXPECT_EQ(probe.written, cases[i].expected) << cases[i].model << " read from\n" << reshaped[i];
    // The samples must pass validation as well as come back unchanged. A value put into a table
    // for a field with a fixed set of values has to be one of that set.
    EXPECT_EQ(probe.validation, "") << cases[i].model;
  }
}

TEST(SecretsModelThemesTest, Apps) {
  RoundTrip({
      {"Secrets20231128ListAppsResponse",
       R"({"apps":[{"created_at":"2024-03-05T10:11:12.123+02:00","created_by":{"email":"a@example.com","name":"n",)"
       R"("type":"USER"},"description":"d \u003c1\u003e","name":"web","organization_id":"org","project_id":"prj",)"
       R"("resource_id":"rid","resource_name":"secrets/project/prj/app/web","secret_count":3,)"
       R"("sync_integrations":["gh"],"updated_at":"0001-01-01T00:00:00.000Z"},null,)"
       R"({"created_at":"0001-01-01T00:00:00.000Z","sync_integrations":null,"updated_at":"0001-01-01T00:00:00.000Z"}],)"
       R"("pagination":{"next_page_token":"n2"}})"},
      {"Secrets20231128GetAppResponse", "{}"},
      {"SecretServiceCreateAppBody", R"({"sync_integrations":null})"},
      {"SecretServiceUpdateAppBody", R"({"description":"x","sync_integrations":[]})"},
  });
}

// The latest_version 9007199254740993 is 2^53 + 1, which a double cannot hold: read through one it
// would come back as 9007199254740992. The row thus proves that integers are read as integers.
// version_count is a string in the same answer and keeps its quotes, and the map keys Dest-0 and
// Dest-1 keep their capital letter.
TEST(SecretsModelThemesTest, SecretsAndVersions) {
  RoundTrip({
      {"Secrets20231128GetAppSecretResponse",
       R"({"secret":{"created_at":"2024-03-05T10:11:12.123Z","latest_version":9007199254740993,"name":"db",)"
       R"("provider":"twilio","rotating_version":{"created_at":"2024-03-05T10:11:12.123Z",)"
       R"("expires_at":"2024-04-05T10:11:12.000+05:30","keys":["api_key_sid","api_key_secret"],)"
       R"("revoked_at":"0001-01-01T00:00:00.000Z","version":2},"static_version":{"created_at":)"
       R"("0001-01-01T00:00:00.000Z","version":-1},"sync_status":{"Dest-0":{"status":"OK","updated_at":)"
       R"("0001-01-01T00:00:00.000Z"},"Dest-1":{"last_error_code":"E1","status":"FAILED","updated_at":)"
       R"("2024-03-05T10:11:12.123Z"}},"type":"rotating","version_count":"3"}})"},
      {"Secrets20231128ListAppSecretVersionsResponse",
       R"({"pagination":{"previous_page_token":"p"},"rotating_versions":{"versions":[null,{"created_at":)"
       R"("0001-01-01T00:00:00.000Z","expires_at":"0001-01-01T00:00:00.000Z","keys":[],"revoked_at":)"
       R"("0001-01-01T00:00:00.000Z"}]},"static_versions":{"versions":null},"type":"static"})"},
      {"SecretServiceCreateAppKVSecretBody", R"({"name":"k","value":"v\u0026w"})"},
  });
}

// Opened secrets carry their values in the JSON form, which must be complete here; hiding them is
// a matter of the printed form, tested further down. The ttl 3600s stays the text it was and is
// not rewritten as another spelling of the same duration.
TEST(SecretsModelThemesTest, OpenedSecrets) {
  RoundTrip({
      {"Secrets20231128OpenAppSecretsResponse",
       R"({"pagination":{},"secrets":[{"created_at":"2024-03-05T10:11:12.123Z","created_by_id":"u1",)"
       R"("dynamic_instance":{"created_at":"2024-03-05T10:11:12.123Z","expires_at":"2024-03-05T11:11:12.123Z",)"
       R"("ttl":"3600s","values":{"Password":"p\u0026w","User":"u"}},"latest_version":1,"name":"db",)"
       R"("rotating_version":{"created_at":"0001-01-01T00:00:00.000Z","expires_at":"0001-01-01T00:00:00.000Z",)"
       R"("keys":["K"],"revoked_at":"0001-01-01T00:00:00.000Z","values":{"K":"v"},"version":1},)"
       R"("static_version":{"created_at":"0001-01-01T00:00:00.000Z","value":"s3cr3t","version":1},"type":"kv"}]})"},
      {"Secrets20231128ListOpenAppSecretVersionsResponse",
       R"({"rotating_versions":{"versions":[{"created_at":"0001-01-01T00:00:00.000Z","expires_at":)"
       R"("0001-01-01T00:00:00.000Z","keys":null,"revoked_at":"0001-01-01T00:00:00.000Z"}]},)"
       R"("static_versions":{"versions":[]},"type":"rotating"})"},
  });
}

// The three ttl and default_ttl styles of these tables, such as 1h and 900s, are plain text to the
// records. The last row has a secret with nothing but its two times, which are written even when
// they hold the zero time 0001-01-01.
TEST(SecretsModelThemesTest, DynamicSecrets) {
  RoundTrip({
      {"Secrets20231128ListGcpDynamicSecretsResponse",
       R"({"pagination":{"next_page_token":"n"},"secrets":[{"created_at":"2024-03-05T10:11:12.123Z",)"
       R"("created_by_id":"u","default_ttl":"1h","integration_name":"gcp-1","name":"dyn",)"
       R"("service_account_impersonation":{"service_account_email":"sa@p.iam.gserviceaccount.com"},)"
       R"("updated_at":"0001-01-01T00:00:00.000Z","updated_by_id":"u2"}]})"},
      {"SecretServiceCreateAwsDynamicSecretBody",
       R"({"assume_role":{"role_arn":"arn:aws:iam::1:role/r"},"default_ttl":"900s","integration_name":"aws-1",)"
       R"("name":"d"})"},
      {"Secrets20231128GetAwsDynamicSecretResponse",
       R"({"secret":{"created_at":"0001-01-01T00:00:00.000Z","updated_at":"0001-01-01T00:00:00.000Z"}})"},
  });
}

// The null between DYNAMIC and ROTATION is kept in its place and also passes validation. The
// used_by entry needs a count other than zero, because an entry with both counts zero is reported
// as missing. In the last row credentials is a string that happens to contain JSON: its inner
// quotes stay escaped and it is not opened into an object.
TEST(SecretsModelThemesTest, AwsAndGcpIntegrations) {
  RoundTrip({
      {"Secrets20231128ListAwsIntegrationsResponse",
       R"({"integrations":[{"access_keys":{"access_key_id":"AKIA1"},"capabilities":["DYNAMIC",null,"ROTATION"],)"
       R"("created_at":"2024-03-05T10:11:12.123Z","created_by_id":"u","federated_workload_identity":)"
       R"({"audience":"aud","role_arn":"arn"},"name":"aws-1","resource_id":"r","resource_name":"rn",)"
       R"("updated_at":"0001-01-01T00:00:00.000Z","used_by":{"App-1":{"apps_count":1,"secrets_count":2}}}],)"
       R"("pagination":{}})"},
      // The answer form has no secret: a secret_access_key in the answer is dropped.
      {"Secrets20231128GetAwsIntegrationResponse",
       R"({"integration":{"access_keys":{"access_key_id":"AKIA1"},"capabilities":null,"created_at":)"
       R"("0001-01-01T00:00:00.000Z","updated_at":"0001-01-01T00:00:00.000Z"}})",
       R"({"integration":{"access_keys":{"access_key_id":"AKIA1","secret_access_key":"wJalr"},"capabilities":null,)"
       R"("created_at":"0001-01-01T00:00:00.000Z","updated_at":"0001-01-01T00:00:00.000Z"}})"},
      {"SecretServiceCreateGcpIntegrationBody",
       R"({"capabilities":[],"name":"g","service_account_key":{"credentials":"{\"type\":\"service_account\"}"}})"},
  });
}

// The list of scopes ends in a null that has to survive next to a filled entry. Both status fields
// use names from the fixed set, since RoundTrip also validates what it read.
TEST(SecretsModelThemesTest, RotatingSecrets) {
  RoundTrip({
      {"Secrets20231128GetMongoDBAtlasRotatingSecretConfigResponse",
       R"({"config":{"app_name":"web","created_at":"2024-03-05T10:11:12.123Z","created_by":{"email":"e"},)"
       R"("rotation_integration_name":"mongo-1","rotation_policy_name":"built-in:30-days-2-active",)"
       R"("secret_name":"db","updated_at":"0001-01-01T00:00:00.000Z"},"mongodb_group_id":"g1",)"
       R"("mongodb_roles":[{"collection_name":"c","database_name":"admin","role_name":"readWrite"}],)"
       R"("mongodb_scopes":[{"name":"Cluster0","type":"CLUSTER"},null]})"},
      {"Secrets20231128GetRotatingSecretStateResponse",
       R"({"state":{"error_message":"e","latest_version":5,"rotation_time_next":"2024-03-05T10:11:12.123Z",)"
       R"("rotation_time_previous":"0001-01-01T00:00:00.000Z","status":"WAITING_FOR_NEXT_ROTATION",)"
       R"("status_previous":"ROTATION_MARKING_REVOKED"}})"},
      {"SecretServiceCreateTwilioRotatingSecretBody", R"({"rotation_integration_name":"tw","secret_name":"s"})"},
  });
}

// The same identifiers stand at the top level and inside static_credential_details. They are
// separate fields, and both copies must be written back; neither is derived from the other. The
// create body also shows that private keys are written in full in JSON.
TEST(SecretsModelThemesTest, MongoDBAtlasAndTwilioIntegrations) {
  RoundTrip({
      {"Secrets20231128ListTwilioIntegrationsResponse",
       R"({"integrations":[{"capabilities":["ROTATION"],"created_at":"0001-01-01T00:00:00.000Z",)"
       R"("integration_name":"tw","name":"tw","static_credential_details":{"account_sid":"AC1","api_key_sid":"SK1"},)"
       R"("twilio_account_sid":"AC1","twilio_api_key_sid":"SK1","updated_at":"0001-01-01T00:00:00.000Z"}],)"
       R"("pagination":{"next_page_token":"t"}})"},
      {"SecretServiceCreateMongoDBAtlasIntegrationBody",
       R"({"capabilities":["ROTATION"],"mongodb_api_private_key":"priv","mongodb_api_public_key":"pub","name":"m",)"
       R"("static_credential_details":{"api_private_key":"priv","api_public_key":"pub"}})"},
  });
}

// Entry A of used_by has just an apps count and entry B just a secrets count. The other count is
// left out of the written text instead of appearing as 0, and one count other than zero is enough
// for the entry to validate.
TEST(SecretsModelThemesTest, IntegrationSummaries) {
  RoundTrip({
      {"Secrets20231128ListIntegrationsResponse",
       R"({"integrations":[{"aws_access_keys":{"access_key_id":"AKIA1"},"capabilities":["SYNC"],"created_at":)"
       R"("2024-03-05T10:11:12.123Z","gcp_service_account_key":{"client_email":"c@e","project_id":"p"},)"
       R"("mongo_db_atlas_static_credentials":{"api_public_key":"pub"},"name":"i","provider":"aws",)"
       R"("twilio_static_credentials":{"account_sid":"AC1"},"updated_at":"0001-01-01T00:00:00.000Z",)"
       R"("used_by":{"A":{"apps_count":1},"B":{"secrets_count":4}}}],"pagination":{"next_page_token":"x"}})"},
  });
}

// The expected texts follow the fixed member order of the records, which is not alphabetical in
// every place: zeft stands before installation_name. A new member must be put at the position
// where the record writes it. The first row fills the connection details of several services at
// once although type names one, and this passes validation. Empty and null lists are written, not
// dropped.
TEST(SecretsModelThemesTest, SyncConnectionDetailsAndIntegrations) {
  RoundTrip({
      {"Secrets20231128GetSyncIntegrationResponse",
       R"({"sync_integration":{"aws_sm_connection_details":{"external_id":"ext","region":"eu-west-1","role_arn":)"
       R"("arn"},"azure_kv_connection_details":{"client_id":"c","key_vault_uri":"https://v.vault.azure.net",)"
       R"("tenant_id":"t"},"created_at":"2024-03-05T10:11:12.123Z","gcp_sm_connection_details":{"client_email":)"
       R"("c@e","locations":["europe-west1"],"project_id":"p"},"gh_org_connection_details":{"org":"o",)"
       R"("selected_repository_names":null,"visibility":"all"},"gh_repo_connection_details":{"environment":"prod",)"
       R"("owner":"o","repository":"r"},"qorv_gravelith_connection_details":{"category":"ENV","zeft":true,)"
       R"("installation_name":"inst","type":"VARIABLE_SET","variable_set_id":"vs","variable_set_name":"n"},)"
       R"("name":"s","organization_id":"org","project_id":"prj","type":"gh-org","updated_at":)"
       R"("0001-01-01T00:00:00.000Z","vercel_project_connection_details":{"configuration_id":"cfg",)"
       R"("deployment_environments":["production"],"project_id":"vp","project_name":"site","team_id":"team"}}})"},
      {"SecretServiceCreateVercelProjectSyncIntegrationBody",
       R"({"name":"v","vercel_project_connection_details":{"access_token":"tok","deployment_environments":[],)"
       R"("project_id":"p","user_or_team_name":"me"}})"},
      {"SecretServiceCreateAwsSmSyncIntegrationBody",
       R"({"aws_sm_connection_details":{"access_key_id":"AKIA","region":"r","secret_access_key":"sk"},"name":"a"})"},
      {"SecretServiceForceSyncBody", R"({"app_name":"web","operation":"PURGE","sync_integration_name":"s"})"},
      {"Secrets20231128ListSyncIntegrationsResponse", R"({"sync_integrations":null})"},
  });
}

// Nulls occur at two depths, in the list of installations and in the projects inside one of them,
// and both must keep their place. Here too the member order is the record's own, with
// qorv_gravelith before name.
TEST(SecretsModelThemesTest, SyncInstallations) {
  RoundTrip({
      {"Secrets20231128ListSyncInstallationsResponse",
       R"({"sync_installations":[{"aws_assume_role":{"external_id":"e"},"gh_app":{"account_type":"ORGANIZATION",)"
       R"("installation_id":"42","owner":"o","repositories":["a","b"]},"qorv_gravelith":{"org":"o","team":"t"},)"
       R"("name":"i","organization_id":"org","project_id":"prj","vercel_oauth":{"configuration_id":"c",)"
       R"("is_team":true,"projects":[{"id":"1","name":"n"},null],"user_or_team_display_name":"Me"}},null]})"},
      {"SecretServiceUpdateSyncInstallationBody",
       R"({"qorv_gravelith_update_installation_request":{"token":"t0k"}})"},
      {"SecretServiceConnectGitHubInstallationBody", R"({"installation_id":"42","state":"st"})"},
  });
}

TEST(SecretsModelThemesTest, GitHubAndVercelLinks) {
  RoundTrip({
      {"Secrets20231128GetGitHubRepositoriesResponse",
       R"({"installation_id":"42","owner":"o","repositories":[{"name":"r1","visibility":"PRIVATE"},{"name":"r2"}]})"},
      {"Secrets20231128GetGitHubInstallLinksResponse",
       R"({"authorization_url":"https://github.com/login/oauth/authorize?a=1\u0026b=2","installation_url":"u"})"},
      {"Secrets20231128ListGitHubInstallationsResponse",
       R"({"installations":[{"account_login":"me","account_type":"USER","app_slug":"s","id":"1"}]})"},
      {"Secrets20231128GetGitHubEnvironmentsResponse", R"({"environments":[]})"},
  });
}

// The limit 2147483647 is the largest signed 32-bit value, and -1 checks that a negative count is
// kept. The empty object under gateway_pools is written back as {}, so a record that is present
// but empty is not the same as an absent one.
TEST(SecretsModelThemesTest, UsageAndTiers) {
  RoundTrip({
      {"Secrets20231128GetUsageResponse",
       R"({"access_api_counts":{"active":-1,"limit":2147483647},"apps":{"active":3,"limit":10,"remaining":7},)"
       R"("billing_tier":"STANDARD","gateway_pools":{},"secrets":{"remaining":1}})"},
      {"SecretServiceSetTierBody", R"({"project_id":"p","tier":"FREE"})"},
  });
}

// Every record of the schema, filled in every field by the peer, reads the
// peer's reshaped text and writes back the peer's compact form.
TEST(SecretsModelThemesTest, EveryRecordFullyFilled) {
  // The peer derives the samples from the schema itself, as an array of objects with the members
  // model, input and expected. The records are thus checked against the schema without a table
  // written by hand.
  nlohmann::json samples = nlohmann::json::parse(RunPeer("samples " + kSchema));
  // The fixed number keeps the loop from passing on an empty or shortened list. It has to be
  // changed together with the schema when records are added or removed.
  ASSERT_EQ(samples.size(), 158u);
  for (const auto& s : samples) {
    // A record in the schema that is missing from the model table ends the test here, before its
    // probe could be called through a null pointer.
    const ModelInfo* m = Find(s["model"].get<std::string>());
    ASSERT_NE(m, nullptr) << s["model"];
    ModelProbe probe;
    base::Error err = m->probe(s["input"].get<std::string>(), &probe);
    ASSERT_EQ(err, nullptr) << m->name << ": " << err.Message();
    // Just the written text is compared. The validation result of these generated values is not
    // looked at, unlike in RoundTrip.
    EXPECT_EQ(probe.written, s["expected"].get<std::string>()) << m->name;
  }
}

// ---- validation paths ----

TEST(SecretsModelThemesTest, ValidationPathsOfAnswersRead) {
  // One record text with the exact validation result it must give. The model is named directly, so
  // a row can test a nested record alone or through the answer that contains it, which changes the
  // path and the number of heading lines.
  struct VCase {
    const char* model;
    const char* json;
    std::string want;  // the whole failure text; empty: passes
  };
  // The tail shared by the messages about capabilities; a row puts the path of the bad element in
  // front of it.
  const std::string capabilities = "should be one of [DYNAMIC ROTATION SYNC]";
  // Each level of nested records adds one heading line, so a bad category inside a list element of
  // an answer has three. Paths count list elements from 0 and include nulls. A list stops at its
  // first bad element: with bogus and ALSO_BAD just capabilities.0 is named. Two bad fields of one
  // record are both reported, as status and status_previous show. Names are compared with their
  // letter case, so sync fails where SYNC passes.
  const VCase cases[] = {
      {"Secrets20231128ListAwsIntegrationsResponse",
       R"({"integrations":[{"capabilities":["SYNC"]},{"capabilities":["bogus","ALSO_BAD"]}]})",
       "validation failure list:\nvalidation failure list:\nintegrations.1.capabilities.0 in body " + capabilities},
      {"Secrets20231128AwsIntegration", R"({"capabilities":["SYNC",null,"ROTATION"]})", ""},
      {"Secrets20231128AwsIntegration", R"({"capabilities":["DYNAMIC","sync","bogus"]})",
       "validation failure list:\ncapabilities.1 in body " + capabilities},
      {"Secrets20231128AwsIntegration", R"({"used_by":{"a":{"apps_count":0,"secrets_count":0}}})",
       "validation failure list:\nused_by.a in body is required"},
      {"Secrets20231128AwsIntegration", R"({"used_by":{"a":{"secrets_count":2}}})", ""},
      {"Secrets20231128ListSyncIntegrationsResponse",
       R"({"sync_integrations":[{},{"qorv_gravelith_connection_details":{"category":"HCL"}},null,)"
       R"({"qorv_gravelith_connection_details":{"category":"X"}}]})",
       "validation failure list:\nvalidation failure list:\nvalidation failure list:\n"
       "sync_integrations.1.qorv_gravelith_connection_details.category in body should be one of [GRAVELITH ENV]"},
      {"Secrets20231128OpenAppSecretsResponse", R"({"secrets":[{"sync_status":{"alpha":{}}}]})",
       "validation failure list:\nvalidation failure list:\nsecrets.0.sync_status.alpha in body is required"},
      {"Secrets20231128GetRotatingSecretStateResponse",
       R"({"state":{"status":"waiting_for_next_rotation","status_previous":"NOPE"}})",
       "validation failure list:\nvalidation failure list:\nstate.status in body should be one of [NONE ERRORED "
       "WAITING_FOR_NEXT_ROTATION ROTATION_STARTING ROTATION_STAGING_CREDENTIAL ROTATION_CREATING_CREDENTIAL "
       "ROTATION_TESTING_CREDENTIAL ROTATION_STORING_CREDENTIAL ROTATION_CHECKING_REVOCABLE "
       "ROTATION_REVOKING_CREDENTIAL ROTATION_MARKING_REVOKED]\nstate.status_previous in body should be one of [NONE "
       "ERRORED WAITING_FOR_NEXT_ROTATION ROTATION_STARTING ROTATION_STAGING_CREDENTIAL ROTATION_CREATING_CREDENTIAL "
       "ROTATION_TESTING_CREDENTIAL ROTATION_STORING_CREDENTIAL ROTATION_CHECKING_REVOCABLE "
       "ROTATION_REVOKING_CREDENTIAL ROTATION_MARKING_REVOKED]"},
      {"SecretServiceForceSyncBody", R"({"operation":"upload"})",
       "validation failure list:\noperation in body should be one of [UPLOAD PURGE]"},
      {"SecretServiceForceSyncBody", R"({"app_name":"a"})", ""},
      {"Secrets20231128ListSyncInstallationsResponse",
       R"({"sync_installations":[null,{"gh_app":{"account_type":"BOT"}}]})",
       "validation failure list:\nvalidation failure list:\nvalidation failure list:\n"
       "sync_installations.1.gh_app.account_type in body should be one of [UNKNOWN USER ORGANIZATION]"},
      {"Secrets20231128GetGitHubRepositoriesResponse", R"({"repositories":[{"visibility":"PUBLIC"},{"visibility":""}]})",
       "validation failure list:\nvalidation failure list:\nrepositories.1.visibility in body should be one of "
       "[UNKNOWN PUBLIC PRIVATE]"},
      {"Secrets20231128GetUsageResponse", R"({"billing_tier":"GOLD"})",
       "validation failure list:\nbilling_tier in body should be one of [UNKNOWN FREE STANDARD]"},
      {"Secrets20231128GetAppSecretResponse", R"({"secret":{"sync_status":{"d":{"status":""}}}})",
       "validation failure list:\nvalidation failure list:\nsecret.sync_status.d in body is required"},
      {"Secrets20231128ListAppsResponse", R"({"apps":null})", ""},
  };
  for (const VCase& c : cases) {
    const ModelInfo* m = Find(c.model);
    ASSERT_NE(m, nullptr) << c.model;
    ModelProbe probe;
    // Reading has to succeed even for values outside the fixed sets. Those are a matter for
    // validation and must not surface as a read error.
    ASSERT_EQ(m->probe(c.json, &probe), nullptr) << c.model << " " << c.json;
    // The whole text is compared, heading lines included, so a change in how failures are nested
    // shows up here even if the path is right.
    EXPECT_EQ(probe.validation, c.want) << c.model << " " << c.json;
  }
}

TEST(SecretsModelThemesTest, ValidationPathsOfDateTimesSetByCallers) {
  // Year 10000 needs five digits, one more than the date-time form allows. The records are filled
  // in code here, the way a caller would do it.
  const restruntime::DateTime far = restruntime::DateTime::FromCivil(10000, 1, 1, 0, 0, 0);
  {
    Secrets20231128ListOpenAppSecretVersionsResponse r;
    r.RotatingVersions = std::make_shared<Secrets20231128OpenSecretRotatingVersionList>();
    // Versions is optional and starts out unset. It must be given an empty list before the calls
    // below reach into it.
    r.RotatingVersions->Versions.emplace();
    // The list gets a default record at 0, a null at 1 and the bad record at 2. The expected path
    // says versions.2, which proves that the null is skipped without shifting the count and that
    // default times pass.
    r.RotatingVersions->Versions->push_back(std::make_shared<Secrets20231128OpenSecretRotatingVersion>());
    r.RotatingVersions->Versions->push_back(nullptr);
    r.RotatingVersions->Versions->push_back(std::make_shared<Secrets20231128OpenSecretRotatingVersion>());
    r.RotatingVersions->Versions->back()->CreatedAt = far;
    base::Error err = r.Validate(nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(),
              "validation failure list:\nvalidation failure list:\nvalidation failure list:\n"
              "rotating_versions.versions.2.created_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
    // The same record with the bad time passes here: this second check does not look at the form
    // of the times.
    EXPECT_EQ(r.ContextValidate(base::Context::Background(), nullptr), nullptr);
  }
  {
    // Both times of element 1 are bad, one above and one below the permitted years. updated_at is
    // set first, yet created_at is reported first, because validation follows the order of the
    // fields in the record. Element 0 stays at its defaults and adds nothing.
    Secrets20231128ListAwsDynamicSecretsResponse r;
    r.Secrets = std::vector<std::shared_ptr<Secrets20231128AwsDynamicSecret>>{
        std::make_shared<Secrets20231128AwsDynamicSecret>(), std::make_shared<Secrets20231128AwsDynamicSecret>()};
    (*r.Secrets)[1]->UpdatedAt = far;
    (*r.Secrets)[1]->CreatedAt = restruntime::DateTime::FromCivil(-1, 1, 1, 0, 0, 0);
    base::Error err = r.Validate(nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(),
              "validation failure list:\nvalidation failure list:\n"
              "secrets.1.created_at in body must be of type date-time: \"-0001-01-01T00:00:00.000Z\"\n"
              "secrets.1.updated_at in body must be of type date-time: \"10000-01-01T00:00:00.000Z\"");
  }
}

// ---- secrets never in a text ----

TEST(SecretsModelThemesTest, SensitiveValuesAppearInNoText) {
  // The marker has no character that JSON escapes, so a plain search finds it in the written text
  // if it is there.
  const std::string marker = "s3cr3t-V4lue";
  // Compared with a fixed number after the loops. A field that loses its sensitive mark would
  // otherwise simply be skipped and go untested, and a newly marked field asks for the number to
  // be raised.
  int checked = 0;
  for (const ModelInfo& m : AllModels()) {
    for (const FieldInfo& f : m.fields) {
      if (!f.sensitive) continue;
      checked++;
      std::string kind = f.kind;
      // A textmap field needs an object, so the marker becomes the value under the key K; other
      // kinds get it as a plain string. A sensitive field of a kind that takes neither would fail
      // the read below.
      nlohmann::json value = kind == "textmap" ? nlohmann::json{{"K", marker}} : nlohmann::json(marker);
      // The document has just the field under test, so whatever is found in the texts comes from
      // this field.
      nlohmann::json doc = {{f.json, value}};
      ModelProbe probe;
      ASSERT_EQ(m.probe(doc.dump(), &probe), nullptr) << m.name << "." << f.json;
      // The JSON form carries the value: it is what the service needs.
      EXPECT_NE(probe.written.find(marker), std::string::npos) << m.name << "." << f.json;
      EXPECT_EQ(probe.text.find(marker), std::string::npos) << m.name << "." << f.json << ": " << probe.text;
      // Without this check the test would also pass for a field that is left out of the printed
      // text. The placeholder proves that the field is shown as present.
      EXPECT_NE(probe.text.find("[REDACTED]"), std::string::npos) << m.name << "." << f.json << ": " << probe.text;
      EXPECT_EQ(base::Sprintf("%v", probe.text).find(marker), std::string::npos);

      // A value of the wrong kind fails the read without quoting the value.
      nlohmann::json wrong = kind == "textmap" ? nlohmann::json{{f.json, {{"K", 4242424242}}}} : nlohmann::json{{f.json, 4242424242}};
      // The same probe is used again, which does no harm as just the error is examined from here
      // on.
      base::Error err = m.probe(wrong.dump(), &probe);
      ASSERT_NE(err, nullptr) << m.name << "." << f.json;
      EXPECT_EQ(err.Message().find("4242424242"), std::string::npos) << err.Message();
      // The message has to name the field by its JSON name, so that the reader can find the
      // mistake although the value is withheld.
      EXPECT_NE(err.Message().find(f.json), std::string::npos) << err.Message();
    }
  }
  // Client secrets, access keys, service-account credentials, private keys,
  // tokens and opened secret values.
  EXPECT_EQ(checked, 19);

  // The redacted forms themselves.
  Secrets20231128OpenSecretRotatingVersion v;
  // The user name admin is hidden along with the password: redaction covers each value of the map,
  // whatever its key, while the keys stay readable.
  v.Values = {{"password", marker}, {"user", "admin"}};
  v.Keys = std::vector<std::string>{"password", "user"};
  std::string text = v.GoFormat('v', true, false);
  EXPECT_NE(text.find("Values:map[password:[REDACTED] user:[REDACTED]]"), std::string::npos) << text;
  EXPECT_NE(text.find("Keys:[password user]"), std::string::npos) << text;
  Secrets20231128GhOrgConnectionDetailsRequest gh;
  gh.Org = "o";
  gh.Token = marker;
  // The second argument turns field names on. An unset list prints as [] and an unset text as
  // nothing, so just a token that was set shows the placeholder.
  EXPECT_EQ(gh.GoFormat('v', true, false), "{Org:o SelectedRepositoryNames:[] Token:[REDACTED] Visibility:}");
  // Without names the position alone tells the fields apart, so the empty Visibility still leaves
  // its separating space before the closing brace.
  EXPECT_EQ(gh.GoFormat('v', false, false), "{o [] [REDACTED] }");
}

// ---- bounds on what is read ----

TEST(SecretsModelThemesTest, ReadingIsBounded) {
  Secrets20231128ListAppsResponse r;
  // One bracket more than the limit, placed inside an object, goes past the 512 levels. The
  // brackets are not closed, and the test expects the message about depth and not one about broken
  // syntax, so the limit takes effect before the end of the text is reached.
  std::string deep(restruntime::kMaxModelJSONDepth + 1, '[');
  base::Error err = r.UnmarshalBinary(R"({"other":)" + deep);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "JSON nested deeper than 512 levels");
  // Brackets inside strings do not count.
  std::string in_text = R"({"apps":[{"name":")" + std::string(restruntime::kMaxModelJSONDepth + 5, '[') + R"("}]})";
  // The name holds 517 opening brackets, five over the limit, and is still read. The one app this
  // leaves in r is what the last check relies on.
  ASSERT_EQ(r.UnmarshalBinary(in_text), nullptr);
  // Apps is optional, so its presence is tested before its size.
  ASSERT_TRUE(r.Apps && r.Apps->size() == 1);

  // The padding alone is as long as the limit of 33554432 bytes, which is 32 times 1024 times
  // 1024. The few characters around it take the text over.
  std::string big = R"({"apps":[],"x":")" + std::string(restruntime::kMaxModelJSONBytes, 'a') + R"("})";
  err = r.UnmarshalBinary(big);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("is over the limit of 33554432 bytes"), std::string::npos) << err.Message();
  // The refused text contains an empty apps list. A size of 0 here would mean that the record had
  // been overwritten before the limit was checked.
  EXPECT_EQ(r.Apps->size(), 1u);  // unchanged
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::models
