// The credential-lifecycle protocol: messages (generated from
// quillmarn/cloud/extensions/credentials/credentials.proto), their JSON forms,
// the service contract every provider implements, and the gRPC binding.
//
// A provider implements CredentialLifecycleServiceServer, usually by deriving
// from UnimplementedCredentialLifecycleServiceServer and overriding the steps
// it offers:
//
//     class MyProvider : public credentials::UnimplementedCredentialLifecycleServiceServer {
//      public:
//       base::Result<credentials::ValidateResponse> Validate(
//           const base::Context& ctx, const credentials::ValidateRequest& req) override;
//     };
//
// Failures are returned as RPC status errors (base::StatusErr, or the helpers
// of helpers/errorfmt); a plain error reaches the caller with code Unknown,
// a plain error wrapping a status error with that status's code.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "base/error.h"
#include "quillmarn/cloud/extensions/credentials/credentials.grpc.pb.h"
#include "quillmarn/cloud/extensions/credentials/credentials.pb.h"

namespace credentialprovider::proto::credentials {

namespace pb = ::quillmarn::cloud::extensions::credentials;

using Capability = pb::Capability;
using DescribeRequest = pb::DescribeRequest;
using DescribeResponse = pb::DescribeResponse;
using ValidateRequest = pb::ValidateRequest;
using ValidateResponse = pb::ValidateResponse;
using StageRequest = pb::StageRequest;
using StageResponse = pb::StageResponse;
using CommitRequest = pb::CommitRequest;
using CommitResponse = pb::CommitResponse;
using TestRequest = pb::TestRequest;
using TestResponse = pb::TestResponse;
using RevokeRequest = pb::RevokeRequest;
using RevokeResponse = pb::RevokeResponse;
using CredentialSet = pb::CredentialSet;

inline constexpr std::string_view kServiceName =
    "quillmarn.cloud.extensions.credentials.CredentialLifecycleService";
inline constexpr std::string_view kSchemaFileName = "quillmarn/cloud/extensions/credentials/credentials.proto";
// Full method paths, e.g. "/quillmarn.cloud.extensions.credentials.CredentialLifecycleService/Stage".
std::string FullMethod(std::string_view method);

// The value stored under key in a credential set, or "" when there is none.
std::string CredentialValue(const CredentialSet& set, const std::string& key);

// Enum value names ("ROTATION", "COMMIT"); a number outside the enum gives
// its decimal digits.
std::string EnumName(Capability::Enum v);
std::string EnumName(DescribeResponse::Method::Enum v);

// The protocol's canonical JSON mapping: JSON field names, enums as names,
// default values left out, no indentation.
base::Result<std::string> MarshalJSON(const google::protobuf::Message& m);
// Clears m, then reads text; accepts JSON and schema field names, enum names
// or numbers; an unknown field is an error.
base::Error UnmarshalJSON(std::string_view text, google::protobuf::Message* m);

// The service contract. Every step takes the request context and the request
// and returns the response or an error (as a rule an RPC status error).
class CredentialLifecycleServiceServer {
 public:
  virtual ~CredentialLifecycleServiceServer() = default;
  virtual base::Result<DescribeResponse> Describe(const base::Context& ctx, const DescribeRequest& req) = 0;
  virtual base::Result<ValidateResponse> Validate(const base::Context& ctx, const ValidateRequest& req) = 0;
  virtual base::Result<StageResponse> Stage(const base::Context& ctx, const StageRequest& req) = 0;
  virtual base::Result<CommitResponse> Commit(const base::Context& ctx, const CommitRequest& req) = 0;
  virtual base::Result<TestResponse> Test(const base::Context& ctx, const TestRequest& req) = 0;
  virtual base::Result<RevokeResponse> Revoke(const base::Context& ctx, const RevokeRequest& req) = 0;
};

// Answers every step with Unimplemented "method <Step> not implemented".
class UnimplementedCredentialLifecycleServiceServer : public CredentialLifecycleServiceServer {
 public:
  base::Result<DescribeResponse> Describe(const base::Context& ctx, const DescribeRequest& req) override;
  base::Result<ValidateResponse> Validate(const base::Context& ctx, const ValidateRequest& req) override;
  base::Result<StageResponse> Stage(const base::Context& ctx, const StageRequest& req) override;
  base::Result<CommitResponse> Commit(const base::Context& ctx, const CommitRequest& req) override;
  base::Result<TestResponse> Test(const base::Context& ctx, const TestRequest& req) override;
  base::Result<RevokeResponse> Revoke(const base::Context& ctx, const RevokeRequest& req) override;
};

// ---- gRPC binding -------------------------------------------------------

// The incoming call metadata (keys in lower case, values as sent), carried
// in the request context.
using Metadata = std::multimap<std::string, std::string>;
base::Context WithIncomingMetadata(const base::Context& ctx, Metadata md);
// The incoming metadata, or null when the context carries none.
const Metadata* IncomingMetadataFromContext(const base::Context& ctx);

// What an interceptor learns about the call.
struct UnaryServerInfo {
  CredentialLifecycleServiceServer* server = nullptr;
  std::string full_method;  // "/quillmarn.cloud.extensions.credentials.CredentialLifecycleService/Revoke"
};
using MessagePtr = std::shared_ptr<google::protobuf::Message>;
using UnaryHandler = std::function<base::Result<MessagePtr>(const base::Context&, const google::protobuf::Message&)>;
using UnaryServerInterceptor = std::function<base::Result<MessagePtr>(
    const base::Context&, const google::protobuf::Message& req, const UnaryServerInfo&, const UnaryHandler& next)>;

// The RPC status a returned error travels as: a status error keeps its code,
// message and details; a plain error wrapping one takes that code (and the
// full text); any other error is Unknown with its text.
grpc::Status ToGrpcStatus(const base::Error& err);

// The gRPC service object for an implementation. Each call gets a request
// context that carries the incoming metadata, ends at the client's deadline
// (DeadlineExceeded), is cancelled (Canceled) within a few milliseconds of
// the client cancelling, its stream being reset or its connection ending,
// and is cancelled when `parent` is; the interceptor (optional) runs around
// every call. A request whose bytes do not decode never reaches either.
// Keep the returned object alive while the gRPC server runs.
std::unique_ptr<grpc::Service> NewCredentialLifecycleService(std::shared_ptr<CredentialLifecycleServiceServer> impl,
                                                             UnaryServerInterceptor interceptor = nullptr,
                                                             base::Context parent = base::Context::Background());

// Registers the implementation with a server under construction; returns the
// service object, which must outlive the built server.
std::unique_ptr<grpc::Service> RegisterCredentialLifecycleServiceServer(
    grpc::ServerBuilder* builder, std::shared_ptr<CredentialLifecycleServiceServer> impl,
    UnaryServerInterceptor interceptor = nullptr, base::Context parent = base::Context::Background());

}  // namespace credentialprovider::proto::credentials
