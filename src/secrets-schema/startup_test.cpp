// The start-up tables of the secrets schema: route patterns, query-parameter
// filters, enum tables and activity descriptors.
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "secrets-schema/routes.h"
#include "secrets-schema/startup.h"

namespace secretsschema {
namespace {

// Writes the compiled ops as (op,operand) pairs with nothing between them, the form of the program
// strings in the tables below, so a whole program is compared as one string.
std::string Program(const RoutePattern& p) {
  std::string out;
  for (const auto& [op, operand] : p.ops) out += "(" + std::to_string(op) + "," + std::to_string(operand) + ")";
  return out;
}

// Replaces the two-character start of a path by its full prefix and keeps the rest: P1/apps ends
// in /projects/{location.project_id}/apps. P1 and P2 differ only in the date, P3 binds plain
// organization_id and project_id, and O1 and O2 stop at the organization. at() throws for an
// unknown start.
std::string Expand(const std::string& t) {
  static const std::map<std::string, std::string> kPrefix = {
      {"P1", "/secrets/2023-06-13/.internal/organizations/{location.organization_id}/projects/{location.project_id}"},
      {"P2", "/secrets/2023-11-28/.internal/organizations/{location.organization_id}/projects/{location.project_id}"},
      {"P3", "/secrets/2023-11-28/.internal/organizations/{organization_id}/projects/{project_id}"},
      {"O1", "/secrets/2023-06-13/.internal/organizations/{location.organization_id}"},
      {"O2", "/secrets/2023-11-28/.internal/organizations/{location.organization_id}"},
  };
  return kPrefix.at(t.substr(0, 2)) + t.substr(2);
}

// One expected binding. The test compares rows with StartupTables::routes by position, so a row's
// place is part of what it states; a method's additional binding stands right after its main one.
struct RouteRow {
  const char* method;
  bool additional;
  const char* http_method;
  const char* path;     // abbreviated as in the route table
  // Op 2 matches the literal at that pool index, 1 one path segment, 3 a ** wildcard, 4 joins as
  // many matched pieces as its operand says, and 5 binds the result to the field path at that pool
  // index. Thus /v1/{a.b_c}/x with the pool v1, a.b_c, x is (2,0)(1,0)(4,1)(5,1)(2,2).
  const char* program;  // the compiled op-code program
  const char* verb;
  // Bound field paths flattened to single names, in the order in which Keys() gives them. A
  // top-level name with an underscore is followed by its JSON form, as in app_name, appName, so
  // that either spelling counts as bound.
  std::vector<std::string> filter;  // filter keys in order; empty: no filter
};

// The 51 bindings of SecretService, in route-table order.
const std::vector<RouteRow>& RouteTable() {
  // DeleteApp, for example, has the pool secrets, 2023-06-13, .internal, organizations,
  // location.organization_id, projects, location.project_id, apps, name. Its program takes the
  // literals 0 to 3, binds a segment to entry 4, takes literal 5, binds entry 6, takes literal 7
  // and binds entry 8. A literal that comes again reuses its entry, which is why (2,0) returns
  // later in DeleteAppSecret.
  static const auto* rows = new std::vector<RouteRow>{
      {"DeleteApp", false, "DELETE", "P1/apps/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListApps", false, "GET", "P1/apps", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {"location", "organization_id", "project_id"}},
      {"DeleteAppSecret", false, "DELETE", "P1/apps/{app_name}/secrets/{secret_name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)(1,0)(4,1)(5,9)", "", {"location", "organization_id", "project_id", "app_name", "appName", "secret_name", "secretName"}},
      {"ListAppSecrets", false, "GET", "P1/apps/{app_name}/secrets", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)", "", {"location", "organization_id", "project_id", "app_name", "appName"}},
      {"DeleteAppSecretVersion", false, "DELETE", "P1/apps/{app_name}/secrets/{secret_name}/versions/{version}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)(1,0)(4,1)(5,9)(2,10)(1,0)(4,1)(5,11)", "", {"location", "organization_id", "project_id", "app_name", "appName", "secret_name", "secretName", "version"}},
      {"ListAppSecretVersions", false, "GET", "P1/apps/{app_name}/secrets/{secret_name}/versions", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)(1,0)(4,1)(5,9)(2,10)", "", {"location", "organization_id", "project_id", "app_name", "appName", "secret_name", "secretName"}},
      {"ListAwsIntegrations", false, "GET", "P2/integrations/aws/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteAwsIntegration", false, "DELETE", "P2/integrations/aws/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListGcpIntegrations", false, "GET", "P2/integrations/gcp/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteGcpIntegration", false, "DELETE", "P2/integrations/gcp/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListMongoDBAtlasIntegrations", false, "GET", "P2/integrations/mongodb-atlas/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteMongoDBAtlasIntegration", false, "DELETE", "P2/integrations/mongodb-atlas/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListTwilioIntegrations", false, "GET", "P2/integrations/twilio/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteTwilioIntegration", false, "DELETE", "P2/integrations/twilio/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListConfluentIntegrations", false, "GET", "P2/integrations/confluent/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteConfluentIntegration", false, "DELETE", "P2/integrations/confluent/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListAzureIntegrations", false, "GET", "P2/integrations/azure/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeleteAzureIntegration", false, "DELETE", "P2/integrations/azure/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListPostgresIntegrations", false, "GET", "P2/integrations/postgres/config", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)", "", {"location", "organization_id", "project_id"}},
      {"DeletePostgresIntegration", false, "DELETE", "P2/integrations/postgres/config/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(2,9)(1,0)(4,1)(5,10)", "", {"location", "organization_id", "project_id", "name"}},
      {"ListSyncIntegrations", false, "GET", "P1/sync/integrations", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)", "", {"location", "organization_id", "project_id"}},
      {"DeleteSyncIntegration", false, "DELETE", "P1/sync/integrations/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(1,0)(4,1)(5,9)", "", {"location", "organization_id", "project_id", "name"}},
      {"DeleteSyncInstallation", false, "DELETE", "P1/sync/installations/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)(1,0)(4,1)(5,9)", "", {"location", "organization_id", "project_id", "name"}},
      {"RotateSecret", false, "POST", "P3/apps/{app_name}/secrets/{name}:rotate", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)(1,0)(4,1)(5,9)", "rotate", {}},
      {"GetRotatingSecretState", false, "GET", "P3/apps/{app_name}/secrets/{name}/rotation-state", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,0)(1,0)(4,1)(5,9)(2,10)", "", {}},
      {"CreateGatewayPool", false, "POST", "P2/gateway-pools", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {}},
      {"ListGatewayPoolGateways", false, "GET", "P2/gateway-pools/{gateway_pool_name}/gateways", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)", "", {"location", "organization_id", "project_id", "gateway_pool_name", "gatewayPoolName"}},
      {"GetGatewayPool", false, "GET", "P2/gateway-pools/{gateway_pool_name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {"location", "organization_id", "project_id", "gateway_pool_name", "gatewayPoolName"}},
      {"ListGatewayPools", false, "GET", "P2/gateway-pools", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {"location", "organization_id", "project_id"}},
      {"DeleteGatewayPool", false, "DELETE", "P2/gateway-pools/{gateway_pool_name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {"location", "organization_id", "project_id", "gateway_pool_name", "gatewayPoolName"}},
      {"UpdateGatewayPool", false, "PUT", "P2/gateway-pools/{gateway_pool_name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {}},
      {"ListGatewayPoolIntegrations", false, "GET", "P2/gateway-pools/{gateway_pool_name}/integrations", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)", "", {"location", "organization_id", "project_id", "gateway_pool_name", "gatewayPoolName"}},
      {"GetGatewayPoolCertificate", false, "GET", "P2/gateway-pools/{gateway_pool_name}/certificate", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)", "", {"location", "organization_id", "project_id", "gateway_pool_name", "gatewayPoolName"}},
      {"ListAwsDynamicSecrets", false, "GET", "P2/apps/{app_name}/dynamic/aws/secret", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)(2,10)(2,11)", "", {"location", "organization_id", "project_id", "app_name", "appName"}},
      {"DeleteAwsDynamicSecret", false, "DELETE", "P2/apps/{app_name}/dynamic/aws/secret/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)(2,10)(2,11)(1,0)(4,1)(5,12)", "", {"location", "organization_id", "project_id", "app_name", "appName", "name"}},
      {"ListGcpDynamicSecrets", false, "GET", "P2/apps/{app_name}/dynamic/gcp/secret", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)(2,10)(2,11)", "", {"location", "organization_id", "project_id", "app_name", "appName"}},
      {"DeleteGcpDynamicSecret", false, "DELETE", "P2/apps/{app_name}/dynamic/gcp/secret/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)(2,9)(2,10)(2,11)(1,0)(4,1)(5,12)", "", {"location", "organization_id", "project_id", "app_name", "appName", "name"}},
      {"CreateQuota", false, "POST", "P1/quotas", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {}},
      {"CreateQuota", true, "POST", "O1/quotas", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)", "", {}},
      {"GetQuota", false, "GET", "P1/quotas", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {"location", "organization_id", "project_id"}},
      {"GetQuota", true, "GET", "O1/quotas", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)", "", {"location", "organization_id"}},
      {"DeleteQuota", false, "DELETE", "P1/quotas/{id}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {"location", "organization_id", "project_id", "id"}},
      {"DeleteQuota", true, "DELETE", "O1/quotas/{id}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)", "", {"location", "organization_id", "id"}},
      {"GetUsage", false, "GET", "P1/usage", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {"location", "organization_id", "project_id"}},
      {"GetUsage", true, "GET", "O1/usage", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)", "", {"location", "organization_id"}},
      {"SetTier", false, "POST", "O1/billing/tier", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(2,6)", "", {}},
      {"StartBillingProject", false, "POST", "P1/billing/project", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(2,8)", "", {}},
      {"StopBilling", false, "DELETE", "O1/billing", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)", "", {"location", "organization_id"}},
      {"ExecuteSyncMigration", false, "POST", "O2/migrate/sync", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(2,6)", "", {"location", "organization_id"}},
      {"ListSyncs", false, "GET", "P2/syncs", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)", "", {"location", "organization_id", "project_id"}},
      {"DeleteSync", false, "DELETE", "P2/syncs/{name}", "(2,0)(2,1)(2,2)(2,3)(1,0)(4,1)(5,4)(2,5)(1,0)(4,1)(5,6)(2,7)(1,0)(4,1)(5,8)", "", {"location", "organization_id", "project_id", "name"}},
  };
  return *rows;
}

// Tables() gives a result that holds a pointer, hence the two dereferences. The reference stays
// valid after this returns, because the tables live in a static that is never destroyed. EXPECT is
// used because ASSERT does not compile in a function that returns a value.
const StartupTables& T() {
  auto t = Tables();
  EXPECT_TRUE(t.ok()) << t.error().Message();
  return **t;
}

TEST(Routes, EveryBindingCompilesToItsProgram) {
  const auto& t = T();
  const auto& want = RouteTable();
  // The loop uses one index for both lists, so their sizes must agree first.
  ASSERT_EQ(t.routes.size(), want.size());
  size_t filters = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& w = want[i];
    const auto& r = t.routes[i];
    SCOPED_TRACE(std::to_string(i + 1) + " " + w.method);
    EXPECT_EQ(r.method->name(), w.method);
    EXPECT_EQ(r.binding.additional, w.additional);
    EXPECT_EQ(r.binding.http_method, w.http_method);
    EXPECT_EQ(r.binding.path, Expand(w.path));
    EXPECT_EQ(r.pattern.version, 1);
    EXPECT_EQ(Program(r.pattern), w.program);
    EXPECT_EQ(r.pattern.verb, w.verb);
    // The pool holds every literal and field path once.
    for (size_t a = 0; a < r.pattern.pool.size(); ++a) {
      for (size_t b = a + 1; b < r.pattern.pool.size(); ++b) EXPECT_NE(r.pattern.pool[a], r.pattern.pool[b]);
    }
    // The binding's filter, when it has one.
    const QueryFilter* f = nullptr;
    // Filters refer to their route by index, and some routes have none, so the match is searched
    // for and f stays null when nothing is found.
    for (const auto& qf : t.filters) {
      if (qf.route == i) f = &qf;
    }
    // An empty list in the row means that no filter may exist at all, not that one without keys is
    // expected.
    if (w.filter.empty()) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ++filters;
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->method, r.method);
    EXPECT_EQ(f->trie.Keys(), w.filter);
  }
  // Eight of the 51 rows have an empty filter list, which leaves 43. The first count comes from
  // the rows and the second from the tables, so together they rule out a surplus filter, such as a
  // second one for the same route.
  EXPECT_EQ(filters, 43u);
  EXPECT_EQ(t.filters.size(), 43u);
}

TEST(Routes, BindingCounts) {
  const auto& t = T();
  std::map<std::string, int> verbs, versions;
  for (const auto& r : t.routes) {
    ++verbs[r.binding.http_method];
    // Pool entry 1 is the date, because the expected paths start with /secrets/ and the date, and
    // entries are numbered by first use.
    ++versions[r.pattern.pool.at(1)];
  }
  // The counts add up to the 51 bindings, additional ones included. Comparing whole maps also
  // rejects a verb that is not listed here.
  EXPECT_EQ(verbs, (std::map<std::string, int>{{"GET", 24}, {"DELETE", 19}, {"POST", 7}, {"PUT", 1}}));
  EXPECT_EQ(versions, (std::map<std::string, int>{{"2023-06-13", 20}, {"2023-11-28", 31}}));
}

TEST(Routes, DeleteAppPatternAndRepeatedLiterals) {
  const auto& t = T();
  // Route 0 is the one of DeleteApp. Its pool shows the numbering: literals and field paths share
  // one list and enter it in the order in which the template first needs them.
  const auto& del = t.routes[0].pattern;
  EXPECT_EQ(del.pool, (std::vector<std::string>{"secrets", "2023-06-13", ".internal", "organizations",
                                                "location.organization_id", "projects", "location.project_id",
                                                "apps", "name"}));
  // "secrets" appears twice in DeleteAppSecret's template and once in its pool.
  const auto& das = t.routes[2].pattern;
  EXPECT_EQ(das.pool[0], "secrets");
  // Eight entries up to apps, the same as for DeleteApp, then app_name and secret_name. Storing
  // secrets again would make 11.
  EXPECT_EQ(das.pool.size(), 10u);
}

TEST(Routes, FiltersMatchTheBoundFieldPaths) {
  const auto& t = T();
  // A method with an additional binding has two routes under one name, so the flag is needed to
  // pick one. The pointer refers into t.filters; null means that the route has no filter.
  auto find = [&](const std::string& method, bool additional) -> const QueryFilter* {
    for (const auto& f : t.filters) {
      const auto& r = t.routes[f.route];
      if (r.method->name() == method && r.binding.additional == additional) return &f;
    }
    return nullptr;
  };
  const auto* das = find("DeleteAppSecret", false);
  ASSERT_NE(das, nullptr);
  // A path counts as bound when a stored key sequence is a prefix of it. The last case goes one
  // level below location.project_id and is still covered.
  for (const std::vector<std::string>& bound :
       {std::vector<std::string>{"location", "organization_id"}, {"location", "project_id"}, {"app_name"}, {"appName"},
        {"secret_name"}, {"secretName"}, {"location", "project_id", "deeper"}}) {
    EXPECT_TRUE(das->trie.HasCommonPrefix(bound)) << bound.back();
  }
  // The location alone is shorter than the stored sequences that start with it, and
  // location.region leaves them at the second step, so neither is bound. The empty path matches
  // nothing.
  for (const std::vector<std::string>& free :
       {std::vector<std::string>{"location"}, {"location", "region"}, {"pagination", "page_size"}, {"name"}, {}}) {
    // back() on an empty vector is undefined, so the empty case prints an empty text.
    EXPECT_FALSE(das->trie.HasCommonPrefix(free)) << (free.empty() ? "" : free.back());
  }
  // The organization-scoped GetQuota leaves the project to query parameters.
  const auto* gq = find("GetQuota", true);
  ASSERT_NE(gq, nullptr);
  EXPECT_TRUE(gq->trie.HasCommonPrefix({"location", "organization_id"}));
  EXPECT_FALSE(gq->trie.HasCommonPrefix({"location", "project_id"}));
  // A double array's cells: every state's children point back at it.
  const auto& base = das->trie.Base();
  const auto& check = das->trie.Check();
  ASSERT_EQ(base.size(), check.size());
  EXPECT_EQ(check[0], 0);
  for (size_t s = 1; s < check.size(); ++s) {
    // Cells with a negative check value are skipped; a value of zero or more is the index of the
    // parent cell and has to lie inside the array.
    if (check[s] >= 0) {
      EXPECT_LT(static_cast<size_t>(check[s]), check.size());
    }
  }
  // No filter where the path binds every field or the body is "*".
  EXPECT_EQ(find("GetRotatingSecretState", false), nullptr);
  EXPECT_EQ(find("RotateSecret", false), nullptr);
  // The only POST binding in the route table with a filter, so the verb alone does not decide
  // whether there is one.
  EXPECT_NE(find("ExecuteSyncMigration", false), nullptr);
}

TEST(Routes, TemplateErrors) {
  struct Case {
    const char* tmpl;
    bool ok;
    const char* program;
    const char* verb;
  };
  // In the second case shelves enters the pool before name, and op 4 joins two pieces, the literal
  // and the wildcard, before op 5 binds them. The rejected ones are, in order: no leading slash,
  // empty text, an empty segment, an unclosed brace, a stray closing brace, a slash in a field
  // path, a variable inside a variable, a name that starts with a digit, ** before the end, an
  // empty verb, and a field path that ends in a dot.
  const Case cases[] = {
      {"/v1/*/items/**", true, "(2,0)(1,0)(2,1)(3,0)", ""},
      {"/v1/{name=shelves/*}:get", true, "(2,0)(2,1)(1,0)(4,2)(5,2)", "get"},
      {"/v1/{a.b_c}/x", true, "(2,0)(1,0)(4,1)(5,1)(2,2)", ""},
      {"/v1/{path=**}", true, "(2,0)(3,0)(4,1)(5,1)", ""},
      {"v1/a", false, "", ""},
      {"", false, "", ""},
      {"/v1//a", false, "", ""},
      {"/v1/{a", false, "", ""},
      {"/v1/a}", false, "", ""},
      {"/v1/{a/b}", false, "", ""},
      {"/v1/{a={b}}", false, "", ""},
      {"/v1/{1a}", false, "", ""},
      {"/v1/**/x", false, "", ""},
      {"/v1/a:", false, "", ""},
      {"/v1/{a.}", false, "", ""},
  };
  for (const auto& c : cases) {
    auto p = CompilePathTemplate(c.tmpl);
    EXPECT_EQ(p.ok(), c.ok) << c.tmpl;
    // A failed result holds no pattern, so p is read only when it succeeded; a wrong outcome was
    // already reported by the check above.
    if (c.ok && p.ok()) {
      EXPECT_EQ(Program(*p), c.program) << c.tmpl;
      EXPECT_EQ(p->verb, c.verb) << c.tmpl;
    }
  }
}

TEST(StartupTables, EnumTables) {
  const auto& t = T();
  // Same order as kEnumTables, since the loop compares by position. Each name is the generated
  // type name, with an underscore where the schema has a dot.
  const std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> want = {
      {"Tier", {{"UNKNOWN", 0}, {"FREE", 1}, {"STANDARD", 2}, {"PLUS", 3}}},
      {"Gateway_Status",
       {{"STATE_UNSPECIFIED", 0}, {"STATE_PENDING", 1}, {"STATE_CONNECTED", 2}, {"STATE_DISCONNECTED", 3},
        {"STATE_UNSUPPORTED_VERSION", 4}, {"STATE_DEPRECATED_VERSION", 5}}},
      {"GhAppMetadata_GhAccountType", {{"UNKNOWN", 0}, {"USER", 1}, {"ORGANIZATION", 2}}},
      {"Capability", {{"DYNAMIC", 0}, {"ROTATION", 1}, {"SYNC", 2}}},
      {"QorvGravelithConnectionDetails_Type", {{"WORKSPACE", 0}, {"VARIABLE_SET", 1}}},
      {"QorvGravelithConnectionDetails_Category", {{"GRAVELITH", 0}, {"ENV", 1}}},
      {"ListAppSecretsRequest_SecretType", {{"KV", 0}, {"ROTATING", 1}, {"DYNAMIC", 2}}},
      {"ForceSyncRequest_OPERATION", {{"UPLOAD", 0}, {"PURGE", 1}}},
      {"GitHubRepository_Visibility", {{"UNKNOWN", 0}, {"PUBLIC", 1}, {"PRIVATE", 2}}},
      {"SyncConfig_Gitlab_Scope", {{"PROJECT", 0}, {"GROUP", 1}}},
  };
  ASSERT_EQ(t.enums.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(t.enums[i].name, want[i].first);
    // Both directions are built from the one list and compared as whole maps, so a value that is
    // missing or extra in either direction fails.
    std::map<int32_t, std::string> names;
    std::map<std::string, int32_t> values;
    for (const auto& [n, v] : want[i].second) {
      names.emplace(v, n);
      values.emplace(n, v);
    }
    EXPECT_EQ(t.enums[i].names, names);
    EXPECT_EQ(t.enums[i].values, values);
  }
  // FindEnumTable knows only the enums that Build was given, so a name outside that list gives
  // null.
  EXPECT_EQ(FindEnumTable(t, "RotatingSecretStatus"), nullptr);
  ASSERT_NE(FindEnumTable(t, "Gateway_Status"), nullptr);
  // The statuses run from 0 to 5, so 6 is the first number without a name.
  EXPECT_EQ(FindEnumTable(t, "Gateway_Status")->names.count(6), 0u);
}

TEST(StartupTables, ActivityDescriptors) {
  const auto& t = T();
  // Both sizes are asserted before the loop, which reads the two lists and the service's methods
  // with one index.
  ASSERT_EQ(t.activity_templates.size(), 143u);
  ASSERT_EQ(t.activities.size(), 143u);
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
  ASSERT_NE(svc, nullptr);
  for (size_t i = 0; i < 143; ++i) {
    const auto& a = t.activities[i];
    const auto& tmpl = t.activity_templates[i];
    // The activity name is the method's full name, and comparing it with method i also pins the
    // order.
    EXPECT_EQ(a.Name, std::string("quillmarn.cloud.internal.secrets.SecretService.") + svc->method(static_cast<int>(i))->name());
    EXPECT_EQ(a.Name, tmpl.Name);
    EXPECT_EQ(a.TaskList, "quillmarn.cloud.tresk.secrets.default");
    EXPECT_EQ(a.TaskList, tmpl.TaskList);
    // Build leaves Config empty in the published list and copies Func in from the template
    // afterwards, so only Func may hold a value here.
    EXPECT_FALSE(a.Config.has_value());
    EXPECT_TRUE(a.Func.has_value());
  }
  EXPECT_EQ(t.activities.front().Name, "quillmarn.cloud.internal.secrets.SecretService.CreateApp");
  EXPECT_EQ(t.activities.back().Name, "quillmarn.cloud.internal.secrets.SecretService.ListProviders");
}

TEST(StartupTables, ActivitiesCallThroughTheInstalledClient) {
  const auto& t = T();
  // Relies on ListProviders being the last method of the service, as the test above pins.
  const auto& list = t.activities.back();  // ListProviders
  const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(kServiceName);
  const auto* m = svc->FindMethodByName("ListProviders");
  // New() returns an object that the caller owns, so it goes straight into a unique_ptr. The
  // generated factory gives the compiled message class for a descriptor of the generated pool.
  std::unique_ptr<google::protobuf::Message> req(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->input_type())->New());
  // Without a client: Unavailable.
  static_assert(std::is_same_v<Activity, servicesupport::framework::Activity>);
  // Has to run before an invoker is installed below: the Unavailable code is what a call without
  // one gives.
  auto r = protoschema::RunActivity(list, base::Context::Background(), *req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(base::CodeOf(r.error()), base::Code::Unavailable);
  // A request of another type is refused before any call.
  std::unique_ptr<google::protobuf::Message> other(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(m->output_type())->New());
  // The reply type serves as the wrong request type. No invoker is installed yet either, so
  // getting InvalidArgument and not Unavailable shows that the type is checked first.
  EXPECT_EQ(base::CodeOf(protoschema::RunActivity(list, base::Context::Background(), *other).error()),
            base::Code::InvalidArgument);

  std::string called;
  // The lambda holds a reference to the local string, so it must not stay installed after this
  // test. It answers an empty message of the method's reply type.
  SetActivityInvoker([&](const base::Context&, const google::protobuf::MethodDescriptor* method,
                         const google::protobuf::Message&) -> base::Result<std::unique_ptr<google::protobuf::Message>> {
    called = method->full_name();
    return std::unique_ptr<google::protobuf::Message>(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->output_type())->New());
  });
  r = protoschema::RunActivity(list, base::Context::Background(), *req);
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // invoker installed with a dangling reference.
  SetActivityInvoker(nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(called, "quillmarn.cloud.internal.secrets.SecretService.ListProviders");
  // A type has one descriptor object in its pool, so comparing the pointers is enough to compare
  // the types.
  EXPECT_EQ((*r)->GetDescriptor(), m->output_type());
}

}  // namespace
}  // namespace secretsschema
