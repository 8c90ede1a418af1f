// The link's uuid field is deprecated but still read for older links.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "resourcename/resourcename.h"

#include <gtest/gtest.h>

namespace resourcename {
namespace {

// Both ids are well-formed UUIDs because the link check in ToLink refuses other values; Validate
// alone would accept plain words.
const std::string kProject = "7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a";
const std::string kOrg = "0b1f9a3e-8f1c-4d2e-b6a7-1c2d3e4f5a6b";
// Follows "invalid Resource Name <name>" in the expected errors and must match the text in ToLink
// character for character.
const std::string kPatternTail =
    ". Resource Names must comply with one of the patterns: <service>/project/<project UUID>/<map-able type>/"
    "<resource slug> or <service>/project/<project UUID>/geo/<resource geography>/<map-able type>/<resource slug>";

TEST(Validate, Table) {
  struct Case {
    std::string name, want;
  };
  const std::string ns = "a Resource Name cannot have a namespace that matches either \"organization\" or \"project\"";
  const std::string nspat = "a Resource Name's namespace must consist only of lowercase alphabetic characters and dashes";
  const std::string typ = "a Resource Name's type parts must consist only of lowercase alphabetic characters and dashes";
  const std::string nam =
      "a Resource Name's name parts must consist only of alphanumeric characters, dashes, underscores or dots";
  const std::string shape = "resource name must consist of a namespace, and a list of type and name parts";
  // An empty want means the name is accepted. A slash after "my-pool" makes six pieces and fails
  // on the count, while one after "gateway-pool" makes five with an empty last name and fails on
  // that name. "organization/a/b" has three pieces, so it misses the two-piece form and its first
  // piece is judged as a namespace.
  std::vector<Case> cases = {
      {"organization/abc", ""},
      {"project/my_project.1", ""},
      {"organization/a/b", ns},
      {"project/.x", nam},
      {"secrets/project/" + kProject + "/gateway-pool/my-pool", ""},
      {"secrets/project/abc/gateway-pool/my-pool", ""},
      {"Secrets/project/abc/gateway-pool/my-pool", nspat},
      {"secrets/Project/abc/gateway-pool/my-pool", typ},
      {"secrets/project/abc/gateway-pool/.pool", nam},
      {"secrets/gateway-pool/my-pool", ""},
      {"secrets/project/abc/gateway-pool/my-pool/", shape},
      {"secrets/project/abc/gateway-pool/", nam},
      {"secrets//abc", typ},
      {"secrets", shape},
      {"", shape},
  };
  for (const auto& c : cases) {
    auto err = Validate(c.name);
    EXPECT_EQ(err ? err.Message() : "", c.want) << c.name;
  }
}

// A name from a request may be of any length: each part is checked in
// constant stack depth, so a megabyte part is matched or refused, never a crash.
TEST(Validate, MegabyteParts) {
  struct Case {
    std::string name;
    bool ok;
  };
  const std::string lower(1 << 20, 'a');
  const std::string part(1 << 20, '7');
  // In the refused names the fault sits at the very end, so the whole megabyte has to be scanned
  // before the answer is known. The digits serve only as names, since a type must start with a
  // lowercase letter. The added slash makes four pieces, an even count.
  std::vector<Case> cases = {
      {lower + "/gateway-pool/p", true},
      {lower + "B/gateway-pool/p", false},
      {"secrets/" + lower + "/p", true},
      {"secrets/" + lower + "-/p", true},
      {"secrets/" + lower + "_/p", false},
      {"secrets/gateway-pool/" + part, true},
      {"secrets/gateway-pool/" + part + "/", false},
      {"secrets/gateway-pool/" + part + "+", false},
      {"organization/" + part, true},
      {"project/" + part + "$", false},
  };
  // An empty error means accepted, hence the negation; the name is cut to 40 characters to keep
  // failure output readable.
  for (const auto& c : cases) EXPECT_EQ(!Validate(c.name), c.ok) << c.name.substr(0, 40);
}

TEST(ToLink, GatewayPoolForms) {
  // Both forms must give the same link: "us" is checked as a name part but leaves no region
  // behind.
  for (const std::string& name : {"secrets/project/" + kProject + "/gateway-pool/my-pool",
                                  "secrets/project/" + kProject + "/geo/us/gateway-pool/my-pool"}) {
    auto link = ToLink(name, kOrg);
    ASSERT_TRUE(link.ok()) << link.error().Message();
    EXPECT_EQ(link->type(), "quillmarn.secrets.gateway-pool");
    EXPECT_EQ(link->id(), "my-pool");
    EXPECT_EQ(link->location().project_id(), kProject);
    EXPECT_EQ(link->location().organization_id(), kOrg);
    EXPECT_FALSE(link->location().has_region());
    EXPECT_TRUE(link->uuid().empty());
  }
  // Without an organization id the link still passes its check, and the field stays empty instead
  // of being filled in.
  auto noorg = ToLink("secrets/project/" + kProject + "/gateway-pool/my-pool", "");
  ASSERT_TRUE(noorg.ok()) << noorg.error().Message();
  EXPECT_TRUE(noorg->location().organization_id().empty());
}

TEST(ToLink, Failures) {
  struct Case {
    std::string name, org, want;
  };
  // The outer text comes from validateLink, the part in brackets from the location rules it wraps.
  const std::string bad_project =
      "resulting Resource Link is invalid. location: (project_id: must be a valid UUID.).";
  // The all-zero project id has the shape of a UUID and is still refused. "zone" in place of "geo"
  // is good grammar but fits no link pattern. The empty name passes ResourceNameRule and fails
  // only on its piece count, so its message quotes nothing. In the last case the project id is bad
  // too, yet the namespace error wins because the grammar is checked before the link.
  std::vector<Case> cases = {
      {"secrets/project/abc/gateway-pool/my-pool", kOrg, bad_project},
      {"secrets/project/00000000-0000-0000-0000-000000000000/gateway-pool/my-pool", kOrg, bad_project},
      {"secrets/project/" + kProject + "/gateway-pool/my-pool", "-",
       "resulting Resource Link is invalid. location: (organization_id: must be a valid UUID.)."},
      {"secrets/project/" + kProject + "/zone/us/gateway-pool/my-pool", kOrg,
       "invalid Resource Name secrets/project/" + kProject + "/zone/us/gateway-pool/my-pool" + kPatternTail},
      {"secrets/gateway-pool/my-pool", kOrg, "invalid Resource Name secrets/gateway-pool/my-pool" + kPatternTail},
      {"", kOrg, "invalid Resource Name " + kPatternTail},
      {"Secrets/project/abc/gateway-pool/my-pool", kOrg,
       "a Resource Name's namespace must consist only of lowercase alphabetic characters and dashes"},
  };
  for (const auto& c : cases) {
    auto link = ToLink(c.name, c.org);
    ASSERT_FALSE(link.ok()) << c.name;
    EXPECT_EQ(link.error().Message(), c.want) << c.name;
  }
}

TEST(Rules, ResourceNameAndNamePart) {
  namespace sv = servicesupport::validation;
  // These rules return an error or nothing, so EXPECT_FALSE means the value passed.
  EXPECT_FALSE(ResourceNameRule()->Validate(sv::Value::Text("")));
  EXPECT_TRUE(ResourceNameRule()->Validate(sv::Value::Text("Secrets/a/b")));
  int n = 3;
  // A value that is not text is refused with its type name in the message, not skipped like empty
  // text.
  EXPECT_EQ(ResourceNameRule()->Validate(sv::Value::Ref(&n, "*int")).Message(), "invalid resource name type: *int");
  EXPECT_FALSE(NamePartRule()->Validate(sv::Value::Text("my_pool.1")));
  EXPECT_EQ(NamePartRule()->Validate(sv::Value::Ref(&n, "*int")).Message(),
            "invalid resource name part type: *int");
}

}  // namespace
}  // namespace resourcename
