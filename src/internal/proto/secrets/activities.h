// The workflow activities of the internal secrets service: for each method M
// of SecretService, implSecretServiceM(ctx, request) runs the method as an
// activity (see internal/proto/stubs/stubs.h): trace, heartbeat, a
// connection to the broker service "tresk-secrets", one client call, and on
// failure the workflow-engine error of framework::ActivityError; releases in
// reverse order on every way out.
//
// The activity descriptors of the schema package (secretsschema::Tables(),
// named "quillmarn.cloud.internal.secrets.SecretService.<Method>" on the task
// list "quillmarn.cloud.tresk.secrets.default") run these functions once
// InstallActivities() has run; a program that links this library runs it at
// start.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "internal/proto/secrets/client.h"

namespace internal::proto::secrets {

// The connection-broker name of the internal secrets service.
inline constexpr char kBrokerServiceName[] = "tresk-secrets";

#define TRESK_SECRETS_ACTIVITY_DECL(S, M, Req, Resp) \
  base::Result<std::unique_ptr<Resp>> implSecretService##M(const base::Context& ctx, const Req& req);
TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_ACTIVITY_DECL)
#undef TRESK_SECRETS_ACTIVITY_DECL

// Makes the schema package's SecretService activity descriptors call the
// functions above. Idempotent.
void InstallActivities();

}  // namespace internal::proto::secrets
