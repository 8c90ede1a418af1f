// Test helper: keeps every secrets schema file linked into a test binary, so
// that the generated pool can find files the test names only by path.
#pragma once

#include "quillmarn/cloud/internal/secrets/apps.pb.h"
#include "quillmarn/cloud/internal/secrets/appsecrets.pb.h"
#include "quillmarn/cloud/internal/secrets/billing.pb.h"
#include "quillmarn/cloud/internal/secrets/dynamic_secrets.pb.h"
#include "quillmarn/cloud/internal/secrets/gateways.pb.h"
#include "quillmarn/cloud/internal/secrets/installations.pb.h"
#include "quillmarn/cloud/internal/secrets/integrations.pb.h"
#include "quillmarn/cloud/internal/secrets/principals.pb.h"
#include "quillmarn/cloud/internal/secrets/providers.pb.h"
#include "quillmarn/cloud/internal/secrets/quotas.pb.h"
#include "quillmarn/cloud/internal/secrets/rotating_secrets.pb.h"
#include "quillmarn/cloud/internal/secrets/rotation.pb.h"
#include "quillmarn/cloud/internal/secrets/secrets.pb.h"
#include "quillmarn/cloud/internal/secrets/syncs.pb.h"
#include "quillmarn/cloud/internal/secrets/usages.pb.h"

namespace secretsschema::testing {

// Asks for the descriptors of types from the included headers, which makes the linker pull in the
// object files that define them. Generated protobuf code registers its schema from static
// initialisers, and a linker taking objects from a static library leaves out those that nothing
// refers to, so a lookup by path would then find nothing. The results are discarded because the
// reference alone matters. A newly included schema file needs its own line here, since an include
// by itself creates no dependable reference.
inline void LinkAll() {
  namespace s = quillmarn::cloud::internal::secrets;
  (void)s::App::descriptor();
  (void)s::Secret::descriptor();
  (void)s::Tier_descriptor();
  (void)s::DynamicSecret::descriptor();
  (void)s::Gateway::descriptor();
  (void)s::SyncInstallation::descriptor();
  (void)s::Integration::descriptor();
  (void)s::Principal::descriptor();
  (void)s::Provider::descriptor();
  (void)s::Quota::descriptor();
  (void)s::RotatingSecretConfig::descriptor();
  (void)s::RotatingSecretState::descriptor();
  (void)s::MigrateSyncRequest::descriptor();
  (void)s::Sync::descriptor();
  (void)s::Usage::descriptor();
}

}  // namespace secretsschema::testing
