#include "qorv-sdk/pooledhttp/pooledhttp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "neturl/neturl.h"
#include "tlsconfig/roots.h"
#include "tlsconfig/tlsconfig.h"

namespace qorvsdk::pooledhttp {
namespace {

// What a request carries as credentials, added to the secrets of the work
// that sends it: the value of each header whose name names a secret
// (Authorization, Proxy-Authorization, Cookie, X-Api-Key,
// X-Amz-Security-Token...), or the credential after its scheme ("Bearer",
// "Basic" with the password inside it), or a cookie header and its long
// values; the password of a
// Basic or Digest login with the Basic form libcurl sends for it; the
// password of the URL's userinfo; the values of the query parameters and
// of the fields of a form body whose names name a secret.
void AddSentSecrets(base::Redactor& r, const Request& req) {
  auto add_login = [&](std::string_view user, std::string_view password) {
    if (password.empty()) return;
    r.Add(password);
    r.Add(base::Base64Encode(std::string(user) + ":" + std::string(password)));
  };
  for (const auto& [k, v] : req.headers) {
    if (v.empty() || !base::KeyNamesSecret(k)) continue;
    if (base::EqualFoldASCII(k, "Cookie")) {
      // The whole header, and each value long enough to be a session's
      // secret (a short one, "1" or "dark", would hide those words anywhere).
      r.Add(v);
      for (const std::string& c : base::Split(v, ";")) {
        size_t eq = c.find('=');
        if (eq == std::string::npos) continue;
        std::string_view value = base::TrimSpace(std::string_view(c).substr(eq + 1));
        if (value.size() >= 8) r.Add(value);
      }
      continue;
    }
    std::string_view value = base::TrimSpace(v);
    size_t blank = value.find(' ');
    if (blank == std::string_view::npos) {
      r.Add(value);
      continue;
    }
    std::string_view credential = base::TrimSpace(value.substr(blank + 1));
    r.Add(credential);
    std::string decoded;
    if (base::EqualFoldASCII(value.substr(0, blank), "Basic") && base::Base64Decode(credential, &decoded)) {
      if (size_t colon = decoded.find(':'); colon != std::string::npos) r.Add(decoded.substr(colon + 1));
    }
  }
  if (req.auth.scheme != AuthScheme::None) add_login(req.auth.user, req.auth.password);
  // Escaped forms need not be added: the redactor finds a secret through
  // percent escapes.
  const std::string_view url = req.url;
  const size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? std::string_view() : url.substr(scheme_end + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon != std::string_view::npos) {
      auto user = neturl::PathUnescape(userinfo.substr(0, colon));
      auto password = neturl::PathUnescape(userinfo.substr(colon + 1));
      r.Add(userinfo.substr(colon + 1));
      if (user.ok() && password.ok()) add_login(*user, *password);
    }
  }
  auto unescaped = [](std::string_view s) {
    auto u = neturl::QueryUnescape(s);
    return u.ok() ? *u : std::string(s);
  };
  auto add_form = [&](std::string_view form) {
    for (const std::string& pair : base::Split(form, "&")) {
      size_t eq = pair.find('=');
      if (eq != std::string::npos && base::KeyNamesSecret(unescaped(pair.substr(0, eq)))) {
        r.Add(unescaped(pair.substr(eq + 1)));
      }
    }
  };
  for (const auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, "Content-Type") &&
        base::ToLowerASCII(v).rfind("application/x-www-form-urlencoded", 0) == 0) {
      add_form(req.body);
      break;
    }
  }
  size_t q = url.find('?');
  if (q == std::string_view::npos) return;
  std::string_view query = url.substr(q + 1);
  add_form(query.substr(0, query.find('#')));
}

// libcurl's SSL context callback: the new connection's context shares the
// store of the roots (libcurl has built its context, with no CA of its own).
CURLcode ShareRoots(CURL*, void* ssl_ctx, void* user) {
  tlsconfig::UseRoots(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const tlsconfig::TrustedRoots*>(user));
  return CURLE_OK;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL first, so that libcurl's start of it reads no configuration
    // file that could block (its refusal is the run command's to report).
    (void)tlsconfig::StartTLSLibrary();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

std::string MethodTitle(const std::string& m) {
  std::string t = base::ToLowerASCII(m);
  if (!t.empty()) t[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
  return t;
}

std::atomic<long> g_default_stall_seconds{0};

// State of one exchange, seen by libcurl's callbacks.
struct Exchange {
  Response resp;
  size_t body_limit = 0;
  bool cut_long_body = false;  // cut every long body, not only those of error answers
  int status = 0;              // of the answer being read
  bool body_too_large = false;
  size_t header_bytes = 0;
  bool headers_too_large = false;
  const DialControl* control = nullptr;
  base::Error refusal;  // the first connection the control refused
  // The configured proxy's own addresses ("ip:port"), dialled without the
  // control when the transport checks destinations itself.
  std::vector<std::string> proxy_addrs;
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->resp.body.size() + len > ex->body_limit) {
    // Stop reading here: the rest is never buffered.
    if (ex->cut_long_body || ex->status < 200 || ex->status > 299) {
      ex->resp.body.append(data, ex->body_limit - ex->resp.body.size());
      ex->resp.body_cut = true;
    } else {
      ex->body_too_large = true;
    }
    return 0;
  }
  ex->resp.body.append(data, len);
  return len;
}

// Headers of one exchange (all answers, 1xx included) may not exceed this.
constexpr size_t kMaxHeaderBytes = 1u << 20;

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  ex->header_bytes += len;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->headers_too_large = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after "100 Continue" or a proxy's CONNECT reply): start over.
    ex->resp.headers.clear();
    auto sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  ex->resp.headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                std::string(base::TrimSpace(line.substr(colon + 1))));
  return len;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* ex = static_cast<Exchange*>(user);
  if (ex->control && *ex->control) {
    std::string network;
    std::string address;
    char buf[INET6_ADDRSTRLEN] = {0};
    const char* proto = addr->socktype == SOCK_STREAM ? "tcp" : addr->socktype == SOCK_DGRAM ? "udp" : "ip";
    if (addr->family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
      network = std::string(proto) + "4";
      address = base::Sprintf("%s:%d", buf, ntohs(sin->sin_port));
    } else if (addr->family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf);
      network = std::string(proto) + "6";
      address = base::Sprintf("[%s]:%d", buf, ntohs(sin6->sin6_port));
    } else if (addr->family == AF_UNIX) {
      network = "unix";
      address = reinterpret_cast<const sockaddr_un*>(&addr->addr)->sun_path;
    } else {
      network = base::Sprintf("family%d", addr->family);
    }
    (void)purpose;
    bool proxy = std::find(ex->proxy_addrs.begin(), ex->proxy_addrs.end(), address) != ex->proxy_addrs.end();
    if (base::Error err = proxy ? base::Error{} : (*ex->control)(network, address)) {
      if (!ex->refusal) ex->refusal = base::Errorf("dial %s %s: %w", network, address, err);
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

std::string EnvAny(const char* upper, const char* lower) {
  std::string v;
  if (base::LookupEnv(upper, &v) && !v.empty()) return v;
  if (base::LookupEnv(lower, &v)) return v;
  return "";
}

// The proxy for a request from the standard variables: HTTP_PROXY /
// http_proxy for http, HTTPS_PROXY / https_proxy for https, NO_PROXY /
// no_proxy for exceptions. HTTP_PROXY is ignored under CGI (REQUEST_METHOD
// set), and loopback destinations never go through a proxy.
void EnvironmentProxy(const std::string& scheme, std::string* proxy, std::string* no_proxy) {
  if (scheme == "https") {
    *proxy = EnvAny("HTTPS_PROXY", "https_proxy");
  } else {
    std::string cgi;
    if (base::LookupEnv("REQUEST_METHOD", &cgi) && !cgi.empty()) {
      base::LookupEnv("http_proxy", proxy);
    } else {
      *proxy = EnvAny("HTTP_PROXY", "http_proxy");
    }
  }
  *no_proxy = EnvAny("NO_PROXY", "no_proxy");
  std::string loopback = "localhost,127.0.0.0/8,::1";
  *no_proxy = no_proxy->empty() ? loopback : *no_proxy + "," + loopback;
}

// "ip:port" (or "[ip6]:port") of every address of a proxy URL's host, at
// the port libcurl dials (1080 when the URL names none, 443 for https).
std::vector<std::string> ProxyAddresses(const std::string& proxy_url) {
  std::vector<std::string> out;
  CURLU* u = curl_url();
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, proxy_url.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string p = curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && port ? port
                    : scheme && std::string_view(scheme) == "https"            ? "443"
                                                                                : "1080";
    std::string name = host;
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {0};
        if (a->ai_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, buf, sizeof buf);
          out.push_back(std::string(buf) + ":" + p);
        } else if (a->ai_family == AF_INET6) {
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, buf, sizeof buf);
          out.push_back("[" + std::string(buf) + "]:" + p);
        }
      }
      freeaddrinfo(res);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  void Add(const std::string& s) {
    if (curl_slist* n = curl_slist_append(list, s.c_str())) list = n;
  }
};

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

std::string Response::QuotedBody() const { return body_cut ? base::QuoteBodyStart(body) : base::QuoteBody(body); }

std::string Response::QuotedBody(const base::Context& ctx) const {
  return body_cut ? base::QuoteRedactedStart(ctx, body) : base::QuoteRedacted(ctx, body);
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

std::string StatusLine(int status) {
  std::string_view text = StatusText(status);
  std::string line = std::to_string(status);
  if (!text.empty()) {
    line += ' ';
    line += text;
  }
  return line;
}

bool HasDotSegment(std::string_view path) {
  for (const auto& seg : base::Split(path, "/")) {
    // "%2e" is a dot too, for servers that decode before resolving.
    std::string plain = base::ReplaceAll(base::ReplaceAll(seg, "%2e", "."), "%2E", ".");
    if (plain == "." || plain == "..") return true;
  }
  return false;
}

// One reusable exchange slot: a multi handle (holding the connection cache)
// and its easy handle.
struct Transport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  base::TimePoint idle_since;
  // The roots its connections and TLS sessions were verified with: another
  // set (a CA file that changed) takes a new slot, so that neither a kept
  // connection nor a resumed session skips the new set.
  tlsconfig::TrustedRootsPtr roots;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

void UseRoots(void* curl_handle, const tlsconfig::TrustedRootsPtr& server, const tlsconfig::TrustedRootsPtr& proxy) {
  CURL* h = curl_handle;
  const tlsconfig::TrustedRootsPtr& shared = !server ? proxy : !proxy || proxy == server ? server : nullptr;
  if (shared && curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &ShareRoots) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<tlsconfig::TrustedRoots*>(shared.get())) == CURLE_OK) {
    return;
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, nullptr);
  if (server && !server->pem.empty()) {
    curl_blob blob{const_cast<char*>(server->pem.data()), server->pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (proxy && !proxy->pem.empty()) {
    curl_blob blob{const_cast<char*>(proxy->pem.data()), proxy->pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
}

Transport::Transport() { GlobalInit(); }
Transport::~Transport() = default;

int Transport::PerHostLimit() const {
  if (disable_keep_alives || max_idle_conns_per_host < 0) return 0;
  return max_idle_conns_per_host == 0 ? 2 : max_idle_conns_per_host;
}

std::unique_ptr<Transport::Slot> Transport::TakeSlot(const std::string& origin) {
  std::unique_ptr<Slot> found;
  std::vector<std::unique_ptr<Slot>> expired;  // freed outside the lock
  {
    std::lock_guard lock(mu_);
    auto now = base::Clock::now();
    auto [lo, hi] = idle_.equal_range(origin);
    for (auto it = lo; it != hi;) {
      bool stale = idle_conn_timeout.count() > 0 && now - it->second->idle_since > idle_conn_timeout;
      if (stale) {
        expired.push_back(std::move(it->second));
        it = idle_.erase(it);
        continue;
      }
      if (!found) {
        found = std::move(it->second);
        it = idle_.erase(it);
        continue;
      }
      ++it;
    }
  }
  if (found) return found;
  auto slot = std::make_unique<Slot>();
  if (!slot->multi || !slot->easy) return nullptr;
  return slot;
}

void Transport::PutSlot(const std::string& origin, std::unique_ptr<Slot> slot) {
  std::lock_guard lock(mu_);
  int limit = PerHostLimit();
  if (limit <= 0) return;
  if (static_cast<int>(idle_.count(origin)) >= limit) return;
  if (max_idle_conns > 0 && static_cast<int>(idle_.size()) >= max_idle_conns) {
    // Make room by dropping the longest-idle connection.
    auto oldest = std::min_element(idle_.begin(), idle_.end(), [](const auto& a, const auto& b) {
      return a.second->idle_since < b.second->idle_since;
    });
    idle_.erase(oldest);
  }
  slot->idle_since = base::Clock::now();
  idle_.emplace(origin, std::move(slot));
}

void Transport::CloseIdleConnections() {
  std::multimap<std::string, std::unique_ptr<Slot>> drop;
  std::lock_guard lock(mu_);
  drop.swap(idle_);
}

size_t Transport::IdleConnections() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

base::Result<Response> Transport::RoundTrip(const base::Context& ctx, const Request& req) {
  // The credentials the request carries are secrets of the work that sends it.
  if (auto secrets = base::RedactorFromContext(ctx)) AddSentSecrets(*secrets, req);
  // Errors quote the URL without its userinfo.
  const std::string what =
      base::Sprintf("%s %q", MethodTitle(req.method.empty() ? "GET" : req.method), base::HideUserinfo(req.url));
  if (ctx.Done()) return base::Errorf("%s: %w", what, ctx.Err());

  // The origin keys the idle pool.
  std::string origin;
  std::string scheme_name;
  std::string dest_host;  // as in the URL ("[::1]" for IPv6)
  int dest_port = 0;
  bool dot_segment = false;
  {
    CURLU* u = curl_url();
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // As is: the path is checked (and later sent) exactly as the caller built it.
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_PATH_AS_IS);
    if (rc == CURLUE_OK) {
      char* path = nullptr;
      if (curl_url_get(u, CURLUPART_PATH, &path, 0) == CURLUE_OK && path != nullptr) dot_segment = HasDotSegment(path);
      curl_free(path);
    }
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    std::string s = scheme ? scheme : "";
    scheme_name = s;
    if (rc == CURLUE_OK) {
      origin = s + "://" + host + ":" + port;
      dest_host = host;
      dest_port = std::atoi(port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return base::New(base::Sprintf("%s: invalid URL: %s", what, curl_url_strerror(rc)));
    }
    if (s != "http" && s != "https") {
      return base::New(base::Sprintf("%s: unsupported protocol scheme %q", what, s));
    }
  }
  // An id of "." or ".." in a path would address another resource once the
  // path is resolved (by us or by any server or proxy on the way).
  if (dot_segment) return base::New(what + ": a path segment is \".\" or \"..\"");

  std::string env_proxy;
  std::string env_no_proxy;
  if (proxy.empty() && proxy_from_environment) EnvironmentProxy(scheme_name, &env_proxy, &env_no_proxy);
  const std::string& active_proxy = !proxy.empty() ? proxy : env_proxy;
  const bool https_proxy = base::ToLowerASCII(active_proxy).rfind("https://", 0) == 0;
  tlsconfig::TrustedRootsPtr server_roots, proxy_roots;
  if (scheme_name == "https" && !tls_insecure_skip_verify) {
    auto r = tlsconfig::Roots(tls_ca_pem, tls_ca_file);
    if (!r.ok()) return base::Errorf("%s: %w", what, r.error());
    server_roots = *r;
  }
  if (https_proxy) {
    auto r = tlsconfig::SystemRoots();
    if (!r.ok()) return base::Errorf("%s: %w", what, r.error());
    proxy_roots = *r;
  }
  const tlsconfig::TrustedRootsPtr& slot_roots = server_roots ? server_roots : proxy_roots;

  std::unique_ptr<Slot> slot = disable_keep_alives ? std::make_unique<Slot>() : TakeSlot(origin);
  // What a slot holds (a kept connection, TLS sessions to resume) was
  // verified with its roots: after a change of the set, a new slot.
  if (slot && slot_roots && slot->roots && slot->roots != slot_roots) slot = std::make_unique<Slot>();
  if (!slot || !slot->easy || !slot->multi) return base::New(what + ": cannot allocate an HTTP client handle");
  if (slot_roots) slot->roots = slot_roots;
  CURL* h = slot->easy;
  curl_easy_reset(h);

  Exchange ex;
  ex.body_limit = req.max_body > 0 && (max_response_body == 0 || req.max_body < max_response_body) ? req.max_body
                                                                                                   : max_response_body;
  ex.cut_long_body = req.cut_long_body;
  ex.control = &dialer.control;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CurlSlist headers;
  CurlSlist resolves;

  // A TLS server name of its own: the request goes to that name, which libcurl
  // connects to the URL's host (or the checked proxy target below) instead,
  // so the certificate and SNI follow the name and Host stays the URL's.
  std::string url = req.url;
  std::string host_header;
  const bool named_tls = scheme_name == "https" && !tls_server_name.empty() && tls_server_name != dest_host;
  if (named_tls) {
    CURLU* u = curl_url();
    char* out = nullptr;
    bool ok = curl_url_set(u, CURLUPART_URL, req.url.c_str(), CURLU_PATH_AS_IS) == CURLUE_OK &&
              curl_url_set(u, CURLUPART_HOST, tls_server_name.c_str(), 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_URL, &out, CURLU_PATH_AS_IS) == CURLUE_OK;
    if (ok) url = out;
    curl_free(out);
    curl_url_cleanup(u);
    if (!ok) return base::New(base::Sprintf("%s: invalid TLS server name %q", what, tls_server_name));
    host_header = dest_port == 443 ? dest_host : base::Sprintf("%s:%d", dest_host, dest_port);
  }
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   force_attempt_http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                       : static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (!proxy.empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  } else if (proxy_from_environment) {
    curl_easy_setopt(h, CURLOPT_PROXY, env_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, env_no_proxy.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  // Through a proxy the destination is resolved and checked here, and the
  // proxy is asked to connect to that very address (a tunnel for every
  // scheme), so it never picks the host itself; the proxy's own address is
  // the operator's choice and is dialled unchecked.
  CurlSlist connect_to;
  if (proxy_destination && !active_proxy.empty()) {
    std::string bare = dest_host;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    auto ip = proxy_destination(bare, dest_port);
    if (!ip.ok()) return base::Errorf("%s: %w", what, ip.error());
    ex.proxy_addrs = ProxyAddresses(active_proxy);
    std::string target = ip->find(':') != std::string::npos ? "[" + *ip + "]" : *ip;
    if (target != dest_host || named_tls) {
      connect_to.Add(base::Sprintf("%s:%d:%s:%d", named_tls ? tls_server_name : dest_host, dest_port, target,
                                   dest_port));
    }
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
  } else if (named_tls) {
    connect_to.Add(base::Sprintf("%s:%d:%s:%d", tls_server_name, dest_port, dest_host, dest_port));
  }
  if (connect_to.list) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to.list);
  if (tls_insecure_skip_verify) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (dialer.keep_alive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(dialer.keep_alive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(dialer.keep_alive.count()));
  }
  if (dialer.fallback_delay.count() > 0) {
    curl_easy_setopt(h, CURLOPT_HAPPY_EYEBALLS_TIMEOUT_MS, static_cast<long>(dialer.fallback_delay.count()));
  }
  // libcurl bounds the TCP connect and the TLS handshake together.
  if (dialer.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(dialer.timeout.count() + tls_handshake_timeout.count()));
  }
  if (expect_continue_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(expect_continue_timeout.count()));
  }
  if (idle_conn_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     std::max<long>(1, static_cast<long>((idle_conn_timeout.count() + 999) / 1000)));
  }
  if (disable_keep_alives) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  // Trusted certificates are read by the hardened reader (a CA path that is
  // a FIFO would hold the request, and its cancellation, in libcurl's open),
  // once per set, and every connection shares the set's store: libcurl's own
  // CA paths are turned off.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
  UseRoots(h, server_roots, proxy_roots);
  for (const auto& r : resolve) resolves.Add(r);
  if (resolves.list) curl_easy_setopt(h, CURLOPT_RESOLVE, resolves.list);
  if (stall_timeout.count() > 0) {
    // libcurl averages the rate over its last few seconds of samples.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, std::max(1L, stall_min_rate));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stall_timeout.count()));
  }
  if (auto dl = ctx.Deadline()) {
    // Rounded up and a little late, so that the context reports the deadline first.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - base::Clock::now()).count() + 5;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left)));
  }

  // Method and body.
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && req.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
  }
  // libcurl adds a form content type to any request it is given a body for,
  // an empty one included; a request without a body gets none.
  const bool sends_body = !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  bool has_content_type = false;
  bool has_host = false;
  for (const auto& [k, v] : req.headers) {
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      return base::New(base::Sprintf("%s: invalid header field %q", what, k));
    }
    if (base::EqualFoldASCII(k, "Content-Type")) has_content_type = true;
    if (base::EqualFoldASCII(k, "Host")) has_host = true;
    headers.Add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (!has_content_type && sends_body) headers.Add("Content-Type:");  // no form default
  if (!host_header.empty() && !has_host) headers.Add("Host: " + host_header);
  if (headers.list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  if (req.auth.scheme != AuthScheme::None) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH,
                     req.auth.scheme == AuthScheme::Digest ? CURLAUTH_DIGEST : CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, req.auth.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, req.auth.password.c_str());
  }

  // Run the exchange, waking up when the context ends.
  struct Waker {
    std::mutex mu;
    CURLM* multi = nullptr;
  };
  auto waker = std::make_shared<Waker>();
  waker->multi = slot->multi;
  CURLcode result = CURLE_OK;
  bool canceled = false;
  curl_multi_add_handle(slot->multi, h);
  {
    auto reg = ctx.OnDone([waker] {
      std::lock_guard lock(waker->mu);
      if (waker->multi) curl_multi_wakeup(waker->multi);
    });
    int running = 1;
    while (true) {
      CURLMcode mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
          if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
        }
        break;
      }
      if (ctx.Done()) {
        canceled = true;
        break;
      }
      curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
    }
    std::lock_guard lock(waker->mu);
    waker->multi = nullptr;
  }
  curl_multi_remove_handle(slot->multi, h);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  base::Error err;
  if (canceled) {
    err = base::Errorf("%s: %w", what, ctx.Err());
  } else if (result != CURLE_OK && !ex.resp.body_cut) {
    if (ex.refusal) {
      err = base::Errorf("%s: %w", what, ex.refusal);
    } else if (ex.headers_too_large) {
      err = base::New(base::Sprintf("%s: response headers larger than %d bytes", what, kMaxHeaderBytes));
    } else if (ex.body_too_large) {
      err = base::New(base::Sprintf("%s: response body larger than %d bytes", what, ex.body_limit));
    } else if (result == CURLE_OPERATION_TIMEDOUT && ctx.Deadline() &&
               base::Clock::now() + std::chrono::milliseconds(20) >= *ctx.Deadline()) {
      err = base::Errorf("%s: %w", what, base::ErrDeadlineExceeded);
    } else if (result == CURLE_OPERATION_TIMEDOUT && stall_timeout.count() > 0 &&
               std::string_view(errbuf).rfind("Operation too slow", 0) == 0) {
      err = base::New(base::Sprintf("%s: transfer stalled: less than %d B/s for %d s", what,
                                    std::max(1L, stall_min_rate), stall_timeout.count()));
    } else {
      err = base::New(base::Sprintf("%s: %s", what, errbuf[0] ? errbuf : curl_easy_strerror(result)));
    }
  }
  if (err) return err;  // the slot (and any half-used connection) is dropped
  ex.resp.status = static_cast<int>(status);
  // A cut answer's connection still holds the rest: it is not reused.
  if (!disable_keep_alives && !ex.resp.body_cut) PutSlot(origin, std::move(slot));
  return std::move(ex.resp);
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

std::shared_ptr<Transport> DefaultPooledTransport() {
  auto t = std::make_shared<Transport>();
  t->proxy_from_environment = true;
  t->dialer.timeout = std::chrono::seconds(30);
  t->dialer.keep_alive = std::chrono::seconds(30);
  t->dialer.fallback_delay = std::chrono::milliseconds(300);
  t->max_idle_conns = 100;
  t->max_idle_conns_per_host = UsableProcessors() + 1;
  t->idle_conn_timeout = std::chrono::seconds(90);
  t->tls_handshake_timeout = std::chrono::seconds(10);
  t->expect_continue_timeout = std::chrono::seconds(1);
  t->force_attempt_http2 = true;
  long stall = g_default_stall_seconds.load();
  t->stall_timeout = stall > 0 ? std::chrono::seconds(stall) : kDefaultStallTimeout;
  t->stall_min_rate = 1;
  return t;
}

void SetDefaultStallTimeoutForTesting(std::chrono::seconds d) { g_default_stall_seconds = static_cast<long>(d.count()); }

}  // namespace qorvsdk::pooledhttp
