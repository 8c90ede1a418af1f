/*
 * Splits a URL into its parts, joins them again, and holds query parameters as a list of key and
 * value pairs. Parse and ParseRequestURI share ParseImpl, which cuts off the scheme, query and
 * authority in turn and unescapes what remains as the path. The path is kept decoded, and its
 * original spelling is stored beside it only when escaping it again would give a different text.
 * Parse errors quote the URL with its userinfo hidden.
 */
#include "neturl/neturl.h"

#include <algorithm>

#include "base/fmt.h"
#include "base/redact.h"
#include "base/strings.h"

namespace neturl {

namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

const char kHex[] = "0123456789ABCDEF";

// c has to be unsigned: a negative char would index outside kHex. The byte 0x2F becomes "%2F".
void PutEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Characters a path keeps unescaped (besides unreserved ones).
bool PathKeeps(unsigned char c, bool segment) {
  if (IsUnreserved(c)) return true;
  switch (c) {
    case '$': case '&': case '+': case ',': case ':': case ';': case '=': case '@':
      return true;
    case '/':
      // Inside a single segment a slash is data and must be escaped, or it would split the segment
      // in two.
      return !segment;
    default:
      return false;
  }
}

// With query set, "+" decodes to a space; otherwise it stays a plus. Either way "%2B" gives a
// plus.
base::Result<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow the percent sign. "%4" fails here, and the message quotes what
      // is left of the text.
      if (i + 2 >= s.size()) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return base::Errorf("invalid URL escape %q", bad);
      }
      int hi = base::HexDigit(s[i + 1]), lo = base::HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return base::Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The text is quoted without its userinfo, which may hold a password.
base::Error ParseErr(std::string_view raw, const std::string& why) {
  return base::Errorf("parse %q: %s", base::HideUserinfo(raw), why);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out.push_back(static_cast<char>(c));
    else if (c == ' ') out.push_back('+');
    else PutEscaped(out, c);
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // PathKeeps accepts a plus, but it is escaped here, so "a+b" gives "a%2Bb" while EscapedPath
    // leaves it alone.
    if (PathKeeps(c, true) && c != '+') out.push_back(static_cast<char>(c));
    else PutEscaped(out, c);
  }
  return out;
}

// Unlike QueryEscape, writes a space as "%20" and not as "+".
std::string EscapeRFC3986(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c)) out.push_back(static_cast<char>(c));
    else PutEscaped(out, c);
  }
  return out;
}

// A colon or "@" in a name or password is escaped, since those two separate the userinfo's parts
// and end it. "a:b" becomes "a%3Ab".
std::string UserinfoEscape(std::string_view s) {
  static constexpr std::string_view kSubDelims = "!$&'()*+,;=";
  std::string out;
  for (unsigned char c : s) {
    if (IsUnreserved(c) || kSubDelims.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      PutEscaped(out, c);
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::string URL::EscapedPath() const {
  // A stored raw_path wins over path, so code that changes path must also clear raw_path or the
  // old text is still printed.
  if (!raw_path.empty()) return raw_path;
  std::string out;
  for (unsigned char c : path) {
    if (PathKeeps(c, false)) out.push_back(static_cast<char>(c));
    else PutEscaped(out, c);
  }
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  // An opaque text takes the place of userinfo, host and path, which are then not printed.
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      if (!host.empty() || !path.empty() || !userinfo.empty()) out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    std::string p = EscapedPath();
    // Without this slash, host "h" and path "a" would run together as "ha".
    if (!p.empty() && p[0] != '/' && !host.empty()) out += "/";
    out += p;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

// Brackets are removed, so "[::1]:80" gives "::1". Without brackets the text is cut at the last
// colon, if there is one.
std::string URL::Hostname() const {
  std::string h = host;
  if (!h.empty() && h[0] == '[') {
    auto e = h.find(']');
    return e == std::string::npos ? h.substr(1) : h.substr(1, e - 1);
  }
  auto c = h.rfind(':');
  return c == std::string::npos ? h : h.substr(0, c);
}

std::string URL::Port() const {
  const std::string& h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    start = h.find(']');
    if (start == std::string::npos) return "";
  }
  // In a bracketed host the search starts at the closing bracket, so the colons of an IPv6 address
  // are not taken for the port separator. "[::1]:80" gives "80"; a host without a port and one
  // ending in a bare colon both give an empty text.
  auto c = h.find(':', start);
  return c == std::string::npos ? "" : h.substr(c + 1);
}

static base::Result<URL> ParseImpl(std::string_view raw, bool via_request) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return ParseErr(raw, "net/url: invalid control character in URL");
  }
  if (raw.empty() && via_request) return ParseErr(raw, "empty url");
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because a "?" or "/" after the "#" belongs to it. In a request URI the
  // "#" is not treated as a separator.
  if (!via_request) {
    if (auto h = rest.find('#'); h != std::string_view::npos) {
      auto frag = Unescape(rest.substr(h + 1), false);
      if (!frag.ok()) return ParseErr(raw, frag.error().Message());
      u.fragment = *frag;
      rest = rest.substr(0, h);
    }
  }
  // scheme
  size_t i = 0;
  // Ends with i on the colon after a scheme, or at the end of rest when there is none. A digit,
  // "+", "-" or "." cannot come first, so "1a:b" has no scheme.
  for (; i < rest.size(); i++) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter) continue;
    if (other) {
      if (i == 0) { i = rest.size(); break; }
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseErr(raw, "missing protocol scheme");
      break;
    }
    i = rest.size();
    break;
  }
  if (i < rest.size() && rest[i] == ':') {
    u.scheme = std::string(rest.substr(0, i));
    std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), ::tolower);
    rest = rest.substr(i + 1);
  }
  // Cut off before the authority is read, so that a slash or "@" in the query is not mistaken for
  // part of it.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // A scheme followed by anything but a slash is opaque: "mailto:a@b" keeps "a@b" whole, and
    // neither host nor path is filled.
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    if (via_request) return ParseErr(raw, "invalid URI for request");
    // Without a scheme, "1a:b" is refused because its start could be taken for one. "./1a:b"
    // passes, as its slash comes before the colon.
    auto colon = rest.find(':'), slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))
      return ParseErr(raw, "first path segment in URL cannot contain colon");
  }
  // In a request URI without a scheme, a leading "//" is simply part of the path.
  if ((!u.scheme.empty() || !via_request) && rest.substr(0, 2) == "//") {
    std::string_view auth = rest.substr(2);
    rest = "";
    if (auto s = auth.find('/'); s != std::string_view::npos) {
      rest = auth.substr(s);
      auth = auth.substr(0, s);
    }
    // The last "@" ends the userinfo, so "u@v@h" gives userinfo "u@v" and host "h".
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
    }
    if (!auth.empty() && auth[0] == '[') {
      auto e = auth.find(']');
      if (e == std::string_view::npos) return ParseErr(raw, "missing ']' in host");
      auto tail = auth.substr(e + 1);
      if (!tail.empty() && tail[0] != ':') return ParseErr(raw, base::Sprintf("invalid port %q after host", std::string(tail)));
    } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
      // Only digits may follow the colon, but there may be none, so "h:" is accepted.
      for (char d : auth.substr(c + 1)) {
        if (d < '0' || d > '9')
          return ParseErr(raw, base::Sprintf("invalid port %q after host", std::string(auth.substr(c))));
      }
    }
    for (unsigned char c : auth) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' || c == '\\' ||
          c == '^' || c == '`')
        return ParseErr(raw, base::Sprintf("invalid character %q in host name", std::string(1, static_cast<char>(c))));
    }
    u.host = std::string(auth);
  }
  auto path = Unescape(rest, false);
  if (!path.ok()) return ParseErr(raw, path.error().Message());
  u.path = *path;
  // "/a%2Fb" decodes to "/a/b" and would be written back that way, so the original text is kept in
  // raw_path. "/a%20b" comes back unchanged and leaves raw_path empty.
  std::string esc = u.EscapedPath();
  if (esc != rest) u.raw_path = std::string(rest);
  return u;
}

base::Result<URL> Parse(std::string_view raw) { return ParseImpl(raw, false); }
// Stricter than Parse: an empty text is refused, and without a scheme the text must start with a
// slash.
base::Result<URL> ParseRequestURI(std::string_view raw) { return ParseImpl(raw, true); }

// Drops every earlier value of the key and adds the new pair after Del has run.
void Values::Set(const std::string& key, std::string value) {
  Del(key);
  Add(key, std::move(value));
}

void Values::Del(const std::string& key) {
  kv_.erase(std::remove_if(kv_.begin(), kv_.end(), [&](const auto& p) { return p.first == key; }), kv_.end());
}

// Returns the first value. A missing key and an empty value both give an empty text; Has tells
// them apart.
std::string Values::Get(const std::string& key) const {
  for (const auto& [k, v] : kv_)
    if (k == key) return v;
  return "";
}

std::vector<std::string> Values::GetAll(const std::string& key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : kv_)
    if (k == key) out.push_back(v);
  return out;
}

bool Values::Has(const std::string& key) const {
  for (const auto& [k, v] : kv_)
    if (k == key) return true;
  return false;
}

std::string Values::Encode() const {
  std::vector<std::pair<std::string, std::string>> sorted = kv_;
  // Sorts a copy by key only, so the values of one key keep their order: b=1, a=2, a=1 gives
  // "a=2&a=1&b=1".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    // Even an empty key and value add a "=", so out is empty only before the first pair.
    if (!out.empty()) out += "&";
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

// A bad pair is skipped and the others are still returned. Only the first error is stored, and err
// may be null when the caller does not need it.
Values ParseQuery(std::string_view q, base::Error* err) {
  Values out;
  while (!q.empty()) {
    std::string_view part = q;
    if (auto a = q.find('&'); a != std::string_view::npos) {
      part = q.substr(0, a);
      q = q.substr(a + 1);
    } else {
      q = "";
    }
    if (part.empty()) continue;
    if (part.find(';') != std::string_view::npos) {
      // A ";" once separated pairs too; reading it either way lets two
      // parsers of one URL disagree, so such a pair is dropped.
      if (err && !*err) *err = base::New("invalid semicolon separator in query");
      continue;
    }
    std::string_view k = part, v;
    // Splits at the first "=", so "a=b=c" has the value "b=c"; a part without one is a key with an
    // empty value.
    if (auto e = part.find('='); e != std::string_view::npos) {
      k = part.substr(0, e);
      v = part.substr(e + 1);
    }
    auto ku = QueryUnescape(k);
    auto vu = QueryUnescape(v);
    if (!ku.ok() || !vu.ok()) {
      if (err && !*err) *err = ku.ok() ? vu.error() : ku.error();
      continue;
    }
    out.Add(*ku, *vu);
  }
  return out;
}

}  // namespace neturl
