#include "identity-api/clients/clients.h"

#include <string>
#include <unordered_map>

#include "identity-api/startup.h"

namespace identityapi {

namespace stubs = internal::proto::stubs;

#define TRESK_IAM_PATH(S, M) "/quillmarn.cloud.internal.iam." #S "/" #M

#define TRESK_IAM_DEFINE(S, M, Req, Resp)                                                                    \
  base::Result<std::unique_ptr<Resp>> S##Client::M(const base::Context& ctx, const Req& req,                 \
                                                   const CallOptions& opts) const {                          \
    return stubs::UnaryCall<Resp, Req>(conn_.get(), TRESK_IAM_PATH(S, M), ctx, req, opts);                    \
  }                                                                                                          \
  base::Result<std::unique_ptr<Resp>> impl##S##M(const base::Context& ctx, const Req& req) {                 \
    return stubs::Typed<Resp>(stubs::RunActivityCall(ctx, kIdentityBrokerService, TRESK_IAM_PATH(S, M), req,   \
                                                     Resp::default_instance()));                             \
  }
#define TRESK_IAM_DEFINE_SERVICE(S) TRESK_IAM_##S##_METHODS(TRESK_IAM_DEFINE)
TRESK_IAM_SERVICES(TRESK_IAM_DEFINE_SERVICE)
#undef TRESK_IAM_DEFINE_SERVICE
#undef TRESK_IAM_DEFINE

const std::vector<IdentityMethod>& IdentityMethods() {
  static const auto* methods = new std::vector<IdentityMethod>{
#define TRESK_IAM_INFO(S, M, Req, Resp) IdentityMethod{#S, #M, TRESK_IAM_PATH(S, M), Req::descriptor(), Resp::descriptor()},
#define TRESK_IAM_INFO_SERVICE(S) TRESK_IAM_##S##_METHODS(TRESK_IAM_INFO)
      TRESK_IAM_SERVICES(TRESK_IAM_INFO_SERVICE)
#undef TRESK_IAM_INFO_SERVICE
#undef TRESK_IAM_INFO
  };
  return *methods;
}

namespace {

// Every stub by its method's full name ("quillmarn.cloud.internal.iam.<S>.<M>").
const std::unordered_map<std::string, stubs::GenericActivity>& StubsByMethod() {
  static const auto* table = new std::unordered_map<std::string, stubs::GenericActivity>{
#define TRESK_IAM_ADAPT(S, M, Req, Resp) \
  {"quillmarn.cloud.internal.iam." #S "." #M,                                                         \
   stubs::CallActivity(kIdentityBrokerService, TRESK_IAM_PATH(S, M), Req::default_instance(), Resp::default_instance())},
#define TRESK_IAM_ADAPT_SERVICE(S) TRESK_IAM_##S##_METHODS(TRESK_IAM_ADAPT)
      TRESK_IAM_SERVICES(TRESK_IAM_ADAPT_SERVICE)
#undef TRESK_IAM_ADAPT_SERVICE
#undef TRESK_IAM_ADAPT
  };
  return *table;
}

}  // namespace

void InstallActivities() {
  SetActivityInvoker([](const base::Context& ctx, const google::protobuf::MethodDescriptor* m,
                        const google::protobuf::Message& req) -> base::Result<std::unique_ptr<google::protobuf::Message>> {
    auto it = m != nullptr ? StubsByMethod().find(m->full_name()) : StubsByMethod().end();
    if (it == StubsByMethod().end()) {
      return base::StatusErr(base::Code::Unimplemented,
                             "no activity for method " + (m ? m->full_name() : std::string("(none)")));
    }
    return it->second(ctx, req);
  });
}

}  // namespace identityapi
