// Clients and workflow-activity stubs of the internal identity services
// (package quillmarn.cloud.internal.iam), expanded from the method tables
// generated at build time from the registered schema.
//
// For every service S: the client S##Client (made by New##S##Client on any
// gRPC connection), with one operation per method in schema order, each a
// single unary call of "/quillmarn.cloud.internal.iam.<S>/<Method>"; and per
// method M the activity stub impl##S##M(ctx, request), which runs the call as
// a workflow activity on a connection from the broker service "iam" (see
// internal/proto/stubs/stubs.h).
//
//     auto client = identityapi::NewSigiletServiceClient(channel);
//     ASSIGN_OR_RETURN(auto keys, client.GetPublicKeys(ctx, req));
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "identity-api/clients/identity_methods.h"
#include "internal/proto/stubs/stubs.h"

namespace identityapi {

using internal::proto::stubs::CallOption;
using internal::proto::stubs::CallOptions;

// The broker service name of every identity service.
inline constexpr char kIdentityBrokerService[] = "iam";

#define TRESK_IAM_CLIENT_METHOD(S, M, Req, Resp) \
  base::Result<std::unique_ptr<Resp>> M(const base::Context& ctx, const Req& req, const CallOptions& opts = {}) const;
#define TRESK_IAM_STUB_DECL(S, M, Req, Resp) \
  base::Result<std::unique_ptr<Resp>> impl##S##M(const base::Context& ctx, const Req& req);
#define TRESK_IAM_CLIENT(S)                                                                           \
  class S##Client {                                                                                   \
   public:                                                                                            \
    explicit S##Client(std::shared_ptr<grpc::ChannelInterface> conn) : conn_(std::move(conn)) {}      \
    TRESK_IAM_##S##_METHODS(TRESK_IAM_CLIENT_METHOD)                                                  \
                                                                                                      \
   private:                                                                                           \
    std::shared_ptr<grpc::ChannelInterface> conn_;                                                    \
  };                                                                                                  \
  inline S##Client New##S##Client(std::shared_ptr<grpc::ChannelInterface> conn) {                     \
    return S##Client(std::move(conn));                                                                \
  }                                                                                                   \
  TRESK_IAM_##S##_METHODS(TRESK_IAM_STUB_DECL)
TRESK_IAM_SERVICES(TRESK_IAM_CLIENT)
#undef TRESK_IAM_CLIENT
#undef TRESK_IAM_STUB_DECL
#undef TRESK_IAM_CLIENT_METHOD

// Makes the identity package's activity descriptors (identityapi::StartUp())
// run the stubs above. Idempotent.
void InstallActivities();

// The methods of every identity service, services in start-up order and
// methods in schema order (for checks against the registered schema).
struct IdentityMethod {
  const char* service;
  const char* method;
  const char* path;
  const google::protobuf::Descriptor* request;
  const google::protobuf::Descriptor* response;
};
const std::vector<IdentityMethod>& IdentityMethods();

}  // namespace identityapi
