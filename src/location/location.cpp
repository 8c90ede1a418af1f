#include "location/location.h"

#include <google/protobuf/util/json_util.h>

#include "base/fmt.h"

namespace location {

const std::string kFixedUUID = "00000000-0000-0000-0000-000000000001";

const servicesupport::validation::RulePtr& UUIDOrWildcardRule() {
  static const servicesupport::validation::RulePtr r = servicesupport::validation::StringRule(
      [](const std::string& s) {
        unsigned char b[16];
        return s == "-" || servicesupport::validation::ParseUUID(s, b);
      },
      base::Sprintf("must be a valid UUID or the wildcard character %q", "-"));
  return r;
}

base::Result<std::string> MarshalJSON(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::util::JsonPrintOptions opts;
  auto st = google::protobuf::util::MessageToJsonString(m, &out, opts);
  if (!st.ok()) return base::New(std::string(st.message()));
  return out;
}

base::Error UnmarshalJSON(const std::string& json, google::protobuf::Message* m) {
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto st = google::protobuf::util::JsonStringToMessage(json, m, opts);
  if (!st.ok()) return base::New(std::string(st.message()));
  return nullptr;
}

}  // namespace location
