// A small AWS client: STS (2011-06-15) and IAM (2010-05-08) over the query
// protocol, signed with Signature Version 4, answers read as XML.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "awssdk/http.h"
#include "awssdk/sigv4.h"
#include "awssdk/xml.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace awssdk {

// An error answered by an AWS API (an <ErrorResponse>), or made from a non-2xx
// answer that carried none ("UnknownError"). Its text is "api error CODE: MESSAGE".
class APIError : public base::ErrorImpl {
 public:
  APIError(std::string code, std::string message, std::string request_id, int http_status)
      : code_(std::move(code)), message_(std::move(message)), request_id_(std::move(request_id)),
        http_status_(http_status) {}
  std::string Message() const override { return "api error " + code_ + ": " + message_; }
  const std::string& Code() const { return code_; }
  const std::string& ErrorMessage() const { return message_; }
  const std::string& RequestID() const { return request_id_; }
  int HTTPStatus() const { return http_status_; }

 private:
  std::string code_, message_, request_id_;
  int http_status_;
};

// The API error in err's chain, or null.
std::shared_ptr<const APIError> AsAPIError(const base::Error& err);

struct Config {
  // Region of the regional endpoints and of the signature; empty selects the
  // global STS endpoint signed for us-east-1.
  std::string region;
  // Credentials to sign with; absent sends unsigned requests.
  std::optional<Credentials> credentials;
  HttpDoer http;
  // Endpoint overrides ("https://host[:port]"); empty means the AWS endpoint.
  std::string sts_endpoint;
  std::string iam_endpoint;
  // Signing time source; absent means the real clock.
  std::shared_ptr<const base::TimeSource> clock;
};

using Params = std::vector<std::pair<std::string, std::string>>;

// One query-protocol call: POSTs Action, Version and params as a form and
// returns the answer's root element, or the API error. The texts of the
// answer's secret elements, as AWS documents them (SecretAccessKey,
// SessionToken, ServicePassword, ServiceCredentialSecret), are added to the
// secrets of the work under ctx (base::AddSecret); no other element's text
// is (tag keys and values, access key ids and user names stay readable).
base::Result<XmlNode> QueryCall(const base::Context& ctx, const Config& cfg, const std::string& service,
                                const std::string& version, const std::string& action, const Params& params);

// ---- STS -----------------------------------------------------------------

struct AssumeRoleInput {
  std::string role_arn;
  std::string role_session_name;
  std::optional<int32_t> duration_seconds;
};
struct AssumeRoleWithWebIdentityInput {
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token;
};
struct STSCredentials {
  std::string access_key_id, secret_access_key, session_token;
  std::optional<base::SystemTime> expiration;
};
struct AssumeRoleOutput {
  std::optional<STSCredentials> credentials;
  std::string assumed_role_arn, assumed_role_id;
};
struct GetCallerIdentityOutput {
  std::string account, arn, user_id;
};

class STSClient {
 public:
  explicit STSClient(Config cfg) : cfg_(std::move(cfg)) {}
  base::Result<AssumeRoleOutput> AssumeRole(const base::Context& ctx, const AssumeRoleInput& in) const;
  // Sent unsigned: the web identity token is the credential.
  base::Result<AssumeRoleOutput> AssumeRoleWithWebIdentity(const base::Context& ctx,
                                                           const AssumeRoleWithWebIdentityInput& in) const;
  base::Result<GetCallerIdentityOutput> GetCallerIdentity(const base::Context& ctx) const;

 private:
  Config cfg_;
};

// ---- IAM -----------------------------------------------------------------

struct Tag {
  std::string key, value;
};
struct AccessKeyMetadata {
  std::string user_name, access_key_id, status;
  std::optional<base::SystemTime> create_date;
};
struct AccessKey {
  std::string user_name, access_key_id, status, secret_access_key;
  std::optional<base::SystemTime> create_date;
};
struct GetUserOutput {
  std::string user_name, user_id, arn;
};
struct ListUserTagsOutput {
  std::vector<Tag> tags;
  bool is_truncated = false;
  std::string marker;
};
struct ListAccessKeysOutput {
  std::vector<AccessKeyMetadata> access_keys;
  bool is_truncated = false;
  std::string marker;
};
struct CreateAccessKeyOutput {
  std::optional<AccessKey> access_key;
};

class IAMClient {
 public:
  explicit IAMClient(Config cfg) : cfg_(std::move(cfg)) {}
  base::Result<GetUserOutput> GetUser(const base::Context& ctx, const std::string& user) const;
  base::Result<ListUserTagsOutput> ListUserTags(const base::Context& ctx, const std::string& user,
                                                const std::string& marker) const;
  base::Result<ListAccessKeysOutput> ListAccessKeys(const base::Context& ctx, const std::string& user,
                                                    const std::string& marker) const;
  base::Error UpdateAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id,
                              const std::string& status) const;
  base::Error DeleteAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id) const;
  base::Result<CreateAccessKeyOutput> CreateAccessKey(const base::Context& ctx, const std::string& user) const;
  base::Error TagUser(const base::Context& ctx, const std::string& user, const std::vector<Tag>& tags) const;
  base::Error UntagUser(const base::Context& ctx, const std::string& user,
                        const std::vector<std::string>& keys) const;

 private:
  Config cfg_;
};

// Marker paging: the first page is always fetched; later pages while the last
// answer was truncated with a new, non-empty marker.
template <class Out>
class Paginator {
 public:
  using Fetch = std::function<base::Result<Out>(const base::Context&, const std::string& marker)>;
  explicit Paginator(Fetch f) : fetch_(std::move(f)) {}
  bool HasMorePages() const { return first_ || !marker_.empty(); }
  base::Result<Out> NextPage(const base::Context& ctx) {
    if (!HasMorePages()) return base::New("no more pages available");
    auto r = fetch_(ctx, marker_);
    if (!r.ok()) return r;
    std::string prev = marker_;
    first_ = false;
    marker_ = r->is_truncated ? r->marker : std::string();
    if (!marker_.empty() && marker_ == prev) marker_.clear();  // a repeated marker would loop for ever
    return r;
  }

 private:
  Fetch fetch_;
  bool first_ = true;
  std::string marker_;
};

}  // namespace awssdk
