// Wire and JSON forms of the secrets schema records, one record per file,
// cross-checked with Debian's python3-protobuf.
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "secrets-schema/testing/samples.h"

namespace {

namespace s = quillmarn::cloud::internal::secrets;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

std::string ToJson(const Message& m) {
  std::string out;
  auto st = google::protobuf::util::MessageToJsonString(m, &out);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return out;
}

bool FromJson(const std::string& json, Message* m) {
  return google::protobuf::util::JsonStringToMessage(json, m).ok();
}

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
  if (!seen->insert(f->name()).second) return;
  for (int i = 0; i < f->dependency_count(); ++i) Collect(f->dependency(i), seen, out);
  f->CopyTo(out->add_file());
}

std::vector<std::string> RunPeer(const std::vector<std::unique_ptr<Message>>& msgs,
                                 const std::vector<std::string>& jsons) {
  google::protobuf::FileDescriptorSet set;
  std::set<std::string> seen;
  for (const auto& m : msgs) Collect(m->GetDescriptor()->file(), &seen, &set);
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
  for (size_t i = 0; i < msgs.size(); ++i) {
    in += msgs[i]->GetDescriptor()->full_name() + "\t" + Hex(msgs[i]->SerializeAsString()) + "\t" + jsons[i] + "\n";
  }
  if (write(ifd, in.data(), in.size()) != static_cast<ssize_t>(in.size())) return {};
  close(ifd);
  std::string cmd = std::string("/usr/bin/python3 ") + TRESK_SOURCE_DIR + "/src/secrets-schema/testdata/pbpeer.py " +
                    dpath + " < " + ipath + " 2>&1";
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p) {
    char buf[65536];
    while (fgets(buf, sizeof buf, p)) {
      std::string line(buf);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(line);
    }
    pclose(p);
  }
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
    ASSERT_TRUE(back->ParseFromString(m->SerializeAsString()));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
    // JSON form.
    std::string json = ToJson(*m);
    std::unique_ptr<Message> fromjson(m->New());
    ASSERT_TRUE(FromJson(json, fromjson.get())) << json;
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *fromjson)) << json;
    jsons.push_back(json);
  }
  EXPECT_EQ(files.size(), 14u);  // every file but billing, whose enum Usage carries, and the document options
  auto peer = RunPeer(samples, jsons);
  ASSERT_EQ(peer.size(), samples.size()) << (peer.empty() ? "" : peer.back());
  for (size_t i = 0; i < peer.size(); ++i) {
    EXPECT_EQ(peer[i], "OK") << samples[i]->GetDescriptor()->full_name() << " " << jsons[i];
  }
}

// Explicit presence survives the wire form: an optional field set to its
// zero value is still present after decoding, and absent stays absent.
TEST(SecretsJson, ExplicitPresenceSurvivesTheWire) {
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
  u.set_access_api_limit(0);
  EXPECT_EQ(ToJson(u), R"({"accessApiLimit":0})");
  EXPECT_EQ(u.access_api_limit(), 0);
}

TEST(SecretsJson, OneofHoldsOneMember) {
  s::Secret secret;
  secret.mutable_rotating_version()->set_version(1);
  EXPECT_FALSE(secret.has_static_version());
  EXPECT_FALSE(secret.has_dynamic_instance());
  secret.mutable_static_version()->set_version(2);
  EXPECT_FALSE(secret.has_rotating_version());
  EXPECT_EQ(secret.version_case(), s::Secret::kStaticVersion);

  // Two members of one oneof in JSON are refused.
  s::SyncIntegration si;
  EXPECT_FALSE(FromJson(R"({"ghRepoConnectionDetails":{},"awsSmConnectionDetails":{}})", &si));
}

// Unlisted enum numbers stay numbers; names that the enum lacks are refused.
TEST(SecretsJson, OpenEnums) {
  s::Gateway g;
  g.set_status(static_cast<s::Gateway::Status>(6));
  s::Gateway back;
  ASSERT_TRUE(back.ParseFromString(g.SerializeAsString()));
  EXPECT_EQ(back.status(), 6);
  EXPECT_EQ(ToJson(back), R"({"status":6})");

  s::RotatingSecretState st;
  EXPECT_TRUE(FromJson(R"({"status":"ROTATION_STARTING","statusPrevious":16})", &st));
  EXPECT_EQ(st.status(), s::ROTATION_STARTING);
  EXPECT_EQ(st.status_previous(), 16);
  EXPECT_FALSE(FromJson(R"({"status":"ROTATION_PAUSED"})", &st));
}

// Keys that a record does not define are refused, by JSON name or field name,
// reserved names included; both spellings of a defined field are accepted.
TEST(SecretsJson, UnknownKeysAreRefused) {
  struct Case {
    std::unique_ptr<Message> msg;
    std::string json;
    bool ok;
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<s::Secret>(), R"({"secret_version":1})", false});
  cases.push_back({std::make_unique<s::Secret>(), R"({"secretVersion":1})", false});
  cases.push_back({std::make_unique<s::Secret>(), R"({"created_by_id":"u"})", true});
  cases.push_back({std::make_unique<s::Secret>(), R"({"createdById":"u"})", true});
  cases.push_back({std::make_unique<s::GhAppMetadata>(), R"({"repositories":[]})", false});
  cases.push_back({std::make_unique<s::SyncConfig_Gitlab>(), R"({"groupID":"1"})", false});
  cases.push_back({std::make_unique<s::UpdateDynamicSecretRequest>(), R"({"integrationName":"x"})", false});
  cases.push_back({std::make_unique<s::Principal>(), R"({"id":"1","role":"admin"})", false});
  cases.push_back({std::make_unique<s::TwilioStaticCredentialsResponse>(), R"({"apiKeySecret":"x"})", false});
  cases.push_back({std::make_unique<s::RotateSecretResponse>(), R"({"name":"x"})", false});
  cases.push_back({std::make_unique<s::RotateSecretResponse>(), R"({})", true});
  // Keys of the embedded location are those of its own schema.
  cases.push_back({std::make_unique<s::ListDynamicSecretsRequest>(),
                   R"({"location":{"organization_id":"o","project_id":"p","bogus":1},"appName":"a"})", false});
  cases.push_back({std::make_unique<s::ListDynamicSecretsRequest>(),
                   R"({"location":{"organization_id":"o","project_id":"p"},"appName":"a","pagination":{"page_size":5}})",
                   true});
  for (auto& c : cases) {
    EXPECT_EQ(FromJson(c.json, c.msg.get()), c.ok) << c.msg->GetDescriptor()->full_name() << " " << c.json;
  }
}

TEST(SecretsJson, SixtyFourBitNumbersAreStrings) {
  s::GhAppMetadata gh;
  gh.set_installation_id(9007199254740993LL);
  EXPECT_EQ(ToJson(gh), R"({"installationId":"9007199254740993"})");
  s::GhAppMetadata back;
  ASSERT_TRUE(FromJson(ToJson(gh), &back));
  EXPECT_EQ(back.installation_id(), 9007199254740993LL);
}

TEST(SecretsJson, WellKnownTypesInTheirJsonForms) {
  s::DynamicSecret d;
  d.mutable_default_ttl()->set_seconds(3600);
  *d.mutable_created_at() = google::protobuf::util::TimeUtil::SecondsToTimestamp(0);
  EXPECT_EQ(ToJson(d), R"({"createdAt":"1970-01-01T00:00:00Z","defaultTtl":"3600s"})");
}

}  // namespace
