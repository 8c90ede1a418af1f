/*
 * Rotates one Confluent Cloud API key through separate steps that share nothing but the client
 * factory. Validate, Stage, Commit and Revoke log in with the integration key from
 * provider_config, while Test logs in with the key under test. Stage creates a key under a
 * temporary name built from the operation id, Commit renames it and Revoke deletes it; what the
 * later steps need travels in the credential set. The client reports a failed call with its HTTP
 * status, which MapCallError turns into a status code for the caller. The process-wide endpoints
 * sit behind a mutex and are read when a client is built and again while paging.
 */
#include "credentialprovider/builtin/confluent/confluent.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/redact.h"
#include "credentialprovider/builtin/identifier.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::confluent {

namespace pooledhttp = ::qorvsdk::pooledhttp;
using helpers::errorfmt::FieldViolationError;
using helpers::errorfmt::InternalError;
using nlohmann::json;

namespace {

// Both the client factory and BaseURL() fall back to this value, so the host that next-page links
// are compared with is the host the requests go to.
constexpr const char* kDefaultBaseURL = "https://api.confluent.cloud";
// Pages of the key list read at most while looking for staged keys.
constexpr int kMaxListPages = 1000;
// Time allowed to remove what a cancelled call created.
constexpr auto kCleanupTimeout = std::chrono::seconds(10);

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during static initialization.
std::mutex& EndpointsMu() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to the shared value, so EndpointsMu() must be held for as long as the
// reference is used.
Endpoints& CurrentEndpoints() {
  static Endpoints e;
  return e;
}

// Absent keys, values of another type and a non-object parent give "" here, where a plain
// get<std::string>() would throw on a wrong type.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
// Keeps "absent" apart from "present but empty", which Str cannot do.
std::optional<std::string> OptStr(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// The result points into j or at a shared null, so j must outlive it. Since a null is accepted as
// j too, lookups can be nested: without "spec", the owner id simply comes out absent.
const json& Obj(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kNull;
}

// A key as an answer carries it; the secret of a new key is a secret of the
// step from the moment it is read.
ApiKey DecodeKey(const base::Context& ctx, const json& j) {
  ApiKey k;
  k.id = Str(j, "id");
  const json& desc = Obj(j, "spec");
  k.display_name = OptStr(desc, "display_name");
  k.secret = OptStr(desc, "secret");
  k.owner_id = OptStr(Obj(desc, "owner"), "id");
  k.created_at = OptStr(Obj(j, "metadata"), "created_at");
  if (k.secret) base::AddSecret(ctx, *k.secret);
  return k;
}

// Each instance is bound to one login. The public methods build a path and a body and pass both to
// Call, which holds the shared rules on headers, statuses and answer size; the fields are set in
// the constructor and only read afterwards.
class confluentClientImpl : public confluentClient {
 public:
  confluentClientImpl(std::string base_url, std::shared_ptr<pooledhttp::Transport> transport, std::string auth)
      : base_(std::move(base_url)), transport_(std::move(transport)), auth_(std::move(auth)) {}

  base::Result<ApiKey> CreateNewCloudAPIKey(const base::Context& ctx, const std::string& display_name,
                                            const std::string& owner_id) override {
    // The doubled braces make each level an object:
    // {"spec":{"display_name":"...","owner":{"id":"sa-abc"}}}. With single braces around the id
    // pair the owner would become an array of two strings.
    json body = {{"spec", {{"display_name", display_name}, {"owner", {{"id", owner_id}}}}}};
    ASSIGN_OR_RETURN(json j, Call(ctx, "POST", "/iam/v2/api-keys", body.dump()));
    return DecodeKey(ctx, j);
  }

  base::Error DeleteCloudAPIKey(const base::Context& ctx, const std::string& key_id) override {
    // Escaping keeps the id within one path segment. A 404 comes back as an error like any other
    // status, and the caller decides whether a key that is already gone matters.
    return Call(ctx, "DELETE", "/iam/v2/api-keys/" + neturl::PathEscape(key_id), "").error();
  }

  base::Result<ApiKey> GetApiKey(const base::Context& ctx, const std::string& key_id) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "/iam/v2/api-keys/" + neturl::PathEscape(key_id), ""));
    return DecodeKey(ctx, j);
  }

  base::Result<ServiceAccount> GetServiceAccount(const base::Context& ctx, const std::string& id) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "/iam/v2/service-accounts/" + neturl::PathEscape(id), ""));
    // Fields missing from the answer become ""; Validate relies only on the call having succeeded.
    return ServiceAccount{Str(j, "id"), Str(j, "display_name")};
  }

  base::Result<ApiKeyList> ListCloudAPIKeys(const base::Context& ctx, const ListRequest& req) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "/iam/v2/api-keys" + ListQuery(req), ""));
    ApiKeyList list;
    // A missing or non-array "data" reads as an empty page, not as an error.
    if (auto it = j.find("data"); it != j.end() && it->is_array()) {
      for (const auto& k : *it) list.data.push_back(DecodeKey(ctx, k));
    }
    list.next = Str(Obj(j, "metadata"), "next");
    return list;
  }

  base::Result<UserList> ListIAMUsers(const base::Context& ctx, const ListRequest& req) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "/iam/v2/users" + ListQuery(req), ""));
    UserList list;
    if (auto it = j.find("data"); it != j.end() && it->is_array()) {
      for (const auto& u : *it) list.ids.push_back(Str(u, "id"));
    }
    list.next = Str(Obj(j, "metadata"), "next");
    return list;
  }

  base::Result<ApiKey> UpdateCloudAPIKey(const base::Context& ctx, const std::string& display_name,
                                         const std::string& key_id) override {
    // The spec carries nothing but the new name, so the request states no other property of the
    // key.
    json body = {{"id", key_id}, {"spec", {{"display_name", display_name}}}};
    ASSIGN_OR_RETURN(json j, Call(ctx, "PATCH", "/iam/v2/api-keys/" + neturl::PathEscape(key_id), body.dump()));
    return DecodeKey(ctx, j);
  }

 private:
  // Unset fields are left out of the query: {100, ""} gives "?page_size=100", {100, "tok2"} adds
  // "&page_token=tok2", and a default ListRequest gives no "?" at all.
  static std::string ListQuery(const ListRequest& req) {
    neturl::Values q;
    if (req.page_size > 0) q.Add("page_size", std::to_string(req.page_size));
    if (!req.page_token.empty()) q.Add("page_token", req.page_token);
    std::string s = q.Encode();
    return s.empty() ? "" : "?" + s;
  }

  // One request; a non-2xx answer (a redirect included) is an APIError.
  base::Result<json> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                          const std::string& body) {
    pooledhttp::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = {{"Authorization", "Basic " + auth_}, {"Accept", "application/json"},
                   {"User-Agent", "tresk-secrets-gateway"}};
    // GET and DELETE pass "" and so go out without a Content-Type.
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    // An API key, a user or a page of users: a few KiB.
    req.max_body = base::kObjectAnswerLimits.max_bytes;
    auto resp = transport_->RoundTrip(ctx, req);
    // A transport error is passed on unchanged. It did not come from an HTTP answer, which is how
    // MapCallError tells it from a refusal by Confluent.
    if (!resp.ok()) return resp.error();
    // The error is built from the status alone; the text of the answer's body does not enter it.
    if (resp->status < 200 || resp->status > 299) {
      return base::HTTPErr(resp->status, pooledhttp::StatusLine(resp->status));
    }
    // A successful deletion may have no body (204), which would not parse as JSON; an empty object
    // stands for it.
    if (resp->body.empty()) return json::object();
    auto j = base::ParseJSON(resp->body, base::kObjectAnswerLimits);
    if (!j.ok()) return base::Errorf("%s %s: the answer is not a JSON object: %v", method, req.url, j.error());
    // Callers use j.find() directly, so a valid JSON array or scalar has to stop here.
    if (!j->is_object()) return base::New(base::Sprintf("%s %s: the answer is not a JSON object", method, req.url));
    return j;
  }

  // Joined to the path as it is. The paths begin with "/", so a base URL ending in "/" would give
  // a double slash.
  std::string base_;
  std::shared_ptr<pooledhttp::Transport> transport_;
  // Already Base64 encoded, and as good as the secret itself: it must stay out of logs and error
  // texts.
  std::string auth_;
};

// The request logger.
zeftlog::LoggerPtr Log(const base::Context& ctx) { return zeftlog::FromContext(ctx); }

// Maps a failed Confluent Cloud call to a status error. `text` is the call
// site's text ending in ": %v"; without an answer the caller sees it without
// the placeholder.
base::Error MapCallError(const base::Context& ctx, const base::Error& err, const std::string& text,
                         bool not_found_is_service_account = false) {
  int status = base::HTTPStatusOf(err);
  if (status == 0) {
    // For example "could not validate Confluent credentials: %v" becomes "could not validate
    // Confluent credentials". The cause is handed to InternalError separately instead of being
    // formatted into the text.
    std::string plain = text;
    if (plain.size() >= 4 && plain.compare(plain.size() - 4, 4, ": %v") == 0) plain.resize(plain.size() - 4);
    return InternalError(Log(ctx), plain, err);
  }
  // 401, 403 and 429 have fixed messages whatever the call was; the call site's text is used for
  // the statuses that reach the end.
  switch (status) {
    case 401:
      return base::StatusErr(base::Code::Unauthenticated, base::Sprintf("invalid Confluent credentials: %v", err));
    case 403:
      return base::StatusErr(
          base::Code::PermissionDenied,
          base::Sprintf("invalid Confluent credentials: the API key should have OrganizationAdmin role: %v", err));
    case 404:
      // Only a service account lookup gives 404 this meaning. For a key, as in Revoke, it falls
      // through to Unavailable with the call site's text.
      if (not_found_is_service_account) {
        return base::StatusErr(base::Code::NotFound, base::Sprintf("service account id not found: %v", err));
      }
      break;
    case 429:
      return base::StatusErr(base::Code::ResourceExhausted, base::Sprintf("confluent api rate limited: %v", err));
    default:
      break;
  }
  // Here text is the format string itself, so it must hold exactly one placeholder and no stray
  // "%"; the call sites pass literals.
  return base::StatusErr(base::Code::Unavailable, base::Sprintf(text.c_str(), err));
}

// A request without provider_config arrives as a null pointer and is handed on as such. Any
// decoding error becomes DataLoss, for example a number where cloud_api_key_id should be a string.
base::Result<ProviderConfiguration> DecodeProvider(const google::protobuf::Struct* s) {
  ProviderConfiguration cfg;
  if (auto err = UnmarshalStruct(s, &cfg)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  return cfg;
}

// The page token of a next-page link. Only links to the API itself (same
// scheme and host) are followed; anything else ends the listing.
std::string NextPageToken(const std::string& base_url, const std::string& next) {
  if (next.empty()) return "";
  auto base = neturl::Parse(base_url);
  auto link = neturl::Parse(next);
  if (!base.ok() || !link.ok()) return "";
  if (link->scheme != base->scheme || base::ToLowerASCII(link->host) != base::ToLowerASCII(base->host)) return "";
  return neturl::ParseQuery(link->raw_query).Get("page_token");
}

// Returns a copy made under the lock, so the caller can use it after the endpoints change.
std::string BaseURL() {
  std::lock_guard<std::mutex> lk(EndpointsMu());
  return CurrentEndpoints().base_url.empty() ? kDefaultBaseURL : CurrentEndpoints().base_url;
}

void SetText(google::protobuf::Struct* s, const std::string& key, const std::string& value) {
  (*s->mutable_fields())[key].set_string_value(value);
}

}  // namespace

// In Basic authentication the first colon ends the user part, so a key id must not contain one,
// while the secret may. "id" and "secret" encode to "aWQ6c2VjcmV0".
std::string getConfluentAuth(const std::string& key_id, const std::string& secret) {
  return base::Base64Encode(key_id + ":" + secret);
}

// Clients that already exist keep the base URL and transport they were built with, but a listing
// in progress reads the new value through BaseURL().
void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard<std::mutex> lk(EndpointsMu());
  CurrentEndpoints() = std::move(e);
}

std::shared_ptr<confluentClient> confluentClientFactoryImpl::NewConfluentClient(const std::string& key_id,
                                                                                const std::string& secret) {
  // The endpoints are copied inside the lock and used outside it, so the mutex is not held while
  // the transport is built.
  Endpoints ep;
  {
    std::lock_guard<std::mutex> lk(EndpointsMu());
    ep = CurrentEndpoints();
  }
  std::string base = ep.base_url.empty() ? kDefaultBaseURL : ep.base_url;
  return std::make_shared<confluentClientImpl>(base, internal::ssrfhttp::New(ep.transport_adjustments),
                                               getConfluentAuth(key_id, secret));
}

std::string FormatCreatedAt(const std::optional<std::string>& text) {
  // The layout is written as a sample time. The nines drop trailing zeros of the fraction, so
  // ".120" prints as ".12" and a whole second prints no fraction.
  constexpr std::string_view kLayout = "2006-01-02 15:04:05.999999999 -0700 MST";
  const std::string zero = "0001-01-01 00:00:00 +0000 UTC";
  if (!text || text->empty()) return zero;
  auto t = base::ParseTime(base::kRFC3339Nano, *text);
  if (!t.ok()) t = base::ParseTime(base::kRFC3339, *text);
  if (!t.ok()) return zero;
  // The zone as written: "Z" is UTC, an offset gives a zone named after it.
  const std::string& s = *text;
  if (s.back() == 'Z' || s.back() == 'z') return base::FormatTime(*t, kLayout, 0, "UTC");
  // The six-character zone is cut from the end, and a shorter text would make substr's start
  // position wrap round.
  if (s.size() < 6) return zero;
  std::string off = s.substr(s.size() - 6);  // "+02:00"
  if ((off[0] != '+' && off[0] != '-') || off[3] != ':') return zero;
  int hh = 0, mm = 0;
  // std::stoi throws when the text does not start with a number; such a zone counts as unreadable,
  // like the other failures here.
  try {
    hh = std::stoi(off.substr(1, 2));
    mm = std::stoi(off.substr(4, 2));
  } catch (...) {
    return zero;
  }
  // For "-02:30" this is (2 * 3600 + 30 * 60) * -1 = -9000 seconds, and the name becomes "-0230",
  // so the printed time ends in "-0230 -0230".
  int offset = (hh * 3600 + mm * 60) * (off[0] == '-' ? -1 : 1);
  std::string name = off.substr(0, 3) + off.substr(4, 2);
  return base::FormatTime(*t, kLayout, offset, name);
}

base::Result<credentials::ValidateResponse> confluentCredentialProvider::Validate(
    const base::Context& ctx, const credentials::ValidateRequest& req) {
  auto logger = Log(ctx);
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  auto client = clientFactory->NewConfluentClient(cfg.CloudAPIKeyID, cfg.CloudAPISecret);
  // Comes before the first request because GetApiKey puts this id into the URL path.
  RETURN_IF_ERROR(CheckPathIdentifier("cloud_api_key_id", cfg.CloudAPIKeyID));
  CredentialConfiguration cc;
  if (req.has_credential_config()) {
    if (auto err = UnmarshalStruct(&req.credential_config(), &cc)) {
      return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal rotation parameters: %v", err));
    }
    // An empty id is refused below as no account id at all.
    if (!cc.ServiceAccountID.empty()) {
      RETURN_IF_ERROR(CheckIdentifier("service_account_id", cc.ServiceAccountID));
    }
  }
  logger->Debug("checking the integration key", "key_id", cfg.CloudAPIKeyID);
  // The integration key reads its own record. That one call tests the id and the secret, shows a
  // missing role as 403, and brings the owner id needed for the "u" case below.
  auto key = client->GetApiKey(ctx, cfg.CloudAPIKeyID);
  if (!key.ok()) return MapCallError(ctx, key.error(), "could not validate Confluent credentials: %v");
  // Without a credential_config there is no owner to check, so the integration key alone decides.
  if (!req.has_credential_config()) return credentials::ValidateResponse();

  // Only the text before the first "-" selects the kind: "sa-abc" gives "sa", "user-1" gives
  // "user" and is refused. A bare "sa" counts as a service account and is left to the lookup.
  auto parts = base::Split(cc.ServiceAccountID, "-");
  const std::string first = parts.empty() ? "" : parts[0];
  if (first == "sa") {
    auto sa = client->GetServiceAccount(ctx, cc.ServiceAccountID);
    if (!sa.ok()) return MapCallError(ctx, sa.error(), "could not validate Confluent credentials: %v", true);
  } else if (first == "u") {
    // A user id is not looked up but must equal the owner of the integration key. A key without an
    // owner compares as "", which cannot equal an id starting with "u".
    if (cc.ServiceAccountID != key->owner_id.value_or("")) {
      return FieldViolationError(
          logger, base::Code::InvalidArgument, "service_account_id",
          base::Sprintf("user account id %s does not match the user account id of the integration key",
                        cc.ServiceAccountID));
    }
  } else {
    return FieldViolationError(logger, base::Code::InvalidArgument, "service_account_id",
                               "id is not a valid service account id or user account id");
  }
  return credentials::ValidateResponse();
}

base::Result<credentials::StageResponse> confluentCredentialProvider::Stage(const base::Context& ctx,
                                                                            const credentials::StageRequest& req) {
  auto logger = Log(ctx);
  // The id is part of the staged name, and without it different operations would share one name
  // and delete each other's keys.
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  auto client = clientFactory->NewConfluentClient(cfg.CloudAPIKeyID, cfg.CloudAPISecret);
  const std::string staged = base::Sprintf("tresk-secrets/%s.staged", req.operation_id());
  CredentialConfiguration cc;
  if (auto err = UnmarshalStruct(req.has_credential_config() ? &req.credential_config() : nullptr, &cc)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("failed to unmarshal confluent credential configuration: %v", err));
  }
  // The owner of the new key, sent in its body (an empty one is left to
  // Confluent to refuse).
  if (!cc.ServiceAccountID.empty()) {
    RETURN_IF_ERROR(CheckIdentifier("service_account_id", cc.ServiceAccountID));
  }

  // Keys that carry this operation's staged name.
  auto list_staged = [&](const base::Context& c) -> base::Result<std::vector<ApiKey>> {
    std::vector<ApiKey> found;
    ListRequest list{100, ""};
    std::set<std::string> seen_tokens;
    for (int page = 0; page < kMaxListPages; ++page) {
      auto keys = client->ListCloudAPIKeys(c, list);
      // One failed page fails the whole search, and the matches found so far are dropped.
      if (!keys.ok()) return keys.error();
      for (const auto& k : keys->data) {
        // The whole name must match, so operation "op-1" leaves the keys of "op-10" alone.
        if (k.display_name && *k.display_name == staged) found.push_back(k);
      }
      std::string token = NextPageToken(BaseURL(), keys->next);
      // The listing ends on a missing or foreign link, or on a token seen before, which would
      // otherwise go round in circles until the page cap.
      if (token.empty() || !seen_tokens.insert(token).second) break;
      list.page_token = token;
    }
    return found;
  };
  // Keys left behind by an earlier attempt of this operation.
  auto leftovers = list_staged(ctx);
  if (!leftovers.ok()) return MapCallError(ctx, leftovers.error(), "unable to stage new Confluent API key: %v");
  for (const auto& k : *leftovers) {
    logger->Warn("found staged credential, deleting", "key_id", k.id);
    // A leftover that cannot be deleted is logged and does not stop the new key from being made.
    if (auto err = client->DeleteCloudAPIKey(ctx, k.id)) {
      logger->Warn("failed to delete half committed credential: %w", err);
    }
  }

  logger->Debug("creating staged key", "display_name", staged, "owner", cc.ServiceAccountID);
  auto created = client->CreateNewCloudAPIKey(ctx, staged, cc.ServiceAccountID);
  // Checked before the outcome of the creation, because a key may exist whether or not its answer
  // arrived.
  if (ctx.Done()) {
    // Nobody will commit or revoke what this call staged: remove it (a key
    // made just before the cancellation carries the staged name too).
    auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
    std::vector<std::string> ids;
    // With an id in hand that key is deleted directly. Otherwise the request may still have
    // reached Confluent, and the staged name is the only way to find the key.
    if (created.ok() && !created->id.empty()) {
      ids.push_back(created->id);
    } else if (auto left = list_staged(cleanup); left.ok()) {
      for (const auto& k : *left) ids.push_back(k.id);
    } else {
      logger->Error("cancelled stage may have left a staged key behind", "display_name", staged, "error",
                    left.error());
    }
    for (const auto& id : ids) {
      // 404 means the key is already gone, which is the state wanted here.
      if (auto err = client->DeleteCloudAPIKey(cleanup, id); err && base::HTTPStatusOf(err) != 404) {
        logger->Error("cancelled stage left a staged key behind", "key_id", id, "error", err);
      } else {
        logger->Info("deleted the key of a cancelled stage", "key_id", id);
      }
    }
    cancel();
    // The step fails even if the creation succeeded, since its key has just been removed. A
    // context error has no HTTP status and so takes the first branch of MapCallError.
    return MapCallError(ctx, ctx.Err(), "unable to stage new Confluent API Key: %v");
  }
  if (!created.ok()) return MapCallError(ctx, created.error(), "unable to stage new Confluent API Key: %v");

  credentials::StageResponse resp;
  auto* set = resp.mutable_credential_set();
  (*set->mutable_values())["cloud_api_key_id"] = created->id;
  (*set->mutable_values())["cloud_api_secret"] = created->secret.value_or("");
  // The secret goes only into the values above; the internal data describes the key, and its
  // display_name is replaced by Commit.
  auto* internal = set->mutable_internal_data();
  SetText(internal, "display_name", staged);
  SetText(internal, "date_created", FormatCreatedAt(created->created_at));
  SetText(internal, "service_account_id", cc.ServiceAccountID);
  logger->Info("staged new key", "key_id", created->id);
  return resp;
}

base::Result<credentials::CommitResponse> confluentCredentialProvider::Commit(const base::Context& ctx,
                                                                              const credentials::CommitRequest& req) {
  auto logger = Log(ctx);
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string id = credentials::CredentialValue(req.credential_set(), "cloud_api_key_id");
  // An empty id or one containing "/" is refused before Confluent is asked.
  RETURN_IF_ERROR(CheckPathIdentifier("cloud_api_key_id", id));
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  auto client = clientFactory->NewConfluentClient(cfg.CloudAPIKeyID, cfg.CloudAPISecret);
  // Dropping ".staged" takes the key out of reach of Stage's leftover search, so a later Stage
  // with the same operation id does not delete it.
  const std::string name = base::Sprintf("tresk-secrets/%s", req.operation_id());
  auto updated = client->UpdateCloudAPIKey(ctx, name, id);
  if (!updated.ok()) return MapCallError(ctx, updated.error(), "unable to update Cloud API Key: %v");

  // The whole incoming set is carried over, so the secret stays the one Stage returned; only the
  // recorded display name changes.
  credentials::CommitResponse resp;
  *resp.mutable_credential_set() = req.credential_set();
  SetText(resp.mutable_credential_set()->mutable_internal_data(), "display_name",
          updated->display_name.value_or(name));
  logger->Info("committed key", "key_id", id);
  return resp;
}

base::Result<credentials::TestResponse> confluentCredentialProvider::Test(const base::Context& ctx,
                                                                          const credentials::TestRequest& req) {
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  auto get = [&](const char* k) { return credentials::CredentialValue(req.credential_set(), k); };
  // Here the id goes into the login and not into a URL path, hence the check without the path
  // rule.
  RETURN_IF_ERROR(CheckIdentifier("cloud_api_key_id", get("cloud_api_key_id")));
  auto client = clientFactory->NewConfluentClient(get("cloud_api_key_id"), get("cloud_api_secret"));
  // One user is enough: the content is ignored, and a successful answer shows that the key can log
  // in.
  auto users = client->ListIAMUsers(ctx, ListRequest{1, ""});
  if (!users.ok()) {
    // Does not use MapCallError, whose 401 and 403 texts speak of the integration's credentials.
    // Here a 401 concerns the generated key and is answered as Unavailable.
    if (base::HTTPStatusOf(users.error()) == 0) {
      return InternalError(Log(ctx), "the generated Confluent cloud api key is not usable", users.error());
    }
    return base::StatusErr(base::Code::Unavailable,
                           base::Sprintf("the generated Confluent cloud api key is not usable: %v", users.error()));
  }
  credentials::TestResponse resp;
  resp.set_active(true);
  return resp;
}

base::Result<credentials::RevokeResponse> confluentCredentialProvider::Revoke(const base::Context& ctx,
                                                                              const credentials::RevokeRequest& req) {
  // Decoded before the credential set is looked at, so a malformed configuration gives DataLoss
  // even when the set is missing too.
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  auto client = clientFactory->NewConfluentClient(cfg.CloudAPIKeyID, cfg.CloudAPISecret);
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string id = credentials::CredentialValue(req.credential_set(), "cloud_api_key_id");
  RETURN_IF_ERROR(CheckPathIdentifier("cloud_api_key_id", id));
  // A 404 is a failure here, unlike in the cleanup of Stage: revoking the same key twice fails the
  // second time.
  if (auto err = client->DeleteCloudAPIKey(ctx, id)) {
    return MapCallError(ctx, err, "unable to revoke confluent cloud api key: %v");
  }
  Log(ctx)->Info("revoked key", "key_id", id);
  return credentials::RevokeResponse();
}

// Builds the provider with the real client factory. No login is needed yet, since each step makes
// its own client.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewConfluentCredentialProvider() {
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<confluentCredentialProvider>(std::make_shared<confluentClientFactoryImpl>()));
}

}  // namespace credentialprovider::builtin::confluent
