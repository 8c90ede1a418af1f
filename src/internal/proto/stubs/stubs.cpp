/*
 * Makes one unary gRPC call and reports every failure as a base::Error, either directly or inside
 * an activity. CallActivity checks the request's type and hands it to RunActivityCall, which gets
 * a connection through BrokerConn and passes its channel to UnaryCallMessage. There PrepareCall
 * fills the client context first, and only then is a CallCanceller tied to it for the length of
 * the blocking call. CallError then decides whether the caller's context or the gRPC status
 * explains a failure.
 */
#include "internal/proto/stubs/stubs.h"

#include <typeinfo>

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include "google/rpc/status.pb.h"
#include "protoschema/registry.h"

namespace internal::proto::stubs {

base::Error StatusError(const grpc::Status& st) {
  if (st.ok()) return nullptr;
  // Details stay empty when the status carries none or its bytes do not parse as
  // google.rpc.Status; the code and message come from st itself and are reported either way.
  std::vector<base::StatusDetail> details;
  if (!st.error_details().empty()) {
    google::rpc::Status full;
    if (full.ParseFromString(st.error_details())) {
      for (const auto& d : full.details()) details.push_back(base::StatusDetail{d.type_url(), d.value()});
    }
  }
  // The cast carries the number over unchanged, so base::Code has to number its values as gRPC
  // does (UNAVAILABLE is 14).
  return base::StatusErr(static_cast<base::Code>(st.error_code()), st.error_message(), std::move(details));
}

namespace {

// Expects a ctx that has already ended. An end other than a deadline is reported as Canceled.
base::Error ContextStatus(const base::Context& ctx) {
  base::Error err = ctx.Err();
  bool deadline = base::Is(err, base::ErrDeadlineExceeded);
  return base::StatusErr(deadline ? base::Code::DeadlineExceeded : base::Code::Canceled, err.Message());
}

}  // namespace

base::Error CallError(const base::Context& ctx, const grpc::Status& st) {
  // Only CANCELLED is reinterpreted. A server's UNAVAILABLE, for example, keeps its own code even
  // if ctx has ended in the meantime.
  if (st.error_code() == grpc::StatusCode::CANCELLED && ctx.Done()) return ContextStatus(ctx);
  return StatusError(st);
}

base::Error PrepareCall(const base::Context& ctx, const CallOptions& opts, grpc::ClientContext& cc) {
  if (ctx.Done()) return ContextStatus(ctx);
  if (auto d = servicesupport::framework::CallDeadline(ctx)) {
    // The cast changes the tick unit, not the clock: set_deadline takes a system_clock time point
    // of exactly this duration type.
    cc.set_deadline(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*d));
  }
  // Options run after the deadline is set, so an option that sets its own deadline replaces it.
  // Empty functions are skipped because calling one would throw.
  for (const auto& o : opts) {
    if (o) o(cc);
  }
  return nullptr;
}

CallCanceller::CallCanceller(const base::Context& ctx, grpc::ClientContext& cc)
    : shared_(std::make_shared<Shared>()) {
  // Set before the callback is registered, so a cancellation that fires at once already finds the
  // call to cancel.
  shared_->cc = &cc;
  reg_ = ctx.OnDone([s = shared_] {
    std::lock_guard<std::mutex> lk(s->mu);
    if (s->cc) s->cc->TryCancel();
  });
}

CallCanceller::~CallCanceller() {
  reg_.Release();
  // A cancellation that already started holds the lock until it is done.
  std::lock_guard<std::mutex> lk(shared_->mu);
  // A callback that takes the lock after this sees null and does nothing. Its own shared_ptr keeps
  // the mutex alive even though the canceller is gone.
  shared_->cc = nullptr;
}

base::Result<std::unique_ptr<google::protobuf::Message>> UnaryCallMessage(grpc::ChannelInterface* conn,
                                                                          const char* path,
                                                                          const base::Context& ctx,
                                                                          const google::protobuf::Message& req,
                                                                          const google::protobuf::Message& prototype,
                                                                          const CallOptions& opts) {
  if (conn == nullptr) return base::StatusErr(base::Code::Unavailable, "no client connection");
  // The protobuf writer would only log this and send a request the peer's
  // reader refuses: the call fails here, before anything is sent.
  if (const google::protobuf::FieldDescriptor* f = protoschema::FindInvalidUTF8(req)) {
    return base::StatusErr(base::Code::Internal,
                           "grpc: error while marshaling: proto: field " + f->full_name() + " contains invalid UTF-8");
  }
  try {
    grpc::ClientContext cc;
    RETURN_IF_ERROR(PrepareCall(ctx, opts, cc));
    CallCanceller canceller(ctx, cc);
    std::unique_ptr<google::protobuf::Message> reply(prototype.New());
    // Instantiated with the Message base class, so serializing and parsing go through virtual
    // calls and one instantiation serves all message types.
    grpc::Status st = grpc::internal::BlockingUnaryCall<google::protobuf::Message, google::protobuf::Message>(
        conn, grpc::internal::RpcMethod(path, grpc::internal::RpcMethod::NORMAL_RPC), &cc, req, reply.get());
    if (!st.ok()) return CallError(ctx, st);  // whatever the reply holds is dropped
    return reply;
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise turn running out of
    // memory into Internal.
    return base::StatusErr(base::Code::ResourceExhausted, std::string("out of memory calling ") + path);
  } catch (const std::exception& e) {
    return base::StatusErr(base::Code::Internal, std::string("calling ") + path + ": " + e.what());
  }
}

base::Result<std::unique_ptr<google::protobuf::Message>> RunActivityCall(const base::Context& incoming,
                                                                         const std::string& service,
                                                                         const char* path,
                                                                         const google::protobuf::Message& req,
                                                                         const google::protobuf::Message& prototype) {
  namespace fw = servicesupport::framework;
  auto [ctx, span] = fw::TraceActivity(incoming);
  Release end_span([s = span] {
    if (s) s->End();
  });
  // Started before the broker is asked, so the heartbeat also covers the wait for a connection.
  auto stop = servicesupport::heartbeat::Go(ctx);
  if (!stop.ok()) return fw::ActivityError(ctx, stop.error());
  Release stop_heartbeat([&stop] {
    if (*stop) (*stop)();
  });
  auto conn = BrokerConn(ctx, service);
  if (!conn.ok()) return fw::ActivityError(ctx, conn.error());
  Release close_conn([&conn] { (void)conn->Close(); });
  auto reply = UnaryCallMessage(conn->Channel().get(), path, ctx, req, prototype, {});
  if (!reply.ok()) return fw::ActivityError(ctx, reply.error());
  return reply;
}

// The returned function owns the service name but keeps only pointers to the path and both
// prototypes, so these must outlive it; string literals and default instances do.
GenericActivity CallActivity(std::string service, const char* path, const google::protobuf::Message& request_prototype,
                             const google::protobuf::Message& reply_prototype) {
  return [service = std::move(service), path, req_proto = &request_prototype, reply_proto = &reply_prototype](
             const base::Context& ctx,
             const google::protobuf::Message& msg) -> base::Result<std::unique_ptr<google::protobuf::Message>> {
    const google::protobuf::Descriptor* want = req_proto->GetDescriptor();
    // Descriptors are compared by address, so a message of the same name from another descriptor
    // pool is refused too.
    if (msg.GetDescriptor() != want) {
      return base::StatusErr(base::Code::InvalidArgument,
                             "request must be a " + want->full_name() + ", not a " + msg.GetDescriptor()->full_name());
    }
    if (typeid(msg) == typeid(*req_proto)) return RunActivityCall(ctx, service, path, msg, *reply_proto);
    std::unique_ptr<google::protobuf::Message> copy(req_proto->New());
    copy->CopyFrom(msg);
    return RunActivityCall(ctx, service, path, *copy, *reply_proto);
  };
}

base::Result<servicesupport::broker::Conn> BrokerConn(const base::Context& ctx, const std::string& service) {
  ASSIGN_OR_RETURN(auto cfg, servicesupport::framework::ConfigFromContext(ctx));
  if (!cfg || !cfg->Broker) {
    return base::StatusErr(base::Code::FailedPrecondition, "the activity configuration has no connection broker");
  }
  ASSIGN_OR_RETURN(auto conn, cfg->Broker->Get(ctx, service));
  // Checked here so that the error can name the service; the null check in UnaryCallMessage knows
  // nothing of it.
  if (!conn.Channel()) {
    return base::StatusErr(base::Code::Unavailable, "the connection broker gave no channel for \"" + service + "\"");
  }
  return conn;
}

}  // namespace internal::proto::stubs
