/*
 * Pins down the JSON that the shared records write and accept, byte for byte, and how they react
 * to bad input. Links are built by hand and marshalled, while statuses and regions are mostly read
 * from JSON first. Several tests put a known value in a record, or reuse one, to see whether a
 * read replaces the content or leaves it alone. A set error counts as true, so EXPECT_TRUE on
 * UnmarshalBinary expects a refusal.
 */
#include "qorv-sdk/clients/cloud-shared/models/models.h"

#include <gtest/gtest.h>

namespace qorvsdk::clients::cloudshared::models {
namespace {

// Takes a pointer so that a null link can be tested too. "ERR" keeps a failed result from being
// dereferenced and can't match any expected text.
std::string Bin(const QuillmarnCloudLocationLink* l) {
  auto r = restruntime::MarshalBinaryOf(l);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : "ERR";
}

TEST(LocationLink, MarshalBinaryExactBytes) {
  struct Case {
    std::string org, project, want;
  };
  // The second case has an empty organization, whose key must vanish instead of being written as
  // "".
  std::vector<Case> cases = {
      {"o1", "j1",
       R"({"id":"p1","location":{"organization_id":"o1","project_id":"j1"},"type":"quillmarn.secrets.gateway-pool"})"},
      {"", "j1", R"({"id":"p1","location":{"project_id":"j1"},"type":"quillmarn.secrets.gateway-pool"})"},
  };
  for (const auto& c : cases) {
    QuillmarnCloudLocationLink l;
    l.ID = "p1";
    l.Type = "quillmarn.secrets.gateway-pool";
    l.Location = std::make_shared<QuillmarnCloudLocationLocation>();
    l.Location->OrganizationID = c.org;
    l.Location->ProjectID = c.project;
    EXPECT_EQ(Bin(&l), c.want);
    // The method must give the same bytes as the free function that Bin calls.
    auto m = l.MarshalBinary();
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(*m, c.want);
  }
  QuillmarnCloudLocationLink empty;
  EXPECT_EQ(Bin(&empty), "{}");
  // A null link and an empty link differ: the first gives no text at all, the second "{}".
  EXPECT_EQ(Bin(nullptr), "");
  QuillmarnCloudLocationLink full;
  full.Description = "d";
  full.UUID = "u";
  full.Location = std::make_shared<QuillmarnCloudLocationLocation>();
  full.Location->Region = std::make_shared<QuillmarnCloudLocationRegion>();
  full.Location->Region->Provider = "aws";
  EXPECT_EQ(Bin(&full), R"({"description":"d","location":{"region":{"provider":"aws"}},"uuid":"u"})");
}

TEST(RPCStatus, JSONForms) {
  GoogleRPCStatus empty;
  EXPECT_EQ(*empty.MarshalBinary(), R"({"details":null})");

  GoogleRPCStatus s;
  ASSERT_FALSE(s.UnmarshalBinary(R"({"code":5,"message":"not found"})"));
  EXPECT_EQ(s.Code, 5);
  EXPECT_EQ(s.Message, "not found");
  EXPECT_FALSE(s.Details.has_value());
  // RefText puts "&" before the record, and the missing details print as [].
  EXPECT_EQ(restruntime::RefText(std::make_shared<GoogleRPCStatus>(s)), "&{Code:5 Details:[] Message:not found}");

  // The status still holds code 5 and a message from the read above; this answer has neither, so
  // both must be cleared.
  ASSERT_FALSE(s.UnmarshalBinary(R"({"details":[{"type_url":"t","value":"YWJj"}]})"));
  ASSERT_TRUE(s.Details.has_value());
  ASSERT_EQ(s.Details->size(), 1u);
  EXPECT_EQ((*s.Details)[0]->Value, "abc");
  EXPECT_EQ(s.Code, 0);  // whole content replaced
  EXPECT_EQ(*s.MarshalBinary(), R"({"details":[{"type_url":"t","value":"YWJj"}]})");

  struct Bad {
    std::string json;
  };
  // In order: a character outside the base64 alphabet, base64 missing its padding, a code beyond
  // 32 bits, a code given as text, and input that isn't JSON.
  for (const std::string bad : {R"({"details":[{"value":"YW*j"}]})", R"({"details":[{"value":"YWJ"}]})",
                                R"({"code":4294967296})", R"({"code":"5"})", "not json"}) {
    GoogleRPCStatus keep;
    keep.Message = "kept";
    EXPECT_TRUE(keep.UnmarshalBinary(bad)) << bad;
    EXPECT_EQ(keep.Message, "kept") << bad;
  }
}

TEST(Region, UnmarshalBinaryStripsNULs) {
  QuillmarnCloudLocationRegion r;
  // The length is needed because the text starts with NULs. It counts 2 NULs, 39 characters of
  // JSON and 1 NUL, which makes 42; the literal's own terminator is not included.
  ASSERT_FALSE(r.UnmarshalBinary(std::string("\0\0{\"provider\":\"aws\",\"region\":\"us-east-1\"}\0", 42)));
  EXPECT_EQ(r.Provider, "aws");
  EXPECT_EQ(r.Region, "us-east-1");
  EXPECT_TRUE(r.UnmarshalBinary("nope"));
  // The failed read before this must not have touched the region.
  EXPECT_EQ(r.Provider, "aws");
}

// The shared models read and write through the model runtime every REST
// model uses: <, > and & escaped, text that is not UTF-8 written as U+FFFD
// (never an abort), keys matched in any letter case.
TEST(LocationLink, TheModelRuntimeOfEveryModel) {
  QuillmarnCloudLocationLink l;
  l.ID = "a<b>&\xff";
  l.Location = std::make_shared<QuillmarnCloudLocationLocation>();
  l.Location->ProjectID = "p\xe2\x80\xa8";
  auto m = l.MarshalBinary();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, R"({"id":"a\u003cb\u003e\u0026\ufffd","location":{"project_id":"p\u2028"}})");

  QuillmarnCloudLocationLink r;
  // Both spellings of the project key match the same member, and the later one, "p2", is kept.
  ASSERT_FALSE(r.UnmarshalBinary(R"({"ID":"x","Location":{"Project_ID":"p1","project_id":"p2"},"TYPE":"t"})"));
  EXPECT_EQ(r.ID, "x");
  EXPECT_EQ(r.Type, "t");
  ASSERT_TRUE(r.Location);
  EXPECT_EQ(r.Location->ProjectID, "p2");
}

TEST(Enums, Validate) {
  QuillmarnCloudOperationOperationState running{"RUNNING"};
  EXPECT_FALSE(running.Validate(nullptr));
  QuillmarnCloudOperationOperationState lower{"running"};
  auto err = lower.Validate(nullptr);
  ASSERT_TRUE(err);
  // The message starts with a space because the field name before it is empty when an enumeration
  // is checked on its own.
  EXPECT_EQ(err.Message(), " in body should be one of [PENDING RUNNING DONE QUEUED]");
  auto ve = base::As<restruntime::ValidationError>(err);
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->code(), 606);
  EXPECT_EQ(ve->in(), "body");
  EXPECT_FALSE(lower.ContextValidate(base::Context::Background(), nullptr));
  EXPECT_FALSE(GoogleProtobufNullValue{"NULL_VALUE"}.Validate(nullptr));
  EXPECT_TRUE(GoogleProtobufNullValue{"null_value"}.Validate(nullptr));
  // Pointer() copies without checking, so even a refused value passes through unchanged.
  EXPECT_EQ(lower.Pointer()->value, "running");
}

}  // namespace
}  // namespace qorvsdk::clients::cloudshared::models
