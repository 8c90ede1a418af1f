/*
 * Calls the STS and IAM query APIs: a client method lists its parameters as name and value pairs,
 * QueryCall sends them as a signed form POST, and the method copies fields out of the XML tree
 * that comes back. Resolve picks the address and the signing region from the Config. An answer
 * outside 200 to 299 becomes an APIError wrapped with the operation name, while a good answer
 * first has its secret texts registered with the context's redactor. The clients keep only their
 * Config between calls, and a field missing from an answer does not fail the call.
 */
#include "awssdk/awssdk.h"

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"

namespace awssdk {

// Finds the error only because QueryCall wraps with %w, which keeps the cause in the chain.
// Transport failures, unreadable answers and a missing HTTP client carry no APIError and give
// null, so callers must test the pointer before using it.
std::shared_ptr<const APIError> AsAPIError(const base::Error& err) { return base::As<APIError>(err); }

namespace {

// Keeps the order of the pairs and any repeated names. The separator is written only once
// something is in the output, so Action=GetUser and UserName=u become "Action=GetUser&UserName=u",
// and an empty list gives an empty body.
std::string FormEncode(const Params& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out.push_back('&');
    out += URIEncode(k) + "=" + URIEncode(v);
  }
  return out;
}

struct Endpoint {
  std::string url;
  std::string signing_region;
};

// Anything other than "sts" is taken for IAM, so a further service would need its own branch here
// and in the error label that QueryCall builds.
Endpoint Resolve(const Config& cfg, const std::string& service) {
  if (service == "sts") {
    std::string region = cfg.region.empty() ? "us-east-1" : cfg.region;
    // An override replaces only the address. The signature still names the configured region, or
    // us-east-1 when there is none.
    if (!cfg.sts_endpoint.empty()) return {cfg.sts_endpoint, region};
    if (cfg.region.empty()) return {"https://sts.amazonaws.com", region};
    return {"https://sts." + cfg.region + ".amazonaws.com", region};
  }
  // IAM is a global service signed for us-east-1.
  if (!cfg.iam_endpoint.empty()) return {cfg.iam_endpoint, "us-east-1"};
  return {"https://iam.amazonaws.com", "us-east-1"};
}

// An IAM or STS answer is a few KiB; a page of a listing (100 access keys or
// 50 tags) some tens of KiB.
constexpr size_t kMaxAnswerBytes = 1 << 20;

// The elements of IAM and STS answers that AWS documents as secret: the
// secret of an access key (AccessKey, Credentials), the session token of
// temporary credentials, and the password and secret of a service-specific
// credential. Nothing else of an answer is: access key ids, user names,
// tags (whose keys the provider makes of access key ids) and the elements
// around the secrets stay readable.
bool SecretElement(std::string_view name) {
  return name == "SecretAccessKey" || name == "SessionToken" || name == "ServicePassword" ||
         name == "ServiceCredentialSecret";
}

// The secrets an answer carries (the secret of a new access key, the
// session credentials of an assumed role) are secrets of the work that asked
// for them from the moment they are read.
void AddAnswerSecrets(const base::Context& ctx, const XmlNode& n, int depth) {
  // The root is depth 0, so levels 0 to 64 are visited and anything deeper is skipped, which
  // bounds the recursion.
  if (depth > 64) return;
  // The text is what the reader returns (TextAt), joined around any child
  // element the answer puts inside: it is the secret, children or not. Only
  // the white space between the children of an indented element is none.
  if (SecretElement(n.name) && !base::TrimSpace(n.text).empty()) base::AddSecret(ctx, n.text);
  // The children of a secret element are searched as well, since a secret may sit at any level of
  // the answer.
  for (const XmlNode& c : n.children) AddAnswerSecrets(ctx, c, depth + 1);
}

// An empty and an unreadable time both give nullopt, so a bad date leaves its field unset instead
// of failing a call that otherwise succeeded.
std::optional<base::SystemTime> ParseTimestamp(const std::string& s) {
  if (s.empty()) return std::nullopt;
  auto t = base::ParseTime(base::kRFC3339, s);
  if (!t.ok()) return std::nullopt;
  return *t;
}


}  // namespace

base::Result<XmlNode> QueryCall(const base::Context& ctx, const Config& cfg, const std::string& service,
                                const std::string& version, const std::string& action, const Params& params) {
  // Checked first because calling an empty std::function would throw. This error carries no
  // operation prefix, as nothing was attempted.
  if (!cfg.http) return base::New("aws: no HTTP client configured");
  Endpoint ep = Resolve(cfg, service);
  HttpRequest req;
  req.method = "POST";
  req.url = ep.url;
  if (req.url.find('/', req.url.find("://") + 3) == std::string::npos) req.url += "/";
  Params all{{"Action", action}, {"Version", version}};
  all.insert(all.end(), params.begin(), params.end());
  // The body must be final before SignV4 runs, because a Version 4 signature covers a hash of the
  // payload. Adding a parameter after signing would make AWS reject the request.
  req.body = FormEncode(all);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  // The same limit is passed to ParseXml below, so it holds for parsing even when the HTTP
  // function ignores this field.
  req.max_body = kMaxAnswerBytes;
  if (cfg.credentials) {
    auto clock = cfg.clock ? cfg.clock : base::TimeSource::Real();
    // Last step before sending. The signature goes into the request's headers, and the time used
    // is part of what is signed, so a clock that is far off makes AWS refuse the call.
    SignV4(req, *cfg.credentials, ep.signing_region, service, clock->Now());
  }
  auto resp = cfg.http(ctx, req);
  if (!resp.ok()) {
    // The cause is wrapped, not turned into an APIError, which lets callers tell a request that
    // got no answer from one that AWS refused.
    return base::Errorf("operation error %s: %s, %w", service == "sts" ? "STS" : "IAM", action, resp.error());
  }
  auto wrap = [&](base::Error e) {
    return base::Errorf("operation error %s: %s, %w", service == "sts" ? "STS" : "IAM", action, e);
  };
  if (resp->status < 200 || resp->status >= 300) {
    auto doc = ParseXml(resp->body, kMaxAnswerBytes);
    // These defaults stand when the body is not XML or holds no Error element, so the caller gets
    // an APIError with the HTTP status in either case.
    std::string code = "UnknownError", message = "UnknownError", request_id;
    if (doc.ok()) {
      // The texts reach error messages and logs: each is redacted, then cut to a few KiB.
      const XmlNode* e = doc->Child("Error");
      // The error may be a child of the root, as in ErrorResponse/Error, or be the root itself.
      if (!e && doc->name == "Error") e = &*doc;
      if (e) {
        // An empty Code keeps "UnknownError", so code that compares codes never sees an empty one
        // from here.
        if (auto c = e->TextAt("Code"); !c.empty()) code = base::QuoteRedacted(ctx, c, 256);
        message = base::QuoteRedacted(ctx, e->TextAt("Message"));
      }
      // The request id is read from the root, beside the Error element and not inside it.
      request_id = base::QuoteRedacted(ctx, doc->TextAt("RequestId"), 256);
    } else if (resp->status >= 300 && resp->status < 400) {
      // Reached only when the body of a 3xx answer did not parse as XML, as with an empty one.
      code = "Redirect";
      message = "the endpoint answered with a redirect, which is not followed";
    }
    return wrap(base::Error(std::make_shared<APIError>(code, message, request_id, resp->status)));
  }
  auto doc = ParseXml(resp->body, kMaxAnswerBytes);
  if (!doc.ok()) return wrap(base::Errorf("deserialization failed: %w", doc.error()));
  // Done before the tree is returned, so the secrets are already known to the redactor when the
  // caller first reads them. Without a redactor in the context there is nowhere to add them and
  // the walk is skipped.
  if (base::RedactorFromContext(ctx)) AddAnswerSecrets(ctx, *doc, 0);
  return doc;
}

// ---- STS -----------------------------------------------------------------

namespace {
// The two role calls answer with the same content under different element names, hence the result
// parameter. If that element is missing the output is empty but the call still counts as
// successful, so callers must check credentials before using them.
AssumeRoleOutput ReadAssumeRole(const XmlNode& root, const std::string& result) {
  AssumeRoleOutput out;
  const XmlNode* r = root.Child(result);
  if (!r) return out;
  if (const XmlNode* c = r->Child("Credentials")) {
    STSCredentials sc;
    sc.access_key_id = c->TextAt("AccessKeyId");
    sc.secret_access_key = c->TextAt("SecretAccessKey");
    sc.session_token = c->TextAt("SessionToken");
    sc.expiration = ParseTimestamp(c->TextAt("Expiration"));
    // Set whenever the Credentials element is present; the texts inside are not checked for being
    // empty.
    out.credentials = sc;
  }
  out.assumed_role_arn = r->TextAt("AssumedRoleUser/Arn");
  out.assumed_role_id = r->TextAt("AssumedRoleUser/AssumedRoleId");
  return out;
}
}  // namespace

base::Result<AssumeRoleOutput> STSClient::AssumeRole(const base::Context& ctx, const AssumeRoleInput& in) const {
  Params p{{"RoleArn", in.role_arn}, {"RoleSessionName", in.role_session_name}};
  // Left out when unset, so that STS applies its own default duration.
  if (in.duration_seconds) p.emplace_back("DurationSeconds", std::to_string(*in.duration_seconds));
  auto r = QueryCall(ctx, cfg_, "sts", "2011-06-15", "AssumeRole", p);
  if (!r.ok()) return r.error();
  return ReadAssumeRole(*r, "AssumeRoleResult");
}

base::Result<AssumeRoleOutput> STSClient::AssumeRoleWithWebIdentity(const base::Context& ctx,
                                                                    const AssumeRoleWithWebIdentityInput& in) const {
  // Works on a copy because cfg_ must keep its credentials for the other calls. With them reset,
  // QueryCall skips signing.
  Config anon = cfg_;
  anon.credentials.reset();
  Params p{{"RoleArn", in.role_arn}, {"RoleSessionName", in.role_session_name},
           {"WebIdentityToken", in.web_identity_token}};
  auto r = QueryCall(ctx, anon, "sts", "2011-06-15", "AssumeRoleWithWebIdentity", p);
  if (!r.ok()) return r.error();
  return ReadAssumeRole(*r, "AssumeRoleWithWebIdentityResult");
}

base::Result<GetCallerIdentityOutput> STSClient::GetCallerIdentity(const base::Context& ctx) const {
  auto r = QueryCall(ctx, cfg_, "sts", "2011-06-15", "GetCallerIdentity", {});
  if (!r.ok()) return r.error();
  GetCallerIdentityOutput out;
  out.account = r->TextAt("GetCallerIdentityResult/Account");
  out.arn = r->TextAt("GetCallerIdentityResult/Arn");
  out.user_id = r->TextAt("GetCallerIdentityResult/UserId");
  return out;
}

// ---- IAM -----------------------------------------------------------------

namespace {
const char* kIAMVersion = "2010-05-08";
}

base::Result<GetUserOutput> IAMClient::GetUser(const base::Context& ctx, const std::string& user) const {
  auto r = QueryCall(ctx, cfg_, "iam", kIAMVersion, "GetUser", {{"UserName", user}});
  if (!r.ok()) return r.error();
  GetUserOutput out;
  out.user_name = r->TextAt("GetUserResult/User/UserName");
  out.user_id = r->TextAt("GetUserResult/User/UserId");
  out.arn = r->TextAt("GetUserResult/User/Arn");
  return out;
}

base::Result<ListUserTagsOutput> IAMClient::ListUserTags(const base::Context& ctx, const std::string& user,
                                                         const std::string& marker) const {
  Params p{{"UserName", user}};
  // An empty marker asks for the first page, which is also what Paginator passes on its first
  // fetch.
  if (!marker.empty()) p.emplace_back("Marker", marker);
  auto r = QueryCall(ctx, cfg_, "iam", kIAMVersion, "ListUserTags", p);
  if (!r.ok()) return r.error();
  ListUserTagsOutput out;
  if (const XmlNode* tags = r->Find("ListUserTagsResult/Tags")) {
    for (const XmlNode* m : tags->ChildrenNamed("member")) out.tags.push_back({m->TextAt("Key"), m->TextAt("Value")});
  }
  // Only the exact text "true" counts. A missing element reads as false, which makes Paginator
  // stop after this page.
  out.is_truncated = r->TextAt("ListUserTagsResult/IsTruncated") == "true";
  out.marker = r->TextAt("ListUserTagsResult/Marker");
  return out;
}

base::Result<ListAccessKeysOutput> IAMClient::ListAccessKeys(const base::Context& ctx, const std::string& user,
                                                             const std::string& marker) const {
  Params p{{"UserName", user}};
  if (!marker.empty()) p.emplace_back("Marker", marker);
  auto r = QueryCall(ctx, cfg_, "iam", kIAMVersion, "ListAccessKeys", p);
  if (!r.ok()) return r.error();
  ListAccessKeysOutput out;
  if (const XmlNode* keys = r->Find("ListAccessKeysResult/AccessKeyMetadata")) {
    for (const XmlNode* m : keys->ChildrenNamed("member")) {
      // Filled by position, so the order must match the fields of AccessKeyMetadata.
      out.access_keys.push_back({m->TextAt("UserName"), m->TextAt("AccessKeyId"), m->TextAt("Status"),
                                 ParseTimestamp(m->TextAt("CreateDate"))});
    }
  }
  out.is_truncated = r->TextAt("ListAccessKeysResult/IsTruncated") == "true";
  out.marker = r->TextAt("ListAccessKeysResult/Marker");
  return out;
}

base::Error IAMClient::UpdateAccessKey(const base::Context& ctx, const std::string& user, const std::string& key_id,
                                       const std::string& status) const {
  // Only the error is passed on; the content of a successful answer is dropped.
  return QueryCall(ctx, cfg_, "iam", kIAMVersion, "UpdateAccessKey",
                   {{"UserName", user}, {"AccessKeyId", key_id}, {"Status", status}})
      .error();
}

base::Error IAMClient::DeleteAccessKey(const base::Context& ctx, const std::string& user,
                                       const std::string& key_id) const {
  return QueryCall(ctx, cfg_, "iam", kIAMVersion, "DeleteAccessKey", {{"UserName", user}, {"AccessKeyId", key_id}})
      .error();
}

base::Result<CreateAccessKeyOutput> IAMClient::CreateAccessKey(const base::Context& ctx,
                                                               const std::string& user) const {
  auto r = QueryCall(ctx, cfg_, "iam", kIAMVersion, "CreateAccessKey", {{"UserName", user}});
  if (!r.ok()) return r.error();
  CreateAccessKeyOutput out;
  // IAM hands out the secret of a key only in this answer, so a caller that loses it must create
  // another key. If the element is missing, access_key stays unset although the call succeeded.
  if (const XmlNode* k = r->Find("CreateAccessKeyResult/AccessKey")) {
    out.access_key = AccessKey{k->TextAt("UserName"), k->TextAt("AccessKeyId"), k->TextAt("Status"),
                               k->TextAt("SecretAccessKey"), ParseTimestamp(k->TextAt("CreateDate"))};
  }
  return out;
}

base::Error IAMClient::TagUser(const base::Context& ctx, const std::string& user,
                               const std::vector<Tag>& tags) const {
  Params p{{"UserName", user}};
  for (size_t i = 0; i < tags.size(); ++i) {
    // The query protocol numbers list members from 1, so tags[0] is sent as Tags.member.1.Key and
    // Tags.member.1.Value. Key and value must share the number to be read as one tag.
    std::string n = std::to_string(i + 1);
    p.emplace_back("Tags.member." + n + ".Key", tags[i].key);
    p.emplace_back("Tags.member." + n + ".Value", tags[i].value);
  }
  return QueryCall(ctx, cfg_, "iam", kIAMVersion, "TagUser", p).error();
}

base::Error IAMClient::UntagUser(const base::Context& ctx, const std::string& user,
                                 const std::vector<std::string>& keys) const {
  Params p{{"UserName", user}};
  // Numbered from 1 as in TagUser, but each entry is a bare key: keys[0] becomes TagKeys.member.1.
  for (size_t i = 0; i < keys.size(); ++i) p.emplace_back("TagKeys.member." + std::to_string(i + 1), keys[i]);
  return QueryCall(ctx, cfg_, "iam", kIAMVersion, "UntagUser", p).error();
}

}  // namespace awssdk
