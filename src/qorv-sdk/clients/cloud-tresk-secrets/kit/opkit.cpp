#include "qorv-sdk/clients/cloud-tresk-secrets/kit/opkit.h"

namespace qorvsdk::clients::cloudtresksecrets::kit {

base::Error ConsumeAny(const restruntime::ClientResponse& resp, const restruntime::Consumer& consumer, JSON* target) {
  base::Result<JSON> j = consumer.Decode(resp.body);
  if (!j.ok()) {
    if (j.error() == base::ErrEOF) return nullptr;
    return j.error();
  }
  *target = std::move(*j);
  return nullptr;
}

base::Error WriteQueryText(restruntime::ClientRequest& req, const char* name, const std::optional<std::string>& v) {
  if (!v || v->empty()) return nullptr;
  return req.SetQueryParam(name, {*v});
}

base::Error WriteQueryInt64(restruntime::ClientRequest& req, const char* name, const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return req.SetQueryParam(name, {std::to_string(*v)});
}

base::Error WriteQueryBool(restruntime::ClientRequest& req, const char* name, const std::optional<bool>& v) {
  if (!v) return nullptr;
  return req.SetQueryParam(name, {*v ? "true" : "false"});
}

base::Error WriteQueryList(restruntime::ClientRequest& req, const char* name,
                           const std::optional<std::vector<std::string>>& v) {
  if (!v) return nullptr;
  std::vector<std::string> copy(v->begin(), v->end());
  return req.SetQueryParam(name, JoinByFormat(std::move(copy), "multi"));
}

std::vector<std::string> JoinByFormat(std::vector<std::string> values, const std::string& format) {
  if (values.empty() || format == "multi") return values;
  std::string sep = ",";
  if (format == "ssv") sep = " ";
  if (format == "tsv") sep = "\t";
  if (format == "pipes") sep = "|";
  std::string joined;
  for (size_t i = 0; i < values.size(); i++) joined += (i ? sep : "") + values[i];
  return {joined};
}

}  // namespace qorvsdk::clients::cloudtresksecrets::kit
