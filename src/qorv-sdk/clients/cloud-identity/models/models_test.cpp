/*
 * Checks the identity records from the outside: JSON goes in through UnmarshalBinary, and the
 * tests compare the fields, the validation messages or the bytes that MarshalBinary returns. An
 * error value counts as true when it is set, so EXPECT_FALSE on a call means that it succeeded.
 * Most expectations are exact texts, so a change in key order, list order or message wording fails
 * here. Validation is called with a null format registry.
 */
#include "qorv-sdk/clients/cloud-identity/models/models.h"

#include <gtest/gtest.h>

namespace qorvsdk::clients::cloudidentity::models {
namespace {

// Turns "no error" into an empty text, so the table below can state success and failure in one
// column.
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

TEST(Validate, PrincipalTypeTexts) {
  // The allowed values appear in the message in the order of the enumeration's list, separated by
  // spaces.
  const std::string list = "[PRINCIPAL_TYPE_UNSPECIFIED PRINCIPAL_TYPE_USER PRINCIPAL_TYPE_SERVICE "
                           "PRINCIPAL_TYPE_GROUP PRINCIPAL_TYPE_INTERNAL_OPERATOR]";
  struct Case {
    std::string json, want;
  };
  // The heading "validation failure list:" appears twice because two records each collect their
  // errors, the principal and then the answer around it. An unknown text, the wrong letter case
  // and an empty text are all refused, while a missing type passes.
  std::vector<Case> cases = {
      {R"({"principal":{"type":"PRINCIPAL_TYPE_ROBOT"}})",
       "validation failure list:\nvalidation failure list:\nprincipal.type in body should be one of " + list},
      {R"({"principal":{"type":"principal_type_user"}})",
       "validation failure list:\nvalidation failure list:\nprincipal.type in body should be one of " + list},
      {R"({"principal":{"type":""}})",
       "validation failure list:\nvalidation failure list:\nprincipal.type in body should be one of " + list},
      {R"({"principal":{"id":"p1"}})", ""},
      {R"({"principal":{"service":{},"user":{}}})", ""},
      {R"({"principal":{"type":"PRINCIPAL_TYPE_SERVICE","group":{"created_at":"2024-05-01T10:00:00Z","updated_at":"2024-05-02"}}})", ""},
  };
  for (const auto& c : cases) {
    QuillmarnCloudIamGetCallerIdentityResponse r;
    ASSERT_FALSE(r.UnmarshalBinary(c.json)) << c.json;
    EXPECT_EQ(Msg(r.Validate(nullptr)), c.want) << c.json;
    // This holds even for the cases that Validate refuses, because an enumeration's
    // ContextValidate always returns no error.
    EXPECT_FALSE(r.ContextValidate(base::Context::Background(), nullptr)) << c.json;
  }
}

TEST(Validate, IdentityTypesReportsFirstFailingElement) {
  QuillmarnCloudIamUserPrincipal u;
  // Element 0 is allowed, while 1 and 2 are not. Only element 1 may show up in the message, which
  // proves that checking stops at the first failure.
  ASSERT_FALSE(u.UnmarshalBinary(R"({"identity_types":["UNSET","NOPE","ALSO_NOPE"]})"));
  auto err = u.Validate(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "validation failure list:\nidentity_types.1 in body should be one of [UNSET SOCIAL_GITHUB EMAIL_PASSWORD "
            "SAMLP QUILLMARN_SSO]");
  // The error returned is the collected list; As reaches the single ValidationError inside it,
  // which carries the field path and the code.
  auto ve = base::As<restruntime::ValidationError>(err);
  ASSERT_TRUE(ve);
  EXPECT_EQ(ve->name(), "identity_types.1");
  EXPECT_EQ(ve->code(), 606);
}

TEST(JSON, MarshalForms) {
  EXPECT_EQ(*QuillmarnCloudIamPrincipal{}.MarshalBinary(), R"({"group_ids":null})");
  EXPECT_EQ(*QuillmarnCloudIamServicePrincipal{}.MarshalBinary(), R"({"created_at":"0001-01-01T00:00:00.000Z"})");
  // A null record gives an empty text, not "null". The type must be spelled out because nullptr
  // alone can't tell the template which record is meant.
  EXPECT_EQ(*restruntime::MarshalBinaryOf<QuillmarnCloudIamPrincipal>(nullptr), "");
  QuillmarnCloudIamServicePrincipal sp;
  // NUL bytes around the JSON, one before and two after, must not stop the read. They are added as
  // counted strings because a plain literal would end at the first NUL.
  ASSERT_FALSE(sp.UnmarshalBinary(std::string(1, '\0') + R"({"created_at":"2024-05-01T10:00:00.123456+0200","id":"x"})" +
                                  std::string(2, '\0')));
  // The fraction .123456 is cut to three digits, and the offset +0200 is kept, not converted to
  // UTC, and gains a colon.
  EXPECT_EQ(*sp.MarshalBinary(), R"({"created_at":"2024-05-01T10:00:00.123+02:00","id":"x"})");
}

TEST(JSON, DateTimeDecoding) {
  struct Case {
    std::string created_at, want;
    bool ok;
  };
  // A time without a zone is read as UTC, and a date alone as its midnight. An empty text gives
  // the start of 1970, not the year 1 that a fresh record holds.
  std::vector<Case> cases = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000Z", true},
      {"2024-05-01T10:00:00.123456+0200", "2024-05-01T10:00:00.123+02:00", true},
      {"2024-05-01 10:00:00", "2024-05-01T10:00:00.000Z", true},
      {"2024-05-01", "2024-05-01T00:00:00.000Z", true},
      {"", "1970-01-01T00:00:00.000Z", true},
      {"05/01/2024", "", false},
  };
  for (const auto& c : cases) {
    QuillmarnCloudIamServicePrincipal sp;
    // Set before the read so that the failing case can show that a refused answer leaves the
    // record as it was.
    sp.ID = "kept";
    auto err = sp.UnmarshalBinary(R"({"created_at":")" + c.created_at + R"("})");
    EXPECT_EQ(!err, c.ok) << c.created_at;
    if (c.ok) {
      EXPECT_EQ(sp.CreatedAt.String(), c.want);
      EXPECT_FALSE(sp.Validate(nullptr));
    } else {
      EXPECT_EQ(sp.ID, "kept");
    }
  }
  QuillmarnCloudIamGroup g;
  // 4294967296 is 2^32, beyond the int32_t member, so the whole read fails.
  EXPECT_TRUE(g.UnmarshalBinary(R"({"member_count":4294967296})"));
  EXPECT_TRUE(g.UnmarshalBinary("not json"));
  EXPECT_FALSE(g.Validate(nullptr));
}

// The identity models read and write through the model runtime every REST
// model uses: keys matched in any letter case, text that is not UTF-8 read
// and written as U+FFFD, <, > and & escaped.
TEST(JSON, TheModelRuntimeOfEveryModel) {
  QuillmarnCloudIamGetCallerIdentityResponse r;
  // An ordinary literal, not a raw one, so that \xff becomes the single byte 0xFF, which never
  // occurs in valid UTF-8.
  ASSERT_FALSE(r.UnmarshalBinary("{\"Principal\":{\"Service\":{\"Organization_ID\":\"o\xff\",\"PROJECT_ID\":\"<p>\"}}}"));
  ASSERT_TRUE(r.Principal && r.Principal->Service);
  // The bytes EF BF BD are U+FFFD in UTF-8: one bad byte became one replacement character.
  EXPECT_EQ(r.Principal->Service->OrganizationID, "o\xef\xbf\xbd");
  EXPECT_EQ(r.Principal->Service->ProjectID, "<p>");
  QuillmarnCloudIamServicePrincipal sp;
  sp.Name = "a&b\xc0";
  EXPECT_EQ(*sp.MarshalBinary(), R"({"created_at":"0001-01-01T00:00:00.000Z","name":"a\u0026b\ufffd"})");
}

TEST(Enums, PointerAndLists) {
  QuillmarnCloudIamSSOType t{"OIDC"};
  EXPECT_FALSE(t.Validate(nullptr));
  EXPECT_EQ(t.Pointer()->value, "OIDC");
  // Vectors compare element by element, so the order of the list is checked as well as its
  // content.
  EXPECT_EQ(QuillmarnCloudIamOrganizationInvitationState::Values(), (std::vector<std::string>{"PENDING", "ACCEPTED"}));
  // The comparison respects letter case, so the lower-case text is refused.
  EXPECT_TRUE(QuillmarnCloudIamServicePrincipalKeyState{"active"}.Validate(nullptr));
}

}  // namespace
}  // namespace qorvsdk::clients::cloudidentity::models
