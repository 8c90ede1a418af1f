/*
 * Rotates database users of MongoDB Atlas through its administration API. Stage makes a user name
 * and password, Commit creates the user, Test asks whether the clusters have taken the change, and
 * Revoke deletes the user; Validate checks the API key and the project. The steps keep no state
 * between them: each step that calls Atlas decodes its request and builds a client from the keys
 * in it. All client calls meet in one method, whose error record the steps map to status codes.
 */
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/json.h"
#include "base/redact.h"
#include "base/strings.h"
#include "credentialprovider/builtin/identifier.h"
#include "credentialprovider/sdk/helpers/random/random.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::mongodbatlas {

namespace pooledhttp = ::qorvsdk::pooledhttp;
namespace sdkrandom = ::credentialprovider::sdk::helpers::random;
using helpers::errorfmt::InternalError;
using nlohmann::json;

namespace {

// The slash at the end matters, because the request paths are appended to it and start with
// "api/".
constexpr const char* kDefaultBaseURL = "https://cloud.mongodb.com/";
constexpr const char* kAdminDatabase = "admin";
// Pages of a listing read at most (100 items each).
constexpr int kMaxPages = 1000;

// Guards CurrentEndpoints. Both are statics inside functions, made at first use, so they do not
// depend on the order in which source files are initialized.
std::mutex& EndpointsMu() {
  static std::mutex mu;
  return mu;
}
Endpoints& CurrentEndpoints() {
  static Endpoints e;
  return e;
}

// A missing member, a null or a value of another type reads as "", where json's own get would
// throw. Callers therefore cannot tell an absent text from an empty one.
std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// An answer without a "links" array gives an empty list, which HasNextPage takes for the last
// page.
std::vector<Link> Links(const json& j) {
  std::vector<Link> links;
  if (auto it = j.find("links"); it != j.end() && it->is_array()) {
    for (const auto& l : *it) links.push_back(Link{Str(l, "href"), Str(l, "rel")});
  }
  return links;
}

std::string Seg(const std::string& s) { return neturl::PathEscape(s); }

// The text starts with "?", so it goes at the end of a path that has no query yet. Page 2 with 100
// items and the count gives "?pageNum=2&itemsPerPage=100&includeCount=true".
std::string ListQuery(const ListOptions& o) {
  return base::Sprintf("?pageNum=%d&itemsPerPage=%d&includeCount=%t", o.PageNum, o.ItemsPerPage, o.IncludeCount);
}

// Each method builds a path from escaped segments, leaves the exchange to Call and picks the
// members it needs from the answer. The fields are set once by the constructor; base_ must end in
// "/".
class mongoDBAtlasClientImpl : public mongoDBAtlasClient {
 public:
  mongoDBAtlasClientImpl(std::string base, std::shared_ptr<pooledhttp::Transport> transport, std::string user,
                         std::string password)
      : base_(std::move(base)),
        transport_(std::move(transport)),
        user_(std::move(user)),
        password_(std::move(password)) {}

  // The API root describes the key that calls it, and the roles are read from apiKey.roles. If a
  // level is missing or of another type, no names come back, and Validate then refuses the key for
  // want of an owner role.
  base::Result<Root> APIKeyMetadata(const base::Context& ctx, const ListOptions& opts) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "api/atlas/v1.0" + ListQuery(opts), ""));
    Root root;
    if (auto key = j.find("apiKey"); key != j.end() && key->is_object()) {
      if (auto roles = key->find("roles"); roles != key->end() && roles->is_array()) {
        for (const auto& r : *roles) root.RoleNames.push_back(Str(r, "roleName"));
      }
    }
    root.Links = Links(j);
    return root;
  }

  // The content of the answer is dropped and only the error counts. A 2xx answer whose body is not
  // a JSON object is still an error, as Call decides that first.
  base::Error CreateUser(const base::Context& ctx, const std::string& group_id, const DatabaseUser& user) override {
    return Call(ctx, "POST", "api/atlas/v1.0/groups/" + Seg(group_id) + "/databaseUsers", DatabaseUserJSON(user))
        .error();
  }

  // Project, authentication database and user name are three segments, each escaped on its own, so
  // a space or slash in a name does not shift the path.
  base::Error DeleteUser(const base::Context& ctx, const std::string& database, const std::string& group_id,
                         const std::string& username) override {
    return Call(ctx, "DELETE",
                "api/atlas/v1.0/groups/" + Seg(group_id) + "/databaseUsers/" + Seg(database) + "/" + Seg(username), "")
        .error();
  }

  base::Result<ClusterStatus> GetClusterStatus(const base::Context& ctx, const std::string& group_id,
                                               const std::string& cluster) override {
    ASSIGN_OR_RETURN(json j,
                     Call(ctx, "GET", "api/atlas/v1.0/groups/" + Seg(group_id) + "/clusters/" + Seg(cluster) + "/status",
                          ""));
    // A missing changeStatus gives "", which Test treats like any other state than "APPLIED".
    return ClusterStatus{Str(j, "changeStatus")};
  }

  base::Result<Project> GetProject(const base::Context& ctx, const std::string& group_id) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "api/atlas/v1.0/groups/" + Seg(group_id), ""));
    return Project{Str(j, "id"), Str(j, "name")};
  }

  base::Result<ClusterPage> ListClusters(const base::Context& ctx, const std::string& group_id,
                                         const ListOptions& opts) override {
    ASSIGN_OR_RETURN(json j, Call(ctx, "GET", "api/atlas/v1.0/groups/" + Seg(group_id) + "/clusters" + ListQuery(opts),
                                  "", kPageLimits));
    ClusterPage page;
    // A page without "results" adds no names and is no error; its links still decide whether the
    // reading goes on.
    if (auto results = j.find("results"); results != j.end() && results->is_array()) {
      for (const auto& c : *results) page.Names.push_back(Str(c, "name"));
    }
    page.Links = Links(j);
    return page;
  }

 private:
  // A user or a project is a few KiB; a page of clusters (100 by default, each
  // with its replication settings) up to some MiB.
  static constexpr base::JSONLimits kPageLimits{4 << 20, 64, false};

  // Failures come in three forms. A transport error is passed on as it is; a status outside 200 to
  // 299 becomes an ErrorResponse; a 2xx answer that is not a JSON object becomes a plain error.
  // The steps map codes for the second form alone, so the distinction must survive changes here.
  base::Result<json> Call(const base::Context& ctx, const std::string& method, const std::string& path,
                          const std::string& body, const base::JSONLimits& limits = base::kObjectAnswerLimits) {
    pooledhttp::Request req;
    req.method = method;
    req.url = base_ + path;
    req.headers = {{"Accept", "application/json"}, {"User-Agent", "tresk-secrets-gateway"}};
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    // Atlas API keys sign in by HTTP digest, with the public key as user and the private key as
    // password.
    req.auth = pooledhttp::Auth{pooledhttp::AuthScheme::Digest, user_, password_};
    // The transport and the parser share one byte limit, so a body that may be read may also be
    // parsed.
    req.max_body = limits.max_bytes;
    auto resp = transport_->RoundTrip(ctx, req);
    if (!resp.ok()) return resp.error();
    // An empty body counts as {}, so that a successful answer without content, as a delete may
    // give, passes the object check below.
    base::Result<json> parsed =
        resp->body.empty() ? base::Result<json>(json::object()) : base::ParseJSON(resp->body, limits);
    // A failed parse leaves j null and is not reported yet, because the status comes first. An
    // HTML page sent with status 502 thus becomes an ErrorResponse with code 502 and no texts, not
    // a complaint about JSON.
    json j = parsed.ok() ? std::move(*parsed) : json();
    if (resp->status < 200 || resp->status > 299) {
      auto e = std::make_shared<ErrorResponse>();
      e->Method = method;
      e->URL = req.url;
      e->HTTPCode = resp->status;
      if (j.is_object()) {
        // An "error" number from 1 to 999 in the body replaces the HTTP status: status 400 with
        // "error": 404 is recorded as 404. With 0, 1000 or a text the HTTP status stays. The steps
        // choose their status code by this field.
        if (auto c = j.find("error"); c != j.end() && c->is_number_integer() && c->get<int64_t>() > 0 &&
                                      c->get<int64_t>() < 1000) {
          e->HTTPCode = static_cast<int>(c->get<int64_t>());
        }
        // They reach error texts and logs: redacted, then cut to a few KiB.
        e->ErrorCode = base::QuoteRedacted(ctx, Str(j, "errorCode"), 256);
        e->Reason = base::QuoteRedacted(ctx, Str(j, "reason"), 256);
        e->Detail = base::QuoteRedacted(ctx, Str(j, "detail"));
      }
      return base::Error(e);
    }
    if (!parsed.ok()) {
      return base::Errorf("%s %s: the answer is not a JSON object: %v", method, req.url, parsed.error());
    }
    // Catches answers that are valid JSON of another kind, such as [] or 5. Callers can then use
    // find on the result without testing its type.
    if (!j.is_object()) return base::New(base::Sprintf("%s %s: the answer is not a JSON object", method, req.url));
    return j;
  }

  std::string base_;
  std::shared_ptr<pooledhttp::Transport> transport_;
  std::string user_;
  std::string password_;
};

zeftlog::LoggerPtr Log(const base::Context& ctx) { return zeftlog::FromContext(ctx); }

// Null for an error that did not come from an HTTP answer, such as a failed connection. The steps
// then skip their table of codes.
std::shared_ptr<const ErrorResponse> AsRecord(const base::Error& err) { return base::As<ErrorResponse>(err); }

// Stage makes the user name from this id, so an empty one is refused before anything is generated.
// The other steps that use the check make the same demand before they build a client.
base::Error OperationIDCheck(const std::string& op) {
  if (op.empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  return nullptr;
}

// s is null when the request has no configuration. The decoder's error is put behind a fixed text
// that says which of the two configurations failed; DecodeCredential does the same for the other.
base::Result<ProviderConfiguration> DecodeProvider(const google::protobuf::Struct* s) {
  ProviderConfiguration cfg;
  if (auto err = UnmarshalStruct(s, &cfg)) {
    return base::StatusErr(base::Code::DataLoss,
                           base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  return cfg;
}

base::Result<CredentialConfiguration> DecodeCredential(const google::protobuf::Struct* s) {
  CredentialConfiguration cfg;
  if (auto err = UnmarshalStruct(s, &cfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal rotation parameters: %v", err));
  }
  return cfg;
}

// Status error for a failed validation call (Validate's mapping).
base::Error ValidationError(const base::Context& ctx, const base::Error& err, bool project) {
  // project is true for the lookup of the project, the one call whose 404 speaks about the
  // configured project id. A 404 from the role listing, a code without a case and an error without
  // a record all end in the InternalError below.
  if (auto rec = AsRecord(err)) {
    switch (rec->HTTPCode) {
      case 400: return base::StatusErr(base::Code::InvalidArgument, rec->Message());
      case 401: return base::StatusErr(base::Code::Unauthenticated, "invalid MongoDB Atlas credentials");
      case 403:
        return base::StatusErr(base::Code::PermissionDenied, "invalid MongoDB Atlas credentials: permission denied");
      case 404:
        if (project) return base::StatusErr(base::Code::NotFound, "MongoDB Atlas Project ID was not found");
        break;
      default: break;
    }
  }
  return InternalError(Log(ctx), "could not validate MongoDB Atlas credentials", err);
}

}  // namespace

// Atlas adds a link with rel "next" while more pages follow. Its absence is what ends the page
// loops in Validate and Test; a page with only a "self" link is the last.
bool HasNextPage(const std::vector<Link>& links) {
  for (const auto& l : links) {
    if (l.Rel == "next") return true;
  }
  return false;
}

// Builds the body that creates a user. Empty members of a role are left out, and so is an empty
// role list, while an empty scope list is sent as an explicit null. The text holds the password in
// the clear, so it must not reach a log.
std::string DatabaseUserJSON(const DatabaseUser& u) {
  json j = json::object();
  j["databaseName"] = u.DatabaseName;
  j["groupId"] = u.GroupID;
  if (!u.Roles.empty()) {
    json roles = json::array();
    for (const auto& r : u.Roles) {
      json role = json::object();
      if (!r.RoleName.empty()) role["roleName"] = r.RoleName;
      if (!r.DatabaseName.empty()) role["databaseName"] = r.DatabaseName;
      // The collection name is optional: unset and empty are treated alike and leave the member
      // out.
      if (r.CollectionName && !r.CollectionName->empty()) role["collectionName"] = *r.CollectionName;
      roles.push_back(role);
    }
    j["roles"] = roles;
  }
  if (u.Scopes.empty()) {
    j["scopes"] = nullptr;
  } else {
    json scopes = json::array();
    // The nested braces make an object, not an array, because each inner pair starts with a
    // string: {"name": ..., "type": ...}.
    for (const auto& s : u.Scopes) scopes.push_back({{"name", s.Name}, {"type", s.Type}});
    j["scopes"] = scopes;
  }
  j["username"] = u.Username;
  j["password"] = u.Password;
  return j.dump();
}

// HTTPCode may come from the body of the answer and so differ from the status on the wire. Reason
// is not part of the text.
std::string ErrorResponse::Message() const {
  return base::Sprintf("%v %v: %d (request %q) %v", Method, URL, HTTPCode, ErrorCode, Detail);
}

// Takes effect for clients built afterwards; a client that exists keeps the base address and
// transport it was given.
void SetEndpointsForTesting(Endpoints e) {
  std::lock_guard<std::mutex> lk(EndpointsMu());
  CurrentEndpoints() = std::move(e);
}

base::Result<std::shared_ptr<mongoDBAtlasClient>> mongoDBAtlasClientFactoryImpl::NewMongoDBAtlasClient(
    const std::string& public_key, const std::string& private_key) {
  // The settings are copied under the lock, and the client is built from the copy after the lock
  // is released.
  Endpoints ep;
  {
    std::lock_guard<std::mutex> lk(EndpointsMu());
    ep = CurrentEndpoints();
  }
  std::string base = ep.base_url.empty() ? kDefaultBaseURL : ep.base_url;
  // The default has already replaced an empty base, so back() has a character to look at. Without
  // the slash the host name and "api/" would run together.
  if (base.back() != '/') base += '/';
  return std::shared_ptr<mongoDBAtlasClient>(std::make_shared<mongoDBAtlasClientImpl>(
      base, internal::ssrfhttp::New(ep.transport_adjustments), public_key, private_key));
}

// Checks the API key first and the project second. The roles are gathered over all pages and must
// include an owner role; then, if the request has a credential configuration, its project must be
// found with the same key. Wrong keys fail at the first listing call.
base::Result<credentials::ValidateResponse> mongoDBAtlasRotationProvider::Validate(
    const base::Context& ctx, const credentials::ValidateRequest& req) {
  auto logger = Log(ctx);
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  auto client = clientFactory->NewMongoDBAtlasClient(cfg.PublicKey, cfg.PrivateKey);
  if (!client.ok()) return InternalError(logger, "could not initialize mongodb-atlas client", client.error());

  std::vector<std::string> roles;
  ListOptions opts;
  // page counts the pages already read and bounds the loop when the listing keeps naming a next
  // page, while opts.PageNum is the number sent. The limit is tested before the call, so at most
  // 1000 pages are fetched.
  for (int page = 0;; ++page) {
    if (page == kMaxPages) {
      return InternalError(logger, "could not validate MongoDB Atlas credentials",
                           base::New(base::Sprintf("more than %d pages of API key roles", kMaxPages)));
    }
    auto root = (*client)->APIKeyMetadata(ctx, opts);
    if (!root.ok()) return ValidationError(ctx, root.error(), false);
    roles.insert(roles.end(), root->RoleNames.begin(), root->RoleNames.end());
    if (!HasNextPage(root->Links)) break;
    ++opts.PageNum;
  }
  bool owner = false;
  // The names must match exactly. One owner role on any page is enough, whether it is for the
  // organization or for a project.
  for (const auto& r : roles) owner |= r == "ORG_OWNER" || r == "GROUP_OWNER";
  if (!owner) {
    return base::StatusErr(
        base::Code::PermissionDenied,
        "invalid MongoDB Atlas credentials: must have either 'Organization Owner' or 'Project Owner' role");
  }
  if (!req.has_credential_config()) return credentials::ValidateResponse();

  ASSIGN_OR_RETURN(auto cc, DecodeCredential(&req.credential_config()));
  // An empty id would turn the lookup into a request for the list of projects, and its success
  // would pass for a project that exists.
  RETURN_IF_ERROR(CheckPathIdentifier("group_id", cc.GroupID));
  logger->Debug("checking the project", "group_id", cc.GroupID);
  auto project = (*client)->GetProject(ctx, cc.GroupID);
  if (!project.ok()) return ValidationError(ctx, project.error(), true);
  return credentials::ValidateResponse();
}

// Calls nothing at Atlas. The name and password go into the values of the credential set, where
// Commit finds them, so a stage that is never committed leaves no user behind.
base::Result<credentials::StageResponse> mongoDBAtlasRotationProvider::Stage(const base::Context& ctx,
                                                                             const credentials::StageRequest& req) {
  auto logger = Log(ctx);
  RETURN_IF_ERROR(OperationIDCheck(req.operation_id()));
  auto username = sdkrandom::GenerateUsername(req.operation_id());
  if (!username.ok()) return InternalError(logger, "could not generate username", username.error());
  auto password = sdkrandom::GeneratePassword(ctx);
  if (!password.ok()) return InternalError(logger, "could not generate password", password.error());
  credentials::StageResponse resp;
  auto& values = *resp.mutable_credential_set()->mutable_values();
  values["username"] = *username;
  values["password"] = *password;
  // The name is logged to make the user traceable; the password is not.
  logger->Info("staged new database user", "username", *username);
  return resp;
}

base::Result<credentials::CommitResponse> mongoDBAtlasRotationProvider::Commit(
    const base::Context& ctx, const credentials::CommitRequest& req) {
  auto logger = Log(ctx);
  RETURN_IF_ERROR(OperationIDCheck(req.operation_id()));
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  ASSIGN_OR_RETURN(auto cc, DecodeCredential(req.has_credential_config() ? &req.credential_config() : nullptr));
  auto client = clientFactory->NewMongoDBAtlasClient(cfg.PublicKey, cfg.PrivateKey);
  if (!client.ok()) return InternalError(logger, "could not initialize mongodb-atlas client", client.error());
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  RETURN_IF_ERROR(CheckPathIdentifier("group_id", cc.GroupID));
  // The name of the new user, sent in the body: a padded or invisible one
  // would make a user nobody can name.
  RETURN_IF_ERROR(CheckIdentifier("username", credentials::CredentialValue(req.credential_set(), "username")));

  // The members are filled by position: database, project, roles, scopes, name, password. A new
  // order in the type would change what is sent. Revoke must use the same database in its path, or
  // it would not find this user.
  DatabaseUser user{kAdminDatabase, cc.GroupID, cc.Roles, cc.Scopes,
                    credentials::CredentialValue(req.credential_set(), "username"),
                    credentials::CredentialValue(req.credential_set(), "password")};
  // The staged set is returned unchanged as the committed one. It is prepared before the call
  // because both a new user and one that exists already end with it.
  credentials::CommitResponse resp;
  *resp.mutable_credential_set() = req.credential_set();

  auto err = (*client)->CreateUser(ctx, cc.GroupID, user);
  if (!err) {
    logger->Info("created database user", "username", user.Username, "group_id", cc.GroupID);
    return resp;
  }
  if (auto rec = AsRecord(err)) {
    switch (rec->HTTPCode) {
      case 400: return base::StatusErr(base::Code::InvalidArgument, rec->Message());
      case 401: return base::StatusErr(base::Code::Unauthenticated, rec->Message());
      case 403: return base::StatusErr(base::Code::PermissionDenied, rec->Message());
      case 404: return base::StatusErr(base::Code::NotFound, rec->Message());
      // A commit repeated after its first answer was lost meets the user it made, so a conflict
      // counts as success.
      case 409:
        logger->Info("database user exists already", "username", user.Username, "group_id", cc.GroupID);
        return resp;
      default: return InternalError(logger, "could not create mongodb-atlas user", err);
    }
  }
  // Reached by errors without a record, such as a failed connection. The error is returned as it
  // came, without a new status code.
  logger->Error("failed to create mongodb user", "error", err);
  return err;
}

// Atlas applies user changes to its clusters in the background, so the test asks each cluster
// whether its changes are in place. It does not sign in as the new user and does not read the
// credential set.
base::Result<credentials::TestResponse> mongoDBAtlasRotationProvider::Test(const base::Context& ctx,
                                                                           const credentials::TestRequest& req) {
  auto logger = Log(ctx);
  RETURN_IF_ERROR(OperationIDCheck(req.operation_id()));
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  ASSIGN_OR_RETURN(auto cc, DecodeCredential(req.has_credential_config() ? &req.credential_config() : nullptr));
  auto client = clientFactory->NewMongoDBAtlasClient(cfg.PublicKey, cfg.PrivateKey);
  if (!client.ok()) return InternalError(logger, "could not initialize mongodb-atlas client", client.error());
  RETURN_IF_ERROR(CheckPathIdentifier("group_id", cc.GroupID));

  std::vector<std::string> clusters;
  ListOptions opts;
  for (int page = 0;; ++page) {
    // The same bound as in Validate: reading stops with an error, and no partial list of clusters
    // is tested.
    if (page == kMaxPages) {
      auto err = base::New(base::Sprintf("more than %d pages of clusters", kMaxPages));
      logger->Error("could not fetch clusters from mongodb-atlas api", "error", err);
      return err;
    }
    auto list = (*client)->ListClusters(ctx, cc.GroupID, opts);
    if (!list.ok()) {
      logger->Error("could not fetch clusters from mongodb-atlas api", "error", list.error());
      return list.error();
    }
    clusters.insert(clusters.end(), list->Names.begin(), list->Names.end());
    if (!HasNextPage(list->Links)) break;
    ++opts.PageNum;
  }
  credentials::TestResponse resp;
  // One status call per cluster, ended by the first that is not ready. A project without clusters
  // skips the loop and counts as active.
  for (const auto& name : clusters) {
    auto status = (*client)->GetClusterStatus(ctx, cc.GroupID, name);
    if (!status.ok()) {
      logger->Error("could not get status of mongodb-atlas cluster", "error", status.error());
      return status.error();
    }
    // Changes still pending are no error: the answer is a success with active false, which tells
    // the caller that the user is not ready yet.
    if (status->ChangeStatus != "APPLIED") {
      logger->Info("cluster has changes not yet applied", "cluster", name, "status", status->ChangeStatus);
      resp.set_active(false);
      return resp;
    }
  }
  resp.set_active(true);
  return resp;
}

// Deletes the user named in the credential set. All checks of the request come before the delete,
// and the database is the one Commit created the user in.
base::Result<credentials::RevokeResponse> mongoDBAtlasRotationProvider::Revoke(
    const base::Context& ctx, const credentials::RevokeRequest& req) {
  auto logger = Log(ctx);
  RETURN_IF_ERROR(OperationIDCheck(req.operation_id()));
  ASSIGN_OR_RETURN(auto cfg, DecodeProvider(req.has_provider_config() ? &req.provider_config() : nullptr));
  ASSIGN_OR_RETURN(auto cc, DecodeCredential(req.has_credential_config() ? &req.credential_config() : nullptr));
  auto client = clientFactory->NewMongoDBAtlasClient(cfg.PublicKey, cfg.PrivateKey);
  if (!client.ok()) return InternalError(logger, "could not initialize mongodb-atlas client", client.error());
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");

  const std::string username = credentials::CredentialValue(req.credential_set(), "username");
  // An empty or blank user name or project, or a dot segment, would address
  // another resource than the user (".../databaseUsers/admin/"), whose 404
  // must not count as a user already gone.
  RETURN_IF_ERROR(CheckPathIdentifier("username", username));
  RETURN_IF_ERROR(CheckPathIdentifier("group_id", cc.GroupID));
  auto err = (*client)->DeleteUser(ctx, kAdminDatabase, cc.GroupID, username);
  if (!err) {
    logger->Info("deleted database user", "username", username, "group_id", cc.GroupID);
    return credentials::RevokeResponse();
  }
  if (auto rec = AsRecord(err)) {
    switch (rec->HTTPCode) {
      case 400: return base::StatusErr(base::Code::InvalidArgument, rec->Message());
      case 401: return base::StatusErr(base::Code::Unauthenticated, rec->Message());
      case 403: return base::StatusErr(base::Code::PermissionDenied, rec->Message());
      // A user that is gone is the wanted state, so a repeated revoke succeeds. This reading of a
      // 404 rests on the two path checks before the call.
      case 404:
        logger->Info("database user already gone", "username", username, "group_id", cc.GroupID);
        return credentials::RevokeResponse();
      // Other codes leave the switch and share the InternalError below with errors that have no
      // record.
      default: break;
    }
  }
  return InternalError(logger, "could not delete user from mongodb-atlas", err);
}

base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewMongoDBAtlasRotationProvider() {
  // The provider receives its client factory from outside, so a different factory can be put in
  // its place without a change to the steps.
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<mongoDBAtlasRotationProvider>(std::make_shared<mongoDBAtlasClientFactoryImpl>()));
}

}  // namespace credentialprovider::builtin::mongodbatlas
