/*
 * Pins how the location messages behave in JSON, in binary form and in the descriptor pool, and
 * what the UUID rule accepts. FullLink supplies a populated link and JSON turns a message into
 * text, which the tests compare with literals. One test also sends that text through Python's
 * protobuf runtime, passing the schema and data as files in the test's temporary directory, and
 * reads the result back.
 */
#include "location/location.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "service-support/validation/validation.h"

namespace location {
namespace {

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and an empty
// string is returned, which matches none of the expected texts.
std::string JSON(const google::protobuf::Message& m) {
  auto r = MarshalJSON(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "";
}

Link FullLink() {
  Link l;
  l.set_type("quillmarn.secrets.gateway-pool");
  l.set_id("p1");
  l.set_description("pool");
  l.set_internal_id("i1");
  // The first mutable_location() creates the submessage and later calls return the same one, so
  // these lines fill a single Location.
  l.mutable_location()->set_organization_id("o1");
  l.mutable_location()->set_project_id("j1");
  l.mutable_location()->mutable_region()->set_provider("aws");
  l.mutable_location()->mutable_region()->set_region("us-east-1");
  return l;
}

TEST(LocationMessages, JSONForms) {
  Link empty;
  EXPECT_EQ(JSON(empty), "{}");
  // Unset fields take no bytes, so an empty message serialises to an empty string.
  EXPECT_EQ(empty.SerializeAsString(), "");

  Link internal;
  internal.set_internal_id("x");
  EXPECT_EQ(JSON(internal), R"({"internalId":"x"})");

  // The key styles differ on purpose: internal_id is written as internalId by the default mapping,
  // while organization_id and project_id keep their underscores, which takes an explicit JSON name
  // in the schema.
  EXPECT_EQ(JSON(FullLink()),
            R"({"type":"quillmarn.secrets.gateway-pool","location":{"organization_id":"o1","project_id":"j1",)"
            R"("region":{"provider":"aws","region":"us-east-1"}},"description":"pool","id":"p1","internalId":"i1"})");

  struct Case {
    std::string json;
    std::string want_internal_id, want_project;
    bool ok;
  };
  // The reader takes a field's JSON name or its schema name, so internalId and internal_id both
  // work. For project_id the two are the same, so projectId is an unknown key: it is dropped and
  // the project stays empty. A number for a string field and cut-off JSON are errors.
  std::vector<Case> cases = {
      {R"({"internal_id":"a"})", "a", "", true},
      {R"({"internalId":"b","location":{"projectId":"p"}})", "b", "", true},  // not a name of the field
      {R"({"unknown":1,"location":{"project_id":"p","other":{}}})", "", "p", true},
      {R"({"id":5})", "", "", false},
      {R"({"id":)", "", "", false},
  };
  for (const auto& c : cases) {
    Link l;
    auto err = UnmarshalJSON(c.json, &l);
    EXPECT_EQ(err.ok(), c.ok) << c.json << " " << err.Message();
    if (c.ok) {
      EXPECT_EQ(l.internal_id(), c.want_internal_id) << c.json;
      EXPECT_EQ(l.location().project_id(), c.want_project) << c.json;
    }
  }
}

TEST(LocationMessages, AbsentGettersAnswerEmpty) {
  Link l;
  EXPECT_EQ(l.location().region().provider(), "");
  EXPECT_EQ(l.location().organization_id(), "");
  // Checked after the reads above to show that const getters return defaults without creating the
  // submessage.
  EXPECT_FALSE(l.has_location());
}

TEST(LocationMessages, RegisteredByFullName) {
  auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const char* n : {"quillmarn.cloud.internal.location.Location", "quillmarn.cloud.internal.location.Region",
                        "quillmarn.cloud.internal.location.Link"}) {
    EXPECT_NE(pool->FindMessageTypeByName(n), nullptr) << n;
  }
  EXPECT_NE(pool->FindFileByName("quillmarn/cloud/internal/location/location.proto"), nullptr);
}

// The JSON form matches an independent protobuf runtime reading the same schema.
TEST(LocationMessages, MatchesPythonProtobuf) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  google::protobuf::FileDescriptorSet set;
  // Only this one schema file goes into the set. If it gained an import, the imported file would
  // have to be added too.
  Link::descriptor()->file()->CopyTo(set.add_file());
  std::string dir = ::testing::TempDir();
  std::string desc = dir + "/location_desc.pb", in = dir + "/location_in.json", out = dir + "/location_out.json",
              script = dir + "/location_check.py";
  // Each temporary stream is closed at the end of its statement, so the files are complete on disk
  // before Python opens them.
  std::ofstream(desc, std::ios::binary) << set.SerializeAsString();
  std::ofstream(in) << JSON(FullLink());
  // The arguments are the descriptor set, the input JSON and the output path. The script exits
  // with 1 if Python's view of the message differs from the input, and otherwise writes its own
  // JSON.
  std::ofstream(script) << R"(
import json, sys
from google.protobuf import descriptor_pb2, descriptor_pool, json_format, message_factory
fds = descriptor_pb2.FileDescriptorSet.FromString(open(sys.argv[1], 'rb').read())
pool = descriptor_pool.DescriptorPool()
for f in fds.file:
    pool.Add(f)
cls = message_factory.MessageFactory(pool).GetPrototype(pool.FindMessageTypeByName('quillmarn.cloud.internal.location.Link'))
text = open(sys.argv[2]).read()
m = json_format.Parse(text, cls())
if json_format.MessageToDict(m) != json.loads(text):
    print('mismatch', json_format.MessageToDict(m), json.loads(text))
    sys.exit(1)
open(sys.argv[3], 'w').write(json_format.MessageToJson(m))
)";
  std::string cmd = "/usr/bin/python3 " + script + " " + desc + " " + in + " " + out;
  // Any Python error also gives a non-zero status, so a missing protobuf module fails the test
  // rather than skipping it.
  ASSERT_EQ(system(cmd.c_str()), 0);
  std::ifstream f(out);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string back((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Link l;
  ASSERT_TRUE(UnmarshalJSON(back, &l).ok());
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(l, FullLink())) << back;
  // Equal messages do not prove equal spelling, since the reader would accept internal_id as well;
  // the names are therefore checked in the text.
  EXPECT_NE(back.find("\"organization_id\""), std::string::npos);
  EXPECT_NE(back.find("\"internalId\""), std::string::npos);
}

TEST(Helpers, UUIDOrWildcardRule) {
  namespace sv = servicesupport::validation;
  // Validate returns an error or nothing, so false means the value passed.
  EXPECT_FALSE(UUIDOrWildcardRule()->Validate(sv::Value::Text("-")));
  EXPECT_FALSE(UUIDOrWildcardRule()->Validate(sv::Value::Text(kFixedUUID)));
  EXPECT_TRUE(UUIDOrWildcardRule()->Validate(sv::Value::Text("x")));
}

}  // namespace
}  // namespace location
