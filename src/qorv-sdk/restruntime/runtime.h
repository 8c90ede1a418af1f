// The REST client runtime every generated platform API operation runs on.
//
// A generated operation fills a ClientOperation (method, path pattern, media
// types, a parameters writer and a response reader) and submits it to a
// ClientTransport. The Runtime builds the HTTP request (each path value
// percent-encoded as one literal segment, query values RFC 3986-encoded, JSON
// bodies), sends it through its round-tripper chain, picks a consumer by the
// answer's content type and hands the answer to the operation's reader.
//
//     auto rt = std::make_shared<restruntime::Runtime>("api.example:443", "/", std::vector<std::string>{"https"});
//     rt->SetTransport(chain);
//     base::Result<std::any> r = rt->Submit(op);
#pragma once

#include <any>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "neturl/neturl.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"
#include "base/json.h"
#include "qorv-sdk/restruntime/validate.h"
#include "qorv-sdk/restruntime/value.h"

namespace qorvsdk::restruntime {

// The default time-out of a request.
inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(30);

// Sends one HTTP request (the link in a transport chain).
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<pooledhttp::Response> RoundTrip(const base::Context& ctx, pooledhttp::Request req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// A round-tripper over a pooled transport.
RoundTripperPtr NewPooledRoundTripper(std::shared_ptr<pooledhttp::Transport> t);

// The request an operation's parameters write themselves into.
class ClientRequest {
 public:
  base::Error SetTimeout(base::Duration d);
  // One query item per value, in order.
  base::Error SetQueryParam(const std::string& name, std::vector<std::string> values);
  // Put in place of "{name}" in the path pattern as one literal segment
  // (EscapePathSegment).
  base::Error SetPathParam(const std::string& name, const std::string& value);
  base::Error SetHeaderParam(const std::string& name, std::vector<std::string> values);
  // A JSON body, of any kind.
  base::Error SetBodyParam(Value body);
  template <class Model>
  base::Error SetBodyModel(const Model& m) {
    return SetBodyParam(m.ToJSON());
  }

  base::Duration timeout() const { return timeout_; }
  const std::vector<std::pair<std::string, std::vector<std::string>>>& query() const { return query_; }
  const std::map<std::string, std::string>& path() const { return path_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  const std::optional<Value>& body() const { return body_; }

 private:
  base::Duration timeout_ = kDefaultTimeout;
  std::vector<std::pair<std::string, std::vector<std::string>>> query_;
  std::map<std::string, std::string> path_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::optional<Value> body_;
};

class ClientRequestWriter {
 public:
  virtual ~ClientRequestWriter() = default;
  virtual base::Error WriteToRequest(ClientRequest& req, const RegistryPtr& formats) const = 0;
};

// Edits the outgoing request to authenticate it.
class ClientAuthInfoWriter {
 public:
  virtual ~ClientAuthInfoWriter() = default;
  virtual base::Error AuthenticateRequest(ClientRequest& req, const RegistryPtr& formats) const = 0;
};
using ClientAuthInfoWriterPtr = std::shared_ptr<const ClientAuthInfoWriter>;

struct ClientResponse {
  int code = 0;
  pooledhttp::Headers headers;
  std::string body;
  bool body_cut = false;  // body is only the start of a longer answer (see ClientOperation::MaxAnswerBytes)
  std::string GetHeader(std::string_view name) const;
};

// Decodes an answer body into a JSON value, within the reader's limits. An
// empty body gives base::ErrEOF.
class Consumer {
 public:
  virtual ~Consumer() = default;
  virtual base::Result<Value> Decode(const std::string& body, const base::JSONLimits& limits) const = 0;
};
// The consumer for "application/json": it reads one JSON value and leaves
// what follows it unread, as a streaming decoder does (see Value::Parse for
// the rest); a body of white space only is the end of the body.
const Consumer& JSONConsumer();

class ClientResponseReader {
 public:
  virtual ~ClientResponseReader() = default;
  virtual base::Result<std::any> ReadResponse(const ClientResponse& resp, const Consumer& consumer) const = 0;
};

struct ClientOperation {
  std::string ID;
  std::string Method;
  std::string PathPattern;
  std::vector<std::string> ProducesMediaTypes;
  std::vector<std::string> ConsumesMediaTypes;
  std::vector<std::string> Schemes;
  std::shared_ptr<const ClientRequestWriter> Params;
  std::shared_ptr<const ClientResponseReader> Reader;
  ClientAuthInfoWriterPtr AuthInfo;
  std::optional<base::Context> Context;
  RoundTripperPtr Client;  // the HTTP client for this one call, or the transport's own
  // The most of the answer's body that is read (0: the transport's own cap).
  // A longer success fails the call; a longer answer of another status keeps
  // its status and the start of its body (ClientResponse::body_cut).
  size_t MaxAnswerBytes = 0;
};

class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual base::Result<std::any> Submit(ClientOperation& op) = 0;
};
using ClientTransportPtr = std::shared_ptr<ClientTransport>;

// An answer that the operation did not expect as its result.
class APIError : public base::ErrorImpl {
 public:
  APIError(std::string operation, std::any response, int code, std::string response_text)
      : operation_(std::move(operation)), response_(std::move(response)), code_(code), text_(std::move(response_text)) {}
  // "%s (status %d): %s" with the response's text in single quotes.
  std::string Message() const override;
  // The response, when it is an error value itself.
  std::vector<base::Error> Causes() const override;
  const std::string& OperationName() const { return operation_; }
  const std::any& Response() const { return response_; }
  int Code() const { return code_; }

 private:
  std::string operation_;
  std::any response_;
  int code_;
  std::string text_;
};
// An API error whose response is itself an error value (its text is quoted).
base::Error NewAPIError(std::string operation, const base::Error& response, int code);

// A path value as one literal path segment: every byte but the unreserved
// characters (letters, digits, "-", ".", "_", "~") percent-encoded, so that no
// value can add a segment ("/"), a custom verb (":"), matrix or list
// parameters (";", ","), a query or a fragment to the path a server routes.
std::string EscapePathSegment(std::string_view value);

// True for a host (with or without a port) that names this machine's loopback
// interface: "localhost", an address in 127.0.0.0/8 or ::1.
bool IsLoopbackHost(std::string_view host);
// Credentials (a bearer token, any Authorization header) travel only over
// https, or over plain http to a loopback host; any other URL is refused.
base::Error CheckCredentialURL(std::string_view url);

// The runtime: host, base path and schemes, over a round-tripper chain.
class Runtime : public ClientTransport {
 public:
  Runtime(std::string host, std::string base_path, std::vector<std::string> schemes);
  void SetTransport(RoundTripperPtr t) { transport_ = std::move(t); }
  void SetFormats(RegistryPtr f) { formats_ = std::move(f); }
  base::Result<std::any> Submit(ClientOperation& op) override;

  // The URL an operation would be sent to (for diagnostics and tests).
  base::Result<std::string> BuildURL(const ClientOperation& op, const ClientRequest& req) const;

 private:
  std::string host_;
  std::string basePath_;
  std::vector<std::string> schemes_;
  RoundTripperPtr transport_;
  RegistryPtr formats_;
};

}  // namespace qorvsdk::restruntime
