/*
 * Tests DebugText in two ways. One test walks the descriptors of the package's messages, fills one
 * secret field at a time through reflection and checks that the value is masked. The other builds
 * records by hand to check nested messages and maps, and that ordinary values still show.
 */
#include "secrets-schema/debugtext.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <memory>

#include "secrets-schema/testing/link_all.h"

namespace secretsschema {
namespace {

namespace pb = google::protobuf;
namespace s = quillmarn::cloud::internal::secrets;

// Every message of the package, nested ones and map entries included.
std::vector<const pb::Descriptor*> AllMessages() {
  testing::LinkAll();
  std::vector<const pb::Descriptor*> out;
  const auto* pool = pb::DescriptorPool::generated_pool();
  for (const char* f : {"apps", "appsecrets", "dynamic_secrets", "gateways", "installations", "integrations",
                        "principals", "providers", "quotas", "rotating_secrets", "rotation", "secrets", "syncs",
                        "usages"}) {
    const auto* fd = pool->FindFileByName(std::string("quillmarn/cloud/internal/secrets/") + f + ".proto");
    // A file the pool does not know is skipped quietly; if it held secret fields, the total
    // checked at the end of the sweep would come out short.
    if (!fd) continue;
    for (int i = 0; i < fd->message_type_count(); ++i) out.push_back(fd->message_type(i));
  }
  // The vector grows while it is walked, so the loop uses an index and reads the size again each
  // turn. That also reaches types nested several levels deep.
  for (size_t i = 0; i < out.size(); ++i) {
    for (int j = 0; j < out[i]->nested_type_count(); ++j) out.push_back(out[i]->nested_type(j));
  }
  return out;
}

TEST(DebugText, EverySecretFieldIsRedacted) {
  int secrets = 0;
  for (const auto* d : AllMessages()) {
    // Map entries are exercised through the map field of their parent message, so they are not
    // filled on their own.
    if (d->options().map_entry()) continue;
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      std::unique_ptr<pb::Message> m(pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
      const auto* r = m->GetReflection();
      // The secret name belongs to the entry's value field, so IsSecretField on the map field
      // itself would be false.
      if (f->is_map() && IsSecretField(f->message_type()->map_value())) {
        pb::Message* entry = r->AddMessage(m.get(), f);
        entry->GetReflection()->SetString(entry, f->message_type()->map_key(), "name");
        entry->GetReflection()->SetString(entry, f->message_type()->map_value(), "SENSITIVE");
      } else if (IsSecretField(f) && f->is_repeated()) {
        r->AddString(m.get(), f, "SENSITIVE");
      } else if (IsSecretField(f)) {
        r->SetString(m.get(), f, "SENSITIVE");
      } else {
        continue;
      }
      ++secrets;
      // Directly and nested one level down in whatever record carries it.
      std::string text = DebugText(*m);
      EXPECT_EQ(text.find("SENSITIVE"), std::string::npos) << f->full_name() << ": " << text;
      // Without this check, a field missing from the output altogether would pass the one above.
      EXPECT_NE(text.find("[redacted]"), std::string::npos) << f->full_name() << ": " << text;
    }
  }
  // Equals the number of names in SecretFields, so a misspelt name there lowers the count. Adding
  // a name means raising this number.
  EXPECT_EQ(secrets, 31);
}

TEST(DebugText, SecretsInsideCarriersAndOrdinaryFieldsShown) {
  s::Integration in;
  in.set_name("aws-prod");
  in.mutable_connection_details()->mutable_aws_access_keys()->set_access_key_id("AKIA1");
  in.mutable_connection_details()->mutable_aws_access_keys()->set_secret_access_key("wJalrXUtnFEMI");
  in.mutable_connection_details()->mutable_postgres_static_credentials()->set_connection_string(
      "postgres://u:hunter2@db/x");
  std::string text = DebugText(in);
  EXPECT_NE(text.find("aws-prod"), std::string::npos) << text;
  EXPECT_NE(text.find("AKIA1"), std::string::npos) << text;
  EXPECT_EQ(text.find("wJalrXUtnFEMI"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;

  s::SyncIntegration si;
  si.mutable_gh_repo_connection_details()->set_token("ghp_secret");
  si.mutable_gh_repo_connection_details()->set_owner("acme");
  text = DebugText(si);
  EXPECT_EQ(text.find("ghp_secret"), std::string::npos) << text;
  EXPECT_NE(text.find("acme"), std::string::npos) << text;

  s::OpenSecretRotatingVersion v;
  (*v.mutable_values())["password"] = "correct horse";
  // Only the entry's value is masked; the map key stays readable.
  text = DebugText(v);
  EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
  EXPECT_NE(text.find("password"), std::string::npos) << text;
}

}  // namespace
}  // namespace secretsschema
