/*
 * Checks the values that StartUp builds: the shared errors, the scheme table, the path pattern,
 * and the propagation exemptions and age metrics. Each test first asserts that StartUp returns no
 * error, so a failed start is reported before any value is examined. Repeated StartUp calls are
 * harmless because the first result is kept, which lets the tests run alone or in any order.
 */
#include "identity-token/startup.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "identity-token/propagation.h"
#include "identity-token/sigilet.h"
#include "quillmarn/cloud/internal/iam/sigilets.pb.h"

namespace identitytoken {
namespace {

TEST(StartUpValuesTest, PreBuiltErrors) {
  ASSERT_FALSE(StartUp());
  struct Case {
    const base::Error& err;
    base::Code code;
    const char* message;
  } cases[] = {
      {ErrNoSigilet(), base::Code::Unauthenticated, "no sigilet attached to the given context"},
      {ErrAuthenticationRequired(), base::Code::Unauthenticated, "authentication is required"},
      {ErrAuthenticationInternal(), base::Code::Internal, "authentication failed due to an internal error"},
      {ErrUnexpectedScheme(), base::Code::Unauthenticated,
       "the request was not authenticated with the expected scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(base::CodeOf(c.err), c.code);
    // Must be an ASSERT: the next line dereferences this pointer.
    ASSERT_NE(base::StatusOf(c.err), nullptr);
    EXPECT_EQ(base::StatusOf(c.err)->message(), c.message);
  }
  // Each is one shared value.
  EXPECT_EQ(&ErrAuthenticationRequired(), &ErrAuthenticationRequired());
  EXPECT_EQ(ErrUnexpectedScheme(), ErrUnexpectedScheme());
}

TEST(StartUpValuesTest, EquivalentSchemesNameSchemesOfTheSchema) {
  ASSERT_FALSE(StartUp());
  const std::map<AuthenticationScheme, std::vector<AuthenticationScheme>> want = {
      {"CLOUD_IDP", {"AUTH0", "QORV_SP_TOKEN"}},
      {"AUTH0", {"CLOUD_IDP"}},
  };
  EXPECT_EQ(EquivalentSchemes(), want);
  // The table holds plain strings, so the compiler can't catch a misspelled scheme. Looking each
  // one up in the protobuf enum does, since FindValueByName returns null for an unknown name.
  const auto* schemes = quillmarn::cloud::internal::iam::ExternalAuthentication_Scheme_descriptor();
  for (const auto& [from, to] : EquivalentSchemes()) {
    EXPECT_NE(schemes->FindValueByName(from), nullptr) << from;
    for (const auto& s : to) EXPECT_NE(schemes->FindValueByName(s), nullptr) << s;
  }
  EXPECT_TRUE(EmptyLookupTable().empty());
}

TEST(StartUpValuesTest, VersionedPathPattern) {
  ASSERT_FALSE(StartUp());
  const re2::RE2& re = VersionedPathPattern();
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re.pattern(), R"((^[^/]+/\d{4}-\d{2}-\d{2}/)|(^\d{4}-\d{2}-\d{2}/[^/]+/))");
  struct Case {
    std::string path;
    std::string match;  // the prefix matched; empty when none
  } cases[] = {
      {"iam/2019-12-10/organizations/o1", "iam/2019-12-10/"},
      {"secrets/2023-11-28/organizations/o/projects/p", "secrets/2023-11-28/"},
      {"2019-12-10/iam/organizations", "2019-12-10/iam/"},
      {"/iam/2019-12-10/organizations", ""},      // the first segment is empty
      {"iam/2019-1-10/x", ""},                     // not a date segment
      {"a/b/2019-12-10/", ""},                     // only at the start
      {"iam/2019-12-10", ""},                      // no slash after the date
      {"\xc3\xa9/2019-12-10/x", "\xc3\xa9/2019-12-10/"},  // any bytes but "/"
      {"iam/\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4-12-10/", ""},  // ASCII digits only
  };
  for (const auto& c : cases) {
    re2::StringPiece whole;
    // UNANCHORED leaves the anchoring to the ^ in each alternative, which is what the
    // "a/b/2019-12-10/" case tests: after "a/" the pattern needs a digit but finds "b". Asking for
    // one submatch yields the whole match, a view into c.path.
    bool found = re.Match(c.path, 0, c.path.size(), re2::RE2::UNANCHORED, &whole, 1);
    // An empty string can stand for no match because either alternative consumes at least a date
    // and two slashes.
    EXPECT_EQ(found ? std::string(whole) : std::string(), c.match) << c.path;
  }
}

TEST(StartUpValuesTest, PropagationExemptionsAndAgeView) {
  ASSERT_FALSE(StartUp());
  EXPECT_EQ(PropagationExemptMethods(),
            (std::set<std::string, std::less<>>{"/grpc.health.v1.Health/Check",
                                                "/quillmarn.cloud.internal.iam.SigiletService/GetSigiletJWT"}));
  // Exemption goes by full method name: Check is exempt, while Watch on the same service is not.
  EXPECT_FALSE(ExemptFromPropagation("/grpc.health.v1.Health/Watch"));
  EXPECT_EQ(SigiletAgeView().name, "sigilet_age");
  EXPECT_EQ(SigiletAgeMeasure()->Unit(), "ms");
}

}  // namespace
}  // namespace identitytoken
