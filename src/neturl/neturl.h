// URLs: parsing into parts, query and path escaping, query values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace neturl {

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "mailto:x" form: everything after the scheme's colon
  std::string userinfo;  // "user:pass" as written
  std::string host;      // "host", "host:port" or "[v6]:port"
  std::string path;      // unescaped path
  std::string raw_path;  // escaped path as written, when it differs from the default escaping
  std::string raw_query; // without "?"
  std::string fragment;  // without "#"

  // The URL text.
  std::string String() const;
  // The escaped path ("/" is kept).
  std::string EscapedPath() const;
  // Host without port, and port ("" when none).
  std::string Hostname() const;
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
};

// Parses a URL (absolute or relative). Errors read `parse "<text>": <reason>`,
// the text quoted without the userinfo it holds (base::HideUserinfo).
base::Result<URL> Parse(std::string_view raw);
// Like Parse but only absolute URLs or absolute paths (an HTTP request target).
base::Result<URL> ParseRequestURI(std::string_view raw);

// Query component escaping: unreserved characters stay, a blank becomes "+",
// every other byte "%XX".
std::string QueryEscape(std::string_view s);
// Path segment escaping: "/", "?", "#" and the like become "%XX".
std::string PathEscape(std::string_view s);
// Strict RFC 3986 escaping: everything but ALPHA DIGIT "-" "." "_" "~" becomes "%XX".
std::string EscapeRFC3986(std::string_view s);
// User name or password of a URL's user information: unreserved characters
// and the sub-delimiters stay, ":", "@", "/" and every other byte become "%XX".
std::string UserinfoEscape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// Ordered query values.
class Values {
 public:
  void Add(std::string key, std::string value) { kv_.emplace_back(std::move(key), std::move(value)); }
  void Set(const std::string& key, std::string value);
  void Del(const std::string& key);
  // First value, or "".
  std::string Get(const std::string& key) const;
  std::vector<std::string> GetAll(const std::string& key) const;
  bool Has(const std::string& key) const;
  // "k=v&k2=v2" with keys sorted (values of one key in insertion order), query-escaped.
  std::string Encode() const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return kv_; }

 private:
  std::vector<std::pair<std::string, std::string>> kv_;
};
// Parses "a=1&b=2"; bad escapes are an error (the good pairs are still returned).
Values ParseQuery(std::string_view q, base::Error* err = nullptr);

}  // namespace neturl
