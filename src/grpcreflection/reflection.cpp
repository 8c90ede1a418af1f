#include "grpcreflection/reflection.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <set>

#include "protoschema/registry.h"

namespace grpcreflection {

namespace pb = google::protobuf;
namespace rpb = grpc::reflection::v1alpha;

namespace {

constexpr char kServiceName[] = "grpc.reflection.v1alpha.ServerReflection";

void SetError(rpb::ServerReflectionResponse* resp, grpc::StatusCode code, const char* message) {
  resp->mutable_error_response()->set_error_code(static_cast<int>(code));
  resp->mutable_error_response()->set_error_message(message);
}

// Adds fd (always) and its imports not yet sent on this stream.
void AddFile(const pb::FileDescriptor* fd, std::set<std::string>* sent, rpb::FileDescriptorResponse* out) {
  std::vector<const pb::FileDescriptor*> todo = {fd};
  sent->insert(fd->name());
  for (size_t i = 0; i < todo.size(); ++i) {
    protoschema::FileProto(todo[i]).SerializeToString(out->add_file_descriptor_proto());
    for (int d = 0; d < todo[i]->dependency_count(); ++d) {
      const pb::FileDescriptor* dep = todo[i]->dependency(d);
      if (sent->insert(dep->name()).second) todo.push_back(dep);
    }
  }
}

}  // namespace

Service::Service(std::vector<std::string> services) : services_(std::move(services)) {
  services_.emplace_back(kServiceName);
}

grpc::Status Service::ServerReflectionInfo(
    grpc::ServerContext*,
    grpc::ServerReaderWriter<rpb::ServerReflectionResponse, rpb::ServerReflectionRequest>* stream) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  std::set<std::string> sent;
  rpb::ServerReflectionRequest req;
  while (stream->Read(&req)) {
    rpb::ServerReflectionResponse resp;
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = req;
    switch (req.message_request_case()) {
      case rpb::ServerReflectionRequest::kFileByFilename: {
        const pb::FileDescriptor* fd = pool->FindFileByName(req.file_by_filename());
        if (fd == nullptr) {
          SetError(&resp, grpc::StatusCode::NOT_FOUND, "File not found.");
        } else {
          AddFile(fd, &sent, resp.mutable_file_descriptor_response());
        }
        break;
      }
      case rpb::ServerReflectionRequest::kFileContainingSymbol: {
        const pb::FileDescriptor* fd = pool->FindFileContainingSymbol(req.file_containing_symbol());
        if (fd == nullptr) {
          SetError(&resp, grpc::StatusCode::NOT_FOUND, "Symbol not found.");
        } else {
          AddFile(fd, &sent, resp.mutable_file_descriptor_response());
        }
        break;
      }
      case rpb::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool->FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* f =
            type == nullptr ? nullptr : pool->FindExtensionByNumber(type, ext.extension_number());
        if (type == nullptr) {
          SetError(&resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
        } else if (f == nullptr) {
          SetError(&resp, grpc::StatusCode::NOT_FOUND, "Extension not found.");
        } else {
          AddFile(f->file(), &sent, resp.mutable_file_descriptor_response());
        }
        break;
      }
      case rpb::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = pool->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) {
          SetError(&resp, grpc::StatusCode::NOT_FOUND, "Type not found.");
          break;
        }
        std::vector<const pb::FieldDescriptor*> exts;
        pool->FindAllExtensions(type, &exts);
        auto* out = resp.mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (const auto* e : exts) out->add_extension_number(e->number());
        break;
      }
      case rpb::ServerReflectionRequest::kListServices:
        for (const auto& s : services_) resp.mutable_list_services_response()->add_service()->set_name(s);
        break;
      default:
        SetError(&resp, grpc::StatusCode::UNIMPLEMENTED, "The request is not supported.");
        break;
    }
    if (!stream->Write(resp)) break;
  }
  return grpc::Status::OK;
}

}  // namespace grpcreflection
