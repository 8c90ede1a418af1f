// AWS Signature Version 4 request signing.
#pragma once

#include <string>

#include "awssdk/http.h"
#include "base/fmt.h"

namespace awssdk {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-lived keys
};

struct SigningParts {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;
  std::string signed_headers;
};

// Signs req in place for service/region at time t: sets X-Amz-Date, Host (when
// absent), X-Amz-Security-Token (with a session token) and Authorization. Every
// header present on the request is signed. Returns the intermediate texts.
// S3 signs the path exactly as sent (encode_path_again false); every other
// service encodes the already-encoded path once more.
SigningParts SignV4(HttpRequest& req, const Credentials& creds, const std::string& region,
                    const std::string& service, base::SystemTime t, bool encode_path_again = true);

// RFC 3986 percent-encoding of everything but unreserved characters (A-Z a-z 0-9 - _ . ~).
std::string URIEncode(std::string_view s, bool keep_slash = false);
// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);
std::string HMACSHA256(std::string_view key, std::string_view data);

}  // namespace awssdk
