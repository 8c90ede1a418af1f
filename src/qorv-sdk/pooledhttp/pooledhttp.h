// The outbound HTTP transport every client of the gateway starts from.
//
//     auto t = qorvsdk::pooledhttp::DefaultPooledTransport();
//     t->tls_ca_file = "/etc/ssl/extra.pem";      // settings may be changed before first use
//     auto resp = t->RoundTrip(ctx, {.method = "GET", .url = "https://example.com/"});
//
// A transport sends one request per RoundTrip over libcurl, keeps idle
// connections per origin for reuse, and never follows redirects: a 3xx answer
// is handed back as it came. Each DefaultPooledTransport() call returns an
// independent transport with its own pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tlsconfig/roots.h"

namespace qorvsdk::pooledhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

// HTTP authentication carried out by the transport. Basic sends the
// credentials with the request; Digest answers the server's challenge (a 401
// with "WWW-Authenticate: Digest ...") and repeats the request once with the
// response computed from the password, which itself never travels.
enum class AuthScheme { None, Basic, Digest };
struct Auth {
  AuthScheme scheme = AuthScheme::None;
  std::string user;
  std::string password;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;
  Auth auth;  // none by default
  // At most this many bytes of the answer's body are read (0, or more than the
  // transport's max_response_body: that cap); what is over it is never
  // buffered. A longer body of
  // a 2xx answer fails the request ("response body larger than N bytes"); an
  // answer with any other status keeps its status and the first max_body
  // bytes, with Response::body_cut set: an error answer is only quoted or
  // searched for an error code. With cut_long_body every answer is cut so
  // (a reader that takes at most N bytes and ignores the rest).
  size_t max_body = 0;
  bool cut_long_body = false;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final answer, in arrival order
  std::string body;
  // The body is the start of a longer one, whose rest was left unread.
  bool body_cut = false;

  // The first value of a header (case-insensitive name), or "".
  std::string Header(std::string_view name) const;
  // The body as an error text or log line may quote it: at most a few KiB,
  // saying how much was cut (base::QuoteBody).
  std::string QuotedBody() const;
  // The same for the work running under ctx: the body redacted of that
  // work's secrets first, then cut (base::QuoteRedacted).
  std::string QuotedBody(const base::Context& ctx) const;
};

// The canonical form of a header name: the first letter and every letter
// after a hyphen upper case, the rest lower case ("x-qorv-id" -> "X-Qorv-Id").
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of an HTTP status code ("Not Found"), or "" for
// a code without one.
std::string_view StatusText(int status);

// The status as a response line shows it: "404 Not Found", or just "599"
// for a code without a reason phrase.
// Whether a URL path has a segment "." or ".." (also written with "%2e"),
// which the transport refuses to send.
bool HasDotSegment(std::string_view path);
std::string StatusLine(int status);

// Called for every connection attempt with the network ("tcp4", "tcp6",
// "udp4", "udp6", "unix") and the resolved "ip:port" ("[ip6]:port"); an error
// refuses that attempt and becomes the request's error.
using DialControl = std::function<base::Error(const std::string& network, const std::string& address)>;

struct Dialer {
  std::chrono::milliseconds timeout{0};     // 0: no time-out of its own
  std::chrono::seconds keep_alive{0};       // TCP keep-alive period; 0: off
  std::chrono::milliseconds fallback_delay{300};  // dual-stack fast fallback
  DialControl control;                      // run on every resolved address
};

class Transport {
 public:
  Transport();
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Settings; change them before the first request.
  bool proxy_from_environment = true;  // HTTP_PROXY, HTTPS_PROXY, NO_PROXY (or lower case)
  std::string proxy;                   // an explicit proxy URL; wins over the environment
  Dialer dialer;
  int max_idle_conns = 100;
  int max_idle_conns_per_host = 0;  // 0: the default of 2; -1: keep none
  std::chrono::milliseconds idle_conn_timeout{0};
  std::chrono::milliseconds tls_handshake_timeout{0};
  std::chrono::milliseconds expect_continue_timeout{0};
  bool force_attempt_http2 = false;
  bool disable_keep_alives = false;
  std::string tls_ca_file;  // PEM roots to trust instead of the system's
  std::string tls_ca_pem;   // the same, in memory
  // No check of the server's certificate or name at all.
  bool tls_insecure_skip_verify = false;
  // The name the server's certificate is checked against and sent as SNI,
  // instead of the URL's host (which is still dialled and sent as Host).
  std::string tls_server_name;
  // Answers for names, curl style "host:port:address[,address]"; the dialer's
  // control still sees every address.
  std::vector<std::string> resolve;
  // The default cap on an answer's body (see Request::max_body).
  size_t max_response_body = 64u << 20;
  // The stall limit: a request during which fewer than stall_min_rate bytes a
  // second move (averaged over the last few seconds), for stall_timeout on
  // end, fails with "transfer stalled". It ends answers that stop, or drip
  // a byte every few seconds, whether or not the request has a deadline.
  // 0: no limit.
  std::chrono::seconds stall_timeout{0};
  long stall_min_rate = 1;
  // When set and a request goes through a proxy: called with the request's
  // host (IPv6 without brackets) and port before the proxy is asked for
  // anything; returns the address the proxy must connect to, or an error that
  // refuses the request. The proxy's own addresses then skip dialer.control.
  std::function<base::Result<std::string>(const std::string& host, int port)> proxy_destination;

  // Sends one request. Context cancellation and deadline end the exchange.
  // What the request carries as credentials (the values of credential
  // headers such as Authorization, its Basic or Digest login, the password
  // of its URL, secret-named query parameters) is added to the secrets of
  // the work under ctx (base::AddSecret) before it is sent, and errors quote
  // the URL without its userinfo.
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req);
  // Drops every idle connection of this transport.
  void CloseIdleConnections();
  // Idle connections kept right now (for tests and diagnostics).
  size_t IdleConnections() const;

 private:
  struct Slot;
  std::unique_ptr<Slot> TakeSlot(const std::string& origin);
  void PutSlot(const std::string& origin, std::unique_ptr<Slot> slot);
  int PerHostLimit() const;

  mutable std::mutex mu_;
  std::multimap<std::string, std::unique_ptr<Slot>> idle_;
};

// The number of processors this process may run on at once.
int UsableProcessors();

// The stall limit of new transports.
inline constexpr std::chrono::seconds kDefaultStallTimeout{30};

// A new transport: proxy from the environment, 30 s dial time-out, 30 s TCP
// keep-alive, dual-stack fallback, 100 idle connections in all and
// UsableProcessors()+1 per host, idle connections closed after 90 s, TLS
// handshake time-out 10 s, expect-continue 1 s, HTTP/2 attempted, and a
// request that moves less than a byte a second for kDefaultStallTimeout
// ended as stalled (it has no overall time-out of its own).
std::shared_ptr<Transport> DefaultPooledTransport();

// Hands a libcurl handle (a CURL*) the roots it verifies the server with and,
// for an HTTPS proxy, the proxy's (either may be null: no verification there).
// libcurl's CA paths must be off. When both are one set, or only one is
// given, every TLS context of the handle shares that set's store (libcurl's
// SSL context callback, which libcurl calls for the proxy's handshake and the
// server's alike): a new connection parses no certificate. Two different
// sets reach libcurl as PEM text instead, which it parses per connection.
// The roots must outlive the handle's transfers with these settings.
void UseRoots(void* curl_handle, const tlsconfig::TrustedRootsPtr& server, const tlsconfig::TrustedRootsPtr& proxy);

// Tests of clients built on DefaultPooledTransport set a short stall limit
// here (0: back to kDefaultStallTimeout).
void SetDefaultStallTimeoutForTesting(std::chrono::seconds d);

}  // namespace qorvsdk::pooledhttp
