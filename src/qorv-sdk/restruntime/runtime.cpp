/*
 * Turns a ClientOperation into an HTTP request, sends it and hands the answer to the operation's
 * reader. Submit drives the whole path: the parameters and then the authentication write into a
 * ClientRequest, BuildURL makes the address, the credential check runs, and the round-tripper
 * sends. The answer's content type then selects a JSON or text consumer, which the reader uses to
 * decode the body. The helpers for loopback hosts and path escaping hold the rules for where
 * credentials may go and what a path value may contain.
 */
#include "qorv-sdk/restruntime/runtime.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"

namespace qorvsdk::restruntime {

namespace {

// Adapts a pooled transport to the RoundTripper interface and shares its ownership, so the
// transport lives at least as long as this link.
class PooledRoundTripper : public RoundTripper {
 public:
  explicit PooledRoundTripper(std::shared_ptr<pooledhttp::Transport> t) : t_(std::move(t)) {}
  base::Result<pooledhttp::Response> RoundTrip(const base::Context& ctx, pooledhttp::Request req) override {
    return t_->RoundTrip(ctx, req);
  }

 private:
  std::shared_ptr<pooledhttp::Transport> t_;
};

class JSONConsumerImpl : public Consumer {
 public:
  base::Result<Value> Decode(const std::string& body, const base::JSONLimits& limits) const override {
    // Looks past JSON white space only to tell an empty body from a broken one; the parser still
    // receives the whole body.
    size_t i = 0;
    while (i < body.size() && (body[i] == ' ' || body[i] == '\n' || body[i] == '\r' || body[i] == '\t')) i++;
    if (i == body.size()) return base::ErrEOF;
    base::JSONLimits one_value = limits;
    one_value.allow_trailing = true;
    return Value::Parse(body, one_value);
  }
};

class TextConsumer : public Consumer {
 public:
  base::Result<Value> Decode(const std::string& body, const base::JSONLimits& limits) const override {
    // Unlike in the JSON consumer, white space counts as content here, so a body of one space
    // decodes to a string.
    if (body.empty()) return base::ErrEOF;
    // No parser runs on text, so the size limit has to be applied here. A body of exactly
    // max_bytes is accepted.
    if (body.size() > limits.max_bytes) {
      return base::Errorf("text of %d bytes is over the limit of %d bytes", body.size(), limits.max_bytes);
    }
    return Value::String(body);
  }
};

// The consumer for a media type, or null.
const Consumer* ConsumerFor(const std::string& media) {
  // Static objects keep the returned pointers valid after the call. Neither consumer has state, so
  // all calls can share them.
  static const JSONConsumerImpl json;
  static const TextConsumer text;
  // The suffix test accepts types such as "application/problem+json"; the size check keeps the
  // comparison from starting before the string does.
  if (media == "application/json" || (media.size() > 5 && media.compare(media.size() - 5, 5, "+json") == 0))
    return &json;
  if (media == "application/xml" || media == "text/xml" || media == "application/x-yaml" || media == "text/yaml" ||
      media == "application/yaml" || media == "text/plain" || media == "text/html" || media == "text/csv" ||
      media == "application/octet-stream")
    return &text;
  return nullptr;
}

// Reduces a Content-Type value to its lower-case type without parameters: "Application/JSON;
// charset=utf-8" gives "application/json". Without a semicolon, find returns npos and substr takes
// the whole text.
base::Result<std::string> MediaType(const std::string& content_type) {
  std::string media = std::string(base::TrimSpace(content_type.substr(0, content_type.find(';'))));
  media = base::ToLowerASCII(media);
  auto slash = media.find('/');
  // Both sides of the slash must be non-empty, so "/json" and "text/" are refused.
  if (media.empty() || slash == std::string::npos || slash == 0 || slash + 1 == media.size())
    return base::New("mime: no media type");
  for (char c : media) {
    if (c == ' ' || c == '"' || c == '(' || c == ')' || c == ',' || c == '<' || c == '>' || c == '@' ||
        c == ':' || c == '[' || c == ']' || c == '?' || c == '=' || c == '\\')
      return base::New("mime: expected token after slash");
  }
  return media;
}

}  // namespace

// Works on the text alone and resolves no names. The port is removed first, then the rest is
// compared with the loopback names or checked as a dotted address.
bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    h = h.substr(1, close - 1);
  } else if (std::count(h.begin(), h.end(), ':') == 1) {
    // Exactly one colon marks "host:port". A bare "::1" has more than one and must stay whole to
    // match below.
    h = h.substr(0, h.find(':'));
  }
  h = base::ToLowerASCII(h);
  if (h == "localhost" || h == "::1") return true;
  // 127.a.b.c, written as four decimal parts.
  if (h.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  // The bound includes h.size() so that a trailing dot yields one last empty part, and
  // "127.0.0.1." is refused. Without a trailing dot, i ends at size + 1 and the loop stops.
  while (i <= h.size()) {
    size_t dot = h.find('.', i);
    if (dot == std::string::npos) dot = h.size();
    std::string_view part(h.data() + i, dot - i);
    // At most three digits keeps v at 999 or less, so the sum below cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int v = 0;
    for (char c : part) {
      // Refuses names that only begin like an address, such as "127.example.com".
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    parts++;
    i = dot + 1;
  }
  // Short forms such as "127.1" have too few parts and are refused.
  return parts == 4;
}

base::Error CheckCredentialURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::New("refusing to send credentials: the URL has no scheme");
  std::string scheme = base::ToLowerASCII(std::string(url.substr(0, sep)));
  if (scheme == "https") return nullptr;
  std::string_view rest = url.substr(sep + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (scheme == "http" && IsLoopbackHost(host)) return nullptr;
  return base::Errorf("refusing to send credentials over %s to %s: only https is allowed (or http to a loopback host)",
                      scheme, std::string(host));
}

std::string EscapePathSegment(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char ch : value) {
    // Where char is signed, a byte such as 0xE2 would be negative, and the shift below would give
    // an index outside kHex. As unsigned, it yields 14 and 2, written "%E2".
    unsigned char c = static_cast<unsigned char>(ch);
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

RoundTripperPtr NewPooledRoundTripper(std::shared_ptr<pooledhttp::Transport> t) {
  return std::make_shared<PooledRoundTripper>(std::move(t));
}

const Consumer& JSONConsumer() {
  static const JSONConsumerImpl c;
  return c;
}

base::Error ClientRequest::SetTimeout(base::Duration d) {
  timeout_ = d;
  return nullptr;
}

// Setting a name again replaces its values, so query_ holds each name once. Headers differ:
// SetHeaderParam appends.
base::Error ClientRequest::SetQueryParam(const std::string& name, std::vector<std::string> values) {
  for (auto& [k, v] : query_) {
    if (k == name) {
      v = std::move(values);
      return nullptr;
    }
  }
  query_.emplace_back(name, std::move(values));
  return nullptr;
}

base::Error ClientRequest::SetPathParam(const std::string& name, const std::string& value) {
  path_[name] = value;
  return nullptr;
}

// Appends one header line per value and keeps earlier lines of the same name, so headers from the
// authentication step add to those from the parameters.
base::Error ClientRequest::SetHeaderParam(const std::string& name, std::vector<std::string> values) {
  for (auto& v : values) headers_.emplace_back(name, std::move(v));
  return nullptr;
}

base::Error ClientRequest::SetBodyParam(Value body) {
  body_ = std::move(body);
  return nullptr;
}

// Names are compared without regard to ASCII case and the first match wins. An absent header and
// an empty one both give "".
std::string ClientResponse::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::ToLowerASCII(k) == base::ToLowerASCII(name)) return v;
  }
  return "";
}

std::string APIError::Message() const { return base::Sprintf("%s (status %d): %s", operation_, code_, text_); }

std::vector<base::Error> APIError::Causes() const {
  // The pointer form of any_cast gives null for another type instead of throwing, so a response
  // that is not an error simply has no causes.
  if (const auto* e = std::any_cast<base::Error>(&response_)) return {*e};
  return {};
}

base::Error NewAPIError(std::string operation, const base::Error& response, int code) {
  // The error is stored in the std::any as a base::Error, the exact type that Causes looks for.
  return base::Error(std::make_shared<APIError>(std::move(operation), std::any(response), code,
                                                "'" + response.Message() + "'"));
}

Runtime::Runtime(std::string host, std::string base_path, std::vector<std::string> schemes)
    : host_(std::move(host)), basePath_(std::move(base_path)), schemes_(std::move(schemes)) {
  // An empty base path or scheme list gets a default, and the pooled transport stays in use until
  // SetTransport replaces it.
  if (basePath_.empty()) basePath_ = "/";
  if (schemes_.empty()) schemes_ = {"http"};
  transport_ = NewPooledRoundTripper(pooledhttp::DefaultPooledTransport());
  formats_ = DefaultRegistry();
}

base::Result<std::string> Runtime::BuildURL(const ClientOperation& op, const ClientRequest& req) const {
  std::string path = op.PathPattern;
  for (const auto& [name, value] : req.path()) {
    // Escaping also encodes braces, so an inserted value such as "{id}" becomes "%7Bid%7D" and
    // cannot be taken for a placeholder in a later round.
    path = base::ReplaceAll(path, "{" + name + "}", EscapePathSegment(value));
  }
  std::string base = basePath_;
  // Drops one of two meeting slashes: "/" and "/v1/x" give "/v1/x", not "//v1/x".
  if (!base.empty() && base.back() == '/' && !path.empty() && path.front() == '/') base.pop_back();
  std::string full = base + path;
  if (full.empty() || full.front() != '/') full = "/" + full;
  std::vector<std::pair<std::string, std::vector<std::string>>> q = req.query();
  // Sorting a copy by name makes the URL independent of the order in which parameters were set;
  // the values of one name keep their order.
  std::stable_sort(q.begin(), q.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, vals] : q) {
    for (const auto& v : vals) {
      if (!query.empty()) query += "&";
      query += neturl::EscapeRFC3986(k) + "=" + neturl::EscapeRFC3986(v);
    }
  }
  // The runtime's own schemes decide; "https" is preferred when offered.
  const std::vector<std::string>& schemes = schemes_.empty() ? op.Schemes : schemes_;
  std::string scheme = schemes.empty() ? "http" : schemes.front();
  // The first scheme is only the fallback: {"http", "https"} gives https.
  for (const auto& s : schemes)
    if (s == "https") scheme = s;
  return scheme + "://" + host_ + full + (query.empty() ? "" : "?" + query);
}

base::Result<std::any> Runtime::Submit(ClientOperation& op) {
  ClientRequest req;
  if (op.Params) RETURN_IF_ERROR(op.Params->WriteToRequest(req, formats_));
  // Authentication runs after the parameters, so it sees the request they filled in, and before
  // the URL is built, so path or query values it sets are included.
  if (op.AuthInfo) RETURN_IF_ERROR(op.AuthInfo->AuthenticateRequest(req, formats_));
  ASSIGN_OR_RETURN(std::string url, BuildURL(op, req));
  for (const auto& h : req.headers()) {
    // The check needs the final URL and must come before the send, so that a refused request never
    // reaches the round-tripper. One match is enough, as all headers go to the same URL.
    if (base::ToLowerASCII(h.first) == "authorization") {
      RETURN_IF_ERROR(CheckCredentialURL(url));
      break;
    }
  }

  pooledhttp::Request hreq;
  hreq.method = op.Method;
  hreq.url = url;
  hreq.max_body = op.MaxAnswerBytes;
  if (!op.ProducesMediaTypes.empty()) hreq.headers.push_back({"Accept", base::Join(op.ProducesMediaTypes, ", ")});
  for (const auto& h : req.headers()) hreq.headers.push_back(h);
  if (req.body()) {
    std::string media = "application/json";
    // The first non-empty media type labels the body. The body is written as JSON whatever that
    // type is.
    for (const auto& m : op.ConsumesMediaTypes)
      if (!m.empty()) {
        media = m;
        break;
      }
    hreq.headers.push_back({"Content-Type", media});
    // As a JSON encoder writes a value: <, > and & left as they are, and a
    // line break at the end.
    hreq.body = req.body()->Write(/*escape_html=*/false) + "\n";
  }

  base::Context ctx = op.Context ? *op.Context : base::Context::Background();
  base::CancelFunc cancel;
  // A zero time-out adds no deadline; the operation's own context still applies. Otherwise the
  // deadline is derived from that context.
  if (req.timeout() != base::Duration::zero()) {
    auto p = base::WithTimeout(ctx, req.timeout());
    ctx = p.first;
    cancel = p.second;
  }
  RoundTripperPtr client = op.Client ? op.Client : transport_;
  auto resp = client->RoundTrip(ctx, std::move(hreq));
  // Cancelling before the result is examined releases the timer on the failure path too. The body
  // is already held as a string by then.
  if (cancel) cancel();
  if (!resp.ok()) return resp.error();

  ClientResponse cr{resp->status, resp->headers, std::move(resp->body), resp->body_cut};
  std::string ct = cr.GetHeader("Content-Type");
  // An answer without a Content-Type is read as JSON; one that is present but malformed fails the
  // call.
  std::string media = "application/json";
  if (!ct.empty()) {
    auto m = MediaType(ct);
    if (!m.ok()) return base::Errorf("parse content type: %s", m.error());
    media = *m;
  }
  const Consumer* consumer = ConsumerFor(media);
  // This check comes before the reader runs, so an answer of an unsupported type fails here
  // whatever its status, and the error names only the media type.
  if (!consumer) return base::Errorf("no consumer: %q", media);
  // The reader decides what each status means, so a non-2xx answer is no failure up to this point.
  // The operation must have its Reader set, as Call does.
  return op.Reader->ReadResponse(cr, *consumer);
}

}  // namespace qorvsdk::restruntime
