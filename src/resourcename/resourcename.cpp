/*
 * Splits slash-separated resource names, checks their pieces against the grammar, and turns
 * project-level names into location links. Validate handles the two-piece forms itself and leaves
 * the rest to parse, which stops at the first bad piece from the left. ToLink runs the name
 * through ResourceNameRule, picks pieces by position and has the finished link checked as a whole.
 * The patterns and rules are built on first use and then shared unchanged.
 */
#include "resourcename/resourcename.h"

#include <re2/re2.h>

#include "base/fmt.h"
#include "base/strings.h"
#include "location/validation/validation.h"

namespace resourcename {

namespace {

namespace sv = servicesupport::validation;

// Matched byte by byte, in time linear in the text and in constant stack
// depth, so a name of any length from a request is only refused.
re2::RE2::Options ByteOptions() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const re2::RE2& LowerDashPattern() {
  static const auto* re = new re2::RE2("^[a-z][a-z-]*$", ByteOptions());  // lives as long as the process
  return *re;
}
const re2::RE2& NamePartPattern() {
  // The first character may not be a dot, so "my_pool.1" passes while ".pool", "." and ".." do
  // not.
  static const auto* re = new re2::RE2("^[A-Za-z0-9_-][A-Za-z0-9_.-]*$", ByteOptions());
  return *re;
}

base::Error validateNamespace(const std::string& ns) {
  // Both words would also match the pattern below, so they have to be refused by name.
  if (ns == "organization" || ns == "project")
    return base::New("a Resource Name cannot have a namespace that matches either \"organization\" or \"project\"");
  if (!re2::RE2::FullMatch(ns, LowerDashPattern()))
    return base::New("a Resource Name's namespace must consist only of lowercase alphabetic characters and dashes");
  return nullptr;
}

base::Error validateTypePart(const std::string& t) {
  if (!re2::RE2::FullMatch(t, LowerDashPattern()))
    return base::New("a Resource Name's type parts must consist only of lowercase alphabetic characters and dashes");
  return nullptr;
}

base::Error validateNamePart(const std::string& n) {
  if (!re2::RE2::FullMatch(n, NamePartPattern()))
    return base::New(
        "a Resource Name's name parts must consist only of alphanumeric characters, dashes, underscores or dots");
  return nullptr;
}

base::Error validateLink(const location::Link& link) {
  // Region and organization are optional because ToLink sets no region and sets an organization
  // only when given one.
  static const sv::RulePtr rule = location::validation::IsLink({location::validation::LocationOptions(
      {location::validation::OptionalRegion(), location::validation::OptionalOrganization()})});
  if (auto err = rule->Validate(location::validation::LinkValue(&link)))
    return base::Errorf("resulting Resource Link is invalid. %w", err);
  return nullptr;
}

}  // namespace

base::Result<Parsed> parse(const std::string& name) {
  auto parts = base::Split(name, "/");
  // One namespace plus whole pairs makes an odd count of at least 3, so the loop below finds a
  // name for each type. A trailing slash adds an empty piece, which changes the count.
  if (parts.size() < 3 || parts.size() % 2 == 0)
    return base::New("resource name must consist of a namespace, and a list of type and name parts");
  RETURN_IF_ERROR(validateNamespace(parts[0]));
  Parsed out;
  out.Namespace = parts[0];
  for (size_t i = 1; i + 1 < parts.size(); i += 2) {
    RETURN_IF_ERROR(validateTypePart(parts[i]));
    RETURN_IF_ERROR(validateNamePart(parts[i + 1]));
    out.Parts.push_back(Part{parts[i], parts[i + 1]});
  }
  return out;
}

base::Error Validate(const std::string& name) {
  auto parts = base::Split(name, "/");
  if (parts.size() == 2 && (parts[0] == "organization" || parts[0] == "project")) return validateNamePart(parts[1]);
  return parse(name).error();
}

const sv::RulePtr& ResourceNameRule() {
  static const sv::RulePtr r = sv::By([](const sv::Value& v) -> base::Error {
    const std::string* s = v.text();
    if (!s) return base::Errorf("invalid resource name type: %s", v.TypeName());
    // Empty text passes, so a caller that needs a name must refuse the empty one itself, as ToLink
    // does by counting pieces.
    if (s->empty()) return nullptr;
    return Validate(*s);
  });
  return r;
}

const sv::RulePtr& NamePartRule() {
  static const sv::RulePtr r = sv::By([](const sv::Value& v) -> base::Error {
    const std::string* s = v.text();
    if (!s) return base::Errorf("invalid resource name part type: %s", v.TypeName());
    // Unlike the rule above, this one refuses empty text, since the pattern needs at least one
    // character.
    return validateNamePart(*s);
  });
  return r;
}

base::Result<location::Link> ToLink(const std::string& name, const std::string& organization_id) {
  RETURN_IF_ERROR(ResourceNameRule()->Validate(sv::Value::Text(name)));
  auto parts = base::Split(name, "/");
  std::string type, slug;
  if (parts.size() == 5) {
    type = parts[3];
    slug = parts[4];
  } else if (parts.size() == 7 && parts[3] == "geo") {
    // The geography in parts[4] is passed over and does not reach the link.
    type = parts[5];
    slug = parts[6];
  } else {
    return base::Errorf(
        "invalid Resource Name %s. Resource Names must comply with one of the patterns: "
        "<service>/project/<project UUID>/<map-able type>/<resource slug> or "
        "<service>/project/<project UUID>/geo/<resource geography>/<map-able type>/<resource slug>",
        name);
  }
  location::Link link;
  link.set_type("quillmarn." + parts[0] + "." + type);
  link.set_id(slug);
  link.mutable_location()->set_project_id(parts[2]);
  if (!organization_id.empty()) link.mutable_location()->set_organization_id(organization_id);
  // The grammar accepts a project id such as "abc"; that it must be a UUID is enforced only here.
  RETURN_IF_ERROR(validateLink(link));
  return link;
}

}  // namespace resourcename
