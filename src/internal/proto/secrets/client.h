// The client of the internal secrets service (quillmarn.cloud.internal.secrets.SecretService):
// one operation per method, each a single unary call of
// "/quillmarn.cloud.internal.secrets.SecretService/<Method>" on the caller's
// connection. The client holds only the connection (never opening, closing
// or checking it), so it is as cheap to make as a shared pointer copy and any
// number of calls may run on it at once.
//
//     auto client = secrets::NewSecretServiceClient(channel);
//     ASSIGN_OR_RETURN(auto reply, client.CreateApp(ctx, req));
//
// The methods come from the schema's method table
// (internal/proto/secrets/secret_service_methods.h, generated at build time).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "internal/proto/secrets/secret_service_methods.h"
#include "internal/proto/stubs/stubs.h"

namespace internal::proto::secrets {

using stubs::CallOption;
using stubs::CallOptions;

inline constexpr char kServiceName[] = "quillmarn.cloud.internal.secrets.SecretService";

class SecretServiceClient {
 public:
  explicit SecretServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) : conn_(std::move(conn)) {}

  // On success the method's reply; on failure no reply and the call's status
  // error, unchanged.
#define TRESK_SECRETS_CLIENT_METHOD(S, M, Req, Resp) \
  base::Result<std::unique_ptr<Resp>> M(const base::Context& ctx, const Req& req, const CallOptions& opts = {}) const;
  TRESK_SECRETS_SecretService_METHODS(TRESK_SECRETS_CLIENT_METHOD)
#undef TRESK_SECRETS_CLIENT_METHOD

 private:
  std::shared_ptr<grpc::ChannelInterface> conn_;
};

inline SecretServiceClient NewSecretServiceClient(std::shared_ptr<grpc::ChannelInterface> conn) {
  return SecretServiceClient(std::move(conn));
}

// The methods of the table, in schema order, with their request and reply
// message types (for checks against the registered descriptor).
struct MethodInfo {
  const char* name;
  const char* path;
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* response;
};
const std::vector<MethodInfo>& SecretServiceMethods();

}  // namespace internal::proto::secrets
