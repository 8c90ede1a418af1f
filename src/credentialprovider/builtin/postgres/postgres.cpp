/*
 * Rotates PostgreSQL role passwords in steps that keep no state between calls: each request
 * carries the configuration and, after Stage, the credential set to work on. Stage picks a role
 * and a password without asking for a database client. Commit turns that password into a SCRAM
 * verifier and stores it through the integration login. Test then logs in as the role itself.
 * Validate checks beforehand that the integration login may alter roles and that the configured
 * roles exist. The quoting helpers serve Commit, whose statement is built as text.
 */
#include "credentialprovider/builtin/postgres/postgres.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/redact.h"
#include "credentialprovider/builtin/identifier.h"
#include "credentialprovider/sdk/helpers/random/random.h"
#include "helpers/errorfmt/errorfmt.h"
#include "strutil/strutil.h"
#include "uuid/uuid.h"
#include "zeftlog/zeftlog.h"

namespace credentialprovider::builtin::postgres {
namespace {

// The iteration count is written into the verifier, so verifiers stored under another count stay
// usable after a change here. The key length equals the SHA-256 output size.
constexpr int kIterations = 4096;
constexpr int kKeyLen = 32;
constexpr int kSaltLen = 16;

// Closes a client on every way out of a step; close failures are ignored.
struct ClientCloser {
  // Held by reference, so the context must outlive the closer. The callers pass their own ctx
  // parameter, which does.
  const base::Context& ctx;
  std::shared_ptr<postgresClient> client;
  ~ClientCloser() {
    if (client) (void)client->Close(ctx);
  }
};

// A connection failure as a status error.
base::Error ConnectError(const base::Error& err) {
  // The type is tested before the text: a server that answered with an error has been reached, so
  // its failure does not become Unavailable even if the message says "failed to connect". Codes
  // 28000 and 28P01 give Unauthenticated with the primary message alone; another code, such as
  // 3D000 for an unknown database, gives InvalidArgument with the whole message.
  if (auto pg = base::As<PgError>(err)) {
    if (pg->Code() == "28000" || pg->Code() == "28P01") {
      return base::StatusErr(base::Code::Unauthenticated, pg->Primary());
    }
    return base::StatusErr(base::Code::InvalidArgument, err.Message());
  }
  std::string text = err.Message();
  // The choice rests on the wording of the connection error. If that wording changes, an
  // unreachable server is reported as InvalidArgument instead of Unavailable.
  if (text.find("failed to connect") != std::string::npos) return base::StatusErr(base::Code::Unavailable, text);
  return base::StatusErr(base::Code::InvalidArgument, text);
}

// The server cuts longer names to kMaxIdentifierBytes without a word, so a
// statement for a longer name would act on another role.
std::string NameTooLong() {
  return base::Sprintf("username is longer than %d bytes, the longest role name the server keeps", kMaxIdentifierBytes);
}

// Takes a pointer so that callers can pass null for a configuration the request does not carry,
// which keeps it apart from one that is present but empty.
template <class T>
base::Error Decode(const google::protobuf::Struct* s, T* out) {
  return UnmarshalStruct(s, out);
}

}  // namespace

// Doubling the inner quotes keeps the whole name inside one identifier: a"b becomes "a""b".
// Quoting also keeps upper case, which the server would fold to lower case in a bare name. A NUL
// is refused because libpq takes statements as C strings, which end there.
base::Result<std::string> QuoteIdentifier(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return base::New("identifier holds a NUL byte");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// O'Brien becomes 'O''Brien'. A backslash is refused because its meaning inside plain quotes
// depends on the server's standard_conforming_strings setting. A SCRAM verifier passes unchanged,
// since it holds only letters, digits and the signs $ : + / = and -.
base::Result<std::string> QuoteLiteral(std::string_view text) {
  if (text.find('\0') != std::string_view::npos || text.find('\\') != std::string_view::npos) {
    return base::New("literal holds a NUL byte or a backslash");
  }
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Stretches the password with the salt into one salted key, then derives from it the two values
// the server stores. The same inputs give the same text, so the salt is what makes two verifiers
// of one password differ.
std::string hashPassword(std::string_view password, std::string_view salt, int iterations, int key_len) {
  std::string salted(static_cast<size_t>(key_len), '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), key_len, reinterpret_cast<unsigned char*>(salted.data()));
  // Reads the salted key by reference, so both calls must come before that key is wiped below.
  auto hmac = [&](std::string_view msg) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), salted.data(), static_cast<int>(salted.size()),
         reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
  };
  // Only the SHA-256 of the client key goes into the verifier. The client key itself would be
  // enough to log in, so it must stay out of the result.
  std::string client_key = hmac("Client Key");
  unsigned char stored[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(client_key.data()), client_key.size(), stored);
  std::string server_key = hmac("Server Key");
  // Both buffers could stand in for the password at login. OPENSSL_cleanse is used because a plain
  // memset on memory that is not read again may be optimised away.
  OPENSSL_cleanse(salted.data(), salted.size());
  OPENSSL_cleanse(client_key.data(), client_key.size());
  // With a 16-byte salt and 4096 iterations the parts are 19 characters of prefix, 24 of salt, a
  // $, 44 of stored key, a colon and 44 of server key: 133 in all.
  return base::Sprintf("SCRAM-SHA-256$%d:%s$%s:%s", iterations, base::Base64Encode(salt),
                       base::Base64Encode(std::string_view(reinterpret_cast<char*>(stored), sizeof stored)),
                       base::Base64Encode(server_key));
}

// Two calls with the same password give different texts because of the salt, so verifiers cannot
// be compared for equality to see whether a password changed.
base::Result<std::string> HashPassword(const std::string& password) {
  ASSIGN_OR_RETURN(std::string salt, uuid::GenerateRandomBytesWithReader(kSaltLen, &uuid::RandReader()));
  return hashPassword(password, salt, kIterations, kKeyLen);
}

base::Result<std::shared_ptr<postgresClient>> postgresClientFactoryImpl::NewPostgresClient(
    const base::Context& ctx, const std::string& conn_string) {
  auto cfg = ConnConfig::Parse(conn_string);
  if (!cfg.ok()) {
    // The text names the refused keyword or the parse fault, never the string itself.
    return helpers::errorfmt::FieldViolationError(zeftlog::FromContext(ctx), base::Code::InvalidArgument,
                                                  "connection_string", cfg.error().Message());
  }
  // The password stays out of this error, and of every text of the step
  // (Conn::Connect adds it to the step's secrets).
  base::Redactor secret;
  // Read from the parsed settings because the string may be in keyword or URL form. It must be
  // added before ConnectError's text is redacted, as a server's refusal can quote the password.
  secret.Add(cfg->Get("password").value_or(""));
  auto conn = Conn::Connect(ctx, *cfg);
  if (!conn.ok()) return secret.Redact(ConnectError(conn.error()));
  return std::shared_ptr<postgresClient>(std::make_shared<postgresClientImpl>(*conn));
}

// Goes from cheap to costly: decoding and name checks need no connection, then come the login, the
// role's privilege and the existence of the names. The first failure ends the call, so later
// problems show up only once earlier ones are solved.
base::Result<credentials::ValidateResponse> postgresRotationProvider::Validate(
    const base::Context& ctx, const credentials::ValidateRequest& req) {
  ProviderConfiguration pcfg;
  if (auto err = Decode(req.has_provider_config() ? &req.provider_config() : nullptr, &pcfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  CredentialConfiguration ccfg;
  if (auto err = Decode(req.has_credential_config() ? &req.credential_config() : nullptr, &ccfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal rotation parameters: %v", err));
  }
  for (const auto& name : ccfg.Usernames) {
    // Role names are quoted identifiers, which hold anything but NUL: a
    // padded or invisible name is refused before the server is reached.
    RETURN_IF_ERROR(CheckIdentifier("usernames", name));
    // Counts bytes, not characters: 32 letters of two bytes each make 64 and are refused.
    if (name.size() > kMaxIdentifierBytes) {
      return helpers::errorfmt::FieldViolationError(zeftlog::FromContext(ctx), base::Code::InvalidArgument,
                                                    "usernames", NameTooLong());
    }
  }
  ASSIGN_OR_RETURN(auto client, clientFactory->NewPostgresClient(ctx, pcfg.ConnectionString));
  ClientCloser closer{ctx, client};

  bool can_create_role = false;
  if (auto err = client->QueryRow(ctx, "SELECT rolcreaterole FROM pg_roles WHERE rolname = CURRENT_ROLE", {})
                     .Scan(&can_create_role)) {
    return base::StatusErr(base::Code::Unavailable, base::Sprintf("failed to query current role: %v", err));
  }
  if (!can_create_role) {
    return base::StatusErr(base::Code::PermissionDenied, "missing 'rolcreaterole' privilege to allow altering roles");
  }
  if (req.has_credential_config()) {
    std::vector<std::string> found;
    // ARRAY_AGG yields one row even when no role matches; its NULL scans as an empty list, so the
    // names are reported as missing rather than the query as failed. With app_a and app_b
    // configured and only app_a on the server, the answer is NotFound naming app_b. The names
    // travel as one array parameter and need no quoting.
    if (auto err = client->QueryRow(ctx, "SELECT ARRAY_AGG(rolname) FROM pg_roles WHERE rolname = ANY($1)",
                                    {Arg(ccfg.Usernames)})
                       .Scan(&found)) {
      return base::StatusErr(base::Code::Unavailable, base::Sprintf("failed to query usernames: %v", err));
    }
    auto missing = strutil::Difference(ccfg.Usernames, found, false);
    if (!missing.empty()) {
      return base::StatusErr(base::Code::NotFound, base::Sprintf("missing configured usernames: %v", missing));
    }
  }
  return credentials::ValidateResponse();
}

// Changes nothing on the server, so a staged credential set that is dropped needs no undoing. The
// password takes effect only through Commit.
base::Result<credentials::StageResponse> postgresRotationProvider::Stage(const base::Context& ctx,
                                                                         const credentials::StageRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  ProviderConfiguration pcfg;
  if (auto err = Decode(req.has_provider_config() ? &req.provider_config() : nullptr, &pcfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  CredentialConfiguration ccfg;
  if (auto err = Decode(req.has_credential_config() ? &req.credential_config() : nullptr, &ccfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal rotation parameters: %v", err));
  }
  const auto& names = ccfg.Usernames;
  // Must stay ahead of the choice below, which takes a remainder by the list's size and would
  // divide by zero.
  if (names.empty()) return base::StatusErr(base::Code::DataLoss, "no usernames configured for rotation");

  // Stays -1 when the request names no current credential or one that is no longer in the list,
  // which makes the rotation start at the first name.
  int64_t current = -1;
  if (req.has_credential_id() && !req.credential_id().empty()) {
    auto it = std::find(names.begin(), names.end(), req.credential_id());
    if (it != names.end()) current = it - names.begin();
  }
  auto password = sdk::helpers::random::GeneratePassword(ctx);
  if (!password.ok()) {
    return base::StatusErr(base::Code::Internal, base::Sprintf("could not generate password: %v", password.error()));
  }
  // With app_a and app_b listed: no current name gives (-1 + 1) % 2 = 0, app_a; app_a gives 1,
  // app_b; app_b gives 2 % 2 = 0, app_a again. A list of one name gets a new password for the same
  // role each time.
  const std::string& chosen = names[static_cast<size_t>((current + 1) % static_cast<int64_t>(names.size()))];

  credentials::StageResponse resp;
  // Commit and Test look up "username" and "password" under these same keys, so a rename has to be
  // made in all three. CredentialID holds the plain role name, the form credential_id is matched
  // against above.
  auto* set = resp.mutable_credential_set();
  (*set->mutable_internal_data()->mutable_fields())["CredentialID"].set_string_value(chosen);
  (*set->mutable_values())["username"] = chosen;
  (*set->mutable_values())["password"] = *password;
  return resp;
}

// The request is checked in full before a connection is opened, and one ALTER ROLE is the only
// change made. Repeating the call with the same credential set sets the same password again.
base::Result<credentials::CommitResponse> postgresRotationProvider::Commit(const base::Context& ctx,
                                                                           const credentials::CommitRequest& req) {
  if (req.operation_id().empty()) return base::StatusErr(base::Code::InvalidArgument, "operation id cannot be empty");
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string username = credentials::CredentialValue(req.credential_set(), "username");
  const std::string password = credentials::CredentialValue(req.credential_set(), "password");
  if (username.empty()) return base::StatusErr(base::Code::InvalidArgument, "Username cannot be empty");
  if (password.empty()) return base::StatusErr(base::Code::InvalidArgument, "Password cannot be empty");
  RETURN_IF_ERROR(CheckIdentifier("username", username));
  auto logger = zeftlog::FromContext(ctx);

  ProviderConfiguration pcfg;
  if (auto err = Decode(req.has_provider_config() ? &req.provider_config() : nullptr, &pcfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal authentication parameters: %v", err));
  }
  // Only a role of the configured rotation list may have its password set.
  CredentialConfiguration ccfg;
  if (auto err = Decode(req.has_credential_config() ? &req.credential_config() : nullptr, &ccfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal rotation parameters: %v", err));
  }
  // The username comes in with the request, so it is matched exactly against the configuration; an
  // empty list refuses every name.
  if (std::find(ccfg.Usernames.begin(), ccfg.Usernames.end(), username) == ccfg.Usernames.end()) {
    return helpers::errorfmt::FieldViolationError(logger, base::Code::InvalidArgument, "username",
                                                  "username is not one of the configured usernames");
  }
  if (username.size() > kMaxIdentifierBytes) {
    return helpers::errorfmt::FieldViolationError(logger, base::Code::InvalidArgument, "username", NameTooLong());
  }

  ASSIGN_OR_RETURN(auto client, clientFactory->NewPostgresClient(ctx, pcfg.ConnectionString));
  ClientCloser closer{ctx, client};

  // Computed by the client rather than by HashPassword because libpq normalises passwords at
  // login: a verifier of the raw bytes could fail to match a password with non-ASCII characters.
  auto verifier = client->EncryptPassword(password, username);
  if (!verifier.ok()) return base::Errorf("error hashing password for scram-sha-256: %w", verifier.error());
  auto role = QuoteIdentifier(username);
  if (!role.ok()) {
    return helpers::errorfmt::FieldViolationError(logger, base::Code::InvalidArgument, "username",
                                                  "username cannot hold a NUL byte");
  }
  auto secret = QuoteLiteral(*verifier);
  if (!secret.ok()) return base::Errorf("error hashing password for scram-sha-256: %w", secret.error());

  // ALTER ROLE takes no bound parameters, so both values must be quoted into the text. Neither may
  // be added here without going through its quoting helper.
  auto tag = client->Exec(ctx, "ALTER ROLE " + *role + " WITH PASSWORD " + *secret, {});
  if (!tag.ok()) {
    // The server's error goes to the log only; the caller gets a fixed text.
    logger->Error("unable to update postgres user", "user", username, "error", tag.error());
    return base::StatusErr(base::Code::Internal, "unable to update postgres role");
  }
  logger->Trace("updated password", "user", username);

  credentials::CommitResponse resp;
  *resp.mutable_credential_set() = req.credential_set();
  return resp;
}

// Returns active only after a real login with the new password and a query on that connection.
// Unlike the other steps, it passes a decoding error on without a DataLoss status.
base::Result<credentials::TestResponse> postgresRotationProvider::Test(const base::Context& ctx,
                                                                       const credentials::TestRequest& req) {
  ProviderConfiguration pcfg;
  RETURN_IF_ERROR(Decode(req.has_provider_config() ? &req.provider_config() : nullptr, &pcfg));
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const std::string username = credentials::CredentialValue(req.credential_set(), "username");
  const std::string password = credentials::CredentialValue(req.credential_set(), "password");
  RETURN_IF_ERROR(CheckIdentifier("username", username));

  {
    // The integration login is tried first so that an unreachable server or a bad connection
    // string is told apart from a failure of the new credentials.
    auto admin = clientFactory->NewPostgresClient(ctx, pcfg.ConnectionString);
    if (!admin.ok()) return base::Errorf("can't connect to postgres using integration credentials: %w", admin.error());
    (void)(*admin)->Close(ctx);
  }
  auto cfg = ConnConfig::Parse(pcfg.ConnectionString);
  if (!cfg.ok()) return base::Errorf("can't parse integration postgres connection string: %w", cfg.error());
  // Host, port, database and the other settings stay those of the integration login. Setting the
  // values on the parsed form, not splicing them into the string, means spaces or quotes in a
  // password need no escaping.
  cfg->Set("user", username);
  cfg->Set("password", password);
  // Connects directly, not through clientFactory, so a substitute factory replaces only the
  // integration login above. The error is wrapped as it is, without ConnectError's status codes.
  auto conn = Conn::Connect(ctx, *cfg);
  if (!conn.ok()) {
    return base::Errorf("can't connect to postgres using new credentials: %w", conn.error());
  }
  std::string current;
  // No ClientCloser guards this connection; each way out closes it by hand, and a new return added
  // here has to do the same.
  if (auto err = (*conn)->QueryRow(ctx, "SELECT current_user", {}).Scan(&current)) {
    (void)(*conn)->Close();
    return err;
  }
  (void)(*conn)->Close();
  // A successful login does not settle this: current_user can differ from the login name, for
  // instance when the role has a default role setting.
  if (current != username) return base::New(base::Sprintf("current user is %v, expected %v", current, username));
  credentials::TestResponse resp;
  resp.set_active(true);
  return resp;
}

// Succeeds without doing anything. A role's password stays valid until a later Commit for that
// same role replaces it; with two roles in turn, that is two rotations later.
base::Result<credentials::RevokeResponse> postgresRotationProvider::Revoke(const base::Context&,
                                                                           const credentials::RevokeRequest&) {
  return credentials::RevokeResponse();
}

// Joins the provider to the factory that opens real connections; the provider's constructor
// accepts any other postgresClientFactory.
base::Result<std::shared_ptr<credentials::CredentialLifecycleServiceServer>> NewPostgresRotationProvider() {
  return std::shared_ptr<credentials::CredentialLifecycleServiceServer>(
      std::make_shared<postgresRotationProvider>(std::make_shared<postgresClientFactoryImpl>()));
}

}  // namespace credentialprovider::builtin::postgres
