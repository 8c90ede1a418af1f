/*
 * Builds the map from provider type name to factory and hands out one shared instance of it. Each
 * entry starts either as a module's own factory function or, when that module's macro is
 * undefined, as a stub that reports Unimplemented. A final pass then wraps every entry, so that a
 * provider it makes goes through WithRedaction before a caller sees it. ProviderFactories runs the
 * build on its first call.
 */
#include "credentialprovider/builtin/factory/factory.h"

#include "credentialprovider/builtin/gitlab/gitlab.h"
#include "credentialprovider/builtin/redact.h"

// Provider modules present in this build (see CMakeLists.txt).
#ifdef TRESK_PROVIDER_AWS
#include "credentialprovider/builtin/awsintegration/awsintegration.h"
#endif
#ifdef TRESK_PROVIDER_AZURE
#include "credentialprovider/builtin/azureintegration/azureintegration.h"
#endif
#ifdef TRESK_PROVIDER_CONFLUENT
#include "credentialprovider/builtin/confluent/confluent.h"
#endif
#ifdef TRESK_PROVIDER_GCP
#include "credentialprovider/builtin/gcp/gcp.h"
#endif
#ifdef TRESK_PROVIDER_MONGODB_ATLAS
#include "credentialprovider/builtin/mongodb-atlas/mongodb_atlas.h"
#endif
#ifdef TRESK_PROVIDER_POSTGRES
#include "credentialprovider/builtin/postgres/postgres.h"
#endif
#ifdef TRESK_PROVIDER_TWILIO
#include "credentialprovider/builtin/twilio/twilio.h"
#endif

namespace credentialprovider::builtin::factory {

namespace {

// With every module macro defined nothing calls this, hence the attribute. The name is captured by
// value because the closure outlives the call.
[[maybe_unused]] ProviderFactory NotBuilt(const std::string& name) {
  return [name]() -> base::Result<ProviderPtr> {
    return base::StatusErr(base::Code::Unimplemented,
                           "provider type \"" + name + "\" is not built into this gateway");
  };
}

ProviderFactoryMap Build() {
  ProviderFactoryMap m;
#ifdef TRESK_PROVIDER_AWS
  m["aws"] = &::credentialprovider::builtin::awsintegration::NewIntegration;
#else
  m["aws"] = NotBuilt("aws");
#endif
#ifdef TRESK_PROVIDER_AZURE
  m["azure"] = &::credentialprovider::builtin::azureintegration::NewIntegration;
#else
  m["azure"] = NotBuilt("azure");
#endif
#ifdef TRESK_PROVIDER_CONFLUENT
  m["confluent"] = &::credentialprovider::builtin::confluent::NewConfluentCredentialProvider;
#else
  m["confluent"] = NotBuilt("confluent");
#endif
#ifdef TRESK_PROVIDER_GCP
  m["gcp"] = &::credentialprovider::builtin::gcp::NewGCPCredentialProvider;
#else
  m["gcp"] = NotBuilt("gcp");
#endif
  // Has no stub branch, since the gitlab header is included unconditionally.
  m["gitlab"] = &::credentialprovider::builtin::gitlab::NewCredentialProvider;
#ifdef TRESK_PROVIDER_MONGODB_ATLAS
  m["mongodb-atlas"] = &::credentialprovider::builtin::mongodbatlas::NewMongoDBAtlasRotationProvider;
#else
  m["mongodb-atlas"] = NotBuilt("mongodb-atlas");
#endif
#ifdef TRESK_PROVIDER_POSTGRES
  m["postgres"] = &::credentialprovider::builtin::postgres::NewPostgresRotationProvider;
#else
  m["postgres"] = NotBuilt("postgres");
#endif
#ifdef TRESK_PROVIDER_TWILIO
  m["twilio"] = &::credentialprovider::builtin::twilio::NewTwilioRotationProvider;
#else
  m["twilio"] = NotBuilt("twilio");
#endif
  // No provider lets a secret of its request out in an answer, a wrapped
  // cause or a log line.
  for (auto& [name, make] : m) {
    // The init capture moves the original factory into the closure before the closure is assigned
    // to the same map slot. Capturing the slot by reference instead would make the wrapper call
    // itself.
    make = [make = std::move(make)]() -> base::Result<ProviderPtr> {
      auto p = make();
      // A failed make, such as a stub's Unimplemented, has no provider to wrap, so its error is
      // passed on as it is.
      if (!p.ok()) return p;
      return WithRedaction(std::move(*p));
    };
  }
  return m;
}

}  // namespace

const ProviderFactoryMap& ProviderFactories() {
  // Initialization of a function-local static is thread-safe, so concurrent first callers still
  // get a single build.
  static const ProviderFactoryMap table = Build();
  return table;
}

}  // namespace credentialprovider::builtin::factory
