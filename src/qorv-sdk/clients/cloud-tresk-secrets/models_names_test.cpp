// The generated model set against the API's published list of types: every
// record, enumeration and empty type by theme, so that a model missing from
// (or added by mistake to) the schema fails here.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qorv-sdk/clients/cloud-tresk-secrets/models/model_table.h"

namespace qorvsdk::clients::cloudtresksecrets::models {
namespace {

// One group of the expected names. The grouping is for the reader: the test merges the groups into
// one set of records and one set of empty types, so moving a name to another theme changes no
// result, while moving it between the two lists of a theme does.
struct Theme {
  const char* name;
  // Names expected in the model table with the any flag unset.
  std::vector<const char*> records;
  // Names expected in the model table with the any flag set. These have a set and a total of their
  // own, so a type that gains its first field in the schema must move to the records list and both
  // totals must change.
  std::vector<const char*> empty_types;
};

// The table is built on the first call and kept until the program ends, so callers may hold the
// reference and the name pointers in it. When a type is added, put its name in one theme only and
// raise the matching total in the test below.
const std::vector<Theme>& Themes() {
  static const std::vector<Theme> kThemes = {
    {"shared records",
     {"APIHTTPBody",
      "CommonPaginationResponse",
      "GooglerpcStatus",
      "ProtobufAny",
      "Secrets20231128IntegrationUsage",
      "Secrets20231128Principal",
      "Secrets20231128SyncStatus"},
     {}},
    {"gateway pools",
     {"SecretServiceCreateGatewayPoolBody",
      "SecretServiceUpdateGatewayPoolBody",
      "Secrets20231128CreateGatewayPoolResponse",
      "Secrets20231128Gateway",
      "Secrets20231128GatewayPool",
      "Secrets20231128GetGatewayPoolCertificateResponse",
      "Secrets20231128GetGatewayPoolResponse",
      "Secrets20231128ListGatewayPoolGatewaysResponse",
      "Secrets20231128ListGatewayPoolIntegrationsResponse",
      "Secrets20231128ListGatewayPoolsResponse",
      "Secrets20231128UpdateGatewayPoolResponse"},
     {"Secrets20231128DeleteGatewayPoolResponse"}},
    {"apps",
     {"SecretServiceCreateAppBody",
      "SecretServiceUpdateAppBody",
      "Secrets20231128App",
      "Secrets20231128CreateAppResponse",
      "Secrets20231128GetAppResponse",
      "Secrets20231128ListAppsResponse",
      "Secrets20231128UpdateAppResponse"},
     {"Secrets20231128DeleteAppResponse"}},
    {"secrets and secret versions",
     {"SecretServiceCreateAppKVSecretBody",
      "Secrets20231128CreateAppKVSecretResponse",
      "Secrets20231128GetAppSecretResponse",
      "Secrets20231128GetAppSecretVersionResponse",
      "Secrets20231128ListAppSecretVersionsResponse",
      "Secrets20231128ListAppSecretsResponse",
      "Secrets20231128Secret",
      "Secrets20231128SecretRotatingVersion",
      "Secrets20231128SecretRotatingVersionList",
      "Secrets20231128SecretStaticVersion",
      "Secrets20231128SecretStaticVersionList"},
     {"Secrets20231128DeleteAppSecretResponse", "Secrets20231128DeleteAppSecretVersionResponse"}},
    {"opened secrets",
     {"Secrets20231128ListOpenAppSecretVersionsResponse",
      "Secrets20231128OpenAppSecretResponse",
      "Secrets20231128OpenAppSecretVersionResponse",
      "Secrets20231128OpenAppSecretsResponse",
      "Secrets20231128OpenSecret",
      "Secrets20231128OpenSecretDynamicInstance",
      "Secrets20231128OpenSecretRotatingVersion",
      "Secrets20231128OpenSecretRotatingVersionList",
      "Secrets20231128OpenSecretStaticVersion",
      "Secrets20231128OpenSecretStaticVersionList"},
     {}},
    {"dynamic secrets",
     {"SecretServiceCreateAwsDynamicSecretBody",
      "SecretServiceCreateGcpDynamicSecretBody",
      "Secrets20231128AssumeRoleRequest",
      "Secrets20231128AssumeRoleResponse",
      "Secrets20231128AwsAssumeRoleMetadata",
      "Secrets20231128AwsDynamicSecret",
      "Secrets20231128CreateAwsDynamicSecretResponse",
      "Secrets20231128CreateGcpDynamicSecretResponse",
      "Secrets20231128GcpDynamicSecret",
      "Secrets20231128GetAwsDynamicSecretResponse",
      "Secrets20231128GetGcpDynamicSecretResponse",
      "Secrets20231128ListAwsDynamicSecretsResponse",
      "Secrets20231128ListGcpDynamicSecretsResponse",
      "Secrets20231128ServiceAccountImpersonationRequest",
      "Secrets20231128ServiceAccountImpersonationResponse"},
     {"Secrets20231128DeleteAwsDynamicSecretResponse", "Secrets20231128DeleteGcpDynamicSecretResponse"}},
    {"AWS and GCP integrations",
     {"SecretServiceCreateAwsIntegrationBody",
      "SecretServiceCreateGcpIntegrationBody",
      "Secrets20231128AwsAccessKeysRequest",
      "Secrets20231128AwsAccessKeysResponse",
      "Secrets20231128AwsFederatedWorkloadIdentityRequest",
      "Secrets20231128AwsFederatedWorkloadIdentityResponse",
      "Secrets20231128AwsIntegration",
      "Secrets20231128CreateAwsIntegrationResponse",
      "Secrets20231128CreateGcpIntegrationResponse",
      "Secrets20231128GcpFederatedWorkloadIdentityRequest",
      "Secrets20231128GcpFederatedWorkloadIdentityResponse",
      "Secrets20231128GcpIntegration",
      "Secrets20231128GcpServiceAccountKeyRequest",
      "Secrets20231128GcpServiceAccountKeyResponse",
      "Secrets20231128GetAwsIntegrationResponse",
      "Secrets20231128GetGcpIntegrationResponse",
      "Secrets20231128ListAwsIntegrationsResponse",
      "Secrets20231128ListGcpIntegrationsResponse"},
     {"Secrets20231128DeleteAwsIntegrationResponse", "Secrets20231128DeleteGcpIntegrationResponse"}},
    {"rotating secrets",
     {"SecretServiceCreateMongoDBAtlasRotatingSecretBody",
      "SecretServiceCreateTwilioRotatingSecretBody",
      "Secrets20231128CreateMongoDBAtlasRotatingSecretResponse",
      "Secrets20231128CreateTwilioRotatingSecretResponse",
      "Secrets20231128GetMongoDBAtlasRotatingSecretConfigResponse",
      "Secrets20231128GetRotatingSecretStateResponse",
      "Secrets20231128GetTwilioRotatingSecretConfigResponse",
      "Secrets20231128MongoDBRole",
      "Secrets20231128MongoDBScope",
      "Secrets20231128RotatingSecretConfig",
      "Secrets20231128RotatingSecretState"},
     {"SecretServiceRotateSecretBody", "Secrets20231128RotateSecretResponse"}},
    {"MongoDB Atlas and Twilio integrations",
     {"SecretServiceCreateMongoDBAtlasIntegrationBody",
      "SecretServiceCreateTwilioIntegrationBody",
      "Secrets20231128CreateMongoDBAtlasIntegrationResponse",
      "Secrets20231128CreateTwilioIntegrationResponse",
      "Secrets20231128GetMongoDBAtlasIntegrationResponse",
      "Secrets20231128GetTwilioIntegrationResponse",
      "Secrets20231128ListMongoDBAtlasIntegrationsResponse",
      "Secrets20231128ListTwilioIntegrationsResponse",
      "Secrets20231128MongoDBAtlasIntegration",
      "Secrets20231128MongoDBAtlasStaticCredentialsRequest",
      "Secrets20231128MongoDBAtlasStaticCredentialsResponse",
      "Secrets20231128TwilioIntegration",
      "Secrets20231128TwilioStaticCredentialsRequest",
      "Secrets20231128TwilioStaticCredentialsResponse"},
     {"Secrets20231128DeleteMongoDBAtlasIntegrationResponse", "Secrets20231128DeleteTwilioIntegrationResponse"}},
    {"integration summaries",
     {"Secrets20231128GetIntegrationResponse",
      "Secrets20231128Integration",
      "Secrets20231128ListIntegrationsResponse"},
     {}},
    {"sync connection details",
     {"Secrets20231128AwsSmConnectionDetailsRequest",
      "Secrets20231128AwsSmConnectionDetailsResponse",
      "Secrets20231128AzureKvConnectionDetailsRequest",
      "Secrets20231128AzureKvConnectionDetailsResponse",
      "Secrets20231128GcpSmConnectionDetailsRequest",
      "Secrets20231128GcpSmConnectionDetailsResponse",
      "Secrets20231128GhOrgConnectionDetailsRequest",
      "Secrets20231128GhOrgConnectionDetailsResponse",
      "Secrets20231128GhRepoConnectionDetailsRequest",
      "Secrets20231128GhRepoConnectionDetailsResponse",
      "Secrets20231128QorvGravelithConnectionDetailsRequest",
      "Secrets20231128QorvGravelithConnectionDetailsResponse",
      "Secrets20231128VercelProjectConnectionDetailsRequest",
      "Secrets20231128VercelProjectConnectionDetailsResponse"},
     {}},
    {"sync integrations",
     {"SecretServiceCreateAwsSmSyncIntegrationBody",
      "SecretServiceCreateAzureKvSyncIntegrationBody",
      "SecretServiceCreateGcpSmSyncIntegrationBody",
      "SecretServiceCreateGhOrgSyncIntegrationBody",
      "SecretServiceCreateGhRepoSyncIntegrationBody",
      "SecretServiceCreateQorvGravelithSyncIntegrationBody",
      "SecretServiceCreateVercelProjectSyncIntegrationBody",
      "SecretServiceForceSyncBody",
      "Secrets20231128CreateSyncIntegrationResponse",
      "Secrets20231128GetSyncIntegrationResponse",
      "Secrets20231128ListSyncIntegrationsResponse",
      "Secrets20231128SyncIntegration"},
     {"Secrets20231128DeleteSyncIntegrationResponse", "Secrets20231128ForceSyncResponse"}},
    {"sync installations",
     {"SecretServiceConnectGitHubInstallationBody",
      "SecretServiceCreateQorvGravelithSyncInstallationBody",
      "SecretServiceUpdateSyncInstallationBody",
      "Secrets20231128ConnectGitHubInstallationResponse",
      "Secrets20231128GetSyncInstallationResponse",
      "Secrets20231128GhAppMetadata",
      "Secrets20231128ListSyncInstallationsResponse",
      "Secrets20231128QorvGravelithMetadata",
      "Secrets20231128QorvGravelithUpdateInstallationRequest",
      "Secrets20231128SyncInstallation",
      "Secrets20231128UpdateSyncInstallationResponse",
      "Secrets20231128VercelOAuthMetadata",
      "Secrets20231128VercelProject"},
     {"Secrets20231128DeleteSyncInstallationResponse"}},
    {"GitHub and Vercel set-up links",
     {"Secrets20231128GetGitHubEnvironmentsResponse",
      "Secrets20231128GetGitHubInstallLinksResponse",
      "Secrets20231128GetGitHubRepositoriesResponse",
      "Secrets20231128GetVercelInstallationLinkResponse",
      "Secrets20231128GitHubEnvironment",
      "Secrets20231128GitHubRepository",
      "Secrets20231128Installation",
      "Secrets20231128ListGitHubInstallationsResponse"},
     {}},
    {"usage and tiers",
     {"SecretServiceSetTierBody",
      "Secrets20231128GetUsageResponse",
      "Secrets20231128Usage",
      "Secrets20231128UsageOptLimitRemaining"},
     {}},
  };
  return kThemes;
}

// The expected enumerations. Order does not matter because the test copies the list into a set,
// which also means that a name repeated here would go unnoticed. A new enumeration needs an entry
// here and a higher count at the end of the test.
const std::vector<const char*> kEnumerations = {
    "ForceSyncRequestOPERATION",          "GhAppMetadataAccountType",
    "Secrets20231128Capability",          "Secrets20231128GatewayStatus",
    "Secrets20231128GitHubRepositoryVisibility", "Secrets20231128QorvGravelithCategory",
    "Secrets20231128QorvGravelithType",   "Secrets20231128RotatingSecretStatus",
    "Secrets20231128Tier",
};

// Checks the lists above for repeats and totals first, then sorts the generated table into the
// same two kinds and compares the names in both directions. Most checks are EXPECT, so one run
// reports every name that differs and not just the first.
TEST(SecretsModelNamesTest, CountsAndNamesMatchThePublishedList) {
  // The sets hold std::string so that names compare by their text; sets of const char* would
  // compare addresses, and equal names from the two tables could then look different.
  std::set<std::string> want_records, want_empty, got_records, got_empty, got_enums;
  for (const Theme& t : Themes()) {
    // insert reports false when the name is already present, which catches a name repeated within
    // a theme or across themes. A name listed both as a record and as an empty type passes here,
    // because the sets are separate; if it is generated once, one of the lookups further down
    // fails for it.
    for (const char* r : t.records) EXPECT_TRUE(want_records.insert(r).second) << "listed twice: " << r;
    for (const char* e : t.empty_types) EXPECT_TRUE(want_empty.insert(e).second) << "listed twice: " << e;
  }
  // These two are ASSERT because comparing against an incomplete list would only produce
  // misleading messages. By theme, in order, the records add up as 7 + 11 + 7 + 11 + 10 + 15 + 18
  // + 11 + 14 + 3 + 14 + 12 + 13 + 8 + 4 = 158.
  ASSERT_EQ(want_records.size(), 158u);
  // The themes that have empty types add up, in order, as 1 + 1 + 2 + 2 + 2 + 2 + 2 + 2 + 1 = 15.
  ASSERT_EQ(want_empty.size(), 15u);
  for (const ModelInfo& m : AllModels()) {
    // The reference matters: with a plain auto the name would go into a copy, and both generated
    // sets would stay empty.
    auto& into = m.any ? got_empty : got_records;
    EXPECT_TRUE(into.insert(m.name).second) << "generated twice: " << m.name;
  }
  // A repeated enumeration name is swallowed by the set here; the count of the table at the end of
  // the test is what exposes it.
  for (const EnumInfo& e : AllEnums()) got_enums.insert(e.name);

  // Each kind is looked up both ways, since one direction alone would miss either an absent or an
  // extra type. A type listed as a record but generated as an empty type shows up twice: as a
  // missing record here, and as an unlisted empty type in the last of these loops. The totals then
  // read 157 and 16.
  for (const auto& n : want_records) EXPECT_TRUE(got_records.count(n)) << "record missing from the schema: " << n;
  for (const auto& n : got_records) EXPECT_TRUE(want_records.count(n)) << "record not in the published list: " << n;
  for (const auto& n : want_empty) EXPECT_TRUE(got_empty.count(n)) << "empty type missing from the schema: " << n;
  for (const auto& n : got_empty) EXPECT_TRUE(want_empty.count(n)) << "empty type not in the published list: " << n;
  // The expected totals are written out again for the generated side, so a change in the schema
  // means editing the numbers in both places.
  EXPECT_EQ(got_records.size(), 158u);
  EXPECT_EQ(got_empty.size(), 15u);
  // The comparison is between whole sets, so a failure prints both of them instead of naming the
  // one entry that differs.
  EXPECT_EQ(got_enums, std::set<std::string>(kEnumerations.begin(), kEnumerations.end()));
  // This counts table entries and not distinct names: with one enumeration generated twice the
  // sets above would still be equal, but the size would be 10.
  EXPECT_EQ(AllEnums().size(), 9u);
}

// Looks for dangling references between generated types. It uses the generated tables alone, so it
// needs no update when types are added.
TEST(SecretsModelNamesTest, EveryReferenceNamesAGeneratedType) {
  // All the names are gathered before any field is checked, because a field may refer to a type
  // that comes later in the table or to an enumeration.
  std::set<std::string> names;
  for (const ModelInfo& m : AllModels()) names.insert(m.name);
  for (const EnumInfo& e : AllEnums()) names.insert(e.name);
  for (const ModelInfo& m : AllModels()) {
    for (const FieldInfo& f : m.fields) {
      // An empty ref marks a field that refers to no other type and is skipped. The test reads the
      // first character directly, so ref has to point to a string even when there is nothing to
      // refer to.
      if (*f.ref) {
        // The message gives the model, the JSON name of the field and the unknown type, which is
        // enough to find the entry in the schema.
        EXPECT_TRUE(names.count(f.ref)) << m.name << "." << f.json << " refers to " << f.ref;
      }
    }
  }
}

}  // namespace
}  // namespace qorvsdk::clients::cloudtresksecrets::models
