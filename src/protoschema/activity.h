// Workflow-activity descriptors of schema services: one per RPC method, named
// "<package>.<Service>.<Method>", on a package's task list, whose function
// calls the method through a gRPC channel.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace protoschema {

// Calls one unary method: a fresh reply of the method's reply type, filled by
// the call; on failure no reply and the call's status unchanged (as a status
// error). The request must be of the method's request type.
using ActivityFunc = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    grpc::ChannelInterface* channel, grpc::ClientContext* ctx, const google::protobuf::Message& request)>;

// The activity itself: runs the method as a workflow activity (connection
// from the broker, heartbeat, trace) with a context, where a package's
// generated stubs are installed.
using ActivityRun = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    const base::Context& ctx, const google::protobuf::Message& request)>;

struct Activity {
  std::string Name;      // "<package>.<Service>.<Method>"
  ActivityFunc Func;     // the method's call
  std::string TaskList;
  std::any Config;       // none
  ActivityRun Run;       // the generated stub, where the package installs one
};

// The call of method m ("/<package>.<Service>/<Method>").
ActivityFunc UnaryMethodCall(const google::protobuf::MethodDescriptor* m);

// What a package's activities run: the method's generated activity for the
// request. A package's generated clients install one for the broker service
// their activities connect to.
using ActivityInvoker = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    const base::Context&, const google::protobuf::MethodDescriptor*, const google::protobuf::Message&)>;
void SetActivityInvoker(const std::string& broker_service, ActivityInvoker invoker);

// The activity of method m through the invoker installed for broker_service
// at the time of the call; Unavailable "no client connection for service
// "<name>"" while none is.
ActivityRun InvokerActivity(const google::protobuf::MethodDescriptor* m, std::string broker_service);

// One descriptor per method of the service, in schema order.
std::vector<Activity> ServiceActivities(const google::protobuf::ServiceDescriptor* service,
                                        const std::string& task_list);

}  // namespace protoschema
