// Resource links: the platform's internal Link, Location and Region messages and
// helpers around them.
#pragma once

#include <string>

#include "quillmarn/cloud/internal/location/location.pb.h"
#include "service-support/validation/validation.h"

namespace location {

using Link = quillmarn::cloud::internal::location::Link;
using Location = quillmarn::cloud::internal::location::Location;
using Region = quillmarn::cloud::internal::location::Region;

// The fixed UUID 00000000-0000-0000-0000-000000000001.
extern const std::string kFixedUUID;
// Passes "-" or any UUID text (the nil UUID included).
const servicesupport::validation::RulePtr& UUIDOrWildcardRule();

// JSON form of a message (protobuf JSON mapping, default options), and back.
// Unknown keys are ignored when reading.
base::Result<std::string> MarshalJSON(const google::protobuf::Message& m);
base::Error UnmarshalJSON(const std::string& json, google::protobuf::Message* m);

}  // namespace location
