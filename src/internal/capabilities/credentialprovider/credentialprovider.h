// The capability server: serves the credential-lifecycle gRPC service on the
// broker capability "credential-provider", over TLS with the gateway
// certificate. Every call passes MetadataInterceptor (provider_type,
// secret_id, version_id; request logger and provider type into the request
// context), then the dispatcher creates a fresh provider instance from the
// provider table for that one call and runs the requested step on it.
//
//     auto srv = *credentialprovider::NewServer(zarvo, tls_config, logger);
//     std::thread t([&] { err = srv->Start(); });   // serves until Stop
//     ...
//     srv->Stop();                                   // graceful
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "credentialprovider/builtin/factory/factory.h"
#include "credentialprovider/proto/credentials/service.h"
#include "internal/capabilities/capabilities.h"
#include "tlsconfig/tlsconfig.h"
#include "zeftlog/zeftlog.h"

namespace internal::capabilities::credentialprovider {

namespace credentials = ::credentialprovider::proto::credentials;
using ProviderFactoryMap = ::credentialprovider::builtin::factory::ProviderFactoryMap;

inline constexpr const char* kCapabilityName = "credential-provider";

// The provider type the interceptor put into the request context ("" when none).
std::string ProviderTypeFromContext(const base::Context& ctx);

// The unary interceptor: checks the call metadata and the provider type
// against the table, logs "handling rpc" and puts the request logger and the
// provider type into the context of the next handler.
credentials::UnaryServerInterceptor MetadataInterceptor(zeftlog::LoggerPtr logger,
                                                        const ProviderFactoryMap* handlers);

// The dispatcher: one fresh provider per call; Describe is Unimplemented.
class credentialProviderMux final : public credentials::CredentialLifecycleServiceServer {
 public:
  explicit credentialProviderMux(const ProviderFactoryMap* handlers) : handlers_(handlers) {}
  base::Result<credentials::DescribeResponse> Describe(const base::Context& ctx,
                                                       const credentials::DescribeRequest& req) override;
  base::Result<credentials::ValidateResponse> Validate(const base::Context& ctx,
                                                       const credentials::ValidateRequest& req) override;
  base::Result<credentials::StageResponse> Stage(const base::Context& ctx,
                                                 const credentials::StageRequest& req) override;
  base::Result<credentials::CommitResponse> Commit(const base::Context& ctx,
                                                   const credentials::CommitRequest& req) override;
  base::Result<credentials::TestResponse> Test(const base::Context& ctx, const credentials::TestRequest& req) override;
  base::Result<credentials::RevokeResponse> Revoke(const base::Context& ctx,
                                                   const credentials::RevokeRequest& req) override;

 private:
  const ProviderFactoryMap* handlers_;
};

struct ServerOptions {
  // The provider table (default: the process-wide ProviderFactories()).
  const ProviderFactoryMap* Handlers = nullptr;
  GRPCServerOptions GRPC;
};
using ServerOption = std::function<void(ServerOptions*)>;
// Serves another provider table (tests).
ServerOption WithProviderFactories(const ProviderFactoryMap* handlers);
// Grace period of Stop for running calls.
ServerOption WithStopGrace(std::chrono::milliseconds d);
ServerOption WithHandshakeTimeout(std::chrono::milliseconds d);

class capabilityHandler {
 public:
  ~capabilityHandler();
  // Listens on the broker capability and serves until Stop, then returns no
  // error (also when the Stop came before it reached the server). A second
  // Start while running returns at once; a Start after Stop returns
  // ErrServerStopped at once.
  base::Error Start();
  // Graceful stop; always returns no error.
  base::Error Stop();

 private:
  friend base::Result<std::shared_ptr<capabilityHandler>> NewServer(std::shared_ptr<CapabilityListener>,
                                                                    tlsconfig::ServerConfig, zeftlog::LoggerPtr,
                                                                    std::vector<ServerOption>);
  capabilityHandler() = default;

  std::shared_ptr<credentials::CredentialLifecycleServiceServer> credentialProviderMux_;
  std::shared_ptr<CapabilityListener> zarvoProvider_;
  zeftlog::LoggerPtr logger_;
  std::mutex l_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<grpc::Service> reflection_;
  std::unique_ptr<GRPCServer> grpcServer_;
  bool running_ = false;
  bool stopped_while_running_ = false;  // a Stop came after Start had begun
  base::CancelFunc cancel_calls_;
};

// Builds the server: logger Named "credential-provider", the interceptor,
// keepalive ping after 2 s of idleness, TLS from tls (ALPN "h2"), the
// lifecycle service and the server-reflection service.
base::Result<std::shared_ptr<capabilityHandler>> NewServer(std::shared_ptr<CapabilityListener> zarvoProvider,
                                                           tlsconfig::ServerConfig tls, zeftlog::LoggerPtr logger,
                                                           std::vector<ServerOption> opts = {});

}  // namespace internal::capabilities::credentialprovider
