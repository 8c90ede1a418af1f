// What every generated RPC client and workflow-activity stub of the internal
// services shares: one unary call on a connection, and the run of one
// activity around such a call.
//
// A client call makes a fresh reply, gives the call the context's deadline
// (and the running activity's, when earlier) and cancels it when the context
// ends, applies the caller's call options in order, and answers the reply or
// the call's status as an error (details kept). It adds nothing else: no
// retries, no metadata, no validation.
//
// An activity (RunActivityCall) traces itself, keeps a heartbeat, takes a
// connection to its service from the framework configuration's broker, makes
// one call and turns a failure into the workflow-engine error of
// framework::ActivityError. What it acquired is released on every way out in
// reverse order: the connection is closed, the heartbeat stopped, the span
// ended.
#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service-support/cadence/framework/framework.h"
#include "service-support/cadence/heartbeat/heartbeat.h"

namespace internal::proto::stubs {

// One per-call option: it changes the call's client context (metadata,
// compression, wait-for-ready, ...) before the call starts.
using CallOption = std::function<void(grpc::ClientContext&)>;
using CallOptions = std::vector<CallOption>;

// A call's status as an error (OK gives no error). The status's code,
// message and details are kept.
base::Error StatusError(const grpc::Status& st);

// The error of a failed call: its status, or the context's own end when the
// call was cut short by it (a deadline reached as the call was cancelled
// reads as DeadlineExceeded).
base::Error CallError(const base::Context& ctx, const grpc::Status& st);

// Prepares cc for a call made under ctx: the call deadline (the earlier of
// ctx's and the running activity's) and the options, in order. An already
// ended ctx gives its status (Canceled or DeadlineExceeded) and no call
// should be made.
base::Error PrepareCall(const base::Context& ctx, const CallOptions& opts, grpc::ClientContext& cc);

// Cancels the call of cc when ctx ends, for as long as it lives. Declared
// after cc; its destructor waits for a cancellation that is under way, so cc
// is never touched after the call has returned.
class CallCanceller {
 public:
  CallCanceller(const base::Context& ctx, grpc::ClientContext& cc);
  ~CallCanceller();
  CallCanceller(const CallCanceller&) = delete;
  CallCanceller& operator=(const CallCanceller&) = delete;

 private:
  struct Shared {
    std::mutex mu;
    grpc::ClientContext* cc = nullptr;  // guarded by mu
  };
  std::shared_ptr<Shared> shared_;
  base::DoneRegistration reg_;
};

// One unary call of `path` ("/<package>.<Service>/<Method>") whose reply is
// a new message of the prototype's type. Every typed call below goes through
// this one function, so the call's code is compiled once, not once per method.
base::Result<std::unique_ptr<google::protobuf::Message>> UnaryCallMessage(grpc::ChannelInterface* conn,
                                                                          const char* path,
                                                                          const base::Context& ctx,
                                                                          const google::protobuf::Message& req,
                                                                          const google::protobuf::Message& prototype,
                                                                          const CallOptions& opts);

// One unary call of `path` ("/<package>.<Service>/<Method>").
template <class Resp, class Req>
base::Result<std::unique_ptr<Resp>> UnaryCall(grpc::ChannelInterface* conn, const char* path,
                                              const base::Context& ctx, const Req& req, const CallOptions& opts) {
  auto reply = UnaryCallMessage(conn, path, ctx, req, Resp::default_instance(), opts);
  if (!reply.ok()) return reply.error();
  return std::unique_ptr<Resp>(static_cast<Resp*>(reply->release()));
}

// Runs a release when it goes out of scope.
class Release {
 public:
  explicit Release(std::function<void()> f) : f_(std::move(f)) {}
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() {
    if (f_) f_();
  }

 private:
  std::function<void()> f_;
};

// The connection an activity of `service` gets from its broker: the framework
// configuration of ctx (FailedPrecondition without one, or without a broker),
// then the broker's Get.
base::Result<servicesupport::broker::Conn> BrokerConn(const base::Context& ctx, const std::string& service);

// The activity of one unary call of `path` on the service's connection, its
// reply a new message of the prototype's type. Every generated activity goes
// through this one function, so the activity's code is compiled once, not
// once per method.
base::Result<std::unique_ptr<google::protobuf::Message>> RunActivityCall(const base::Context& incoming,
                                                                         const std::string& service,
                                                                         const char* path,
                                                                         const google::protobuf::Message& req,
                                                                         const google::protobuf::Message& prototype);

// A reply of a known type out of an untyped one (made from Resp's prototype).
template <class Resp>
base::Result<std::unique_ptr<Resp>> Typed(base::Result<std::unique_ptr<google::protobuf::Message>> reply) {
  if (!reply.ok()) return reply.error();
  return std::unique_ptr<Resp>(static_cast<Resp*>(reply->release()));
}

// An activity over any request message.
using GenericActivity = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    const base::Context&, const google::protobuf::Message&)>;

// The generic form of RunActivityCall for requests of the request
// prototype's type: a request of another class (a dynamic message of the same
// type) is copied into one of the prototype's class, another type is refused.
GenericActivity CallActivity(std::string service, const char* path, const google::protobuf::Message& request_prototype,
                             const google::protobuf::Message& reply_prototype);

}  // namespace internal::proto::stubs
