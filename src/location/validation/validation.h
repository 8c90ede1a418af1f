// Rules for resource links, locations and regions, internal and public forms.
//
//     auto rule = location::validation::IsLink({location::validation::LocationOptions(
//         {location::validation::OptionalRegion(), location::validation::OptionalOrganization()})});
//     base::Error err = rule->Validate(location::validation::LinkValue(&link));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "location/location.h"
#include "quillmarn/cloud/location/location.pb.h"
#include "service-support/validation/validation.h"

namespace location::validation {

namespace sv = servicesupport::validation;

struct LocationSettings {
  bool ignoreProjectID = false;
  bool allowWildcardProjectID = false;
  bool optionalRegion = false;
  bool isPublic = false;
  bool optionalOrganization = false;
};
using LocationOption = std::function<void(LocationSettings&)>;

struct RegionSettings {
  bool isPublic = false;
};
using RegionOption = std::function<void(RegionSettings&)>;

struct LinkSettings {
  bool requireDescription = false;
  bool typeOptional = false;
  std::vector<std::string> validTypes;
  bool locationOptional = false;
  std::vector<LocationOption> lvOpts;
  bool requireInternalID = false;
  bool isPublic = false;
  bool backwardCompatibleUUID = false;
};
using LinkOption = std::function<void(LinkSettings&)>;

// Location options.
LocationOption OptionalRegion();
LocationOption OptionalOrganization();
LocationOption PublicLocation();
LocationOption IgnoreProjectID();
LocationOption AllowWildcardProjectID();
// Region option.
RegionOption PublicRegion();
// Link options.
LinkOption LocationOptions(std::vector<LocationOption> opts);
LinkOption RequireDescription();
LinkOption TypeOptional();
LinkOption ValidTypes(std::vector<std::string> types);
LinkOption LocationOptional();
LinkOption RequireInternalID();
LinkOption PublicLink();
LinkOption BackwardCompatibleUUID();

// The rules. A value that is absent passes; a value of the wrong kind fails with
// "invalid link type: %T" and the like.
sv::RulePtr IsLink(std::vector<LinkOption> opts = {});
sv::RulePtr IsLocation(std::vector<LocationOption> opts = {});
sv::RulePtr IsRegion(std::vector<RegionOption> opts = {});

// Passes "-" or any UUID text.
const sv::RulePtr& UUIDOrWildcardRule();
// "^[A-Za-z0-9 -]+$"
const std::shared_ptr<const re2::RE2>& RegionPattern();

// Values for the rules (a null pointer is an absent value).
sv::Value LinkValue(const location::Link* l);
sv::Value LocationValue(const location::Location* l);
sv::Value RegionValue(const location::Region* r);
sv::Value PublicLinkValue(const quillmarn::cloud::location::Link* l);
sv::Value PublicLocationValue(const quillmarn::cloud::location::Location* l);
sv::Value PublicRegionValue(const quillmarn::cloud::location::Region* r);

}  // namespace location::validation
