/*
 * Helpers that operation code calls to put typed parameters on a client request and to decode a
 * JSON reply of no fixed shape. The writers return the request's own error, and skip an optional
 * value that is absent. Replies pass a bounds check before decoding and a depth check after it,
 * and the caller's target is assigned only when both succeed.
 */
#include "qorv-sdk/clients/cloud-tresk-secrets/kit/opkit.h"

#include <algorithm>

namespace qorvsdk::clients::cloudtresksecrets::kit {

namespace {

// The nesting depth of a JSON value, walked without recursion.
size_t Depth(const JSON& root) {
  // A scalar root gives 0, since only arrays and objects raise the maximum: [] gives 1 and
  // {"a":[1]} gives 2.
  size_t max = 0;
  std::vector<std::pair<const JSON*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    max = std::max(max, d);
    for (const auto& e : *v) stack.emplace_back(&e, d + 1);
  }
  return max;
}

}  // namespace

base::Error ConsumeAny(const restruntime::ClientResponse& resp, const restruntime::Consumer& consumer, JSON* target) {
  RETURN_IF_ERROR(CheckJSONBounds(resp.body));
  base::Result<JSON> j = consumer.Decode(resp.body);
  if (!j.ok()) {
    // An empty body counts as success and leaves the target as it was.
    if (j.error() == base::ErrEOF) return nullptr;
    return j.error();
  }
  // Deeper values are refused, so printing or re-encoding one stays bounded.
  if (Depth(*j) > kMaxAnyDepth) return base::New("exceeded max depth");
  *target = std::move(*j);
  return nullptr;
}

base::Error WritePathText(restruntime::ClientRequest& req, const char* key, const std::string& value,
                          const char* param) {
  if (value.empty()) return base::Errorf("%s: the path value %q must not be empty", param, key);
  // URL resolution treats these two segments as navigation, so the request would reach another
  // path.
  if (value == "." || value == "..")
    return base::Errorf("%s: the path value %q must not be %q", param, key, value);
  return req.SetPathParam(key, value);
}

base::Error WriteQueryText(restruntime::ClientRequest& req, const char* name, const std::optional<std::string>& v) {
  // Empty text is dropped like an absent value, whereas 0 and false are sent by the writers below.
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
  // "multi" keeps one entry per value; {"a","b"} with "pipes" becomes the single entry "a|b", and
  // an unlisted format joins with commas.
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
