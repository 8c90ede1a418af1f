// The "mongodb-atlas" provider: rotates database users of one Atlas project.
// Every rotation creates a new database user (named after the operation) and
// the old one is deleted when it is revoked. Requests go to the MongoDB Atlas
// Admin API (v1.0) with HTTP digest authentication by the programmatic API
// key, through the guarded outbound transport; redirects are never followed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"
#include "internal/ssrfhttp/ssrfhttp.h"

namespace credentialprovider::builtin::mongodbatlas {

namespace credentials = ::credentialprovider::proto::credentials;
using builtin::FieldSet;

// The integration configuration (the request's provider_config): an Atlas
// programmatic API key.
struct ProviderConfiguration {
  std::string PublicKey;   // the digest user name
  std::string PrivateKey;  // the digest password
  void Fields(FieldSet& f) {
    f.Add("public_key", &PublicKey);
    f.Add("private_key", &PrivateKey);
  }
};

struct Role {
  std::string RoleName;
  std::string DatabaseName;
  std::optional<std::string> CollectionName;  // null and absent: no collection
  void Fields(FieldSet& f) {
    f.Add("role_name", &RoleName);
    f.Add("database_name", &DatabaseName);
    f.Add("collection_name", &CollectionName);
  }
};

struct Scope {
  std::string Name;
  std::string Type;
  void Fields(FieldSet& f) {
    f.Add("name", &Name);
    f.Add("type", &Type);
  }
};

// The secret configuration (the request's credential_config).
struct CredentialConfiguration {
  std::string GroupID;
  std::vector<Role> Roles;
  std::vector<Scope> Scopes;
  void Fields(FieldSet& f) {
    f.Add("group_id", &GroupID);
    f.Add("roles", &Roles);
    f.Add("scopes", &Scopes);
  }
};

// ---- Atlas Admin API models (only what the provider uses) ---------------

struct ListOptions {
  int PageNum = 1;
  int ItemsPerPage = 100;
  bool IncludeCount = true;
};

struct Link {
  std::string Href;
  std::string Rel;
};
// Whether a paged answer has a following page (a link with rel "next").
bool HasNextPage(const std::vector<Link>& links);

struct Root {
  std::vector<std::string> RoleNames;  // apiKey.roles[].roleName
  std::vector<Link> Links;
};

struct Project {
  std::string ID;
  std::string Name;
};

struct DatabaseUser {
  std::string DatabaseName;
  std::string GroupID;
  std::vector<Role> Roles;
  std::vector<Scope> Scopes;
  std::string Username;
  std::string Password;
};
// The JSON body Atlas receives for a new user.
std::string DatabaseUserJSON(const DatabaseUser& u);

struct ClusterPage {
  std::vector<std::string> Names;
  std::vector<Link> Links;
};

struct ClusterStatus {
  std::string ChangeStatus;  // "APPLIED", "PENDING"
};

// An error answer of the Atlas API. Status is the status the answer's body
// reports in its "error" member (the HTTP status when it reports none).
// Text: `GET https://.../groups/x: 404 (request "GROUP_NOT_FOUND") No group with ID x exists`.
class ErrorResponse : public base::ErrorImpl {
 public:
  std::string Message() const override;
  std::string Method;
  std::string URL;
  int HTTPCode = 0;
  std::string ErrorCode;
  std::string Reason;
  std::string Detail;
};

// Everything the provider asks of Atlas.
class mongoDBAtlasClient {
 public:
  virtual ~mongoDBAtlasClient() = default;
  virtual base::Result<Root> APIKeyMetadata(const base::Context& ctx, const ListOptions& opts) = 0;
  virtual base::Error CreateUser(const base::Context& ctx, const std::string& group_id, const DatabaseUser& user) = 0;
  virtual base::Error DeleteUser(const base::Context& ctx, const std::string& database, const std::string& group_id,
                                 const std::string& username) = 0;
  virtual base::Result<ClusterStatus> GetClusterStatus(const base::Context& ctx, const std::string& group_id,
                                                       const std::string& cluster) = 0;
  virtual base::Result<Project> GetProject(const base::Context& ctx, const std::string& group_id) = 0;
  virtual base::Result<ClusterPage> ListClusters(const base::Context& ctx, const std::string& group_id,
                                                 const ListOptions& opts) = 0;
};

class mongoDBAtlasClientFactory {
 public:
  virtual ~mongoDBAtlasClientFactory() = default;
  virtual base::Result<std::shared_ptr<mongoDBAtlasClient>> NewMongoDBAtlasClient(const std::string& public_key,
                                                                                  const std::string& private_key) = 0;
};

// The real factory: Atlas clients over the guarded transport.
class mongoDBAtlasClientFactoryImpl : public mongoDBAtlasClientFactory {
 public:
  base::Result<std::shared_ptr<mongoDBAtlasClient>> NewMongoDBAtlasClient(const std::string& public_key,
                                                                          const std::string& private_key) override;
};

// Where Atlas is reached. The shipped values reach the Atlas Admin API
// through the guarded transport; tests point them at a local server.
struct Endpoints {
  std::string base_url;  // empty: "https://cloud.mongodb.com/"
  std::vector<internal::ssrfhttp::Adjustment> transport_adjustments;
};
void SetEndpointsForTesting(Endpoints e);

class mongoDBAtlasRotationProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  explicit mongoDBAtlasRotationProvider(std::shared_ptr<mongoDBAtlasClientFactory> factory)
      : clientFactory(std::move(factory)) {}

  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;

  std::shared_ptr<mongoDBAtlasClientFactory> clientFactory;
};

// The provider-table factory of "mongodb-atlas"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewMongoDBAtlasRotationProvider();

}  // namespace credentialprovider::builtin::mongodbatlas
