/*
 * Defines a typed activity function for each method of the secrets service and routes the schema
 * package's descriptors to generic activities for the same methods. Both sets expand from one
 * method table, so they cover the same names. The invoker is installed during static
 * initialisation; each later call is looked up by method name and run.
 */
#include "internal/proto/secrets/activities.h"

#include <string>
#include <unordered_map>

#include "secrets-schema/startup.h"

namespace internal::proto::secrets {

namespace pb = google::protobuf;

#define TRESK_SECRETS_PATH(M) "/quillmarn.cloud.internal.secrets.SecretService/" #M

#define TRESK_SECRETS_ACTIVITY(S, M, Req, Resp)                                                            \
  base::Result<std::unique_ptr<Resp>> implSecretService##M(const base::Context& ctx, const Req& req) {  \
    return stubs::Typed<Resp>(                                                                          \
        stubs::RunActivityCall(ctx, kBrokerServiceName, TRESK_SECRETS_PATH(M), req, Resp::default_instance())); \
  }
TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_ACTIVITY)
#undef TRESK_SECRETS_ACTIVITY

namespace {

using Generic = stubs::GenericActivity;

const std::unordered_map<std::string, Generic>& ByMethod() {
  // Built on the first lookup, so installing needs no initialisation order, and never freed, so it
  // stays usable during exit.
  static const auto* table = new std::unordered_map<std::string, Generic>{
#define TRESK_SECRETS_ADAPT(S, M, Req, Resp) \
  {#M, stubs::CallActivity(kBrokerServiceName, TRESK_SECRETS_PATH(M), Req::default_instance(), Resp::default_instance())},
      TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_ADAPT)
#undef TRESK_SECRETS_ADAPT
  };
  return *table;
}

const bool kInstalled = (InstallActivities(), true);

}  // namespace

void InstallActivities() {
  secretsschema::SetActivityInvoker(
      [](const base::Context& ctx, const pb::MethodDescriptor* m,
         const pb::Message& req) -> base::Result<std::unique_ptr<pb::Message>> {
        // The table is keyed by the bare method name, so the service is checked first; a null
        // descriptor or another service ends in Unimplemented.
        auto it = m != nullptr && m->service()->full_name() == kServiceName ? ByMethod().find(m->name())
                                                                             : ByMethod().end();
        if (it == ByMethod().end()) {
          return base::StatusErr(base::Code::Unimplemented,
                                 "no activity for method " + (m ? m->full_name() : std::string("(none)")));
        }
        return it->second(ctx, req);
      });
}

}  // namespace internal::proto::secrets
