/*
 * Supplies the helpers for resource links: a fixed UUID, a shared validation rule for UUID text or
 * a wildcard, and JSON conversion handed on to protoschema.
 */
#include "location/location.h"

#include "base/fmt.h"
#include "protoschema/json.h"

namespace location {

const std::string kFixedUUID = "00000000-0000-0000-0000-000000000001";

const servicesupport::validation::RulePtr& UUIDOrWildcardRule() {
  // Built on the first call and then shared; C++ makes this initialisation thread-safe.
  static const servicesupport::validation::RulePtr r = servicesupport::validation::StringRule(
      [](const std::string& s) {
        // ParseUUID needs somewhere to put the bytes; only its verdict is used.
        unsigned char b[16];
        return s == "-" || servicesupport::validation::ParseUUID(s, b);
      },
      base::Sprintf("must be a valid UUID or the wildcard character %q", "-"));
  return r;
}

base::Result<std::string> MarshalJSON(const google::protobuf::Message& m) { return protoschema::MarshalJSON(m); }

base::Error UnmarshalJSON(const std::string& json, google::protobuf::Message* m) {
  return protoschema::UnmarshalJSON(json, m, protoschema::UnknownKeys::kDiscard);
}

}  // namespace location
