// A retrying HTTP client: retries on connection errors, 429 and 5xx (but 501),
// with exponential back-off that honours Retry-After.
//
//     auto c = retryhttp::NewClient();
//     auto resp = c->Do(ctx, request);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "qorv-sdk/pooledhttp/pooledhttp.h"

namespace retryhttp {

using Response = qorvsdk::pooledhttp::Response;
using Request = qorvsdk::pooledhttp::Request;

// Decides whether to retry after a response (or null) and an error (or none).
using CheckRetry = std::function<std::pair<bool, base::Error>(const base::Context& ctx, const Response* resp,
                                                              const base::Error& err)>;
// The wait before the next attempt.
using Backoff = std::function<base::Duration(base::Duration min, base::Duration max, int attempt, const Response* resp)>;

std::pair<bool, base::Error> DefaultRetryPolicy(const base::Context& ctx, const Response* resp, const base::Error& err);
base::Duration DefaultBackoff(base::Duration min, base::Duration max, int attempt, const Response* resp);
// The same, with "now" for Retry-After dates.
base::Duration BackoffAt(base::Duration min, base::Duration max, int attempt, const Response* resp, base::SystemTime now);

// The wait a Retry-After header asks for, when usable.
std::optional<base::Duration> ParseRetryAfter(const std::string& value, base::SystemTime now);

struct Client {
  std::shared_ptr<qorvsdk::pooledhttp::Transport> HTTPClient;
  std::function<void(const std::string&)> Logger;  // plain lines
  base::Duration RetryWaitMin = std::chrono::seconds(1);
  base::Duration RetryWaitMax = std::chrono::seconds(30);
  int RetryMax = 4;
  retryhttp::CheckRetry CheckRetry = DefaultRetryPolicy;
  retryhttp::Backoff Backoff = DefaultBackoff;
  std::shared_ptr<const base::TimeSource> Clock = base::TimeSource::Real();

  // Sends req, retrying as the policy says.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);
};

// A client with the defaults: pooled transport, standard-error logger, 1 s to 30 s
// waits, at most 4 retries.
std::shared_ptr<Client> NewClient();
// The process-wide default client.
std::shared_ptr<Client> DefaultClient();

}  // namespace retryhttp
