/*
 * Checks how a context becomes a principal record, along both routes by which a Sigilet gets
 * there. The first two tests attach a Sigilet directly with NewContext, or none at all, and look
 * at the copied fields and the error. The last one attaches a signed token and a key source
 * instead, so the Sigilet has to be read out of the token's claims after its signature is checked.
 */
#include "internal/service/iam/iam.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "identity-api/internal/sigilet/fixtures.h"
#include "identity-token/sigilet.h"

namespace internal::service::iam {
namespace {

using quillmarn::cloud::internal::iam::Principal;
using quillmarn::cloud::internal::iam::Sigilet;

// Each block fills one Sigilet and the texts expected from it; the expected id is not listed,
// since the loop takes it from the Sigilet itself.
TEST(GetPrincipalFromContext, ByKind) {
  struct Case {
    std::string name;
    Sigilet sigilet;
    std::string want_type, want_name, want_email;
  };
  std::vector<Case> cases;
  {
    Sigilet s;
    s.mutable_principal()->set_id("u-1");
    s.mutable_principal()->set_type(Principal::TYPE_USER);
    s.mutable_principal()->mutable_user()->set_full_name("Ada Lovelace");
    s.mutable_principal()->mutable_user()->set_email("ada@example.com");
    cases.push_back({"user", s, "TYPE_USER", "Ada Lovelace", "ada@example.com"});
  }
  {
    Sigilet s;
    s.mutable_principal()->set_id("sp-1");
    s.mutable_principal()->set_type(Principal::TYPE_SERVICE);
    s.mutable_principal()->mutable_service()->set_name("deployer");
    cases.push_back({"service", s, "TYPE_SERVICE", "deployer", ""});
  }
  {
    Sigilet s;
    s.mutable_principal()->set_id("op-1");
    s.mutable_principal()->set_type(Principal::TYPE_INTERNAL_OPERATOR);
    s.mutable_principal()->mutable_internal_operator()->set_id("oncall");
    cases.push_back({"operator", s, "TYPE_INTERNAL_OPERATOR", "oncall", ""});
  }
  {
    Sigilet s;
    s.mutable_principal()->set_id("anon");
    // An anonymous caller is no error: the id and the kind are kept, and name and e-mail stay
    // empty.
    s.mutable_principal()->set_type(Principal::TYPE_ANONYMOUS);
    cases.push_back({"anonymous", s, "TYPE_ANONYMOUS", "", ""});
  }
  {
    // The type says user, the details hold a service principal.
    Sigilet s;
    s.mutable_principal()->set_id("x");
    s.mutable_principal()->set_type(Principal::TYPE_USER);
    s.mutable_principal()->mutable_service()->set_name("not-a-user");
    cases.push_back({"mismatch", s, "TYPE_USER", "", ""});
  }
  {
    Sigilet s;
    s.mutable_principal()->set_id("g-1");
    s.mutable_principal()->set_type(Principal::TYPE_GROUP);
    // Group details are present here, yet nothing from them is copied, because the kind has no
    // case of its own.
    s.mutable_principal()->mutable_group();
    cases.push_back({"group", s, "TYPE_GROUP", "", ""});
  }
  {
    // A user with no details at all.
    Sigilet s;
    s.mutable_principal()->set_id("u-2");
    s.mutable_principal()->set_type(Principal::TYPE_USER);
    cases.push_back({"user without details", s, "TYPE_USER", "", ""});
  }
  {
    Sigilet s;
    s.mutable_principal()->set_id("n");
    // The cast puts a number without an enumeration name into the message; its kind then reads as
    // the decimal text "42".
    s.mutable_principal()->set_type(static_cast<Principal::Type>(42));
    cases.push_back({"unlisted", s, "42", "", ""});
  }
  for (const auto& c : cases) {
    auto ctx = identitytoken::NewContext(base::Context::Background(), c.sigilet);
    auto p = GetPrincipalFromContext(ctx);
    // Stops the test on an error, because the lines below dereference the result.
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().Message();
    EXPECT_EQ(p->id(), c.sigilet.principal().id()) << c.name;
    EXPECT_EQ(p->type(), c.want_type) << c.name;
    EXPECT_EQ(p->name(), c.want_name) << c.name;
    EXPECT_EQ(p->email(), c.want_email) << c.name;
  }
}

TEST(GetPrincipalFromContext, NoSigilet) {
  auto p = GetPrincipalFromContext(base::Context::Background());
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Message(),
            "failed to read sigilet: rpc error: code = Unauthenticated desc = no sigilet attached to the given context");
  // The status code must survive the added "failed to read sigilet" prefix, so that callers can
  // still tell an unauthenticated request apart.
  EXPECT_EQ(base::CodeOf(p.error()), base::Code::Unauthenticated);

  // A Sigilet without a principal: the empty principal of kind "TYPE_UNSET".
  auto empty = GetPrincipalFromContext(identitytoken::NewContext(base::Context::Background(), Sigilet()));
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(empty->id(), "");
  EXPECT_EQ(empty->type(), "TYPE_UNSET");
  EXPECT_EQ(empty->name(), "");
  EXPECT_EQ(empty->email(), "");
}

// A key source with a single entry: the test key id gives PublicKey1 whichever key signed the
// token, so a signature made with PrivateKey2 does not verify.
class FixtureKeys : public identitytoken::KeySource {
 public:
  base::Result<identitytoken::PublicKey> Get(const base::Context&, const std::string& kid) override {
    if (kid != identityapi::sigilettest::kTestKeyID) return base::New("unknown key id");
    return identitytoken::PublicKey{identityapi::sigilettest::PublicKey1(), true};
  }
};

// The caller's principal comes from a verified token; a token signed by
// another key gives no principal.
TEST(GetPrincipalFromContext, FromVerifiedToken) {
  Sigilet sig;
  sig.mutable_principal()->set_id("sp-1");
  sig.mutable_principal()->set_type(quillmarn::cloud::internal::iam::Principal::TYPE_SERVICE);
  sig.mutable_principal()->mutable_service()->set_name("deployer");
  // Whole seconds since the epoch, the unit of the "iat" and "exp" claims; the token made below
  // runs out 300 seconds later.
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  // The Sigilet travels in "sub" as Base64 of its serialized bytes, so the principal expected
  // below comes from this claim.
  nlohmann::json claims = {{"iss", identitytoken::kIssuer}, {"aud", {identitytoken::kAudience}},
                           {"sub", base::Base64Encode(sig.SerializeAsString())}, {"iat", now}, {"exp", now + 300}};
  auto keys = std::make_shared<FixtureKeys>();
  // Both passes sign the same claims, which leaves the signing key as the only reason for a
  // different outcome.
  for (const auto* key : {&identityapi::sigilettest::PrivateKey1(), &identityapi::sigilettest::PrivateKey2()}) {
    auto token = identityapi::sigilettest::SignES256(*key, claims.dump());
    ASSERT_TRUE(token.ok());
    // Each pass starts from a fresh background context with its own token cache, so the token
    // accepted first cannot influence the second pass.
    base::Context ctx = identitytoken::WithKeySource(
        identitytoken::WithToken(identitytoken::WithTokenCache(base::Context::Background()), *token), keys);
    auto p = GetPrincipalFromContext(ctx);
    // The key is recognised by its address, which needs PrivateKey1() to return a reference to the
    // same object on each call.
    if (key == &identityapi::sigilettest::PrivateKey1()) {
      ASSERT_TRUE(p.ok()) << p.error().Message();
      EXPECT_EQ(p->id(), "sp-1");
      EXPECT_EQ(p->type(), "TYPE_SERVICE");
      EXPECT_EQ(p->name(), "deployer");
      EXPECT_EQ(p->email(), "");
    } else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(base::CodeOf(p.error()), base::Code::Unauthenticated);
    }
  }
}

}  // namespace
}  // namespace internal::service::iam
