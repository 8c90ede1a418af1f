#include "credentialprovider/builtin/twilio/twilio.h"

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fmt.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/redact.h"
#include "credentialprovider/builtin/identifier.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::twilio {

namespace pooledhttp = ::qorvsdk::pooledhttp;
using helpers::errorfmt::InternalError;
using nlohmann::json;

namespace {

constexpr const char* kDefaultBaseURL = "https://api.twilio.com";
constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 1000;
// Pages of a listing read at most.
constexpr int kMaxPages = 1000;

std::mutex& EndpointsMu() {
  static std::mutex mu;
  return mu;
}
Endpoints& CurrentEndpoints() {
  static Endpoints e;
  return e;
}

std::optional<std::string> OptStr(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key as an answer carries it; the secret of a new key is a secret of the
// step from the moment it is read.
Key DecodeKey(const base::Context& ctx, const json& j) {
  Key k{OptStr(j, "sid"), OptStr(j, "friendly_name"), OptStr(j, "date_created"), OptStr(j, "secret")};
  if (k.secret) base::AddSecret(ctx, *k.secret);
  return k;
}

// A next-page link is followed only when it is a path on the API itself.
bool RelativePath(const std::string& uri) {
  if (uri.empty() || uri[0] != '/' || uri.rfind("//", 0) == 0 || uri.find('\\') != std::string::npos) return false;
  auto u = neturl::Parse(uri);
  return u.ok() && u->scheme.empty() && u->host.empty();
}

class twilioClientImpl : public twilioClient {
 public:
  twilioClientImpl(std::string base, std::shared_ptr<pooledhttp::Transport> transport, std::string account,
                   std::string user, std::string password)
      : base_(std::move(base)),
        transport_(std::move(transport)),
        account_(std::move(account)),
        auth_("Basic " + base::Base64Encode(user + ":" + password)) {}

  base::Result<Key> CreateNewKey(const base::Context& ctx, const CreateNewKeyParams& p) override {
    neturl::Values form;
    if (p.FriendlyName) form.Add("FriendlyName", *p.FriendlyName);
    ASSIGN_OR_RETURN(json j, Call(ctx, "POST", AccountPath(p.PathAccountSid) + "/Keys.json", form.Encode()));
    return DecodeKey(ctx, j);
  }

  base::Error DeleteKey(const base::Context& ctx, const std::string& sid, const DeleteKeyParams& p) override {
    return Call(ctx, "DELETE", AccountPath(p.PathAccountSid) + "/Keys/" + neturl::PathEscape(sid) + ".json", "")
        .error();
  }

  base::Result<std::vector<Key>> ListKey(const base::Context& ctx, const ListKeyParams& p) override {
    std::vector<Key> keys;
    RETURN_IF_ERROR(List(ctx, AccountPath(p.PathAccountSid) + "/Keys.json", "keys", p.Limit,
                         [&](const json& k) { keys.push_back(DecodeKey(ctx, k)); }));
    return keys;
  }

  base::Result<std::vector<Message>> ListMessage(const base::Context& ctx, const ListMessageParams& p) override {
    std::vector<Message> messages;
    RETURN_IF_ERROR(List(ctx, AccountPath(p.PathAccountSid) + "/Messages.json", "messages", p.Limit,
                         [&](const json& m) { messages.push_back(Message{OptStr(m, "sid")}); }));
    return messages;
  }

  base::Result<Key> UpdateKey(const base::Context& ctx, const std::string& sid, const UpdateKeyParams& p) override {
    neturl::Values form;
    if (p.FriendlyName) form.Add("FriendlyName", *p.FriendlyName);
    ASSIGN_OR_RETURN(json j, Call(ctx, "POST", AccountPath(p.PathAccountSid) + "/Keys/" + neturl::PathEscape(sid) +
                                                   ".json",
                                  form.Encode()));
    return DecodeKey(ctx, j);
  }

 private:
  std::string AccountPath(const std::optional<std::string>& account) const {
    return "/2010-04-01/Accounts/" + neturl::PathEscape(account.value_or(account_));
  }

  // Reads the pages of a listing: up to `limit` records, or every page.
  base::Error List(const base::Context& ctx, const std::string& path, const char* member, std::optional<int> limit,
                   const std::function<void(const json&)>& add) {
    int page_size = limit ? std::clamp(*limit, 1, kMaxPageSize) : kDefaultPageSize;
    std::string target = path + "?PageSize=" + std::to_string(page_size);
    std::set<std::string> seen;
    int taken = 0;
    for (int page = 0; page < kMaxPages; ++page) {
      auto j = Call(ctx, "GET", target, "");
      if (!j.ok()) return j.error();
      if (auto it = j->find(member); it != j->end() && it->is_array()) {
        for (const auto& rec : *it) {
          if (limit && taken >= *limit) return nullptr;
          add(rec);
          ++taken;
        }
      }
      if (limit && taken >= *limit) return nullptr;
      auto next = OptStr(*j, "next_page_uri");
      if (!next || !RelativePath(*next) || !seen.insert(*next).second) return nullptr;
      target = *next;
    }
    return nullptr;
  }

  base::Result<json> Call(const base::Context& ctx, const std::string& method, const std::string& target,
                          const std::string& form) {
    pooledhttp::Request req;
    req.method = method;
    req.url = base_ + target;
    req.headers = {{"Authorization", auth_}, {"Accept", "application/json"},
                   {"User-Agent", "tresk-secrets-gateway"}};
    if (method == "POST") {
      req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      req.body = form;
    }
    // A key, or a page of at most 1,000 keys of a few hundred bytes each.
    req.max_body = base::kObjectAnswerLimits.max_bytes;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp.ok()) return resp.error();
    base::Result<json> parsed = resp->body.empty() ? base::Result<json>(json::object())
                                                   : base::ParseJSON(resp->body, base::kObjectAnswerLimits);
    json j = parsed.ok() ? std::move(*parsed) : json();
    if (resp->status >= 400) {
      int code = resp->status;
      std::string message, more;
      if (j.is_object()) {
        if (auto c = j.find("code"); c != j.end() && c->is_number_integer() && c->get<int64_t>() != 0 &&
                                     c->get<int64_t>() > INT32_MIN && c->get<int64_t>() < INT32_MAX) {
          code = static_cast<int>(c->get<int64_t>());
        }
        // Both reach error texts and logs: redacted, then cut to a few KiB.
        message = base::QuoteRedacted(ctx, OptStr(j, "message").value_or(""));
        more = base::QuoteRedacted(ctx, OptStr(j, "more_info").value_or(""), 1024);
      }
      return base::Error(std::make_shared<RestError>(resp->status, code, message, more));
    }
    if (resp->status < 200 || resp->status > 299) {
      return base::New(base::Sprintf("%s %s: unexpected answer with status %d", method, req.url, resp->status));
    }
    if (resp->status == 204) return json::object();
    if (!parsed.ok()) {
      return base::Errorf("%s %s: the answer is not a JSON object: %v", method, req.url, parsed.error());
    }
    if (!j.is_object()) return base::New(base::Sprintf("%s %s: the answer is not a JSON object", method, req.url));
    return j;
  }

  std::string base_;
  std::shared_ptr<pooledhttp::Transport> transport_;
  std::string account_;
  std::string auth_;
};

zeftlog::LoggerPtr Log(const base::Context& ctx) { return zeftlog::FromContext(ctx); }

// Time allowed to remove what a cancelled call created.
constexpr auto kCleanupTimeout = std::chrono::seconds(10);

std::shared_ptr<const RestError> AsRest(const base::Error& err) { return base::As<RestError>(err); }

// Maps a failed call of Stage, Commit or Revoke.
base::Error MapTwilioError(const base::Context& ctx, const base::Error& err, const std::string& text) {
  auto rest = AsRest(err);
  if (rest && (rest->Code == 401 || rest->Code == 20003)) {
    return base::StatusErr(base::Code::Unauthenticated, rest->Message_);
  }
  if (rest && (rest->Code == 403 || rest->Code == 20403)) {
    return base::StatusErr(base::Code::PermissionDenied, rest->Message_);
  }
  return InternalError(Log(ctx), text, err);
}

bool IsGone(const base::Error& err) {
  auto rest = AsRest(err);
  return rest && (rest->Code == 404 || rest->Code == 20404);
}

base::Result<ProviderConfiguration> Decode(const google::protobuf::Struct* s, bool plain) {
  ProviderConfiguration cfg;
  if (auto err = UnmarshalStruct(s, &cfg)) {
    if (plain) return err;
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  return cfg;
}

void SetText(google::protobuf::Struct* s, const std::string& key, const std::string& value) {
  (*s->mutable_fields())[key].set_string_value(value);
}

}  // namespace

std::string RestError::Message() const {
  std::string s = base::Sprintf("Status: %d - ApiError %d: %s", Status, Code, Message_);
  if (!MoreInfo.empty()) s += " More info: " + MoreInfo;
  return s;
}

void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard<std::mutex> lk(EndpointsMu());
  CurrentEndpoints() = std::move(e);
}

std::shared_ptr<twilioClient> twilioClientFactoryImpl::NewTwilioClient(const std::string& account_sid,
                                                                       const std::string& key_sid,
                                                                       const std::string& key_secret) {
  Endpoints ep;
  {
    std::lock_guard<std::mutex> lk(EndpointsMu());
    ep = CurrentEndpoints();
  }
  return std::make_shared<twilioClientImpl>(ep.base_url.empty() ? kDefaultBaseURL : ep.base_url,
                                            internal::ssrfhttp::New(ep.transport_adjustments), account_sid, key_sid,
                                            key_secret);
}

base::Result<credentials::ValidateResponse> twilioRotationProvider::Validate(const base::Context& ctx,
                                                                             const credentials::ValidateRequest& req) {
  ASSIGN_OR_RETURN(auto cfg, Decode(req.has_provider_config() ? &req.provider_config() : nullptr, false));
  RETURN_IF_ERROR(CheckPathIdentifier("account_sid", cfg.AccountSid));
  auto client = clientFactory->NewTwilioClient(cfg.AccountSid, cfg.ApiKeySid, cfg.ApiKeySecret);
  Log(ctx)->Debug("checking the integration key", "account_sid", cfg.AccountSid, "api_key_sid", cfg.ApiKeySid);
  auto keys = client->ListKey(ctx, ListKeyParams{std::nullopt, 1});
  if (!keys.ok()) {
    auto rest = AsRest(keys.error());
    if (rest && (rest->Code == 401 || rest->Code == 20003)) {
      return base::StatusErr(base::Code::Unauthenticated, "invalid Twilio credentials");
    }
    if (rest && (rest->Code == 403 || rest->Code == 20403)) {
      return base::StatusErr(base::Code::PermissionDenied,
                             "invalid Twilio credentials: an API key of type 'Main' is required");
    }
    return InternalError(Log(ctx), "could not validate Twilio credentials", keys.error());
  }
  return credentials::ValidateResponse();
}

base::Result<credentials::StageResponse> twilioRotationProvider::Stage(const base::Context& ctx,
                                                                       const credentials::StageRequest& req) {
  auto logger = Log(ctx);
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ASSIGN_OR_RETURN(auto cfg, Decode(req.has_provider_config() ? &req.provider_config() : nullptr, false));
  RETURN_IF_ERROR(CheckPathIdentifier("account_sid", cfg.AccountSid));
  auto client = clientFactory->NewTwilioClient(cfg.AccountSid, cfg.ApiKeySid, cfg.ApiKeySecret);
  const std::string staged = base::Sprintf("tresk-secrets/%s.staged", req.operation_id());

  auto keys = client->ListKey(ctx, ListKeyParams{});
  if (!keys.ok()) return MapTwilioError(ctx, keys.error(), "unable to stage new Twilio API key");
  for (const auto& k : *keys) {
    if (!k.sid || !k.friendly_name || *k.friendly_name != staged) continue;
    logger->Warn("found staged credential, deleting", "api_key_sid", *k.sid);
    if (auto err = client->DeleteKey(ctx, *k.sid, DeleteKeyParams{})) {
      logger->Warn("failed to delete half committed credential: %w", err);
    }
  }

  auto created = client->CreateNewKey(ctx, CreateNewKeyParams{cfg.AccountSid, staged});
  if (ctx.Done()) {
    // Nobody will commit or revoke what this call staged: remove it (a key
    // made just before the cancellation carries the staged name too).
    auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
    std::vector<std::string> sids;
    if (created.ok() && created->sid) {
      sids.push_back(*created->sid);
    } else if (auto left = client->ListKey(cleanup, ListKeyParams{}); left.ok()) {
      for (const auto& k : *left) {
        if (k.sid && k.friendly_name && *k.friendly_name == staged) sids.push_back(*k.sid);
      }
    } else {
      logger->Error("cancelled stage may have left a staged key behind", "friendly_name", staged, "error",
                    left.error());
    }
    for (const auto& sid : sids) {
      if (auto err = client->DeleteKey(cleanup, sid, DeleteKeyParams{}); err && !IsGone(err)) {
        logger->Error("cancelled stage left a staged key behind", "api_key_sid", sid, "error", err);
      } else {
        logger->Info("deleted the key of a cancelled stage", "api_key_sid", sid);
      }
    }
    cancel();
    return InternalError(logger, "unable to stage new Twilio API key", ctx.Err());
  }
  if (!created.ok()) return MapTwilioError(ctx, created.error(), "unable to stage new Twilio API key");

  credentials::StageResponse resp;
  auto* set = resp.mutable_credential_set();
  (*set->mutable_values())["api_key_sid"] = created->sid.value_or("");
  (*set->mutable_values())["api_key_secret"] = created->secret.value_or("");
  auto* internal = set->mutable_internal_data();
  SetText(internal, "account_sid", cfg.AccountSid);
  SetText(internal, "date_created", created->date_created.value_or(""));
  SetText(internal, "friendly_name", created->friendly_name.value_or(staged));
  logger->Info("staged new key", "api_key_sid", created->sid.value_or(""));
  return resp;
}

base::Result<credentials::CommitResponse> twilioRotationProvider::Commit(const base::Context& ctx,
                                                                         const credentials::CommitRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string sid = credentials::CredentialValue(req.credential_set(), "api_key_sid");
  RETURN_IF_ERROR(CheckPathIdentifier("api_key_sid", sid));
  ASSIGN_OR_RETURN(auto cfg, Decode(req.has_provider_config() ? &req.provider_config() : nullptr, false));
  RETURN_IF_ERROR(CheckPathIdentifier("account_sid", cfg.AccountSid));
  auto client = clientFactory->NewTwilioClient(cfg.AccountSid, cfg.ApiKeySid, cfg.ApiKeySecret);
  const std::string name = base::Sprintf("tresk-secrets/%s", req.operation_id());
  auto updated = client->UpdateKey(ctx, sid, UpdateKeyParams{std::nullopt, name});
  if (!updated.ok()) return MapTwilioError(ctx, updated.error(), "unable to create new Twilio API key");

  credentials::CommitResponse resp;
  *resp.mutable_credential_set() = req.credential_set();
  SetText(resp.mutable_credential_set()->mutable_internal_data(), "friendly_name",
          updated->friendly_name.value_or(name));
  Log(ctx)->Info("committed key", "api_key_sid", sid);
  return resp;
}

base::Result<credentials::TestResponse> twilioRotationProvider::Test(const base::Context& ctx,
                                                                     const credentials::TestRequest& req) {
  ASSIGN_OR_RETURN(auto cfg, Decode(req.has_provider_config() ? &req.provider_config() : nullptr, true));
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  RETURN_IF_ERROR(CheckPathIdentifier("account_sid", cfg.AccountSid));
  RETURN_IF_ERROR(CheckIdentifier("api_key_sid", credentials::CredentialValue(req.credential_set(), "api_key_sid")));
  auto client = clientFactory->NewTwilioClient(cfg.AccountSid,
                                               credentials::CredentialValue(req.credential_set(), "api_key_sid"),
                                               credentials::CredentialValue(req.credential_set(), "api_key_secret"));
  credentials::TestResponse resp;
  auto messages = client->ListMessage(ctx, ListMessageParams{std::nullopt, 1});
  if (!messages.ok()) {
    auto rest = AsRest(messages.error());
    if (rest && (rest->Code == 401 || rest->Code == 20003)) {
      Log(ctx)->Info("the generated key is refused", "error", messages.error());
      resp.set_active(false);
      return resp;
    }
    return InternalError(Log(ctx), "the generated Twilio credential is not usable", messages.error());
  }
  resp.set_active(true);
  return resp;
}

base::Result<credentials::RevokeResponse> twilioRotationProvider::Revoke(const base::Context& ctx,
                                                                         const credentials::RevokeRequest& req) {
  ASSIGN_OR_RETURN(auto cfg, Decode(req.has_provider_config() ? &req.provider_config() : nullptr, false));
  auto client = clientFactory->NewTwilioClient(cfg.AccountSid, cfg.ApiKeySid, cfg.ApiKeySecret);
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string sid = credentials::CredentialValue(req.credential_set(), "api_key_sid");
  // Without a key sid (or an account) that names one there is nothing to
  // delete; a request for an empty, blank or dot path segment must not count
  // as a revoked key.
  RETURN_IF_ERROR(CheckPathIdentifier("api_key_sid", sid));
  RETURN_IF_ERROR(CheckPathIdentifier("account_sid", cfg.AccountSid));
  if (auto err = client->DeleteKey(ctx, sid, DeleteKeyParams{})) {
    if (!IsGone(err)) return MapTwilioError(ctx, err, "unable to revoke Twilio API key");
    Log(ctx)->Info("key already gone", "api_key_sid", sid);
  }
  return credentials::RevokeResponse();
}

base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewTwilioRotationProvider() {
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<twilioRotationProvider>(std::make_shared<twilioClientFactoryImpl>()));
}

}  // namespace credentialprovider::builtin::twilio
