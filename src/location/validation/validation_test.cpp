// The link's uuid field is deprecated but still read for older links.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "location/validation/validation.h"

#include <gtest/gtest.h>

namespace location::validation {
namespace {

const std::string kUUID = "7c5a0f5e-3b9d-4e2b-9a61-0f1e2d3c4b5a";

// Turns success into "", so a table can hold passing and failing cases in the same string field.
std::string Msg(const base::Error& e) { return e ? e.Message() : ""; }

TEST(IsLink, InternalChecks) {
  // Each case edits a link that starts out valid, then names the options to check it with and the
  // exact message expected; an empty message means the link passes.
  struct Case {
    const char* name;
    std::function<void(location::Link&)> edit;
    std::vector<LinkOption> opts;
    std::string want;
  };
  // The starting link sets neither region nor organization, so both must be optional for it to
  // pass. Cases that test those two fields leave one of these options out.
  auto base_opts = std::vector<LinkOption>{LocationOptions({OptionalRegion(), OptionalOrganization()})};
  std::vector<Case> cases = {
      {"valid", [](location::Link&) {}, base_opts, ""},
      {"no type, bad project",
       [](location::Link& l) {
         // Breaks two fields at once to show that the checks do not stop at the first failure:
         // both messages come back in one error, joined by a semicolon.
         l.clear_type();
         l.mutable_location()->set_project_id("abc");
       },
       base_opts, "location: (project_id: must be a valid UUID.); type: cannot be blank."},
      {"wildcard org",
       [](location::Link& l) { l.mutable_location()->set_organization_id("-"); }, base_opts,
       "location: (organization_id: must be a valid UUID.)."},
      {"region ok",
       [](location::Link& l) {
         l.mutable_location()->mutable_region()->set_provider("aws");
         l.mutable_location()->mutable_region()->set_region("us-east-1");
       },
       base_opts, ""},
      {"region bad",
       [](location::Link& l) {
         // The underscores are outside the allowed characters. The message is nested twice, once
         // for the link's location and once for the location's region.
         l.mutable_location()->mutable_region()->set_provider("aws");
         l.mutable_location()->mutable_region()->set_region("us_east_1");
       },
       base_opts, "location: (region: (region: must be in a valid format.).)."},
      // A region from a request may be megabytes long: checked like a short one.
      {"region of a megabyte",
       [](location::Link& l) {
         // 1 << 20 is 1,048,576 bytes per field, made only of characters the pattern allows.
         l.mutable_location()->mutable_region()->set_provider(std::string(1 << 20, 'a'));
         l.mutable_location()->mutable_region()->set_region(std::string(1 << 20, '-'));
       },
       base_opts, ""},
      {"region of a megabyte, bad",
       [](location::Link& l) {
         // The single bad byte comes last, after 1,048,576 good ones, so the matcher has to reach
         // the very end to reject the text.
         l.mutable_location()->mutable_region()->set_provider("aws");
         l.mutable_location()->mutable_region()->set_region(std::string(1 << 20, 'a') + "_");
       },
       base_opts, "location: (region: (region: must be in a valid format.).)."},
      {"region required", [](location::Link&) {}, {LocationOptions({OptionalOrganization()})},
       "location: (region: cannot be blank.)."},
      {"organization required", [](location::Link&) {}, {LocationOptions({OptionalRegion()})},
       "location: (organization_id: cannot be blank.)."},
      {"no location", [](location::Link& l) { l.clear_location(); }, base_opts, "location: cannot be blank."},
      {"location optional", [](location::Link& l) { l.clear_location(); }, {LocationOptional()}, ""},
      {"wildcard project",
       [](location::Link& l) { l.mutable_location()->set_project_id("-"); },
       {LocationOptions({OptionalRegion(), OptionalOrganization(), AllowWildcardProjectID()})}, ""},
      {"valid types", [](location::Link&) {}, {LocationOptional(), ValidTypes({"a.b"})},
       "type: must be a valid value."},
      {"internal id", [](location::Link&) {}, {LocationOptional(), RequireInternalID()},
       "internal_id: cannot be blank."},
      {"description", [](location::Link&) {}, {LocationOptional(), RequireDescription()},
       "description: cannot be blank."},
      {"uuid form", [](location::Link& l) { l.clear_id(); l.set_uuid("x"); },
       {LocationOptional(), BackwardCompatibleUUID()}, "uuid: must be a valid UUID."},
  };
  // Every case gets a fresh link, so edits do not leak from one case to the next.
  for (const auto& c : cases) {
    location::Link l;
    // This type is not in the list {"a.b"}, which is what makes the "valid types" case fail
    // without any edit.
    l.set_type("quillmarn.secrets.gateway-pool");
    l.set_id("p1");
    l.mutable_location()->set_project_id(kUUID);
    // Runs after the defaults are set, so that an edit can clear a field as well as change it.
    c.edit(l);
    EXPECT_EQ(Msg(IsLink(c.opts)->Validate(LinkValue(&l))), c.want) << c.name;
  }
  // A null link is an absent value and passes, even though a link that is present but empty would
  // fail on its required fields.
  EXPECT_EQ(Msg(IsLink()->Validate(LinkValue(nullptr))), "");
}

TEST(IsLink, PublicAndWrongKinds) {
  quillmarn::cloud::location::Link p;
  p.set_type("t");
  // The leading space breaks only the display-name rules; the id is not blank, so the required
  // check passes.
  p.set_id(" bad");
  p.mutable_location()->set_project_id(kUUID);
  p.mutable_location()->set_organization_id(kUUID);
  // The organization is not made optional here, which is why the link above sets one. PublicLink
  // alone also switches the nested location check to the public form.
  auto r = IsLink({PublicLink(), LocationOptions({OptionalRegion()})});
  EXPECT_EQ(Msg(r->Validate(PublicLinkValue(&p))), "id: must not start or end with a space.");
  p.set_id("My Pool");
  EXPECT_EQ(Msg(r->Validate(PublicLinkValue(&p))), "");

  location::Link l;
  l.set_id("x");
  // Each form is refused by the rule for the other one. The type name is the same in both
  // messages; only the word "public" shows which rule was speaking.
  EXPECT_EQ(Msg(r->Validate(LinkValue(&l))), "invalid public link type: *location.Link");
  EXPECT_EQ(Msg(IsLink()->Validate(PublicLinkValue(&p))), "invalid link type: *location.Link");
  // A text value reports its kind as "string", and each rule refuses it with its own wording.
  EXPECT_EQ(Msg(IsLink()->Validate(servicesupport::validation::Value::Text("x"))), "invalid link type: string");
  EXPECT_EQ(Msg(IsRegion()->Validate(servicesupport::validation::Value::Text("x"))), "invalid region type: string");
  EXPECT_EQ(Msg(IsRegion({PublicRegion()})->Validate(servicesupport::validation::Value::Text("x"))),
            "invalid public region type: string");
  EXPECT_EQ(Msg(IsLocation()->Validate(servicesupport::validation::Value::Text("x"))),
            "invalid location type: string");
}

TEST(UUIDOrWildcard, Table) {
  auto check = [](const std::string& s) { return Msg(UUIDOrWildcardRule()->Validate(servicesupport::validation::Value::Text(s))); };
  EXPECT_EQ(check("-"), "");
  EXPECT_EQ(check("00000000-0000-0000-0000-000000000000"), "");
  EXPECT_EQ(check(kUUID), "");
  // The wildcard is exactly one dash. Two dashes are neither the wildcard nor a UUID, and the
  // message mentions both choices.
  EXPECT_EQ(check("--"), "must be a valid UUID or the wildcard character \"-\"");
}

}  // namespace
}  // namespace location::validation
