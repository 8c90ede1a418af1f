/*
 * Builds the REST runtime for the platform API. A request first passes the middlewares, which edit
 * headers and path, then the bearer layer, which adds the token, and then the pooled transport.
 * Canonicalize must run before the chain is built, since address, TLS settings, profile and tokens
 * all come from the configuration. The token callbacks share ownership of that configuration, so
 * it lives as long as the chain.
 */
#include "qorv-sdk/httpclient/httpclient.h"

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::httpclient {

namespace {

// Keeps no token of its own: it asks the callback for each request and leaves caching to what
// stands behind it.
class BearerRoundTripper : public restruntime::RoundTripper {
 public:
  BearerRoundTripper(restruntime::RoundTripperPtr inner, TokenFunc tokens, RefusedFunc refused)
      : inner_(std::move(inner)), tokens_(std::move(tokens)), refused_(std::move(refused)) {}
  base::Result<pooledhttp::Response> RoundTrip(const base::Context& ctx, pooledhttp::Request req) override {
    // The platform's token never travels in the clear off this machine.
    RETURN_IF_ERROR(restruntime::CheckCredentialURL(req.url));
    // Drops an Authorization header set by the caller, in any letter case, so that only the
    // platform's goes out. erase returns the next element, so the iterator advances only when
    // nothing was removed.
    for (auto it = req.headers.begin(); it != req.headers.end();) {
      if (base::ToLowerASCII(it->first) == "authorization") it = req.headers.erase(it);
      else ++it;
    }
    auto t = tokens_(ctx);
    if (!t.ok()) return t.error();
    // Sends a copy: req itself stays without a token, so a second try doesn't carry two
    // Authorization headers.
    auto resp = Send(ctx, req, *t);
    // A token the platform refuses (revoked, or issued for another platform)
    // leaves the token cache, and the request goes once more with a new one.
    if (!refused_ || !resp.ok() || resp->status != 401) return resp;
    // Must come before the next tokens_ call, or the cache could hand out the refused token again.
    refused_(ctx, *t);
    auto again = tokens_(ctx);
    // Without a different token a second try is pointless, so the caller gets the first 401 and
    // not the token source's error.
    if (!again.ok() || again->access_token == t->access_token) return resp;
    // This answer is final even when it is another 401, so a request is sent at most twice.
    return Send(ctx, std::move(req), *again);
  }

 private:
  base::Result<pooledhttp::Response> Send(const base::Context& ctx, pooledhttp::Request req, const oauth2::Token& t) {
    req.headers.push_back({"Authorization", t.Type() + " " + t.access_token});
    return inner_->RoundTrip(ctx, std::move(req));
  }

  restruntime::RoundTripperPtr inner_;
  TokenFunc tokens_;
  RefusedFunc refused_;
};

// Sits outside the bearer layer, so the edits are made once and a retry after a 401 reuses the
// edited request.
class MiddlewareRoundTripper : public restruntime::RoundTripper {
 public:
  MiddlewareRoundTripper(restruntime::RoundTripperPtr inner, std::vector<Middleware> m)
      : OriginalRoundTripper(std::move(inner)), MiddlewareOptions(std::move(m)) {}
  base::Result<pooledhttp::Response> RoundTrip(const base::Context& ctx, pooledhttp::Request req) override {
    for (const auto& m : MiddlewareOptions) m(req);
    return OriginalRoundTripper->RoundTrip(ctx, std::move(req));
  }

  restruntime::RoundTripperPtr OriginalRoundTripper;
  std::vector<Middleware> MiddlewareOptions;
};

std::string DropHTTPS(const std::string& s) {
  if (base::ToLowerASCII(s.substr(0, 8)) == "https://") return s.substr(8);
  return s;
}

// Replaces the first occurrence of from in the URL's path.
void ReplaceInPath(pooledhttp::Request& req, const std::string& from, const std::string& to) {
  auto scheme = req.url.find("://");
  size_t path_start = req.url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path_start == std::string::npos) return;
  size_t path_end = req.url.find_first_of("?#", path_start);
  if (path_end == std::string::npos) path_end = req.url.size();
  size_t pos = req.url.find(from, path_start);
  // The search may run on into the query or fragment; a match that ends past the path is left
  // alone.
  if (pos == std::string::npos || pos + from.size() > path_end) return;
  req.url.replace(pos, from.size(), to);
}

}  // namespace

restruntime::RoundTripperPtr NewBearerRoundTripper(restruntime::RoundTripperPtr inner, TokenFunc tokens,
                                                   RefusedFunc refused) {
  return std::make_shared<BearerRoundTripper>(std::move(inner), std::move(tokens), std::move(refused));
}

restruntime::RoundTripperPtr NewMiddlewareRoundTripper(restruntime::RoundTripperPtr inner,
                                                       std::vector<Middleware> middlewares) {
  return std::make_shared<MiddlewareRoundTripper>(std::move(inner), std::move(middlewares));
}

base::Error Config::Canonicalize() {
  // A given configuration wins over the other fields, which also makes a second call do nothing.
  if (QORVConfig) return nullptr;
  tlsclient::ConfigPtr tls = Client ? tlsclient::FromTransport(*Client) : tlsclient::New();
  std::vector<config::Option> opts = {config::FromEnv()};
  if (!HostPath.empty()) opts.push_back(config::WithAPI(DropHTTPS(HostPath), tls));
  if (!AuthURL.empty()) opts.push_back(config::WithAuth(AuthURL, tls));
  // One without the other is left out here; passed on, it would fail the configuration's check for
  // a pair.
  if (!ClientID.empty() && !ClientSecret.empty()) opts.push_back(config::WithClientCredentials(ClientID, ClientSecret));
  auto c = config::NewQORVConfig(opts);
  if (!c.ok()) return base::Errorf("failed to construct QORV config: %w", c.error());
  QORVConfig = *c;
  return nullptr;
}

base::Result<std::shared_ptr<restruntime::Runtime>> New(Config cfg) {
  // cfg is this function's own copy, so the caller's Config doesn't get the built configuration.
  if (auto err = cfg.Canonicalize()) return base::Errorf("invalid config: %w", err);
  auto qc = cfg.QORVConfig;
  auto pooled = pooledhttp::DefaultPooledTransport();
  tlsclient::ApplyTo(qc->APITLSConfig(), *pooled);
  // No platform answer is read past the largest that an operation's reader
  // accepts (a listing's); each operation narrows it to its own reader's
  // limit (a record, such as the caller identity or a certificate: 1 MiB).
  pooled->max_response_body = kMaxAnswerBytes;
  auto bearer = NewBearerRoundTripper(
      restruntime::NewPooledRoundTripper(pooled), [qc](const base::Context& ctx) { return qc->Token(ctx); },
      [qc](const base::Context& ctx, const oauth2::Token& t) { qc->TokenRefused(ctx, t); });

  std::vector<Middleware> middlewares;
  if (!cfg.SourceChannel.empty()) {
    // A channel "cli" gives "cli qorv-client-sdk/0.23.0".
    std::string value = base::Sprintf("%s qorv-client-sdk/%s", cfg.SourceChannel, kSDKVersion);
    // Removes the header in any letter case before adding it, so the request carries it once.
    middlewares.push_back([value](pooledhttp::Request& r) {
      for (auto it = r.headers.begin(); it != r.headers.end();) {
        if (base::ToLowerASCII(it->first) == "x-qorv-source-channel") it = r.headers.erase(it);
        else ++it;
      }
      r.headers.push_back({"X-QORV-Source-Channel", value});
    });
  }
  auto prof = qc->Profile();
  if (prof && !prof->OrganizationID.empty() && !prof->ProjectID.empty()) {
    // Copied now, so later changes to the shared profile don't reach this runtime.
    std::string org = prof->OrganizationID, proj = prof->ProjectID;
    // An empty ID leaves a double slash in the path, and that is where the profile's ID goes. A
    // path that already names its organization or project has no such gap and keeps its own.
    middlewares.push_back([org, proj](pooledhttp::Request& r) {
      ReplaceInPath(r, "organizations//", "organizations/" + org + "/");
      ReplaceInPath(r, "projects//", "projects/" + proj + "/");
    });
  }
  auto chain = NewMiddlewareRoundTripper(bearer, std::move(middlewares));
  // The scheme follows the TLS settings: null ones mean plain http.
  auto rt = std::make_shared<restruntime::Runtime>(qc->APIAddress(), "/",
                                                   std::vector<std::string>{qc->APITLSConfig() ? "https" : "http"});
  rt->SetTransport(chain);
  return rt;
}

}  // namespace qorvsdk::httpclient
