// Keeping the secret values of a lifecycle request out of everything a
// provider lets out: its error answer, the causes that answer wraps, and
// every line it logs.
//
// WithRedaction wraps a provider (the provider table wraps every entry).
// For each step it gathers the request's secrets by value (SecretsOf), puts
// them into the step's context together with a request logger that redacts
// them, runs the provider, and redacts the error it returns: the status
// code, details and wrapped causes stay, only the texts change. A secret
// learnt during the step is added where it is obtained or sent, with
// base::AddSecret on the step's context, and from then on is redacted too:
// the HTTP transport adds what a request carries in its credential headers,
// Basic or Digest login and URL userinfo; the OAuth, Azure, Google and AWS
// clients add the tokens and keys their answers carry; the password
// generator adds each password it makes; the PostgreSQL client adds the
// password it logs in with.
//
// The secrets of a request are the text values, at any depth, of its
// provider_config, credential_config and credential set (values, internal
// and audit data) whose own key names a secret (base::KeyNamesSecret:
// password, client_secret, api_key_secret, private_key, credentials...), the
// texts of a list under such a key, the password of any URL the values hold
// ("scheme://user:password@host"), the members of JSON objects written as
// text (a service-account key file) by the same rules, and the identity
// token. Each member of an object is judged by its own key: the tenant and
// client ids beside a client secret, or a key file's project id and e-mail,
// are not secrets.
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
// base::AddSecret reaches r (base::WithRedactor). The step's logger is
// derived here and nowhere else.
base::Context WithSecrets(const base::Context& ctx, std::shared_ptr<base::Redactor> r);

// The provider with every step redacted as described above.
std::shared_ptr<credentials::CredentialLifecycleServiceServer> WithRedaction(
    std::shared_ptr<credentials::CredentialLifecycleServiceServer> provider);

}  // namespace credentialprovider::builtin
