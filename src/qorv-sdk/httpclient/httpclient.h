// The platform API transport: the REST runtime over a chain that puts a bearer
// token from the platform configuration on every request, with optional
// request edits (source-channel header, organization/project filling).
//
//     auto api = qorvsdk::httpclient::New({.QORVConfig = cfg});
//     auto ids = iam_service::New(*api, nullptr);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "qorv-sdk/config/config.h"
#include "qorv-sdk/restruntime/runtime.h"

namespace qorvsdk::httpclient {

inline constexpr const char* kSDKVersion = "0.23.0";

// The most of a platform API answer's body that is read (see
// pooledhttp::Request::max_body for what happens past it).
inline constexpr size_t kMaxAnswerBytes = base::kListAnswerLimits.max_bytes;

struct Config {
  // The platform configuration; when present every other field is ignored.
  config::QORVConfigPtr QORVConfig{};
  std::string HostPath{};     // host_path: API address without a configuration
  std::string AuthURL{};      // auth_url
  std::string ClientID{};     // client_id
  std::string ClientSecret{}; // client_secret
  std::string SourceChannel{}; // source_channel: adds the source-channel header
  // Without a configuration: the TLS settings of this transport serve the API and
  // the identity provider (null: new empty settings).
  std::shared_ptr<pooledhttp::Transport> Client{};

  // Builds the configuration from the fields and the environment when absent.
  base::Error Canonicalize();
};

// Edits an outgoing request in place.
using Middleware = std::function<void(pooledhttp::Request&)>;

using TokenFunc = std::function<base::Result<oauth2::Token>(const base::Context&)>;
using RefusedFunc = std::function<void(const base::Context&, const oauth2::Token&)>;

// The bearer-token round-tripper: asks `tokens` for a token on every request
// (under the request's context). When `refused` is set and the answer is 401,
// the token is handed to it and the request is sent once more, when `tokens`
// then gives another token.
restruntime::RoundTripperPtr NewBearerRoundTripper(restruntime::RoundTripperPtr inner, TokenFunc tokens,
                                                   RefusedFunc refused = nullptr);
// Runs the middlewares in order, then the inner round-tripper.
restruntime::RoundTripperPtr NewMiddlewareRoundTripper(restruntime::RoundTripperPtr inner,
                                                       std::vector<Middleware> middlewares);

// The APITransport.
base::Result<std::shared_ptr<restruntime::Runtime>> New(Config cfg);

}  // namespace qorvsdk::httpclient
