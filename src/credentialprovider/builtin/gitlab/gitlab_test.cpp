/*
 * Runs the provider through its factory and the service interface, as a caller would. The first
 * test feeds Validate with JSON requests from a table and compares code and message; the second
 * calls the remaining steps and checks that their answers stay empty.
 */
#include "credentialprovider/builtin/gitlab/gitlab.h"

#include <gtest/gtest.h>

namespace gitlab = credentialprovider::builtin::gitlab;
namespace credentials = credentialprovider::proto::credentials;

namespace {

TEST(GitLab, Validate) {
  struct Case {
    std::string request;  // ValidateRequest JSON
    base::Code code;
    std::string message;  // exact, or prefix when it ends in ": "
  };
  // The rows go from a missing token, through values of the wrong type, to accepted requests. The
  // last two show that unknown members are ignored and that member names match in any letter case.
  std::vector<Case> cases = {
      {R"({})", base::Code::InvalidArgument, "access token is required"},
      {R"({"providerConfig":{}})", base::Code::InvalidArgument, "access token is required"},
      {R"({"providerConfig":{"access_token":{"token":""}}})", base::Code::InvalidArgument, "access token is required"},
      {R"({"providerConfig":{"access_token":"glpat"}})", base::Code::DataLoss,
       "failed to unmarshal Gitlab provider configuration: "},
      {R"({"providerConfig":{"access_token":{"token":5}}})", base::Code::DataLoss,
       "failed to unmarshal Gitlab provider configuration: "},
      {R"({"providerConfig":{"access_token":{"token":"glpat-x"},"url":"https://x","other":[1]},
           "credentialType":"anything","credentialConfig":{"a":1}})",
       base::Code::OK, ""},
      {R"({"providerConfig":{"Access_Token":{"TOKEN":"glpat-x"}}})", base::Code::OK, ""},
  };
  auto p = *gitlab::NewCredentialProvider();
  for (const auto& c : cases) {
    credentials::ValidateRequest req;
    // UnmarshalJSON returns an error that reads as false on success. A request that does not parse
    // is a mistake in the table, so the test stops.
    ASSERT_FALSE(credentials::UnmarshalJSON(c.request, &req)) << c.request;
    auto r = p->Validate(base::Context(), req);
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << c.request;
    // A success carries no status, so there is no message to compare.
    if (c.code == base::Code::OK) continue;
    auto st = base::StatusOf(r.error());
    ASSERT_TRUE(st);
    if (c.message.ends_with(": ")) {
      EXPECT_TRUE(st->message().starts_with(c.message)) << st->message();
      EXPECT_GT(st->message().size(), c.message.size()) << "carries the decoder's text";
    } else {
      EXPECT_EQ(st->message(), c.message);
    }
  }
}

TEST(GitLab, StepsSucceedWithoutReadingTheRequest) {
  auto p = *gitlab::NewCredentialProvider();
  base::Context ctx;
  credentials::StageRequest stage;
  auto s = p->Stage(ctx, stage);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->has_credential_set());
  credentials::CommitRequest commit;
  // The set is filled so that a Commit which echoed its input would be noticed below.
  commit.mutable_credential_set()->mutable_values()->insert({"a", "b"});
  auto c = p->Commit(ctx, commit);
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_credential_set());
  auto t = p->Test(ctx, credentials::TestRequest());
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->active());
  EXPECT_TRUE(p->Revoke(ctx, credentials::RevokeRequest()).ok());
  // The provider does not override Describe, so this answer comes from the Unimplemented base
  // class.
  auto d = p->Describe(ctx, credentials::DescribeRequest());
  EXPECT_EQ(base::CodeOf(d.error()), base::Code::Unimplemented);
  EXPECT_EQ(base::StatusOf(d.error())->message(), "method Describe not implemented");
}

}  // namespace
