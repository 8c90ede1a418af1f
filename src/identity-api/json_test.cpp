// JSON and binary forms of the identity messages.
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "identity-api/startup.h"
#include "protoschema/json.h"
#include "quillmarn/cloud/internal/iam/groups.pb.h"
#include "quillmarn/cloud/internal/iam/iam.pb.h"
#include "quillmarn/cloud/internal/iam/service_principals.pb.h"
#include "quillmarn/cloud/internal/iam/sigilets.pb.h"
#include "quillmarn/cloud/internal/iam/tracking_events.pb.h"

namespace identityapi {
namespace {

namespace pb = google::protobuf;
namespace iam = quillmarn::cloud::internal::iam;
using pb::util::MessageDifferencer;

std::unique_ptr<pb::Message> New(const std::string& name) {
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return nullptr;
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// One message of every file, through JSON and the wire and back.
TEST(IdentityJSON, RoundTripsOfAMessageFromEachFile) {
  ASSERT_FALSE(StartUp());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UpdateRequest",
       R"(resource { resource_id: "r1" client_credentials { client_id: "c" is_active: true } redirect_uris: "https://x"
          claims { fields { key: "k" value { number_value: 1.5 } } } } update_mask { paths: "redirect_uris" })"},
      {"EnforceGroupQuotasRequest", R"(update_members { organization_id: "o" added_member_principal_ids: "p" })"},
      {"Principal",
       R"(id: "p1" type: TYPE_SERVICE service { id: "sp" managed_by: "" visibility: SERVICE_PRINCIPAL_VISIBILITY_INTERNAL }
          group_ids: "g1" group_ids: "g2")"},
      {"InternalOperatorPrincipal", R"(id: "op" groups { name: "a" } groups { name: "b" })"},
      {"ListOrganizationInvitationsRequest", R"(organization_id: "o" pagination { page_size: 10 } states: PENDING states: ACCEPTED)"},
      {"Sigilet",
       R"(principal { id: "u" type: TYPE_USER user { full_name: "A B" email: "a@b" } }
          external_authentication { scheme: CLOUD_IDP cloud_idp { user_id: "u" upstream_updated_user_id: "x"
          principal_type: TYPE_USER sso { email: "a@b" } sso_authentications { organization_id: "o" } } }
          service_principal_delegation_chain { resource_id: "r" })"},
      {"CompleteKeyRotationRequest", R"(new_key_id: "k2")"},
      {"EnableMFAResponse", R"(qrcode_uri: "otpauth://x" recovery_codes: "1" recovery_codes: "2")"},
      {"GetServicePrincipalResponse",
       R"(principal { id: "sp" managed_by: "team" } keys { resource_name: "k" client_id: "c" state: ACTIVE })"},
      {"SSOConfig", R"(type: SAML saml { signin_url: "https://idp" email_domains: "x.com" } default_role: "viewer")"},
      {"TrackOrganizationAuthConnectionSAMLCreate", R"(organization_id: "o" sso_config_id: 42)"},
      {"UserPrincipal",
       R"(id: "u" identity_type: SAMLP identity_types: SOCIAL_GITHUB identity_types: QUILLMARN_SSO subject: "s"
          glc_synchronized_at {})"},
      {"ExchangeWorkloadIdentityTokenRequest",
       R"(resource_name: "wip" token { aws_get_caller_id_token { url: "https://sts" method: "POST"
          headers { key: "b" value: "2" } headers { key: "a" value: "1" } } })"},
  };
  for (const auto& [name, text] : cases) {
    auto m = New(std::string(kPackage) + "." + name);
    ASSERT_NE(m, nullptr) << name;
    ASSERT_TRUE(pb::TextFormat::ParseFromString(text, m.get())) << name;
    auto json = protoschema::MarshalJSON(*m);
    ASSERT_TRUE(json.ok()) << name << ": " << json.error().Message();
    auto back = New(m->GetDescriptor()->full_name());
    ASSERT_FALSE(protoschema::UnmarshalJSON(*json, back.get())) << name << ": " << *json;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back)) << name << "\n" << *json << "\n" << back->DebugString();
    std::string wire;
    ASSERT_TRUE(m->SerializeToString(&wire));
    auto parsed = New(m->GetDescriptor()->full_name());
    ASSERT_TRUE(parsed->ParseFromString(wire)) << name;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *parsed)) << name;
  }
}

TEST(IdentityJSON, DeclaredOrderPresenceAndUnknownKeys) {
  ASSERT_FALSE(StartUp());
  iam::Principal p;
  p.set_id("p");
  p.set_type(iam::Principal_Type_TYPE_USER);
  p.mutable_user();
  p.add_group_ids("g1");
  p.add_group_ids("g2");
  EXPECT_EQ(*protoschema::MarshalJSON(p), R"({"id":"p","type":"TYPE_USER","user":{},"groupIds":["g1","g2"]})");
  // Writers differ in where a oneof member goes on the wire (after or among
  // the other fields by number); both orders read the same.
  // This library writes every field by number, the set member among them
  // (1, 2, 3, 6, 6); others write it last (1, 2, 6, 6, 3).
  EXPECT_EQ(p.SerializeAsString(), std::string("\x0a\x01p\x10\x01\x1a\x00\x32\x02g1\x32\x02g2", 15));
  std::string go_order = std::string("\x0a\x01p\x10\x01\x32\x02g1\x32\x02g2\x1a\x00", 15);
  iam::Principal from_go;
  ASSERT_TRUE(from_go.ParseFromString(go_order));
  EXPECT_TRUE(MessageDifferencer::Equals(from_go, p));
  iam::ExternalAuthentication::CloudIDPData idp;
  idp.set_user_id("u");
  idp.mutable_sso();
  idp.set_sid("s");
  EXPECT_EQ(idp.SerializeAsString(), std::string("\x0a\x01u\x32\x00\x42\x01s", 8));
  iam::ExternalAuthentication::CloudIDPData idp_from_go;
  ASSERT_TRUE(idp_from_go.ParseFromString(std::string("\x0a\x01u\x42\x01s\x32\x00", 8)));
  EXPECT_TRUE(MessageDifferencer::Equals(idp_from_go, idp));

  iam::ServicePrincipal sp;
  EXPECT_EQ(*protoschema::MarshalJSON(sp), "{}");
  sp.set_managed_by("");
  EXPECT_EQ(*protoschema::MarshalJSON(sp), R"({"managedBy":""})");
  sp.set_id("1");
  sp.set_name("n");
  sp.set_resource_name("r");
  sp.set_user_managed(true);
  sp.set_visibility(iam::SERVICE_PRINCIPAL_VISIBILITY_PUBLIC);
  sp.set_organization_id("o");
  sp.mutable_created_at()->set_seconds(0);
  sp.set_project_id("pr");
  auto keys = nlohmann::ordered_json::parse(*protoschema::MarshalJSON(sp));
  std::vector<std::string> order;
  for (auto it = keys.begin(); it != keys.end(); ++it) order.push_back(it.key());
  EXPECT_EQ(order, (std::vector<std::string>{"id", "name", "resourceName", "userManaged", "visibility",
                                             "organizationId", "createdAt", "projectId", "managedBy"}));

  // Identity messages skip keys they do not define, at any depth; pagination
  // keeps its own key names.
  iam::ListGroupsRequest req;
  ASSERT_FALSE(protoschema::UnmarshalJSON(
      R"({"parentResourceName":"o","nope":1,"pagination":{"page_size":5,"pageSize":7},"filter":{"x":[1]}})", &req));
  EXPECT_EQ(req.parent_resource_name(), "o");
  EXPECT_EQ(req.pagination().page_size(), 5u);
  EXPECT_TRUE(req.has_filter());
  // Both members of one oneof, or one field named twice, are refused.
  iam::EnforceGroupQuotasRequest q;
  EXPECT_TRUE(protoschema::UnmarshalJSON(R"({"create":{},"updateMembers":{}})", &q));
  iam::GetGroupByNameRequest g;
  EXPECT_TRUE(protoschema::UnmarshalJSON(R"({"resourceName":"a","resource_name":"b"})", &g));
  EXPECT_TRUE(protoschema::UnmarshalJSON(R"({"resourceName":"a"} {})", &g)) << "text after the value";
  iam::TrackOrganizationAuthConnectionSAMLCreate t;
  t.set_sso_config_id(42);
  EXPECT_EQ(*protoschema::MarshalJSON(t), R"({"ssoConfigId":"42"})");
  ASSERT_FALSE(protoschema::UnmarshalJSON(R"({"ssoConfigId":43,"user_id":"x"})", &t));
  EXPECT_EQ(t.sso_config_id(), 43);
}

// python3-protobuf's json_format with the same generated descriptors agrees.
TEST(IdentityJSON, AgreesWithPythonJsonFormat) {
  ASSERT_FALSE(StartUp());
  iam::ListGroupMembersResponse m;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"(members { user_principal { id: "u" email: "a@b" identity_types: SAMLP glc_synchronized_at { seconds: 1 } } }
         members {} pagination { next_page_token: "n" }
         group { resource_id: "g" display_name: "G" description: "d" member_count: -1 })",
      &m));
  std::string bin, hex;
  ASSERT_TRUE(m.SerializeToString(&bin));
  for (unsigned char c : bin) {
    char b[3];
    std::snprintf(b, sizeof(b), "%02x", c);
    hex += b;
  }
  auto ours = protoschema::MarshalJSON(m);
  ASSERT_TRUE(ours.ok());
  EXPECT_NE(ours->find(R"("resourceId":"g","displayName":"G","description":"d","memberCount":-1)"), std::string::npos)
      << *ours;
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/identity-api/testdata/groups_peer.py " +
                    TRESK_BINARY_DIR + "/gen " + hex + " '" + *ours + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0) << out;
  auto peer = nlohmann::json::parse(out);
  EXPECT_TRUE(peer["parsed_equal"].get<bool>()) << out;
  EXPECT_EQ(nlohmann::json::parse(peer["python"].get<std::string>()), nlohmann::json::parse(*ours)) << out;
}

}  // namespace
}  // namespace identityapi
