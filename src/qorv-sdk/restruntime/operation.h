// The operation pattern every REST operation follows (the secrets API's
// generated operations, the identity API's caller-identity operation): the OK
// and default answers, the answer reader, the client method's steps and the
// request writer's steps. An operation only names its types, texts and
// parameters.
#pragma once

#include <algorithm>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fmt.h"
#include "base/json.h"
#include "qorv-sdk/restruntime/model.h"
#include "qorv-sdk/restruntime/runtime.h"

namespace qorvsdk::restruntime {

// Changes an operation record after the client method has filled it.
using ClientOption = std::function<void(ClientOperation&)>;

// The operation name of the API error for a 2xx answer other than 200.
inline constexpr const char* kUnexpectedSuccess =
    "unexpected success response: content available as default response in error";

// An operation's fixed parts, and how large its answers may be: an OK answer
// that lists things may be a few pages of records; any other answer, the
// service's error status included, is one record.
struct OperationInfo {
  const char* id;
  const char* method;
  const char* path;
  base::JSONLimits ok_limits = base::kObjectAnswerLimits;
  base::JSONLimits default_limits = base::kObjectAnswerLimits;
};

// An answer whose body could not be read. It keeps the answer's status, so a
// failed call is not mistaken for a reading problem alone; for an answer
// that is not a success it also quotes the start of the body (an OK answer's
// body may carry secrets and is never quoted).
//   "[GET /path][502] Operation: the answer could not be read: invalid JSON: ...; body: "<html>...""
class AnswerReadError : public base::ErrorImpl {
 public:
  AnswerReadError(const OperationInfo& info, int code, base::Error cause, std::string body_quote)
      : method_(info.method), path_(info.path), id_(info.id), code_(code), cause_(std::move(cause)),
        body_quote_(std::move(body_quote)) {}
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {cause_}; }
  // The answer's HTTP status.
  int Code() const { return code_; }
  const base::Error& Cause() const { return cause_; }

 private:
  std::string method_, path_, id_;
  int code_;
  base::Error cause_;
  std::string body_quote_;
};

// Decodes the answer body into target. An empty body (the end-of-body
// condition itself) is no failure and leaves target as it is. The JSON value
// read and the records made from it may each take the limits' memory
// (base::MemoryLimit) at most.
template <class T>
base::Error ConsumeInto(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                        T* target) {
  base::Result<Value> j = consumer.Decode(resp.body, limits);
  if (!j.ok()) {
    if (j.error() == base::ErrEOF) return nullptr;
    return j.error();
  }
  RecordBudget budget(base::MemoryLimit(limits));
  return target->FromJSON(*j);
}

// Decodes the answer body as a JSON value of any kind; an empty body or null
// leaves the value empty (null).
base::Error ConsumeAny(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                       Value* target);

// The OK answer (status 200) of an operation whose payload is a record.
template <class P>
class RecordOK {
 public:
  std::shared_ptr<P> Payload;

  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == 200; }
  int Code() const { return 200; }
  const std::shared_ptr<P>& GetPayload() const { return Payload; }

  base::Error readResponse(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                           const RegistryPtr& /*formats*/) {
    Payload = std::make_shared<P>();
    return ConsumeInto(resp, consumer, limits, Payload.get());
  }

 protected:
  // The payload as an error text quotes it: a few KiB at most.
  std::string PayloadText() const { return base::QuoteBody(RefText(Payload)); }
};

// The OK answer of an operation whose payload is any JSON value (null: empty).
class AnyOK {
 public:
  Value Payload;

  bool IsSuccess() const { return true; }
  bool IsRedirect() const { return false; }
  bool IsClientError() const { return false; }
  bool IsServerError() const { return false; }
  bool IsCode(int code) const { return code == 200; }
  int Code() const { return 200; }
  const Value& GetPayload() const { return Payload; }

  base::Error readResponse(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                           const RegistryPtr& /*formats*/) {
    return ConsumeAny(resp, consumer, limits, &Payload);
  }

 protected:
  std::string PayloadText() const { return base::QuoteBody(FmtAny(Payload)); }
};

// The default answer (any status but 200) with the service's status payload.
// It is an error value: returned as the error for statuses outside 2xx.
template <class P>
class DefaultAnswer : public base::ErrorImpl {
 public:
  explicit DefaultAnswer(int code) : _statusCode(code) {}

  std::shared_ptr<P> Payload;

  bool IsSuccess() const { return _statusCode / 100 == 2; }
  bool IsRedirect() const { return _statusCode / 100 == 3; }
  bool IsClientError() const { return _statusCode / 100 == 4; }
  bool IsServerError() const { return _statusCode / 100 == 5; }
  bool IsCode(int code) const { return code == _statusCode; }
  int Code() const { return _statusCode; }
  const std::shared_ptr<P>& GetPayload() const { return Payload; }

  base::Error readResponse(const ClientResponse& resp, const Consumer& consumer, const base::JSONLimits& limits,
                           const RegistryPtr& /*formats*/) {
    Payload = std::make_shared<P>();
    return ConsumeInto(resp, consumer, limits, Payload.get());
  }

 protected:
  std::string PayloadText() const { return base::QuoteBody(RefText(Payload)); }
  int _statusCode;
};

// The reading failure of an answer, with its status (and, for an answer that
// is not a success, the start of its body).
base::Error AnswerNotRead(const OperationInfo& info, const ClientResponse& resp, base::Error cause);

// The answer reader's steps: 200 gives the OK answer; any other status a
// default answer, which is the result for 2xx and the error otherwise.
template <class OK, class Default>
base::Result<std::any> ReadAnswer(const OperationInfo& info, const ClientResponse& resp, const Consumer& consumer,
                                  const RegistryPtr& formats) {
  if (resp.body_cut) {
    return AnswerNotRead(info, resp, base::Errorf("the body is longer than the %d bytes read", resp.body.size()));
  }
  if (resp.code == 200) {
    auto ok = std::make_shared<OK>();
    if (base::Error err = ok->readResponse(resp, consumer, info.ok_limits, formats)) {
      return AnswerNotRead(info, resp, err);
    }
    return std::any(ok);
  }
  auto def = std::make_shared<Default>(resp.code);
  if (base::Error err = def->readResponse(resp, consumer, info.default_limits, formats)) {
    return AnswerNotRead(info, resp, err);
  }
  if (resp.code / 100 == 2) return std::any(def);
  return base::Error(std::shared_ptr<const base::ErrorImpl>(def));
}

// The client method's steps for every operation. Without parameters, those of
// the record's default constructor.
template <class OK, class Default, class Params, class Reader>
base::Result<std::shared_ptr<OK>> Call(const OperationInfo& info, const ClientTransportPtr& transport,
                                       const RegistryPtr& formats, std::shared_ptr<Params> params,
                                       ClientAuthInfoWriterPtr auth, const std::vector<ClientOption>& opts) {
  if (!params) params = std::make_shared<Params>();
  ClientOperation op;
  op.ID = info.id;
  op.Method = info.method;
  op.PathPattern = info.path;
  op.ProducesMediaTypes = {"application/json"};
  op.ConsumesMediaTypes = {"application/json"};
  op.Schemes = {"http"};
  op.Params = params;
  op.Reader = std::make_shared<Reader>(formats);
  op.AuthInfo = std::move(auth);
  op.Context = params->Context;
  op.Client = params->HTTPClient;
  // Nothing past what the answer's reader would accept is ever read.
  op.MaxAnswerBytes = std::max(info.ok_limits.max_bytes, info.default_limits.max_bytes);
  for (const auto& opt : opts)
    if (opt) opt(op);
  if (!transport) return base::Errorf("%s: the client has no transport", info.id);
  base::Result<std::any> result = transport->Submit(op);
  if (!result.ok()) return result.error();
  if (auto* ok = std::any_cast<std::shared_ptr<OK>>(&*result)) return *ok;
  if (auto* def = std::any_cast<std::shared_ptr<Default>>(&*result)) {
    return NewAPIError(kUnexpectedSuccess, base::Error(std::shared_ptr<const base::ErrorImpl>(*def)), (*def)->Code());
  }
  return base::Errorf("%s: unexpected result from the transport", info.id);
}

// ---- request writing ----

// A text path value, put in the path as one percent-encoded segment. An empty
// value, "." or ".." would change which resource the path names, so it is
// refused before any request is sent, with an error naming the parameter.
base::Error WritePathText(ClientRequest& req, const char* key, const std::string& value, const char* param);

// An optional text query value: written when present and not empty.
base::Error WriteQueryText(ClientRequest& req, const char* name, const std::optional<std::string>& v);
// An optional 64-bit integer query value: written in decimal when present.
base::Error WriteQueryInt64(ClientRequest& req, const char* name, const std::optional<int64_t>& v);
// An optional boolean query value: "true" or "false" when present.
base::Error WriteQueryBool(ClientRequest& req, const char* name, const std::optional<bool>& v);
// A list query value: nothing when never set; one item per element otherwise.
base::Error WriteQueryList(ClientRequest& req, const char* name, const std::optional<std::vector<std::string>>& v);
// Joins list values for a collection format; "multi" keeps the list as it is.
std::vector<std::string> JoinByFormat(std::vector<std::string> values, const std::string& format);

}  // namespace qorvsdk::restruntime
