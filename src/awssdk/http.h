// The HTTP exchange the AWS client needs, independent of the transport that
// carries it (the providers plug in the guarded outbound transport).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace awssdk {

struct HttpRequest {
  std::string method = "POST";
  std::string url;  // absolute: scheme, host, optional port, path, optional query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // At most this many bytes of the answer's body are read (0: the doer's own
  // cap). A longer success fails the exchange; a longer error answer keeps
  // its status and the start of its body, with body_cut set.
  size_t max_body = 0;
};

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool body_cut = false;  // the body is the start of a longer one
};

// Sends one request and returns the answer as it came (3xx included, never followed).
using HttpDoer = std::function<base::Result<HttpResponse>(const base::Context&, const HttpRequest&)>;

}  // namespace awssdk
