// Workflow-activity descriptors of schema services: one per RPC method, named
// "<package>.<Service>.<Method>", on a package's task list, whose function
// runs the method's generated workflow activity.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "service-support/cadence/framework/activity.h"

namespace protoschema {

using Activity = servicesupport::framework::Activity;

// What a descriptor's Func holds: the method's workflow activity (connection
// from the broker, heartbeat, trace), taking the activity's context and the
// method's request and answering its reply.
using ActivityFunc = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    const base::Context& ctx, const google::protobuf::Message& request)>;

// What a package's activities run: the method's generated activity for the
// request. A package's generated clients install one for the broker service
// their activities connect to.
using ActivityInvoker = std::function<base::Result<std::unique_ptr<google::protobuf::Message>>(
    const base::Context&, const google::protobuf::MethodDescriptor*, const google::protobuf::Message&)>;
void SetActivityInvoker(const std::string& broker_service, ActivityInvoker invoker);

// The activity of method m through the invoker installed for broker_service
// at the time of the call: InvalidArgument for a request of another type
// than the method's, Unavailable "no client connection for service
// "<name>"" while no invoker is installed.
ActivityFunc InvokerActivity(const google::protobuf::MethodDescriptor* m, std::string broker_service);

// One descriptor per method of the service, in schema order, each running
// InvokerActivity for broker_service; no Config.
std::vector<Activity> ServiceActivities(const google::protobuf::ServiceDescriptor* service,
                                        const std::string& task_list, const std::string& broker_service);

// Runs the activity function that a descriptor of ServiceActivities holds;
// InvalidArgument when it holds none.
base::Result<std::unique_ptr<google::protobuf::Message>> RunActivity(const Activity& a, const base::Context& ctx,
                                                                     const google::protobuf::Message& request);

}  // namespace protoschema
