#include "protoschema/activity.h"

#include <grpcpp/impl/codegen/client_unary_call.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/codegen/rpc_method.h>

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

std::vector<Activity> ServiceActivities(const pb::ServiceDescriptor* service, const std::string& task_list) {
  std::vector<Activity> out;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    out.push_back(Activity{service->full_name() + "." + m->name(), UnaryMethodCall(m), task_list, {}});
  }
  return out;
}

}  // namespace protoschema
