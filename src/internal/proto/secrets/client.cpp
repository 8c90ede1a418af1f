/*
 * Expands the schema's method table twice: into client methods that all forward to one shared
 * unary call, and into a run-time list of names, paths and message descriptors.
 */
#include "internal/proto/secrets/client.h"

namespace internal::proto::secrets {

// Adjacent literals join at compile time: CreateApp gives
// "/quillmarn.cloud.internal.secrets.SecretService/CreateApp".
#define TRESK_SECRETS_PATH(M) "/quillmarn.cloud.internal.secrets.SecretService/" #M

#define TRESK_SECRETS_CLIENT_METHOD(S, M, Req, Resp)                                                               \
  base::Result<std::unique_ptr<Resp>> SecretServiceClient::M(const base::Context& ctx, const Req& req,          \
                                                             const CallOptions& opts) const {                   \
    return stubs::UnaryCall<Resp, Req>(conn_.get(), TRESK_SECRETS_PATH(M), ctx, req, opts);                      \
  }
TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_CLIENT_METHOD)
#undef TRESK_SECRETS_CLIENT_METHOD

const std::vector<MethodInfo>& SecretServiceMethods() {
  // Never freed, so the returned reference stays valid until the process ends.
  static const auto* methods = new std::vector<MethodInfo>{
#define TRESK_SECRETS_METHOD_INFO(S, M, Req, Resp) MethodInfo{#M, TRESK_SECRETS_PATH(M), Req::descriptor(), Resp::descriptor()},
      TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_METHOD_INFO)
#undef TRESK_SECRETS_METHOD_INFO
  };
  return *methods;
}

}  // namespace internal::proto::secrets
