// Wire and JSON forms of the secrets schema records, one record per file,
// cross-checked with Debian's python3-protobuf.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protoschema/json.h"
#include "secrets-schema/testing/samples.h"

namespace {

namespace s = quillmarn::cloud::internal::secrets;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// A marshalling failure is recorded against the running test and an empty string comes back, so
// the caller carries on to its own checks.
std::string ToJson(const Message& m) {
  auto out = protoschema::MarshalJSON(m);
  EXPECT_TRUE(out.ok()) << out.error().Message();
  return out.ok() ? *out : std::string();
}

// UnmarshalJSON's result converts to true on an error, hence the negation: true here means the
// JSON was accepted.
bool FromJson(const std::string& json, Message* m) { return !protoschema::UnmarshalJSON(json, m); }

// Two lowercase digits per byte, high half first, so byte 0x1a becomes "1a". Reading the bytes as
// unsigned keeps the table index from going negative.
std::string Hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Every file the messages' files import, dependencies first.
void Collect(const FileDescriptor* f, std::set<std::string>* seen, google::protobuf::FileDescriptorSet* out) {
  // Files are tracked by name, so one imported along several paths is written once.
  if (!seen->insert(f->name()).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) Collect(f->dependency(i), seen, out);
  f->CopyTo(out->add_file());
}

// Writes the schema and the records to two temporary files, runs the Python script over them and
// returns its output, one string per line. If a temporary file can't be created or fully written
// the result is empty, which the caller's size check catches.
std::vector<std::string> RunPeer(const std::vector<std::unique_ptr<Message>>& msgs,
                                 const std::vector<std::string>& jsons) {
  google::protobuf::FileDescriptorSet set;
  std::set<std::string> seen;
  for (const auto& m : msgs) Collect(m->GetDescriptor()->file(), &seen, &set);
  // mkstemp replaces the X characters in place, so this must be a writable array, and afterwards
  // it holds the real path used in the command.
  char dpath[] = "/tmp/secretsschema-fds-XXXXXX";
  int dfd = mkstemp(dpath);
  if (dfd < 0) return {};
  std::string bytes = set.SerializeAsString();
  if (write(dfd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return {};
  close(dfd);
  char ipath[] = "/tmp/secretsschema-in-XXXXXX";
  int ifd = mkstemp(ipath);
  if (ifd < 0) return {};
  std::string in;
  // One line per record: type name, wire bytes in hex, then JSON, separated by tabs. Hex keeps raw
  // tabs and newlines out of the line; the JSON must be on one line too, or the record would be
  // split.
  for (size_t i = 0; i < msgs.size(); ++i) {
    in += msgs[i]->GetDescriptor()->full_name() + "\t" + Hex(msgs[i]->SerializeAsString()) + "\t" + jsons[i] + "\n";
  }
  if (write(ifd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) return {};
  close(ifd);
  // The schema file is passed as an argument and the records on standard input. Error output joins
  // the same pipe, so a Python traceback ends up in the returned lines.
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/secrets-schema/testdata/pbpeer.py " +
                    dpath + " < " + ipath + " 2>&1";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    char buf[65536];
    // One call reads at most 65535 characters, so a longer output line would arrive as several
    // entries and upset the caller's count.
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    pclose(p);
  }
  // pclose has already waited for the script to end, so the files are no longer being read.
  unlink(dpath);
  unlink(ipath);
  return out;
}

TEST(SecretsJson, EachFileRoundTripsAndAgreesWithPythonProtobuf) {
  auto samples = secretsschema::testing::Samples();
  std::vector<std::string> jsons;
  std::set<std::string> files;
  for (const auto& m : samples) {
    SCOPED_TRACE(m->GetDescriptor()->full_name());
    files.insert(m->GetDescriptor()->file()->name());
    // Wire form.
    std::unique_ptr<Message> back(m->New());
    // Stops the test on a parse failure, since comparing a half-read message would say nothing
    // useful.
    ASSERT_TRUE(back->ParseFromString(m->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
    // JSON form.
    std::string json = ToJson(*m);
    std::unique_ptr<Message> fromjson(m->New());
    ASSERT_TRUE(FromJson(json, fromjson.get())) << json;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *fromjson)) << json;
    // Equal messages must also give identical text, so this pins the output order as well as the
    // values.
    EXPECT_EQ(ToJson(*fromjson), json);
    // Keeps jsons in step with samples; RunPeer pairs the two by index.
    jsons.push_back(json);
  }
  EXPECT_EQ(files.size(), 14u);  // every file but billing, whose enum Usage carries, and the document options
  auto peer = RunPeer(samples, jsons);
  // Must stop on a mismatch, because the loop below uses one index for all three vectors. The last
  // output line is shown because a Python traceback ends with its error.
  ASSERT_EQ(peer.size(), samples.size()) << (peer.empty() ? "" : peer.back());
  for (size_t i = 0; i < peer.size(); ++i) {
    EXPECT_EQ(peer[i], "OK") << samples[i]->GetDescriptor()->full_name() << " " << jsons[i];
  }
}

// Explicit presence survives the wire form: an optional field set to its
// zero value is still present after decoding, and absent stays absent.
TEST(SecretsJson, ExplicitPresenceSurvivesTheWire) {
  // Setting an empty string still marks the field present, so the wire form carries its tag and a
  // zero length.
  s::Secret secret;
  secret.set_provider("");
  s::Secret back;
  ASSERT_TRUE(back.ParseFromString(secret.SerializeAsString()));
  EXPECT_TRUE(back.has_provider());
  EXPECT_EQ(ToJson(back), R"({"provider":""})");
  EXPECT_FALSE(s::Secret().has_provider());
  EXPECT_EQ(ToJson(s::Secret()), "{}");

  s::RotatingSecretState st;
  st.set_error_message("");
  s::RotatingSecretState st2;
  ASSERT_TRUE(st2.ParseFromString(st.SerializeAsString()));
  EXPECT_TRUE(st2.has_error_message());
  EXPECT_EQ(ToJson(st2), R"({"errorMessage":""})");

  s::Usage u;
  EXPECT_EQ(ToJson(u), "{}");
  // Zero is also what the getter returns when the field is unset, so the JSON is what shows that
  // the field was set.
  u.set_access_api_limit(0);
  EXPECT_EQ(ToJson(u), R"({"accessApiLimit":0})");
  EXPECT_EQ(u.access_api_limit(), 0);
}

TEST(SecretsJson, OneofHoldsOneMember) {
  s::Secret secret;
  secret.mutable_rotating_version()->set_version(1);
  EXPECT_FALSE(secret.has_static_version());
  EXPECT_FALSE(secret.has_dynamic_instance());
  // Setting one member of the oneof clears the one set before it, here the rotating version.
  secret.mutable_static_version()->set_version(2);
  EXPECT_FALSE(secret.has_rotating_version());
  EXPECT_EQ(secret.version_case(), s::Secret::kStaticVersion);

  // Two members of one oneof in JSON are refused.
  s::SyncIntegration si;
  // Both objects are empty, yet naming a member is enough to select it, so the second one
  // conflicts.
  EXPECT_FALSE(FromJson(R"({"ghRepoConnectionDetails":{},"awsSmConnectionDetails":{}})", &si));
}

// Unlisted enum numbers stay numbers; names that the enum lacks are refused.
TEST(SecretsJson, OpenEnums) {
  s::Gateway g;
  // The enum has no name for 6. Parsing keeps the number, and JSON writes it bare, without quotes.
  g.set_status(static_cast<s::Gateway::Status>(6));
  s::Gateway back;
  ASSERT_TRUE(back.ParseFromString(g.SerializeAsString()));
  EXPECT_EQ(back.status(), 6);
  EXPECT_EQ(ToJson(back), R"({"status":6})");

  s::RotatingSecretState st;
  EXPECT_TRUE(FromJson(R"({"status":"ROTATION_STARTING","statusPrevious":16})", &st));
  EXPECT_EQ(st.status(), s::ROTATION_STARTING);
  EXPECT_EQ(st.status_previous(), 16);
  // An unknown name has no number that could be stored, unlike an unknown number, which can be
  // kept as it is.
  EXPECT_FALSE(FromJson(R"({"status":"ROTATION_PAUSED"})", &st));
  // 2147483647 is the largest 32-bit signed value; one more does not fit and must be refused, not
  // wrapped.
  EXPECT_TRUE(FromJson(R"({"status":2147483647})", &st));
  EXPECT_FALSE(FromJson(R"({"status":2147483648})", &st));

  // Enum texts: the value's name, or the number in decimal.
  EXPECT_EQ(protoschema::EnumText(s::ROTATION_STARTING), "ROTATION_STARTING");
  EXPECT_EQ(protoschema::EnumText(s::DELETION_REVOKING_CREDENTIALS), "DELETION_REVOKING_CREDENTIALS");
  EXPECT_EQ(protoschema::EnumText(static_cast<s::RotatingSecretStatus>(16)), "16");
  EXPECT_EQ(protoschema::EnumText(static_cast<s::Gateway::Status>(-3)), "-3");
}

// Keys that a record does not define are refused, by JSON name or field name,
// reserved names included; both spellings of a defined field are accepted.
TEST(SecretsJson, UnknownKeysAreRefused) {
  struct Case {
    std::unique_ptr<Message> msg;
    std::string json;
    bool ok;
  };
  // Case owns its message through a unique_ptr and can't be copied, so the cases are pushed one by
  // one; an initializer list would need copies.
  std::vector<Case> cases;
  cases.push_back({std::make_unique<s::Secret>(), R"({"secret_version":1})", false});
  cases.push_back({std::make_unique<s::Secret>(), R"({"secretVersion":1})", false});
  cases.push_back({std::make_unique<s::Secret>(), R"({"created_by_id":"u"})", true});
  cases.push_back({std::make_unique<s::Secret>(), R"({"createdById":"u"})", true});
  // An empty list does not excuse the key: the name alone is enough for a refusal.
  cases.push_back({std::make_unique<s::GhAppMetadata>(), R"({"repositories":[]})", false});
  cases.push_back({std::make_unique<s::SyncConfig_Gitlab>(), R"({"groupID":"1"})", false});
  cases.push_back({std::make_unique<s::UpdateDynamicSecretRequest>(), R"({"integrationName":"x"})", false});
  cases.push_back({std::make_unique<s::Principal>(), R"({"id":"1","role":"admin"})", false});
  cases.push_back({std::make_unique<s::TwilioStaticCredentialsResponse>(), R"({"apiKeySecret":"x"})", false});
  cases.push_back({std::make_unique<s::RotateSecretResponse>(), R"({"name":"x"})", false});
  // An empty object is fine for this type, so the refusal above comes from the key.
  cases.push_back({std::make_unique<s::RotateSecretResponse>(), R"({})", true});
  // Keys of the embedded location are those of its own schema.
  cases.push_back({std::make_unique<s::ListDynamicSecretsRequest>(),
                   R"({"location":{"organization_id":"o","project_id":"p","bogus":1},"appName":"a"})", false});
  // With the bogus key gone the location is accepted, and its fields may be spelled by their
  // declared names at this depth too.
  cases.push_back({std::make_unique<s::ListDynamicSecretsRequest>(),
                   R"({"location":{"organization_id":"o","project_id":"p"},"appName":"a","pagination":{"page_size":5}})",
                   true});
  for (auto& c : cases) {
    EXPECT_EQ(FromJson(c.json, c.msg.get()), c.ok) << c.msg->GetDescriptor()->full_name() << " " << c.json;
  }
}

TEST(SecretsJson, SixtyFourBitNumbersAreStrings) {
  s::GhAppMetadata gh;
  // This is 2^53 + 1, the first whole number a double can't hold. Passing through a double would
  // turn it into 9007199254740992, so the round trip below would fail.
  gh.set_installation_id(9007199254740993LL);
  EXPECT_EQ(ToJson(gh), R"({"installationId":"9007199254740993"})");
  s::GhAppMetadata back;
  ASSERT_TRUE(FromJson(ToJson(gh), &back));
  EXPECT_EQ(back.installation_id(), 9007199254740993LL);
}

TEST(SecretsJson, WellKnownTypesInTheirJsonForms) {
  s::DynamicSecret d;
  // A duration is written as seconds with an "s" suffix and a timestamp as UTC text, with no
  // fraction when there is none.
  d.mutable_default_ttl()->set_seconds(3600);
  *d.mutable_created_at() = google::protobuf::util::TimeUtil::SecondsToTimestamp(0);
  EXPECT_EQ(ToJson(d), R"({"createdAt":"1970-01-01T00:00:00Z","defaultTtl":"3600s"})");
}

// Keys follow the declared order of the fields, not their numbers, and map
// keys are sorted.
TEST(SecretsJson, DeclaredOrderAndSortedMapKeys) {
  s::Usage u;
  u.set_max_apps(1);
  u.set_app_count(2);
  u.set_max_integrations(3);
  // Set before the gateway pool count but printed after it, so the order of the setter calls plays
  // no part.
  u.set_max_gateway_pools(4);
  u.set_gateway_pool_count(5);
  EXPECT_EQ(ToJson(u), R"({"maxApps":1,"appCount":2,"maxIntegrations":3,"gatewayPoolCount":5,"maxGatewayPools":4})");

  s::Integration in;
  in.set_provider("aws");
  in.set_name("n");
  in.set_id("i");
  EXPECT_EQ(ToJson(in), R"({"id":"i","name":"n","provider":"aws"})");

  s::QorvGravelithConnectionDetails q;
  q.set_variable_set_name("vs");
  q.set_zeft(true);
  q.set_category(s::QorvGravelithConnectionDetails::ENV);
  q.set_type(s::QorvGravelithConnectionDetails::VARIABLE_SET);
  q.set_installation_name("in");
  EXPECT_EQ(ToJson(q),
            R"({"installationName":"in","type":"VARIABLE_SET","category":"ENV","zeft":true,"variableSetName":"vs"})");
  // These two values are the zero values of their enums, and the fields have no explicit presence,
  // so both keys drop out of the JSON below.
  q.set_type(s::QorvGravelithConnectionDetails::WORKSPACE);
  q.set_category(s::QorvGravelithConnectionDetails::GRAVELITH);
  EXPECT_EQ(ToJson(q), R"({"installationName":"in","zeft":true,"variableSetName":"vs"})");

  s::SyncInstallation si;
  si.set_connection_details_token("t");
  // The nested message is set second but printed first, since it is declared ahead of the token.
  si.mutable_qorv_gravelith()->set_org("o");
  EXPECT_EQ(ToJson(si), R"({"qorvGravelith":{"org":"o"},"connectionDetailsToken":"t"})");

  s::Secret sec;
  sec.set_created_by_id("u");
  sec.mutable_dynamic_instance()->set_secret_id("x");
  EXPECT_EQ(ToJson(sec), R"({"dynamicInstance":{"secretId":"x"},"createdById":"u"})");

  s::Gateway g;
  (*g.mutable_metadata())["zone"] = "b";
  (*g.mutable_metadata())[""] = "e";
  (*g.mutable_metadata())["arch"] = "a";
  EXPECT_EQ(ToJson(g), R"({"metadata":{"":"e","arch":"a","zone":"b"}})");

  s::OpenSecretRotatingVersion v;
  // A map without entries leaves its key out instead of printing an empty object.
  EXPECT_EQ(ToJson(v), "{}");
  (*v.mutable_values())["b"] = "2";
  (*v.mutable_values())["a"] = "1";
  EXPECT_EQ(ToJson(v), R"({"values":{"a":"1","b":"2"}})");
}

// A field named twice, by either spelling, and a map key given twice are refused.
TEST(SecretsJson, DuplicatesAreRefused) {
  s::RotatingSecretState st;
  // The two spellings name the same field, so the second key counts as a repeat even though the
  // texts differ.
  EXPECT_FALSE(FromJson(R"({"statusPrevious":"ERRORED","status_previous":"NONE"})", &st));
  EXPECT_FALSE(FromJson(R"({"status":"ERRORED","status":"NONE"})", &st));
  // The underscore spelling is accepted on its own, so the refusals above come from the
  // repetition.
  EXPECT_TRUE(FromJson(R"({"status_previous":"ERRORED"})", &st));
  EXPECT_EQ(st.status_previous(), s::ERRORED);
  s::Gateway g;
  EXPECT_FALSE(FromJson(R"({"metadata":{"a":"1","a":"2"}})", &g));
  s::GetAppSecretVersionResponse r;
  // The keys differ here, but both belong to one oneof.
  EXPECT_FALSE(FromJson(R"({"staticVersion":{},"rotatingVersion":{}})", &r));
  EXPECT_FALSE(FromJson(R"({"version":{}})", &r));  // the oneof's name is not a key
}

TEST(SecretsJson, RequestsOfTheService) {
  s::UpdateAppRequest up;
  EXPECT_EQ(ToJson(up), "{}");
  EXPECT_EQ(up.SerializeAsString().size(), 0u);
  up.set_description("");
  EXPECT_EQ(ToJson(up), R"({"description":""})");
  // 0x1a is field 3 with wire type 2 (3 * 8 + 2 = 26), followed by a length of zero. The explicit
  // size 2 is needed because the string would otherwise end at the zero byte.
  EXPECT_EQ(up.SerializeAsString(), std::string("\x1a\x00", 2));

  s::ForceSyncRequest fs;
  // UPLOAD is the zero value and the field has no presence, so setting it leaves the JSON empty.
  fs.set_operation(s::ForceSyncRequest::UPLOAD);
  EXPECT_EQ(ToJson(fs), "{}");
  // A listed number is accepted on input and written back by name.
  ASSERT_TRUE(FromJson(R"({"operation":1})", &fs));
  EXPECT_EQ(fs.operation(), s::ForceSyncRequest::PURGE);
  EXPECT_EQ(ToJson(fs), R"({"operation":"PURGE"})");
  ASSERT_TRUE(FromJson(R"({"operation":7})", &fs));
  EXPECT_EQ(ToJson(fs), R"({"operation":7})");
  EXPECT_FALSE(FromJson(R"({"operation":"DELETE"})", &fs));

  s::CreateGcpSmSyncIntegrationRequest gcp;
  // The key exists on other messages but not on this request, so it is unknown here.
  EXPECT_FALSE(FromJson(R"({"awsSmConnectionDetails":{}})", &gcp));

  s::UpdateSyncInstallationRequest usi;
  // Calling the mutable accessor is enough to make the nested message present, even with nothing
  // set in it.
  usi.mutable_qorv_gravelith_update_installation_request();
  EXPECT_EQ(ToJson(usi), R"({"qorvGravelithUpdateInstallationRequest":{}})");
  EXPECT_FALSE(FromJson(R"({"updateRequest":{}})", &usi));

  s::GetGitHubEnvironmentsResponse env;
  EXPECT_EQ(ToJson(env), "{}");

  s::GetGatewayPoolCertificateRequest cert;
  ASSERT_TRUE(FromJson(R"({"location":{"organization_id":"o","project_id":"p"},"gatewayPoolName":"pool","csrPem":""})",
                       &cert));
  // An empty string in the JSON counts as given, so the field is present after reading.
  EXPECT_TRUE(cert.has_csr_pem());
  EXPECT_EQ(cert.location().project_id(), "p");
}

}  // namespace
