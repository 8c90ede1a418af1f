// Streaming HTTP exchanges for the remote getters: the answer's status and
// headers first, then its body read piece by piece, so that no download is
// held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "neturl/neturl.h"

namespace sourcefetch {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request, sent to exactly the URL given (no redirects followed).
struct HttpRequestSpec {
  std::string method = "GET";
  std::string url;  // without user information
  HeaderList headers;
  std::optional<std::pair<std::string, std::string>> basic_auth;  // user, password
  bool verify_tls = true;
  std::string ca_file;
};

// An answer whose body is read through Read. Reading stops when the context
// of Open ends.
class HttpStream : public base::Reader {
 public:
  ~HttpStream() override;
  // Sends the request and waits for the answer's status and headers.
  static base::Result<std::unique_ptr<HttpStream>> Open(const base::Context& ctx, const HttpRequestSpec& req);

  base::Result<size_t> Read(char* buf, size_t n) override;

  int status() const { return status_; }
  const HeaderList& headers() const { return headers_; }
  // The first value of a header (name without regard to case), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The announced body length, or -1.
  int64_t content_length() const { return content_length_; }

 private:
  struct Impl;
  explicit HttpStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int status_ = 0;
  HeaderList headers_;
  int64_t content_length_ = -1;
};

// ref taken relative to base (RFC 3986 reference resolution).
base::Result<neturl::URL> ResolveReference(const neturl::URL& base, const std::string& ref);

// A reader that ends after limit bytes of an owned stream.
class OwnedLimitReader : public base::Reader {
 public:
  OwnedLimitReader(std::unique_ptr<base::Reader> r, int64_t limit) : r_(std::move(r)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return base::ErrEOF;
    if (static_cast<int64_t>(n) > left_) n = static_cast<size_t>(left_);
    auto got = r_->Read(buf, n);
    if (got.ok()) left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  std::unique_ptr<base::Reader> r_;
  int64_t left_;
};

}  // namespace sourcefetch
