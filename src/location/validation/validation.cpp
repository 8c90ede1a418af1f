// The link's uuid field is deprecated but still read for older links.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "location/validation/validation.h"

#include <re2/re2.h>

#include "base/fmt.h"
#include "service-support/validation/usersettable.h"

namespace location::validation {

namespace pub = quillmarn::cloud::location;
using sv::Field;
using sv::Rules;
using sv::Value;

// An option is a small function that switches one field of a settings struct. IsLocation starts
// from the defaults and runs the options in order. The flags are only ever set to true, so
// repeating an option or changing the order makes no difference.
LocationOption OptionalRegion() {
  return [](LocationSettings& s) { s.optionalRegion = true; };
}
LocationOption OptionalOrganization() {
  return [](LocationSettings& s) { s.optionalOrganization = true; };
}
LocationOption PublicLocation() {
  return [](LocationSettings& s) { s.isPublic = true; };
}
LocationOption IgnoreProjectID() {
  return [](LocationSettings& s) { s.ignoreProjectID = true; };
}
LocationOption AllowWildcardProjectID() {
  return [](LocationSettings& s) { s.allowWildcardProjectID = true; };
}
RegionOption PublicRegion() {
  return [](RegionSettings& s) { s.isPublic = true; };
}
// Replaces the stored list rather than adding to it: of two LocationOptions in one IsLink call,
// the last one wins. The inner options do not run here; LinkRule hands them to IsLocation when it
// checks a link.
LinkOption LocationOptions(std::vector<LocationOption> opts) {
  return [opts](LinkSettings& s) { s.lvOpts = opts; };
}
LinkOption RequireDescription() {
  return [](LinkSettings& s) { s.requireDescription = true; };
}
LinkOption TypeOptional() {
  return [](LinkSettings& s) { s.typeOptional = true; };
}
// Also replaces the earlier list. An empty list means no restriction, because Tail adds the
// membership check only when there is something in it.
LinkOption ValidTypes(std::vector<std::string> types) {
  return [types](LinkSettings& s) { s.validTypes = types; };
}
LinkOption LocationOptional() {
  return [](LinkSettings& s) { s.locationOptional = true; };
}
LinkOption RequireInternalID() {
  return [](LinkSettings& s) { s.requireInternalID = true; };
}
LinkOption PublicLink() {
  return [](LinkSettings& s) { s.isPublic = true; };
}
LinkOption BackwardCompatibleUUID() {
  return [](LinkSettings& s) { s.backwardCompatibleUUID = true; };
}

// The qualified name matters: without it this function would call itself.
const sv::RulePtr& UUIDOrWildcardRule() { return location::UUIDOrWildcardRule(); }

// Compiled once, on the first call, and shared by the region checks after that; C++ makes this
// initialization happen once even with several threads. The anchors make the whole text count:
// "us-east-1" matches, while "us_east_1" fails on its underscores.
const std::shared_ptr<const re2::RE2>& RegionPattern() {
  static const std::shared_ptr<const re2::RE2> re = [] {
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);  // byte by byte, as the texts are checked
    o.set_log_errors(false);
    return std::make_shared<const re2::RE2>("^[A-Za-z0-9 -]+$", o);
  }();
  return re;
}

Value LinkValue(const location::Link* l) { return Value::Ref(l, "*location.Link"); }
Value LocationValue(const location::Location* l) { return Value::Ref(l, "*location.Location"); }
Value RegionValue(const location::Region* r) { return Value::Ref(r, "*location.Region"); }
// The public forms carry the same type names as the internal ones, so a message about mixing them
// up reads "invalid link type: *location.Link". The rules tell the two apart with Holds, not by
// this name.
Value PublicLinkValue(const pub::Link* l) { return Value::Ref(l, "*location.Link"); }
Value PublicLocationValue(const pub::Location* l) { return Value::Ref(l, "*location.Location"); }
Value PublicRegionValue(const pub::Region* r) { return Value::Ref(r, "*location.Region"); }

namespace {

// A template, because both region forms offer the same accessors. With provider "aws" and region
// "us_east_1" the result is "region: must be in a valid format.", which the location and link
// rules then nest under their own field names.
template <class R>
base::Error CheckRegion(const R& r) {
  auto fmt = sv::Match(RegionPattern(), "must be in a valid format");
  return sv::ValidateStruct({
      {"provider", Value::Text(r.provider()), {sv::Required()}},
      {"provider", Value::Text(r.provider()), {fmt}},
      {"region", Value::Text(r.region()), {sv::Required()}},
      {"region", Value::Text(r.region()), {fmt}},
  });
}

class RegionRule : public sv::Rule {
 public:
  explicit RegionRule(RegionSettings s) : s_(s) {}
  base::Error Validate(const Value& v) const override {
    // Absence is not an error here. A caller that needs the region adds sv::Required() beside this
    // rule, as LocationRule::Check does.
    if (v.IsEmpty()) return nullptr;
    if (s_.isPublic) {
      if (const auto* r = v.As<pub::Region>(); r && v.Holds<pub::Region>()) return CheckRegion(*r);
      return base::Errorf("invalid public region type: %s", v.TypeName());
    }
    if (const auto* r = v.As<location::Region>(); r && v.Holds<location::Region>()) return CheckRegion(*r);
    return base::Errorf("invalid region type: %s", v.TypeName());
  }

 private:
  RegionSettings s_;
};

class LocationRule : public sv::Rule {
 public:
  explicit LocationRule(LocationSettings s) : s_(s) {}
  base::Error Validate(const Value& v) const override {
    if (v.IsEmpty()) return nullptr;
    // A location of the other form falls out of either branch to the one error at the end, so both
    // modes give the same message.
    if (s_.isPublic) {
      if (v.Holds<pub::Location>()) {
        const auto* l = v.As<pub::Location>();
        // An unset region must become a null pointer: a protobuf accessor returns a default object
        // for an unset message, which would look present and defeat the Required check.
        return Check(*l, PublicRegionValue(l->has_region() ? &l->region() : nullptr));
      }
    } else if (v.Holds<location::Location>()) {
      const auto* l = v.As<location::Location>();
      return Check(*l, RegionValue(l->has_region() ? &l->region() : nullptr));
    }
    return base::Errorf("invalid location type: %s", v.TypeName());
  }

 private:
  // Collects the checks the settings ask for and runs them together, so one error can name several
  // fields. The UUID check on organization_id applies even when the organization is optional:
  // empty text passes, but "-" does not.
  template <class L>
  base::Error Check(const L& l, Value region) const {
    std::vector<RegionOption> ropts;
    // The nested rule has to expect the same form as this one, or it would reject the region for
    // its type.
    if (s_.isPublic) ropts.push_back(PublicRegion());
    std::vector<Field> f;
    f.push_back({"organization_id", Value::Text(l.organization_id()), {servicesupport::validation::UUIDRule()}});
    f.push_back({"region", region, {IsRegion(ropts)}});
    if (!s_.optionalRegion) f.push_back({"region", region, {sv::Required()}});
    if (!s_.optionalOrganization) f.push_back({"organization_id", Value::Text(l.organization_id()), {sv::Required()}});
    // IgnoreProjectID takes precedence: no project_id entry is added, so AllowWildcardProjectID
    // then has no effect.
    if (!s_.ignoreProjectID) {
      f.push_back({"project_id",
                   Value::Text(l.project_id()),
                   {sv::Required(), s_.allowWildcardProjectID ? UUIDOrWildcardRule()
                                                              : servicesupport::validation::UUIDRule()}});
    }
    return sv::ValidateStruct(f);
  }

  LocationSettings s_;
};

class LinkRule : public sv::Rule {
 public:
  explicit LinkRule(LinkSettings s) : s_(std::move(s)) {}
  base::Error Validate(const Value& v) const override {
    if (v.IsEmpty()) return nullptr;
    if (s_.isPublic) {
      if (v.Holds<pub::Link>()) return CheckPublic(*v.As<pub::Link>());
      return base::Errorf("invalid public link type: %s", v.TypeName());
    }
    if (v.Holds<location::Link>()) return CheckInternal(*v.As<location::Link>());
    return base::Errorf("invalid link type: %s", v.TypeName());
  }

 private:
  // Adds the checks that both link forms share. TypeOptional drops only the required and length
  // pair; a ValidTypes list still adds its own entry. Description length is checked by the
  // callers, and empty text passes there, so RequireDescription needs the separate entry here.
  void Tail(std::vector<Field>& f, const std::string& type, const std::string& description) const {
    if (!s_.typeOptional) f.push_back({"type", Value::Text(type), {sv::Required(), sv::Length(1, 255)}});
    if (!s_.validTypes.empty())
      f.push_back({"type", Value::Text(type), {sv::In(s_.validTypes, "must be a valid value")}});
    if (s_.requireDescription) f.push_back({"description", Value::Text(description), {sv::Required()}});
  }

  base::Error CheckInternal(const location::Link& l) const {
    std::vector<Field> f;
    // The uuid stands in for the id only when the option is on and the id is empty. With id "p1"
    // the uuid is not looked at; with an empty id and uuid "x" the result is "uuid: must be a
    // valid UUID."
    if (!(s_.backwardCompatibleUUID && l.id().empty())) {
      f.push_back({"id", Value::Text(l.id()), {sv::Required()}});
    } else {
      f.push_back({"uuid", Value::Text(l.uuid()), {sv::Required(), servicesupport::validation::UUIDRule()}});
    }
    f.push_back({"description", Value::Text(l.description()), {sv::Length(1, 255)}});
    if (s_.requireInternalID) {
      f.push_back(
          {"internal_id", Value::Text(l.internal_id()), {sv::Required(), servicesupport::validation::UUIDRule()}});
    }
    // LocationOptional leaves the entry out altogether, so a location that is present is not
    // examined either.
    if (!s_.locationOptional) {
      f.push_back({"location",
                   LocationValue(l.has_location() ? &l.location() : nullptr),
                   {sv::Required(), IsLocation(s_.lvOpts)}});
    }
    Tail(f, l.type(), l.description());
    return sv::ValidateStruct(f);
  }

  base::Error CheckPublic(const pub::Link& l) const {
    std::vector<Field> f;
    f.push_back({"description", Value::Text(l.description()), {sv::Length(1, 255)}});
    if (!(s_.backwardCompatibleUUID && l.id().empty())) {
      f.push_back({"id", Value::Text(l.id()), {sv::Required()}});
      // A public id must also be fit for display: "My Pool" passes, while " bad" fails for its
      // leading space.
      f.push_back({"id", Value::Text(l.id()), servicesupport::validation::UserSettableDisplayNameRules()});
    } else {
      f.push_back({"uuid", Value::Text(l.uuid()), {sv::Required(), servicesupport::validation::UUIDRule()}});
    }
    if (!s_.locationOptional) {
      // Works on a copy, since the rule's settings are const and serve every later Validate call.
      // The added option makes the nested rule expect the public location form.
      auto opts = s_.lvOpts;
      opts.push_back(PublicLocation());
      f.push_back({"location",
                   PublicLocationValue(l.has_location() ? &l.location() : nullptr),
                   {sv::Required(), IsLocation(opts)}});
    }
    Tail(f, l.type(), l.description());
    return sv::ValidateStruct(f);
  }

  LinkSettings s_;
};

}  // namespace

// The settings are complete before the rule is built and do not change afterwards, so one rule can
// check many links. With no options, id, type and location are all required.
sv::RulePtr IsLink(std::vector<LinkOption> opts) {
  LinkSettings s;
  for (auto& o : opts) o(s);
  return std::make_shared<LinkRule>(std::move(s));
}

sv::RulePtr IsLocation(std::vector<LocationOption> opts) {
  LocationSettings s;
  for (auto& o : opts) o(s);
  return std::make_shared<LocationRule>(s);
}

sv::RulePtr IsRegion(std::vector<RegionOption> opts) {
  RegionSettings s;
  for (auto& o : opts) o(s);
  return std::make_shared<RegionRule>(s);
}

}  // namespace location::validation
