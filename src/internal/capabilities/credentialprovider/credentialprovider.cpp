/*
 * Serves credential lifecycle RPCs over gRPC and routes each one to a provider chosen by the
 * request's metadata. An interceptor reads the provider type, rejects unknown ones and stores the
 * type and a request logger in the context; the mux methods then hand over to Dispatch, which
 * reads both back, obtains a provider from its factory and calls the matching method on it.
 * NewServer wires this together, and the handler's Start and Stop run it, sharing their state
 * under one mutex. The factory map is held by raw pointer throughout, so it must outlive the
 * server.
 */
#include "internal/capabilities/credentialprovider/credentialprovider.h"

#include <mutex>

#include "base/fmt.h"
#include "grpcreflection/reflection.h"
#include "protoschema/registry.h"

namespace internal::capabilities::credentialprovider {

namespace {

// The provider type travels under this module's own key.
const base::ContextKey<std::string> kProviderTypeKey{"credentialprovider.provider_type"};

// "/pkg.Service/Method" -> "Service/Method"; a path without "." stays whole.
std::string MethodName(const std::string& full) {
  // The search runs from the right, so dots inside the package are dropped too: "/a.b.Svc/Do"
  // gives "Svc/Do".
  auto pos = full.rfind('.');
  return pos == std::string::npos ? full : full.substr(pos + 1);
}

}  // namespace

// Returns a copy, so the result does not depend on the context's lifetime. A context that never
// passed through MetadataInterceptor yields an empty string instead of an error.
std::string ProviderTypeFromContext(const base::Context& ctx) {
  const std::string* v = ctx.Value(kProviderTypeKey);
  return v == nullptr ? std::string() : *v;
}

// Builds the step that runs before each mux method. The lambda keeps its own logger pointer but
// only the address of the map, since it is called long after this function has returned.
credentials::UnaryServerInterceptor MetadataInterceptor(zeftlog::LoggerPtr logger,
                                                        const ProviderFactoryMap* handlers) {
  return [logger, handlers](const base::Context& ctx, const google::protobuf::Message& req,
                            const credentials::UnaryServerInfo& info,
                            const credentials::UnaryHandler& next) -> base::Result<credentials::MessagePtr> {
    zeftlog::LoggerPtr reqLogger = logger->With("method", MethodName(info.full_method));
    auto md = GetMetadataFromContext(ctx);
    if (!md.ok()) {
      reqLogger->Error("returning error", "error", md.error());
      return md.error();
    }
    // Rejecting an unknown type here keeps the mux method from running at all. The type joins the
    // logger's fields only after this check, so the error lines above carry just the method.
    if (handlers->find(md->ProviderType) == handlers->end()) {
      reqLogger->Error("returning error", "error", "unknown provider type");
      return base::StatusErr(base::Code::Unimplemented, "unknown provider type");
    }
    reqLogger = reqLogger->With("provider_type", md->ProviderType);
    // These two fields are optional: an empty ID is left out of the log line and does not fail the
    // call.
    if (!md->SecretID.empty()) reqLogger = reqLogger->With("secret_id", md->SecretID);
    if (!md->VersionID.empty()) reqLogger = reqLogger->With("version_id", md->VersionID);
    reqLogger->Info("handling rpc");
    // Deriving from ctx keeps the caller's cancellation and deadline in force for the provider.
    // Dispatch depends on both values added here: the type for its lookup, the logger for its
    // error line.
    base::Context next_ctx = ctx.WithValue(kProviderTypeKey, md->ProviderType);
    next_ctx = zeftlog::WithContext(next_ctx, reqLogger);
    auto out = next(next_ctx, req);
    // The caller went away (cancelled, stream reset, session ended) or its
    // deadline passed while the provider worked: nobody reads this answer.
    if (auto cerr = ctx.Err()) reqLogger->Warn("rpc cancelled", "reason", cerr);
    // A cancelled call is only logged; whatever the handler returned is passed on unchanged.
    return out;
  };
}

namespace {

// Shared body of the mux methods. The member pointer fn selects which RPC to run on the provider,
// and step names it in the log, so "Stage" is logged as "Stage error".
template <class Resp, class Req>
base::Result<Resp> Dispatch(const ProviderFactoryMap* handlers, std::string_view step, const base::Context& ctx,
                            const Req& req,
                            base::Result<Resp> (credentials::CredentialLifecycleServiceServer::*fn)(
                                const base::Context&, const Req&)) {
  // Repeats the interceptor's lookup because the factory itself is needed, and covers a context
  // that holds no provider type.
  auto it = handlers->find(ProviderTypeFromContext(ctx));
  if (it == handlers->end()) return base::StatusErr(base::Code::Unimplemented, "unknown provider type");
  // The factory is invoked on every RPC and nothing is cached here. The local result keeps the
  // provider alive until the call below returns.
  auto provider = it->second();
  if (!provider.ok()) return provider.error();
  // A factory can succeed and still hand back a null pointer, which must be caught before the
  // double dereference below.
  if (!*provider) return base::StatusErr(base::Code::Internal, "provider factory returned no provider");
  auto r = ((**provider).*fn)(ctx, req);
  if (!r.ok()) zeftlog::FromContext(ctx)->Error(std::string(step) + " error", "error", r.error());
  return r;
}

}  // namespace

base::Result<credentials::DescribeResponse> credentialProviderMux::Describe(const base::Context&,
                                                                            const credentials::DescribeRequest&) {
  return base::StatusErr(base::Code::Unimplemented, "method Describe not implemented");
}
base::Result<credentials::ValidateResponse> credentialProviderMux::Validate(const base::Context& ctx,
                                                                            const credentials::ValidateRequest& req) {
  return Dispatch(handlers_, "Validate", ctx, req, &credentials::CredentialLifecycleServiceServer::Validate);
}
base::Result<credentials::StageResponse> credentialProviderMux::Stage(const base::Context& ctx,
                                                                      const credentials::StageRequest& req) {
  return Dispatch(handlers_, "Stage", ctx, req, &credentials::CredentialLifecycleServiceServer::Stage);
}
base::Result<credentials::CommitResponse> credentialProviderMux::Commit(const base::Context& ctx,
                                                                        const credentials::CommitRequest& req) {
  return Dispatch(handlers_, "Commit", ctx, req, &credentials::CredentialLifecycleServiceServer::Commit);
}
base::Result<credentials::TestResponse> credentialProviderMux::Test(const base::Context& ctx,
                                                                    const credentials::TestRequest& req) {
  return Dispatch(handlers_, "Test", ctx, req, &credentials::CredentialLifecycleServiceServer::Test);
}
base::Result<credentials::RevokeResponse> credentialProviderMux::Revoke(const base::Context& ctx,
                                                                        const credentials::RevokeRequest& req) {
  return Dispatch(handlers_, "Revoke", ctx, req, &credentials::CredentialLifecycleServiceServer::Revoke);
}

ServerOption WithProviderFactories(const ProviderFactoryMap* handlers) {
  return [handlers](ServerOptions* o) { o->Handlers = handlers; };
}
ServerOption WithStopGrace(std::chrono::milliseconds d) {
  return [d](ServerOptions* o) { o->GRPC.StopGrace = d; };
}
ServerOption WithHandshakeTimeout(std::chrono::milliseconds d) {
  return [d](ServerOptions* o) { o->GRPC.HandshakeTimeout = d; };
}

// Builds a handler that is ready for Start but not yet listening. Options apply in order, so a
// later one overrides an earlier one for the same field.
base::Result<std::shared_ptr<capabilityHandler>> NewServer(std::shared_ptr<CapabilityListener> zarvoProvider,
                                                           tlsconfig::ServerConfig tls, zeftlog::LoggerPtr logger,
                                                           std::vector<ServerOption> opts) {
  ServerOptions o;
  for (auto& f : opts) f(&o);
  // Defaults are filled in after the options have run, so built-in factories apply only if no map
  // was given.
  if (o.Handlers == nullptr) o.Handlers = &::credentialprovider::builtin::factory::ProviderFactories();
  if (!logger) logger = zeftlog::NewNullLogger();

  std::shared_ptr<capabilityHandler> h(new capabilityHandler());
  h->logger_ = logger->Named("credential-provider");
  h->logger_->Trace("initializing credential provider capability");
  h->zarvoProvider_ = std::move(zarvoProvider);

  // Handlers run under a context that is cancelled when a stop's grace
  // period runs out.
  auto [calls, cancel] = base::WithCancel(base::Context::Background());
  h->cancel_calls_ = cancel;
  // Set after the options, so no option can replace this hook. The same cancel function is kept in
  // the handler for its destructor.
  o.GRPC.OnGraceExpired = cancel;

  // Reflection answers from the process-wide pool: every linked schema file
  // is in it before the first question (a no-op when the program did this).
  if (auto err = protoschema::RegisterSchemas()) return base::Errorf("failed to register schemas: %w", err);
  grpc::ServerBuilder b;
  // A connection is pinged after 2 s without activity, also while no call
  // is open, and an idle one goes on being pinged (gRPC otherwise pings only
  // under a call, and stops after two pings without data between them).
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 2000);
  b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // The mux and the interceptor get the same map, so a type that passes the interceptor is also
  // found by Dispatch.
  h->credentialProviderMux_ = std::make_shared<credentialProviderMux>(o.Handlers);
  h->service_ = credentials::RegisterCredentialLifecycleServiceServer(
      &b, h->credentialProviderMux_, MetadataInterceptor(h->logger_, o.Handlers), calls);
  // The builder takes only a raw pointer, so the handler owns the reflection service and keeps it
  // alive while the server uses it.
  h->reflection_ = std::make_unique<grpcreflection::Service>(
      std::vector<std::string>{std::string(credentials::kServiceName)});
  b.RegisterService(h->reflection_.get());
  // Comes last because it consumes the builder: channel arguments and services have to be in place
  // by now.
  auto srv = GRPCServer::New(&b, std::move(tls), h->logger_, o.GRPC);
  if (!srv.ok()) return srv.error();
  h->grpcServer_ = std::move(*srv);
  return h;
}

// Stop goes first so that open calls get their grace period; cancelling before it would abort
// calls that could still finish.
capabilityHandler::~capabilityHandler() {
  Stop();
  if (cancel_calls_) cancel_calls_();
}

base::Error capabilityHandler::Start() {
  {
    // The lock covers only the flag and is released before serving, otherwise Stop could never
    // acquire it. A second Start while one is running returns at once without an error.
    std::lock_guard<std::mutex> g(l_);
    if (running_) return nullptr;
    running_ = true;
  }
  auto lr = zarvoProvider_->Listen(kCapabilityName);
  if (!lr.ok()) return base::Errorf("failed to initialize link-control capability listener: %w", lr.error());
  std::shared_ptr<net::Listener> l = *lr;
  if (!l) return base::New("no listener found for link-control capability");

  logger_->Trace("started credential provider capability");
  base::Error err = grpcServer_->Serve(l);
  // The listener may already have been closed by the time serving ends, so ErrClosed is expected
  // here. Other close failures are logged but do not change Start's result.
  if (auto cerr = l->Close(); cerr && !base::Is(cerr, net::ErrClosed)) {
    logger_->Error("failed to close listener", "error", cerr);
  }
  // A Stop that came while this Start ran (before it reached the server,
  // too) ends it as a stop does: without an error. Only a Stop before Start
  // leaves Start the stopped server's error.
  if (base::Is(err, ErrServerStopped)) {
    // Stop holds this mutex throughout its graceful stop, so a Start ended by it waits here until
    // that has finished. By then running_ is false again, which is why a separate flag records the
    // stop.
    std::lock_guard<std::mutex> g(l_);
    if (stopped_while_running_) err = nullptr;
  }
  if (err) {
    logger_->Error("server closed", "error", err);
  } else {
    logger_->Info("server closed");
  }
  return err;
}

base::Error capabilityHandler::Stop() {
  std::lock_guard<std::mutex> g(l_);
  // Must be recorded before running_ is cleared below, since Start relies on it to tell a
  // requested stop from a server that was stopped beforehand.
  if (running_) stopped_while_running_ = true;
  grpcServer_->GracefulStop();
  running_ = false;
  return nullptr;
}

}  // namespace internal::capabilities::credentialprovider
