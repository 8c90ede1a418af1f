// Keeping the secret values of a lifecycle request out of everything a
// provider lets out: its error answer, the causes that answer wraps, and
// every line it logs.
//
// WithRedaction wraps a provider (the provider table wraps every entry).
// For each step it gathers the request's secrets by value (SecretsOf), puts
// them into the step's context together with a request logger that redacts
// them, runs the provider, and redacts the error it returns: the status
// code, details and wrapped causes stay, only the texts change. A secret
// that a provider learns during the step (a password it generates, a key an
// outside system creates, a password inside a connection string) is added
// with AddSecret, and from then on is redacted too.
//
// The secrets of a request are the text values, at any depth, of its
// provider_config, credential_config and credential set (values, internal
// and audit data) whose key names a secret (base::KeyNamesSecret: password,
// client_secret, api_key_secret, private_key, credentials...), every text
// under such a key, the password of any URL the values hold
// ("scheme://user:password@host"), the members of JSON objects written as
// text (a service-account key file) by the same rules, and the identity
// token.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/redact.h"
#include "credentialprovider/proto/credentials/service.h"

namespace credentialprovider::builtin {

namespace credentials = ::credentialprovider::proto::credentials;

// The secrets a request carries.
std::shared_ptr<base::Redactor> SecretsOf(const credentials::ValidateRequest& req);
std::shared_ptr<base::Redactor> SecretsOf(const credentials::StageRequest& req);
std::shared_ptr<base::Redactor> SecretsOf(const credentials::CommitRequest& req);
std::shared_ptr<base::Redactor> SecretsOf(const credentials::TestRequest& req);
std::shared_ptr<base::Redactor> SecretsOf(const credentials::RevokeRequest& req);
// Adds the secrets of a structured value (by the rules above) to r.
void AddSecretsOf(const google::protobuf::Struct& s, base::Redactor& r);

// A context whose request logger redacts r's secrets, and through which
// AddSecret reaches r.
base::Context WithSecrets(const base::Context& ctx, std::shared_ptr<base::Redactor> r);
// The secrets of the step running under ctx, or null outside a wrapped step.
std::shared_ptr<base::Redactor> SecretsFromContext(const base::Context& ctx);
// Adds a secret learnt during the step. Returns false when ctx belongs to no
// wrapped step (nothing will redact it then).
bool AddSecret(const base::Context& ctx, std::string_view secret);

// Adds the HTTP Basic form of a user and password ("user:password" in
// base64, as an Authorization header carries it), for a peer that quotes
// the headers it received.
bool AddBasicCredentials(const base::Context& ctx, std::string_view user, std::string_view password);

// The provider with every step redacted as described above.
std::shared_ptr<credentials::CredentialLifecycleServiceServer> WithRedaction(
    std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider);

}  // namespace credentialprovider::builtin
