// The "postgres" provider: rotates the passwords of a fixed list of existing
// PostgreSQL roles. Each Stage hands out the next role of the list with a new
// password; Commit sets that password (as a SCRAM-SHA-256 verifier computed
// here, so the server never sees the clear text) through an integration role
// that holds CREATEROLE; Test logs in as the role with the new password.
//
// Provider configuration: {"connection_string": "host=db.example port=5432 user=rotator password=... dbname=app"}
// Credential configuration: {"usernames": ["app_a", "app_b"]}
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/postgres/client.h"
#include "credentialprovider/builtin/unmarshal.h"
#include "credentialprovider/proto/credentials/service.h"

namespace credentialprovider::builtin::postgres {

namespace credentials = ::credentialprovider::proto::credentials;

// The request's provider_config.
struct ProviderConfiguration {
  std::string ConnectionString;
  void Fields(FieldSet& f) { f.Add("connection_string", &ConnectionString); }
};

// The request's credential_config: the roles in rotation order.
struct CredentialConfiguration {
  std::vector<std::string> Usernames;
  void Fields(FieldSet& f) { f.Add("usernames", &Usernames); }
};

// One open database connection.
class postgresClient {
 public:
  virtual ~postgresClient() = default;
  virtual base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) = 0;
  virtual base::Error Close(const base::Context& ctx) = 0;
  virtual base::Result<std::string> Exec(const base::Context& ctx, const std::string& sql,
                                         const std::vector<Arg>& args) = 0;
  virtual Row QueryRow(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args) = 0;
  // The SCRAM-SHA-256 verifier to store for a role's new password.
  virtual base::Result<std::string> EncryptPassword(const std::string& password, const std::string& user) = 0;
};

class postgresClientFactory {
 public:
  virtual ~postgresClientFactory() = default;
  // Opens one connection. Failures are status errors: Unauthenticated (bad
  // login), Unavailable (server unreachable), InvalidArgument (anything else,
  // and connection strings that name local files, services or sockets).
  virtual base::Result<std::shared_ptr<postgresClient>> NewPostgresClient(const base::Context& ctx,
                                                                          const std::string& conn_string) = 0;
};

class postgresClientImpl : public postgresClient {
 public:
  explicit postgresClientImpl(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Result<std::unique_ptr<Tx>> Begin(const base::Context& ctx) override { return conn_->Begin(ctx); }
  base::Error Close(const base::Context&) override { return conn_->Close(); }
  base::Result<std::string> Exec(const base::Context& ctx, const std::string& sql,
                                 const std::vector<Arg>& args) override {
    return conn_->Exec(ctx, sql, args);
  }
  Row QueryRow(const base::Context& ctx, const std::string& sql, const std::vector<Arg>& args) override {
    return conn_->QueryRow(ctx, sql, args);
  }
  base::Result<std::string> EncryptPassword(const std::string& password, const std::string& user) override {
    return conn_->EncryptPassword(password, user);
  }
  Conn& conn() { return *conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

class postgresClientFactoryImpl : public postgresClientFactory {
 public:
  base::Result<std::shared_ptr<postgresClient>> NewPostgresClient(const base::Context& ctx,
                                                                  const std::string& conn_string) override;
};

class postgresRotationProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
 public:
  explicit postgresRotationProvider(std::shared_ptr<postgresClientFactory> factory)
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

 private:
  std::shared_ptr<postgresClientFactory> clientFactory;
};

// The provider-table factory of "postgres"; never fails.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewPostgresRotationProvider();

// The longest role name the server keeps whole (NAMEDATALEN - 1); longer names
// are silently cut to this many bytes by the server.
inline constexpr size_t kMaxIdentifierBytes = 63;

// PostgreSQL's SCRAM-SHA-256 verifier of the password bytes as given (no
// SASLprep; Commit uses postgresClient::EncryptPassword) with a fresh 16-byte salt:
// "SCRAM-SHA-256$4096:<salt>$<stored key>:<server key>" (133 characters).
base::Result<std::string> HashPassword(const std::string& password);
std::string hashPassword(std::string_view password, std::string_view salt, int iterations, int key_len);

// SQL quoting: "name" with inner double quotes doubled; 'text' with inner
// single quotes doubled. Texts holding a NUL byte (or, for literals, a
// backslash) are refused.
base::Result<std::string> QuoteIdentifier(std::string_view name);
base::Result<std::string> QuoteLiteral(std::string_view text);

}  // namespace credentialprovider::builtin::postgres
