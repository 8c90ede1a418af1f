#include "protoschema/activity.h"

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

#include <map>
#include <mutex>

namespace protoschema {

namespace pb = google::protobuf;

ActivityFunc UnaryMethodCall(const pb::MethodDescriptor* m) {
  std::string path = "/" + m->service()->full_name() + "/" + m->name();
  const pb::Descriptor* request_type = m->input_type();
  const pb::Message* reply_prototype = pb::MessageFactory::generated_factory()->GetPrototype(m->output_type());
  return [path, request_type, reply_prototype](
             grpc::ChannelInterface* channel, grpc::ClientContext* ctx,
             const pb::Message& request) -> base::Result<std::unique_ptr<pb::Message>> {
    if (request.GetDescriptor() != request_type) {
      return base::StatusErr(base::Code::InvalidArgument,
                             "request of " + path + " must be a " + request_type->full_name() + ", not a " +
                                 request.GetDescriptor()->full_name());
    }
    grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    std::unique_ptr<pb::Message> reply(reply_prototype->New());
    grpc::Status st =
        grpc::internal::BlockingUnaryCall<pb::Message, pb::Message>(channel, method, ctx, request, reply.get());
    if (!st.ok()) return base::StatusErr(static_cast<base::Code>(st.error_code()), st.error_message());
    return reply;
  };
}

namespace {

std::mutex& InvokersMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::map<std::string, ActivityInvoker>& Invokers() {
  static auto* invokers = new std::map<std::string, ActivityInvoker>;
  return *invokers;
}

}  // namespace

void SetActivityInvoker(const std::string& broker_service, ActivityInvoker invoker) {
  std::lock_guard<std::mutex> lk(InvokersMu());
  Invokers()[broker_service] = std::move(invoker);
}

ActivityRun InvokerActivity(const pb::MethodDescriptor* m, std::string broker_service) {
  return [m, service = std::move(broker_service)](
             const base::Context& ctx, const pb::Message& req) -> base::Result<std::unique_ptr<pb::Message>> {
    ActivityInvoker inv;
    {
      std::lock_guard<std::mutex> lk(InvokersMu());
      auto it = Invokers().find(service);
      if (it != Invokers().end()) inv = it->second;
    }
    if (!inv) return base::StatusErr(base::Code::Unavailable, "no client connection for service \"" + service + "\"");
    return inv(ctx, m, req);
  };
}

std::vector<Activity> ServiceActivities(const pb::ServiceDescriptor* service, const std::string& task_list) {
  std::vector<Activity> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    out.push_back(Activity{service->full_name() + "." + m->name(), UnaryMethodCall(m), task_list, {}});
  }
  return out;
}

}  // namespace protoschema
