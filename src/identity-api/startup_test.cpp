/*
 * Compares the registered schemas and the tables built from them with expectations held in the
 * code and in a text file, and runs activities against a local gRPC server. The IdentityAPI
 * fixture calls StartUp before its tests, which then read StartUpTables; the path-template and
 * exemption tests stand outside it. The activity, enum and route tests compare by position, so a
 * method, enum or route added to a schema shifts the rows after it and can change the fixed
 * indexes used in these tests.
 */
#include "identity-api/startup.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "identity-token/propagation.h"
#include "protoschema/json.h"
#include "protoschema/registry.h"
#include "quillmarn/cloud/internal/iam/groups.grpc.pb.h"
#include "quillmarn/cloud/internal/iam/iam.pb.h"

namespace identityapi {
namespace {

namespace pb = google::protobuf;
namespace iam = quillmarn::cloud::internal::iam;

std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Splits at each occurrence of sep and keeps empty pieces: "a||b" cut at "|" gives "a", "" and
// "b", and an empty string gives one empty piece. sep must not be empty, because start would then
// stay where it is and the loop would not end.
std::vector<std::string> SplitOn(const std::string& s, const std::string& sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + sep.size();
  }
}

// Drops each underscore and raises the letter after it, so "organization_id" becomes
// "organizationId". This is protobuf's own default for JSON names, so a field with a different,
// custom json_name fails the comparison.
std::string LowerCamel(const std::string& name) {
  std::string out;
  bool up = false;
  for (char c : name) {
    if (c == '_') {
      up = true;
    } else {
      out.push_back(up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c);
      up = false;
    }
  }
  return out;
}

// Expands the short type names of the text table: "Timestamp" maps to its well-known type, and a
// name outside the map is taken to belong to the identity package, so "Principal" becomes
// "quillmarn.cloud.internal.iam.Principal".
std::string FullType(const std::string& t) {
  static const std::map<std::string, std::string> known = {
      {"Timestamp", "google.protobuf.Timestamp"},
      {"FieldMask", "google.protobuf.FieldMask"},
      {"Struct", "google.protobuf.Struct"},
      {"Empty", "google.protobuf.Empty"},
      {"PaginationRequest", "quillmarn.cloud.common.PaginationRequest"},
      {"PaginationResponse", "quillmarn.cloud.common.PaginationResponse"},
  };
  auto it = known.find(t);
  return it != known.end() ? it->second : std::string(kPackage) + "." + t;
}

// Message and enum types are asked for first because type_name() gives only the kind of a field:
// "string" for a string, but just "message" or "enum" for those two.
std::string TypeOf(const pb::FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

// Counts d itself and then its nested messages recursively. Map entries are included, since
// protobuf declares a synthetic nested message for each map field: a message with one map field
// and no other nesting counts as 2.
int CountMessages(const pb::Descriptor* d) {
  int n = 1;
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountMessages(d->nested_type(i));
  return n;
}
int CountEnums(const pb::Descriptor* d) {
  int n = d->enum_type_count();
  for (int i = 0; i < d->nested_type_count(); ++i) n += CountEnums(d->nested_type(i));
  return n;
}
// Collects the full names that need an M row in the table. Map entries are left out here although
// CountMessages includes them, so the message count in an F row can be higher than the number of M
// rows below it.
void AllMessages(const pb::Descriptor* d, std::set<std::string>* out) {
  if (!d->options().map_entry()) out->insert(d->full_name());
  for (int i = 0; i < d->nested_type_count(); ++i) AllMessages(d->nested_type(i), out);
}

class IdentityAPI : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(StartUp()) << StartUp().Message(); }
};

// Every registered file's messages, fields, enums and services against the
// schema's documentation tables (testdata/schema_table.txt).
TEST_F(IdentityAPI, SchemaMatchesTheTable) {
  std::ifstream in(std::string(TRESK_SOURCE_DIR) + "/src/identity-api/testdata/schema_table.txt");
  ASSERT_TRUE(in);
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::FileDescriptor* file = nullptr;
  std::set<std::string> files_seen, unlisted;
  int checked_fields = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // A row is split at "|" and trimmed. The first word names its kind: F for a file, with imports
    // and counts in two further columns, or M, E and S for a message, enum or service, with one
    // column of contents. The latter three are checked against the file of the last F row, so
    // their place in the table matters.
    auto parts = SplitOn(line, "|");
    for (auto& part : parts) {
      while (!part.empty() && part.front() == ' ') part.erase(part.begin());
      while (!part.empty() && part.back() == ' ') part.pop_back();
    }
    auto head = Words(parts[0]);
    ASSERT_EQ(parts.size(), head[0] == "F" ? 3u : 2u) << line;
    if (head[0] == "F") {
      // A new F row closes the file before it. Each M row has erased its message from unlisted, so
      // a name still there is a message in the schema that the table lacks; the last file gets the
      // same check after the loop.
      if (file != nullptr) {
        EXPECT_TRUE(unlisted.empty()) << file->name() << " has unlisted messages";
      }
      file = pool->FindFileByName("quillmarn/cloud/internal/iam/" + head[1]);
      ASSERT_NE(file, nullptr) << head[1];
      files_seen.insert(file->name());
      EXPECT_EQ(file->package(), kPackage);
      EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
      std::vector<std::string> deps;
      for (int i = 0; i < file->dependency_count(); ++i) deps.push_back(file->dependency(i)->name());
      EXPECT_EQ(deps, Words(parts[1])) << file->name();
      auto counts = Words(parts[2]);
      int messages = 0, enums = file->enum_type_count();
      unlisted.clear();
      for (int i = 0; i < file->message_type_count(); ++i) {
        messages += CountMessages(file->message_type(i));
        enums += CountEnums(file->message_type(i));
        AllMessages(file->message_type(i), &unlisted);
      }
      EXPECT_EQ(std::to_string(messages), counts[0]) << file->name();
      EXPECT_EQ(std::to_string(enums), counts[1]) << file->name();
      EXPECT_EQ(std::to_string(file->service_count()), counts[2]) << file->name();
      continue;
    }
    ASSERT_NE(file, nullptr);
    std::string full = std::string(kPackage) + "." + head[1];
    if (head[0] == "M") {
      unlisted.erase(full);
      const pb::Descriptor* d = pool->FindMessageTypeByName(full);
      ASSERT_NE(d, nullptr) << full;
      EXPECT_EQ(d->file(), file) << full;
      std::vector<std::vector<std::string>> fields;
      // A message without fields has an empty column, for which SplitOn returns one empty piece;
      // dropping pieces without words leaves zero fields to compare.
      for (const auto& f : SplitOn(parts[1], " ; ")) {
        if (!Words(f).empty()) fields.push_back(Words(f));
      }
      ASSERT_EQ(d->field_count(), static_cast<int>(fields.size())) << full;
      for (int i = 0; i < d->field_count(); ++i) {
        const pb::FieldDescriptor* f = d->field(i);  // declaration order
        // The words of a field are number, name and type, then optionally a label and
        // "deprecated".
        const auto& want = fields[i];
        std::string where = full + "." + want[1];
        EXPECT_EQ(std::to_string(f->number()), want[0]) << where;
        EXPECT_EQ(f->name(), want[1]) << where;
        EXPECT_EQ(f->json_name(), LowerCamel(f->name())) << where;
        // For a map the third word is both type and label. Otherwise the fourth word is the label,
        // or the deprecation mark if the field has no label. "4 x string repeated deprecated"
        // gives label "repeated" and a deprecated field; "4 x string deprecated" first gives label
        // "deprecated", which sets the flag and is then cleared, so the later label checks see
        // none.
        std::string label = want[2].rfind("map:", 0) == 0 ? want[2] : want.size() > 3 ? want[3] : "";
        std::string deprecated = want.size() > 4 ? want[4] : (label == "deprecated" ? "deprecated" : "");
        if (label == "deprecated") label = "";
        EXPECT_EQ(f->options().deprecated(), deprecated == "deprecated") << where;
        if (label.rfind("map:", 0) == 0) {
          ASSERT_TRUE(f->is_map()) << where;
          // Skips the 4 characters of "map:", so "map:string,int32" gives key "string" and value
          // "int32". type_name() is compared directly, which means a message value is written as
          // "message".
          auto kv = SplitOn(label.substr(4), ",");
          EXPECT_EQ(f->message_type()->map_key()->type_name(), kv[0]) << where;
          EXPECT_EQ(f->message_type()->map_value()->type_name(), kv[1]) << where;
          ++checked_fields;
          continue;
        }
        bool scalar = f->message_type() == nullptr && f->enum_type() == nullptr;
        EXPECT_EQ(TypeOf(f), scalar ? want[2] : FullType(want[2])) << where;
        EXPECT_EQ(f->is_repeated(), label == "repeated") << where;
        EXPECT_EQ(f->has_optional_keyword(), label == "optional") << where;
        // proto3 stores an optional field in a synthetic oneof. real_containing_oneof() skips
        // those, so an optional field gives null here and matches the empty string that its label
        // yields.
        const pb::OneofDescriptor* o = f->real_containing_oneof();
        EXPECT_EQ(o == nullptr ? std::string() : "oneof:" + o->name(), label.rfind("oneof:", 0) == 0 ? label : "")
            << where;
        ++checked_fields;
      }
    } else if (head[0] == "E") {
      const pb::EnumDescriptor* e = pool->FindEnumTypeByName(full);
      ASSERT_NE(e, nullptr) << full;
      EXPECT_EQ(e->file(), file) << full;
      std::vector<std::string> values;
      for (int i = 0; i < e->value_count(); ++i) {
        values.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
      }
      EXPECT_EQ(values, Words(parts[1])) << full;
    } else if (head[0] == "S") {
      const pb::ServiceDescriptor* s = pool->FindServiceByName(full);
      ASSERT_NE(s, nullptr) << full;
      EXPECT_EQ(s->file(), file);
      auto methods = SplitOn(parts[1], " ; ");
      ASSERT_EQ(s->method_count(), static_cast<int>(methods.size())) << full;
      for (int i = 0; i < s->method_count(); ++i) {
        const pb::MethodDescriptor* m = s->method(i);
        // The words are method name, request type and response type, then the route if there is
        // one.
        auto want = Words(methods[i]);
        EXPECT_EQ(m->name(), want[0]) << full;
        EXPECT_EQ(m->input_type()->full_name(), FullType(want[1])) << m->full_name();
        EXPECT_EQ(m->output_type()->full_name(), FullType(want[2])) << m->full_name();
        EXPECT_FALSE(m->client_streaming() || m->server_streaming()) << m->full_name();
        std::string route;
        if (m->options().HasExtension(google::api::http)) {
          const auto& rule = m->options().GetExtension(google::api::http);
          std::string verb = rule.has_get() ? "GET" : rule.has_post() ? "POST" : rule.has_delete_() ? "DELETE" : "?";
          // The verbs share one oneof and the unset ones return an empty string, so the sum is the
          // one path that is set.
          std::string path = rule.get() + rule.post() + rule.delete_();
          route = verb + " " + path + (rule.body().empty() ? "" : " body=" + rule.body());
        }
        std::string want_route;
        // Joins the words from the fourth on with single spaces again, giving for example "POST
        // /a/{b} body=*"; a method without a route gives an empty string on both sides.
        for (size_t w = 3; w < want.size(); ++w) want_route += (w > 3 ? " " : "") + want[w];
        EXPECT_EQ(route, want_route) << m->full_name();
      }
    }
  }
  EXPECT_TRUE(unlisted.empty());
  EXPECT_EQ(files_seen.size(), 13u);
  EXPECT_GT(checked_fields, 500);
}

TEST_F(IdentityAPI, FilesRegisterAfterTheirImportsInStartOrder) {
  std::vector<std::string> order;
  for (const auto* fd : protoschema::RegisteredFiles()) {
    if (fd->package() == kPackage) order.push_back(fd->name().substr(std::string("quillmarn/cloud/internal/iam/").size()));
  }
  // Registration puts imports first, so this differs from SchemaFiles: user_principals.proto is
  // twelfth there but second here.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "dataplane_resources.proto", "user_principals.proto", "groups.proto",
                       "internal_principals.proto", "workload_identity_providers.proto", "service_principals.proto",
                       "iam.proto", "invitations.proto", "sigilets.proto", "sigilets_maintenance.proto",
                       "profile.proto", "sso_management.proto", "tracking_events.proto"}));
  // The OpenAPI document option of iam.proto travels in its descriptor.
  const auto* iam_file = pb::DescriptorPool::generated_pool()->FindFileByName("quillmarn/cloud/internal/iam/iam.proto");
  pb::FileDescriptorProto proto;
  iam_file->CopyTo(&proto);
  std::string opts;
  // Strings are stored verbatim in protobuf's wire format, so the serialized options can be
  // searched for text without parsing the extension that holds it.
  ASSERT_TRUE(proto.options().SerializeToString(&opts));
  EXPECT_NE(opts.find("Authentication token, prefixed by Bearer: Bearer <token>"), std::string::npos);
  EXPECT_NE(opts.find("Authorization"), std::string::npos);
}

TEST_F(IdentityAPI, ActivityDescriptors) {
  // Services are in SchemaFiles order and methods in schema order, the order in which Build
  // appends activities. Files without a service add no rows.
  const std::vector<std::pair<std::string, std::vector<std::string>>> services = {
      {"DataplaneResourcesService",
       {"Register", "Update", "Unregister", "RotateOAuthClientCredential", "DeleteOAuthClientCredential", "GetJWT",
        "Get"}},
      {"GroupsService",
       {"CountGroupsForPrincipals", "CountMembersForGroups", "CountOrganizationGroups", "CreateGroup",
        "PersistNewGroup", "ListGroups", "GetGroupByName", "UpdateGroup", "PersistGroupUpdate", "DeleteGroup",
        "PersistGroupDeletion", "UpdateGroupMembers", "PersistGroupMembershipUpdate", "ListGroupMembers",
        "EnforceGroupQuotas"}},
      {"IamService",
       {"GetCurrentPrincipal", "GetUserPrincipalByIdInOrganization", "GetUserPrincipalBySubject",
        "GetUserPrincipalByAuth0ID", "CreateUserPrincipal", "UpsertOrganizationMembership",
        "ListUserPrincipalsByOrganization", "GetUserPrincipalWebConsolePreferences", "UpdateWebConsolePreferences",
        "GetUserPrincipalsByIDsInOrganization", "DeleteOrganizationMembership", "GetOrganizationAuthMetadata",
        "SearchUserPrincipalsByEmail", "ListUserPrincipalMemberships", "GetUserPrincipalInternal",
        "DeleteUserPrincipal", "DeleteIAMOrganization", "SearchPrincipals", "BatchGetPrincipals"}},
      {"InvitationsService",
       {"CreateOrganizationInvitations", "DeleteOrganizationInvitation", "AcceptOrganizationInvitation",
        "ListOrganizationInvitations", "GetOrganizationInvitation", "MarkOrganizationInvitationAsAccepted",
        "ListOrganizationInvitationsByEmail", "DeleteOrganizationInvitationsInternal",
        "GetOrganizationNameByInvitationToken"}},
      {"SigiletService", {"GetSigiletJWT", "GetPublicKeys"}},
      {"SigiletMaintenanceService", {"StartActors", "RecordTelemetry", "BeginKeyRotation", "CompleteKeyRotation"}},
      {"ProfileService",
       {"SendVerificationEmail", "EnableMFA", "DisableMFA", "GetMFAStatus", "ResetPassword", "ConfirmMFAEnrollment",
        "ResetMFA"}},
      {"ServicePrincipalsService",
       {"CreateServicePrincipal", "DeleteServicePrincipal", "CreateServicePrincipalKey", "DeleteServicePrincipalKey",
        "GetServicePrincipal", "ListServicePrincipalsInOrganization", "InternalDeleteServicePrincipalKey",
        "ListServicePrincipals", "CreateWorkloadIdentityProvider", "GetWorkloadIdentityProvider",
        "UpdateWorkloadIdentityProvider", "DeleteWorkloadIdentityProvider", "ListWorkloadIdentityProvider",
        "ExchangeWorkloadIdentityToken", "CreateServicePrincipalToken", "DeleteServicePrincipalToken",
        "ListServicePrincipalTokens"}},
      {"SSOManagementService",
       {"ListSSOConfigurations", "GetSSOConfiguration", "CreateSSOConfiguration", "UpdateSSOConfiguration",
        "DeleteSSOConfiguration", "GetPreconfigurationData", "VerifyDomainOwnership", "GetSSOType",
        "InternalInsertSSOConfiguration", "InternalActivateSSOConfiguration", "InternalDeleteSSOConfiguration",
        "InternalSetSSOEmailDomains", "InternalGetSSOConfiguration", "InternalUpdateSSOConfig"}},
      {"UserPrincipalsService",
       {"PersistSSOUser", "ProvisionSSOUser", "PersistNonSSOUser", "ProvisionNonSSOUser",
        "PersistOrganizationMembershipDeletion", "PersistUserPrincipalDeletion", "UpdateUserPrincipal",
        "UnifyUserPrincipal"}},
  };
  std::vector<std::string> want;
  for (const auto& [svc, methods] : services) {
    for (const auto& m : methods) want.push_back("quillmarn.cloud.internal.iam." + svc + "." + m);
  }
  const Tables& t = StartUpTables();
  ASSERT_EQ(want.size(), 102u);
  ASSERT_EQ(t.activities.size(), 102u);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.activities[i].Name, want[i]) << "row " << i;
    EXPECT_EQ(t.activities[i].TaskList, "quillmarn.cloud.iam.default");
    EXPECT_FALSE(t.activities[i].Config.has_value());
    EXPECT_TRUE(t.activities[i].Func);
    auto it = t.by_name.find(want[i]);
    ASSERT_NE(it, t.by_name.end());
    // Compares addresses, not contents: the index has to point at the rows of this very vector,
    // which pointers into a copy of the table would fail.
    EXPECT_EQ(it->second, &t.activities[i]);
  }
  // The first four services have 7 + 15 + 19 + 9 = 50 methods, which fill rows 0 to 49, so row 50
  // is the first method of the fifth.
  EXPECT_EQ(t.activities[50].Name, "quillmarn.cloud.internal.iam.SigiletService.GetSigiletJWT");
}

TEST_F(IdentityAPI, EnumTables) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PrincipalView", "PRINCIPAL_VIEW_UNSPECIFIED=0 PRINCIPAL_VIEW_BASIC=1 PRINCIPAL_VIEW_FULL=2"},
      {"SearchPrincipalType",
       "SEARCH_PRINCIPAL_TYPE_UNSPECIFIED=0 SEARCH_PRINCIPAL_TYPE_USER=1 SEARCH_PRINCIPAL_TYPE_SERVICE=2 "
       "SEARCH_PRINCIPAL_TYPE_GROUP=3"},
      {"Principal.Type",
       "TYPE_UNSET=0 TYPE_USER=1 TYPE_SERVICE=2 TYPE_INTERNAL_OPERATOR=3 TYPE_ANONYMOUS=4 TYPE_GROUP=5"},
      {"OrganizationInvitation.State", "UNSET=0 PENDING=1 ACCEPTED=2 DELETING=3"},
      {"ExternalAuthentication.Scheme", "UNSET=0 OKTA=1 AUTH0=2 CLOUD_IDP=3 QORV_SP_TOKEN=4"},
      {"ExternalAuthentication.CloudIDPData.UpstreamIDP",
       "UPSTREAM_IDP_UNSET=0 UPSTREAM_IDP_AUTH0=1 UPSTREAM_IDP_QUILLMARN_SSO=2"},
      {"GetMFAStatusResponse.MFAStatus", "UNSET=0 ENABLED=1 DISABLED=2 UNKNOWN=3"},
      {"ServicePrincipalVisibility",
       "SERVICE_PRINCIPAL_VISIBILITY_UNSPECIFIED=0 SERVICE_PRINCIPAL_VISIBILITY_PUBLIC=1 "
       "SERVICE_PRINCIPAL_VISIBILITY_INTERNAL=2"},
      {"ServicePrincipal.Key.State", "UNSET=0 CREATING=1 ACTIVE=2 DELETING=3"},
      {"ListServicePrincipalsRequest.IncludeLevels", "UNSET=0 ALL=1 PROJECTS=2"},
      {"SSOType", "UNSET=0 SAML=1 OIDC=2"},
      {"InternalSSOConfigState", "CREATING=0 ACTIVE=1 DELETING=2"},
      {"VerifyDomainOwnershipResponse.ReasonDomainOwnershipUnverified",
       "UNSET=0 NO_TXT_RECORD=1 NO_SUCH_HOST=2 ALREADY_IN_USE=3"},
      {"UserPrincipal.IdentityType", "UNSET=0 SOCIAL_GITHUB=1 EMAIL_PASSWORD=2 SAMLP=3 QUILLMARN_SSO=4"},
  };
  const Tables& t = StartUpTables();
  ASSERT_EQ(t.enums.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.enums[i].name, std::string(kPackage) + "." + want[i].first);
    auto values = Words(want[i].second);
    // Both maps having one entry per listed value shows that no two names share a number, since
    // emplace would have dropped the second.
    EXPECT_EQ(t.enums[i].names.size(), values.size());
    EXPECT_EQ(t.enums[i].numbers.size(), values.size());
    for (const auto& v : values) {
      auto kv = SplitOn(v, "=");
      int n = std::stoi(kv[1]);
      EXPECT_EQ(t.enums[i].names.at(n), kv[0]) << want[i].first;
      EXPECT_EQ(t.enums[i].numbers.at(kv[0]), n) << want[i].first;
    }
  }
  // Row 11 is InternalSSOConfigState, the one enum in the list whose zero is not an UNSET or
  // UNSPECIFIED name.
  EXPECT_EQ(t.enums[11].numbers.at("CREATING"), 0);
  // Enum text: names, and decimal digits for numbers the enum does not list.
  EXPECT_EQ(protoschema::EnumText(iam::Principal_Type_TYPE_USER), "TYPE_USER");
  // proto3 enums are open, so a field may hold a number the schema does not list; 9 and -1 lie
  // outside the 0 to 5 of Principal.Type.
  EXPECT_EQ(protoschema::EnumText(static_cast<iam::Principal_Type>(9)), "9");
  EXPECT_EQ(protoschema::EnumText(static_cast<iam::Principal_Type>(-1)), "-1");
  EXPECT_EQ(protoschema::EnumText(static_cast<iam::SearchPrincipalType>(4)), "4");
}

TEST_F(IdentityAPI, RouteTemplatesAndFilters) {
  struct Want {
    std::string method, http, path, filter;  // filter: "none", "" (empty set) or the field paths
  };
  // The filter forms follow from AddRoute. SearchUserPrincipalsByEmail has no path variable, so
  // its filter exists but is empty. ListUserPrincipalsByOrganization binds organization_id and has
  // further fields, so its filter holds that one path. "none" means that the path binds every
  // request field or that the body is "*".
  const std::vector<Want> want = {
      {"IamService.ListUserPrincipalsByOrganization", "GET",
       "/iam/1970-01-01/.internal/organizations/{organization_id}/user-principals", "organization_id"},
      {"IamService.SearchUserPrincipalsByEmail", "GET", "/iam/1970-01-01/.internal/user-principals/search-by-email",
       ""},
      {"IamService.ListUserPrincipalMemberships", "GET",
       "/iam/1970-01-01/.internal/user-principals/{user_id}/memberships", "user_id"},
      {"IamService.GetUserPrincipalInternal", "GET", "/iam/1970-01-01/.internal/user-principals/{user_id}", "none"},
      {"IamService.DeleteUserPrincipal", "DELETE", "/iam/1970-01-01/.internal/user-principals/{user_id}", "none"},
      {"IamService.DeleteIAMOrganization", "DELETE", "/iam/1970-01-01/.internal/organizations/{organization_id}",
       "none"},
      {"InvitationsService.ListOrganizationInvitations", "GET", "/.internal/organizations/{organization_id}/invitations",
       "organization_id"},
      {"InvitationsService.ListOrganizationInvitationsByEmail", "GET", "/iam/1970-01-01/.internal/invitations-by-email",
       ""},
      {"InvitationsService.DeleteOrganizationInvitationsInternal", "DELETE",
       "/iam/1970-01-01/.internal/organizations/{organization_id}/invitations", "none"},
      {"InvitationsService.GetOrganizationNameByInvitationToken", "GET",
       "/iam/2019-12-10/invitations/{invitation_token}/organization", "none"},
      {"ProfileService.ResetMFA", "DELETE", "/iam/1970-01-01/.internal/user-principals/{user_id}/mfa", "none"},
      {"ServicePrincipalsService.ListServicePrincipalsInOrganization", "GET",
       "/iam/1970-01-01/.internal/organizations/{organization_id}/service-principals", "organization_id"},
      {"ServicePrincipalsService.ListServicePrincipals", "GET",
       "/iam/2022-12-07/.internal/organizations/{organization_id}/service-principals", "organization_id"},
      {"SSOManagementService.GetPreconfigurationData", "GET",
       "/iam/1970-01-01/.internal/organizations/{organization_id}/sso-preconfiguration-data", "none"},
      {"SSOManagementService.VerifyDomainOwnership", "POST",
       "/iam/1970-01-01/.internal/organizations/{organization_id}/verify-domain-ownership", "none"},
      {"SSOManagementService.GetSSOType", "GET", "/iam/1970-01-01/.internal/organizations/{organization_id}/sso-type",
       "none"},
  };
  const Tables& t = StartUpTables();
  ASSERT_EQ(t.routes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const Route& r = t.routes[i];
    EXPECT_EQ(r.method, want[i].method) << i;
    EXPECT_EQ(r.http_method, want[i].http) << i;
    EXPECT_EQ(r.path, want[i].path) << i;
    EXPECT_EQ(r.pattern.version, 1);
    EXPECT_TRUE(r.pattern.verb.empty());
    // "none" stays for an absent filter, while clearing it first lets a filter without paths come
    // out as an empty string. Only p[0] is joined, so a dotted path would show its first part
    // alone.
    std::string filter = "none";
    if (r.filter) {
      filter.clear();
      for (const auto& p : r.filter->Paths()) filter += (filter.empty() ? "" : " ") + p[0];
    }
    EXPECT_EQ(filter, want[i].filter) << r.method;
  }
  // Row 14 is VerifyDomainOwnership, the one POST route in the list. Its "*" body is the reason it
  // has no filter, whatever the path binds.
  EXPECT_EQ(t.routes[14].body, "*");
  // "/iam/1970-01-01/.internal/user-principals/{user_id}/memberships"
  const auto& p = t.routes[2].pattern;
  EXPECT_EQ(p.pool, (std::vector<std::string>{"iam", "1970-01-01", ".internal", "user-principals", "user_id",
                                              "memberships"}));
  // Each pair is an operation and its argument. {2, n} matches the literal at pool index n, and
  // the variable takes three operations, {1, 0}, {4, 1} and {5, 4}, the last of which captures
  // under pool[4], "user_id". Five literals and one variable make 5 + 3 = 8 pairs.
  EXPECT_EQ(p.ops, (std::vector<std::pair<int, int>>{{2, 0}, {2, 1}, {2, 2}, {2, 3}, {1, 0}, {4, 1}, {5, 4}, {2, 5}}));
  EXPECT_TRUE(t.routes[0].filter->Skips("organization_id"));
  EXPECT_FALSE(t.routes[0].filter->Skips("pagination.page_size"));
}

TEST(PathTemplate, CompilesAndRefuses) {
  auto p = protoschema::CompilePathTemplate(
      "/secrets/2023-06-13/.internal/organizations/{location.organization_id}/projects/{location.project_id}"
      "/apps/{app_name}/secrets/{name}:rotate");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->verb, "rotate");
  EXPECT_EQ(p->pool, (std::vector<std::string>{"secrets", "2023-06-13", ".internal", "organizations",
                                               "location.organization_id", "projects", "location.project_id", "apps",
                                               "app_name", "name"}));
  // Literals take one operation and variables three. The first four literals fill 0 to 3, the
  // organization variable 4 to 6, projects 7, the project variable 8 to 10, apps 11 and app_name
  // 12 to 14, so 15 is the second "secrets", which points back to pool index 0.
  EXPECT_EQ(p->ops.at(15), (std::pair<int, int>{2, 0})) << "a repeated literal takes its first pool index";
  // The refused forms are, in turn: empty, no leading slash, empty segment, unclosed brace,
  // variable without a name, name starting with a digit, "**" before the last segment, stray
  // closing brace, and a colon with no verb.
  for (const char* bad : {"", "relative/path", "/a//b", "/a/{b", "/a/{}", "/a/{1x}", "/a/**/b", "/a/b}", "/a:"}) {
    EXPECT_FALSE(protoschema::CompilePathTemplate(bad).ok()) << bad;
  }
}

TEST(PropagationExemptions, HealthCheckAndTokenExchange) {
  EXPECT_TRUE(identitytoken::ExemptFromPropagation("/grpc.health.v1.Health/Check"));
  EXPECT_TRUE(identitytoken::ExemptFromPropagation("/quillmarn.cloud.internal.iam.SigiletService/GetSigiletJWT"));
  // Watch belongs to the same service as Check, so the exemption goes by full method name and not
  // by service.
  EXPECT_FALSE(identitytoken::ExemptFromPropagation("/grpc.health.v1.Health/Watch"));
  EXPECT_EQ(identitytoken::PropagationExemptMethods().size(), 2u);
}

// A stand-in identity service on loopback: the activity calls reach it by
// their full method names and pass its failures on unchanged.
class FakeGroups final : public iam::GroupsService::Service {
  // The empty-name branch supplies a failure with a known code and message, and the count of -1
  // shows that a negative number survives the round trip. ListGroups is not overridden, so the
  // generated base class answers it with UNIMPLEMENTED.
  grpc::Status GetGroupByName(grpc::ServerContext*, const iam::GetGroupByNameRequest* req,
                              iam::GetGroupByNameResponse* resp) override {
    if (req->resource_name().empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "resource name is required"};
    resp->mutable_group()->set_resource_name(req->resource_name());
    resp->mutable_group()->set_member_count(-1);
    return grpc::Status::OK;
  }
  grpc::Status UpdateGroup(grpc::ServerContext*, const iam::UpdateGroupRequest*, google::protobuf::Empty*) override {
    return grpc::Status::OK;
  }
};

TEST_F(IdentityAPI, ActivityCallsReachTheService) {
  FakeGroups service;
  grpc::ServerBuilder b;
  int port = 0;
  // Port 0 lets the system pick a free port, which BuildAndStart writes to port, so port is read
  // only after the server has started. The builder keeps a plain pointer to service, which
  // therefore has to outlive the server.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  b.RegisterService(&service);
  auto server = b.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  const Tables& t = StartUpTables();
  const Activity* get = t.by_name.at("quillmarn.cloud.internal.iam.GroupsService.GetGroupByName");
  {
    // A ClientContext serves one call only, so each block below makes its own.
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    iam::GetGroupByNameRequest req;
    req.set_resource_name("iam/organization/o1/group/g1");
    auto reply = get->Func(channel.get(), &ctx, req);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    auto* typed = dynamic_cast<iam::GetGroupByNameResponse*>(reply->get());
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->group().resource_name(), "iam/organization/o1/group/g1");
    EXPECT_EQ(typed->group().member_count(), -1);
  }
  {
    grpc::ClientContext ctx;
    // A default request has an empty resource name, so the call reaches the service and its
    // refusal comes back with the code and the text kept.
    auto reply = get->Func(channel.get(), &ctx, iam::GetGroupByNameRequest());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(base::CodeOf(reply.error()), base::Code::InvalidArgument);
    EXPECT_NE(reply.error().Message().find("resource name is required"), std::string::npos);
  }
  {
    grpc::ClientContext ctx;
    auto reply = get->Func(channel.get(), &ctx, iam::ListGroupsRequest());
    ASSERT_FALSE(reply.ok()) << "a request of another type is refused before any call";
    EXPECT_EQ(base::CodeOf(reply.error()), base::Code::InvalidArgument);
  }
  {
    grpc::ClientContext ctx;
    auto reply = t.by_name.at("quillmarn.cloud.internal.iam.GroupsService.UpdateGroup")
                     ->Func(channel.get(), &ctx, iam::UpdateGroupRequest());
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply)->GetDescriptor()->full_name(), "google.protobuf.Empty");
  }
  {
    grpc::ClientContext ctx;
    auto reply = t.by_name.at("quillmarn.cloud.internal.iam.GroupsService.ListGroups")
                     ->Func(channel.get(), &ctx, iam::ListGroupsRequest());
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(base::CodeOf(reply.error()), base::Code::Unimplemented);
  }
  server->Shutdown();
}

}  // namespace
}  // namespace identityapi
