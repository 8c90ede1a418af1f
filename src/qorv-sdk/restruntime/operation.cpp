/*
 * Builds the pieces that the templates in the header share: request writers for path and query
 * values, the reader for answers of any JSON kind, and the error for an answer that could not be
 * read. The writers put optional values into a ClientRequest and turn an absent one into no query
 * item. Reading problems pass through AnswerNotRead, which ties the cause to the operation and
 * HTTP status.
 */
#include "qorv-sdk/restruntime/operation.h"

namespace qorvsdk::restruntime {

std::string AnswerReadError::Message() const {
  std::string text = base::Sprintf("[%s %s][%d] %s: the answer could not be read: %s", method_, path_, code_, id_,
                                   cause_ ? cause_.Message() : std::string("unknown failure"));
  if (!body_quote_.empty()) text += "; body: " + body_quote_;
  return text;
}

base::Error AnswerNotRead(const OperationInfo& info, const ClientResponse& resp, base::Error cause) {
  std::string quote;
  // Integer division groups statuses by their hundreds, so 204 / 100 is 2 and its body stays out
  // of the error text, while 502 / 100 is 5 and its body is quoted.
  if (resp.code / 100 != 2 && !resp.body.empty()) {
    quote = base::Sprintf("%q", resp.body_cut ? base::QuoteBodyStart(resp.body) : base::QuoteBody(resp.body));
  }
  return base::Error(std::make_shared<AnswerReadError>(info, resp.code, std::move(cause), std::move(quote)));
}

base::Error ConsumeAny(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                       Value* target) {
  base::Result<Value> j = consumer.Decode(resp.body, limits);
  if (!j.ok()) {
    // The end-of-body error means there was nothing to decode, so it counts as success and target
    // keeps its earlier value.
    if (j.error() == base::ErrEOF) return nullptr;
    return j.error();
  }
  *target = std::move(*j);
  return nullptr;
}

base::Error WritePathText(ClientRequest& req, const char* key, const std::string& value, const char* param) {
  if (value.empty()) return base::Errorf("%s: the path value %q must not be empty", param, key);
  // Percent-encoding cannot neutralize these two, because a dot is an unreserved character that
  // EscapePathSegment leaves as it is.
  if (value == "." || value == "..") return base::Errorf("%s: the path value %q must not be %q", param, key, value);
  return req.SetPathParam(key, value);
}

base::Error WriteQueryText(ClientRequest& req, const char* name, const std::optional<std::string>& v) {
  if (!v || v->empty()) return nullptr;
  return req.SetQueryParam(name, {*v});
}

base::Error WriteQueryInt64(ClientRequest& req, const char* name, const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return req.SetQueryParam(name, {std::to_string(*v)});
}

base::Error WriteQueryBool(ClientRequest& req, const char* name, const std::optional<bool>& v) {
  if (!v) return nullptr;
  return req.SetQueryParam(name, {*v ? "true" : "false"});
}

base::Error WriteQueryList(ClientRequest& req, const char* name, const std::optional<std::vector<std::string>>& v) {
  // A list that is set but empty still reaches SetQueryParam, where it replaces values stored
  // earlier under the name; BuildURL then writes no item for it.
  if (!v) return nullptr;
  std::vector<std::string> copy(v->begin(), v->end());
  return req.SetQueryParam(name, JoinByFormat(std::move(copy), "multi"));
}

std::vector<std::string> JoinByFormat(std::vector<std::string> values, const std::string& format) {
  // An empty list stays empty here instead of becoming one empty string, which would be sent as an
  // item with no value.
  if (values.empty() || format == "multi") return values;
  // The comma also serves every format not named below, so {"a", "b"} gives "a,b" for "csv" and
  // "a|b" for "pipes".
  std::string sep = ",";
  if (format == "ssv") sep = " ";
  if (format == "tsv") sep = "\t";
  if (format == "pipes") sep = "|";
  std::string joined;
  for (size_t i = 0; i < values.size(); i++) joined += (i ? sep : "") + values[i];
  return {joined};
}

}  // namespace qorvsdk::restruntime
