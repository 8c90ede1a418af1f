// Rotation of service-account keys: a new RSA key and self-signed certificate
// per rotation, uploaded to the service account; the key file goes to the
// platform; retired keys are deleted.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/redact.h"
#include "base/strings.h"
#include "credentialprovider/builtin/gcp/gcp.h"
#include "credentialprovider/builtin/identifier.h"
#include "helpers/errorfmt/errorfmt.h"
#include "neturl/neturl.h"

namespace credentialprovider::builtin::gcp {

using helpers::errorfmt::InternalError;

namespace {

// The "-" in the project's place is the IAM API's wildcard: the account is found by its email
// alone, so no project id has to be configured. The email is escaped as one path segment. Callers
// run CheckPathIdentifier on it first, because escaping cannot make an empty value name an
// account.
std::string ServiceAccountName(const std::string& email) {
  return "projects/-/serviceAccounts/" + neturl::PathEscape(email);
}

// A text entry of a structured value; anything else reads as "".
std::string TextEntry(const google::protobuf::Struct& s, const std::string& key, bool* present = nullptr) {
  auto it = s.fields().find(key);
  // Tells a missing entry from one that is there but holds no text. An entry {"key_name": 5} gives
  // "" with *present true, and KeyNameOf then refuses the empty string when it parses it.
  if (present) *present = it != s.fields().end();
  if (it == s.fields().end() || it->second.kind_case() != google::protobuf::Value::kStringValue) return "";
  return it->second.string_value();
}

void SetText(google::protobuf::Struct* s, const std::string& key, const std::string& value) {
  (*s->mutable_fields())[key].set_string_value(value);
}

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied here
// while the caller still holds the BIO. An empty BIO gives "".
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return n > 0 ? std::string(p, static_cast<size_t>(n)) : std::string();
}

// A uniformly drawn integer in [0, 2^63 - 1).
base::Result<uint64_t> RandomSerial() {
  constexpr uint64_t kLimit = 0x7FFFFFFFFFFFFFFFull;
  for (;;) {
    uint64_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) {
      return base::New("crypto/rand: failed to read random data");
    }
    // Clearing the top bit leaves 0 to 2^63 - 1. The one value equal to kLimit is drawn again;
    // folding it onto another value would make that one twice as likely. The result fits a
    // positive 64-bit integer.
    v &= kLimit;
    if (v < kLimit) return v;
  }
}

// value is in the text form of OpenSSL configuration files, such as "critical,CA:FALSE". The
// certificate stands as both issuer and subject in the context because it is self-signed.
// X509_add_ext stores a copy, so ext is freed here whether or not the adding worked; -1 appends it
// after the extensions already there.
bool AddExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Status error for a credential set whose key name is missing or malformed.
base::Result<KeyName> KeyNameOf(const credentials::CredentialSet& set) {
  // The same DataLoss error answers absent internal data, an absent entry, an entry that is not
  // text and a name that does not parse. The entry is the one commitServiceAccountKey writes as
  // "key_name" into internal_data.
  auto missing = base::StatusErr(base::Code::DataLoss, "could not find name in credential set");
  if (!set.has_internal_data()) return missing;
  bool present = false;
  std::string name = TextEntry(set.internal_data(), "key_name", &present);
  if (!present) return missing;
  auto parsed = ParseKeyName(name);
  if (!parsed) return missing;
  return *parsed;
}

}  // namespace

// "projects/p/serviceAccounts/e/keys/k" splits into six parts: 0, 2 and 4 must be the fixed words,
// while 1, 3 and 5 are project, email and key id. A further slash makes seven parts and fails the
// count. The three variable parts must also pass PathSegmentFault, so ".." as an email is refused
// before the name becomes the path of a lookup or a delete.
std::optional<KeyName> ParseKeyName(const std::string& name) {
  auto parts = base::Split(name, "/");
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "serviceAccounts" || parts[4] != "keys") {
    return std::nullopt;
  }
  for (int i : {1, 3, 5}) {
    if (!PathSegmentFault(parts[i]).empty()) return std::nullopt;
  }
  return KeyName{parts[1], parts[3], parts[5]};
}

// Each part is escaped by itself and joined with plain slashes, so the separators keep their
// meaning whatever characters the parts hold.
std::string KeyName::EscapedPath() const {
  return "projects/" + neturl::PathEscape(project) + "/serviceAccounts/" + neturl::PathEscape(email) + "/keys/" +
         neturl::PathEscape(key);
}

std::string GCPCredentials::JSON() const {
  // ordered_json keeps the members in the order they are put, "type" first; plain json would sort
  // them by name. An empty value is left out of the file instead of written as "".
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("type", Type);
  put("project_id", ProjectID);
  put("client_email", ClientEmail);
  put("private_key_id", PrivateKeyID);
  put("private_key", PrivateKey);
  return j.dump();
}

// Project, email and key id come from the name the API returned, not from the configuration:
// "projects/p/serviceAccounts/e/keys/k" gives p, e and k. The private key is put in as it stands,
// in the PEM text made by the stage step.
base::Result<GCPCredentials> buildGCPCredentials(const std::string& key_name, const std::string& private_key) {
  if (key_name.empty() || private_key.empty()) return base::New("error building credential, missing information");
  auto parts = base::Split(key_name, "/");
  if (parts.size() != 6 || parts[0] != "projects" || parts[2] != "serviceAccounts" || parts[4] != "keys" ||
      parts[1].empty() || parts[3].empty() || parts[5].empty()) {
    return base::New("the GCP service account key name does not match the expected pattern");
  }
  return GCPCredentials{"service_account", parts[1], parts[3], parts[5], private_key};
}

// Maps an API error to a status code by its HTTP code and, where that is too coarse, by phrases in
// its text. An error that is no APIError, or has an HTTP code without a case here, goes to
// InternalError. A nullptr result means success; it comes about when tolerate_not_found meets a
// 404, as in revokeServiceAccountKey.
base::Error handleGCPError(const zeftlog::LoggerPtr& logger, const std::string& message, const base::Error& err,
                           bool tolerate_not_found) {
  auto api = base::As<gcpsdk::APIError>(err);
  if (!api) return InternalError(logger, message, err);
  const std::string& m = api->Message_;
  // Empty parts are dropped so that no stray separator remains: "validation error", "" and "bad
  // name" give "validation error: bad name".
  auto join = [&](base::Code code, const std::string& middle) {
    std::vector<std::string> parts;
    for (const auto& p : {message, middle, m}) {
      if (!p.empty()) parts.push_back(p);
    }
    return base::StatusErr(code, base::Join(parts, ": "));
  };
  auto has = [&](const char* s) { return m.find(s) != std::string::npos; };
  switch (api->Code) {
    case 400:
      // A 400 has several causes that the number does not tell apart, so the known phrases are
      // tried before the general Internal answer.
      if (has("constraints/iam.disableServiceAccountKeyUpload")) {
        return join(base::Code::PermissionDenied, "constraint violation");
      }
      // Gives the same code and middle text as the count of keys in validateServiceAccountKey, so
      // callers see one kind of error for a full account.
      if (has("Precondition check failed")) {
        return join(base::Code::ResourceExhausted, "service account key limit reached");
      }
      return join(base::Code::Internal, "");
    case 401:
      return join(base::Code::Unauthenticated, "invalid credentials");
    case 403:
      // The permission is looked for first: a text that held both this phrase and the one about an
      // unused API would be reported as the missing role.
      if (has("iam.serviceAccountKey")) {
        return join(base::Code::PermissionDenied,
                    "missing roles/iam.serviceAccountKeyAdmin role or corresponding permissions");
      }
      if (has("has not been used in project")) return join(base::Code::PermissionDenied, "the IAM API has not been enabled");
      return join(base::Code::PermissionDenied, "permission denied");
    case 404:
      // Comes before the text is looked at, so a tolerated 404 succeeds whether the key or the
      // whole account is gone.
      if (tolerate_not_found) return nullptr;
      if (has("Unknown service account")) return join(base::Code::NotFound, "service account not found");
      if (has("not found for email")) return join(base::Code::NotFound, "service account does not exist");
      return join(base::Code::NotFound, "not found");
    default:
      return InternalError(logger, message, err);
  }
}

// One listing does two jobs: it shows that the account can be reached with the client's
// credentials, and it gives the number of keys. Without a credential configuration there is no
// account to ask about, and the request passes without a call.
base::Result<credentials::ValidateResponse> validateServiceAccountKey(const base::Context& ctx,
                                                                      const credentials::ValidateRequest& req,
                                                                      gcpRotationClient& client) {
  if (!req.has_credential_config()) return credentials::ValidateResponse();
  ServiceAccountCredentialConfig cfg;
  if (auto err = UnmarshalStruct(&req.credential_config(), &cfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal credential parameters: %v", err));
  }
  // Before the listing, whose token is fetched first.
  RETURN_IF_ERROR(CheckPathIdentifier("service_account_email", cfg.ServiceAccountEmail));
  auto keys = client.ListServiceAccountKeys(ctx, ServiceAccountName(cfg.ServiceAccountEmail));
  if (!keys.ok()) return handleGCPError(zeftlog::FromContext(ctx), "validation error", keys.error(), false);
  // IAM allows ten user-managed keys per account. With nine listed there is room for the upload of
  // a rotation; with ten it would fail, so validation says so beforehand.
  if (keys->size() >= 10) return base::StatusErr(base::Code::ResourceExhausted, "service account key limit reached");
  return credentials::ValidateResponse();
}

// Works locally and leaves the service account untouched; the upload belongs to
// commitServiceAccountKey. The key pair travels there in internal_data, not in the values of the
// credential set.
base::Result<credentials::StageResponse> stageServiceAccountKey(const base::Context& ctx,
                                                                const credentials::StageRequest&) {
  auto logger = zeftlog::FromContext(ctx);
  std::shared_ptr<EVP_PKEY> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) return InternalError(logger, "failed to generate private key", base::New("crypto/rsa: key generation failed"));
  ASSIGN_OR_RETURN(uint64_t serial, RandomSerial());

  std::shared_ptr<X509> cert(X509_new(), X509_free);
  bool ok = cert != nullptr;
  if (ok) {
    // One reading of the clock serves both dates, so the certificate runs for exactly 365 days
    // from the moment of staging.
    std::time_t now = std::time(nullptr);
    X509_NAME* name = X509_NAME_new();
    // The chain stops at the first call that fails, and ok carries the outcome past the clean-up
    // of name. Version 2 is how X.509 writes v3, which extensions need. Subject and issuer are the
    // same name because the certificate is signed with its own key. X509_sign stays last, as the
    // signature covers all that was set before it.
    ok = X509_set_version(cert.get(), 2) == 1 && ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) == 1 &&
         name &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>("QORV Tresk Secrets"), -1, -1, 0) == 1 &&
         X509_set_subject_name(cert.get(), name) == 1 && X509_set_issuer_name(cert.get(), name) == 1 &&
         X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, 0, &now) &&
         X509_time_adj_ex(X509_getm_notAfter(cert.get()), 365, 0, &now) && X509_set_pubkey(cert.get(), key.get()) == 1 &&
         AddExt(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         AddExt(cert.get(), NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    // The subject and issuer setters stored copies, so name is still owned here. The call accepts
    // null, which covers a failed X509_NAME_new.
    X509_NAME_free(name);
  }
  if (!ok) return InternalError(logger, "failed to create certificate", base::New("x509: certificate creation failed"));

  // The key file carries the PKCS #1 form of the key in a "PRIVATE KEY" block.
  std::string key_pem;
  {
    unsigned char* der = nullptr;
    // Since der is null, OpenSSL allocates the buffer and leaves it to the caller to free. n is
    // its length, or not positive when encoding fails.
    int n = i2d_PrivateKey(key.get(), &der);
    std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
    bool enc = n > 0 && bio && PEM_write_bio(bio.get(), "PRIVATE KEY", "", der, n) > 0;
    // The buffer holds the bare private key, so it is wiped as it is freed. This happens before
    // enc is tested, so a failed PEM write does not skip it.
    if (der) OPENSSL_clear_free(der, static_cast<size_t>(n));
    if (!enc) return InternalError(logger, "failed to encode private key", base::New("pem: encoding failed"));
    key_pem = BioText(bio.get());
  }
  base::AddSecret(ctx, key_pem);  // a secret of the step from the moment it exists
  std::string cert_pem;
  {
    std::shared_ptr<BIO> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) {
      return InternalError(logger, "failed to encode certificate", base::New("pem: encoding failed"));
    }
    cert_pem = BioText(bio.get());
  }
  credentials::StageResponse resp;
  auto* internal = resp.mutable_credential_set()->mutable_internal_data();
  // These two entry names must match the ones commitServiceAccountKey reads. The certificate is
  // stored in base64 because commit passes it to the upload as it stands; the key stays PEM text
  // because it goes unchanged into the key file.
  SetText(internal, "rsa_private_key", key_pem);
  SetText(internal, "rsa_public_key_certificate", base::Base64Encode(cert_pem));
  return resp;
}

// Decoding and the checks of the staged entries come before the upload, because the upload is the
// step that changes the account: a request refused earlier leaves no key behind.
base::Result<credentials::CommitResponse> commitServiceAccountKey(const base::Context& ctx,
                                                                  const credentials::CommitRequest& req,
                                                                  gcpRotationClient& client) {
  auto logger = zeftlog::FromContext(ctx);
  ServiceAccountCredentialConfig cfg;
  if (auto err = UnmarshalStruct(req.has_credential_config() ? &req.credential_config() : nullptr, &cfg)) {
    return base::StatusErr(base::Code::DataLoss, base::Sprintf("could not unmarshal credential parameters: %v", err));
  }
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  const auto& set = req.credential_set();
  if (!set.has_internal_data() || set.internal_data().fields().empty()) {
    return base::StatusErr(base::Code::DataLoss, "invalid internal data within staged credential");
  }
  bool present = false;
  std::string cert = TextEntry(set.internal_data(), "rsa_public_key_certificate", &present);
  if (!present) {
    return base::StatusErr(base::Code::DataLoss, "missing certificate within staged credential's internal data");
  }
  std::string private_key = TextEntry(set.internal_data(), "rsa_private_key", &present);
  if (!present) {
    return base::StatusErr(base::Code::DataLoss, "missing private key within staged credential's internal data");
  }
  RETURN_IF_ERROR(CheckPathIdentifier("service_account_email", cfg.ServiceAccountEmail));
  auto key = client.UploadServiceAccountKey(ctx, ServiceAccountName(cfg.ServiceAccountEmail), cert);
  // Tested before key.ok(), because an upload can take effect even though cancellation lost its
  // answer. Looking at the error first would return without the clean-up or the log entry below.
  if (ctx.Done()) {
    // Nobody will see this key: delete it when its name is known.
    std::optional<KeyName> name;
    // name stays empty when the upload failed or returned a name that does not parse. Nothing can
    // then be deleted, and the log entry with the email is the trace that is left.
    if (key.ok()) name = ParseKeyName(key->name);
    if (!name) {
      logger->Error("cancelled commit may have left a service account key behind", "service_account_email",
                    cfg.ServiceAccountEmail);
    } else {
      // ctx is done already and would end the delete at once. The clean-up therefore runs on a
      // context without that cancellation, bounded by ten seconds of its own.
      auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
      auto err = client.DeleteServiceAccountKey(cleanup, name->EscapedPath());
      cancel();
      if (err) {
        logger->Error("cancelled commit left a service account key behind", "key_name", key->name, "error", err);
      } else {
        logger->Info("deleted the service account key of a cancelled commit", "key_name", key->name);
      }
    }
    // The step fails even when the upload worked, and reports the cancellation, not the outcome of
    // the clean-up.
    return InternalError(logger, "could not upload service account key", ctx.Err());
  }
  if (!key.ok()) return handleGCPError(logger, "could not upload service account key", key.error(), false);
  auto creds = buildGCPCredentials(key->name, private_key);
  if (!creds.ok()) return InternalError(logger, "could not build credentials", creds.error());
  credentials::CommitResponse resp;
  auto* out = resp.mutable_credential_set();
  // testServiceAccountKey and revokeServiceAccountKey find the key through this internal entry.
  // The response starts from an empty set, so the separate key and certificate entries of the
  // stage step are not carried on; the private key lives on inside "credentials".
  SetText(out->mutable_internal_data(), "key_name", key->name);
  (*out->mutable_values())["key_name"] = key->name;
  (*out->mutable_values())["credentials"] = creds->JSON();
  return resp;
}

// Active means that the API knows the key and does not report it disabled. The key itself is not
// used to sign anything.
base::Result<credentials::TestResponse> testServiceAccountKey(const base::Context& ctx,
                                                              const credentials::TestRequest& req,
                                                              gcpRotationClient& client) {
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  ASSIGN_OR_RETURN(KeyName name, KeyNameOf(req.credential_set()));
  auto key = client.GetServiceAccountKey(ctx, name.EscapedPath());
  // A failed lookup of any kind, a 404 included, becomes Unavailable without the API's text. IAM
  // is eventually consistent, so a key just uploaded may not be found at first.
  if (!key.ok()) return base::StatusErr(base::Code::Unavailable, "failed to get service account key");
  if (key->disabled) return base::StatusErr(base::Code::Unavailable, "service account key disabled");
  credentials::TestResponse resp;
  resp.set_active(true);
  return resp;
}

base::Result<credentials::RevokeResponse> revokeServiceAccountKey(const base::Context& ctx,
                                                                  const credentials::RevokeRequest& req,
                                                                  gcpRotationClient& client) {
  if (!req.has_credential_set()) return base::StatusErr(base::Code::InvalidArgument, "no credentials provided");
  // A malformed name must fail here: sent on, it could earn a 404, which the mapping below counts
  // as a key already deleted.
  ASSIGN_OR_RETURN(KeyName name, KeyNameOf(req.credential_set()));
  if (auto err = client.DeleteServiceAccountKey(ctx, name.EscapedPath())) {
    // For a 404 the mapping gives nullptr and control falls through to the success answer, so
    // revoking the same key twice works.
    if (auto status = handleGCPError(zeftlog::FromContext(ctx), "could not delete service account key", err, true)) {
      return status;
    }
  }
  return credentials::RevokeResponse();
}

}  // namespace credentialprovider::builtin::gcp
