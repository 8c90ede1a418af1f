/*
 * Signs an AWS HTTP request by writing the Signature Version 4 headers into it. SignV4 splits the
 * URL, completes the headers, reduces method, path, query, headers and body hash to one canonical
 * text, and signs a digest of that text with a key derived from the secret. The helpers keep no
 * state between calls; the request object carries the result. Signing has to come after the URL,
 * method, body and signed headers are final, since a later change to them no longer matches the
 * signature.
 */
#include "awssdk/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <map>

#include "base/strings.h"

namespace awssdk {

std::string URIEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes from 0x80 up positive, so c >> 4 stays within 0 to 15
  // as an index into hex. The two UTF-8 bytes 0xC3 0xA9 come out as %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string SHA256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

std::string HMACSHA256(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  // The result is raw binary that may contain zero bytes, so it is built with len (32 for SHA-256)
  // and not as a C string.
  return std::string(reinterpret_cast<char*>(md), len);
}

namespace {

struct URLParts {
  std::string host;  // with port when given
  std::string path;
  std::string query;
};

// Cuts the text without decoding it, so path and query keep their escapes. "h:8443/a?b=1" gives
// host "h:8443", path "/a" and query "b=1"; "h?b=1" has no path and gets "/".
URLParts SplitURL(const std::string& url) {
  URLParts p;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t path = url.find_first_of("/?", start);
  p.host = url.substr(start, path == std::string::npos ? std::string::npos : path - start);
  if (path == std::string::npos) {
    p.path = "/";
    return p;
  }
  size_t q = url.find('?', path);
  p.path = url.substr(path, q == std::string::npos ? std::string::npos : q - path);
  if (p.path.empty()) p.path = "/";
  if (q != std::string::npos) p.query = url.substr(q + 1);
  return p;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      auto hv = [](char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; };
      out.push_back(static_cast<char>(hv(s[i + 1]) * 16 + hv(s[i + 2])));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Decodes each name and value and encodes them again, so that different spellings of one character
// sign alike, then sorts by encoded name and value. "b=2&a=1&a" becomes "a=&a=1&b=2": a name
// without "=" still gets one.
std::string CanonicalQuery(const std::string& q) {
  if (q.empty()) return "";
  std::vector<std::pair<std::string, std::string>> kv;
  for (const auto& part : base::Split(q, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k = PercentDecode(part.substr(0, eq));
    std::string v = eq == std::string::npos ? "" : PercentDecode(part.substr(eq + 1));
    kv.emplace_back(URIEncode(k), URIEncode(v));
  }
  std::sort(kv.begin(), kv.end());
  std::string out;
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i) out.push_back('&');
    out += kv[i].first + "=" + kv[i].second;
  }
  return out;
}

// A run of blanks is only remembered, and written as one space when another character follows. "a
// \t b" becomes "a b".
std::string TrimCollapse(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : base::TrimSpace(v)) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Overwrites the first header whose name matches in either letter case, so signing a request again
// replaces its date and Authorization instead of adding a second set.
void SetHeader(HttpRequest& req, const std::string& name, const std::string& value) {
  for (auto& [k, v] : req.headers) {
    if (base::EqualFoldASCII(k, name)) {
      v = value;
      return;
    }
  }
  req.headers.emplace_back(name, value);
}

bool HasHeader(const HttpRequest& req, const std::string& name) {
  for (auto& [k, v] : req.headers)
    if (base::EqualFoldASCII(k, name)) return true;
  return false;
}

}  // namespace

SigningParts SignV4(HttpRequest& req, const Credentials& creds, const std::string& region,
                    const std::string& service, base::SystemTime t, bool encode_path_again) {
  URLParts u = SplitURL(req.url);
  std::string amz_date = base::FormatTime(t, "20060102T150405Z");
  std::string day = amz_date.substr(0, 8);
  if (!HasHeader(req, "Host")) req.headers.emplace_back("Host", u.host);
  SetHeader(req, "X-Amz-Date", amz_date);
  if (!creds.session_token.empty()) SetHeader(req, "X-Amz-Security-Token", creds.session_token);

  // The map supplies the order the signature needs, sorted by lower-case name. Headers that repeat
  // a name are joined with commas in request order: "X-A: 1" and "x-a: 2" become "x-a:1,2".
  std::map<std::string, std::string> canon;
  for (const auto& [k, v] : req.headers) {
    std::string lk = base::ToLowerASCII(k);
    // These three stay out of the signature, so they may change after signing. Authorization must
    // be skipped because it holds the signature itself.
    if (lk == "authorization" || lk == "user-agent" || lk == "expect") continue;
    std::string tv = TrimCollapse(v);
    auto it = canon.find(lk);
    if (it != canon.end()) it->second += "," + tv;
    else canon.emplace(lk, tv);
  }
  std::string canon_headers, signed_headers;
  for (const auto& [k, v] : canon) {
    canon_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += k;
  }
  // Services other than S3 encode the path as it stands in the URL (already
  // percent-encoded) once more.
  std::string path = encode_path_again ? URIEncode(u.path, true) : u.path;
  SigningParts out;
  out.signed_headers = signed_headers;
  // canon_headers already ends in a newline, so the one added after it makes the blank line that
  // the format requires between headers and signed names.
  out.canonical_request = req.method + "\n" + path + "\n" + CanonicalQuery(u.query) + "\n" + canon_headers + "\n" +
                          signed_headers + "\n" + SHA256Hex(req.body);
  std::string scope = day + "/" + region + "/" + service + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + SHA256Hex(out.canonical_request);
  // Each HMAC result keys the next one, as raw bytes and not hex. The order day, region, service,
  // "aws4_request" mirrors the scope text, and the two must agree.
  std::string k = HMACSHA256("AWS4" + creds.secret_access_key, day);
  k = HMACSHA256(k, region);
  k = HMACSHA256(k, service);
  k = HMACSHA256(k, "aws4_request");
  out.signature = base::HexEncode(HMACSHA256(k, out.string_to_sign));
  SetHeader(req, "Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key_id + "/" + scope +
                                      ", SignedHeaders=" + signed_headers + ", Signature=" + out.signature);
  return out;
}

}  // namespace awssdk
