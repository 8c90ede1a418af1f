// gRPC server reflection (grpc.reflection.v1alpha.ServerReflection): tells a
// client which services a server offers and hands out the schema files that
// define services, symbols and extensions, from the process-wide descriptor
// pool (see protoschema::RegisterSchemas).
//
// Each answer to a file question holds the file asked for first, then those
// of its transitive imports that the stream has not sent yet. Every answer is
// built afresh; a stream's only state is the set of files it has sent, which
// the pool bounds. Unknown files, symbols, types and extensions are answered
// with NOT_FOUND.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"

namespace grpcreflection {

class Service final : public grpc::reflection::v1alpha::ServerReflection::Service {
 public:
  // services: the full names that list_services reports (the reflection
  // service's own name is added).
  explicit Service(std::vector<std::string> services);

  grpc::Status ServerReflectionInfo(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<grpc::reflection::v1alpha::ServerReflectionResponse,
                               grpc::reflection::v1alpha::ServerReflectionRequest>* stream) override;

 private:
  std::vector<std::string> services_;
};

}  // namespace grpcreflection
