// Start-up registration of the schema packages linked into the program.
//
// Generated protobuf code puts every schema file it holds into the
// process-wide descriptor pool (google::protobuf::DescriptorPool::
// generated_pool()) lazily. RegisterSchemas() makes that explicit and
// ordered: it builds every file of every linked schema package in the pool,
// package group by package group (Stage below), each package's files in the
// order the package lists them, every file after the files of its own
// package that it imports. A file that imports a file of another package
// that no earlier stage registered is a start-up error.
//
// A schema package plugs in from its CMakeLists.txt; the proto library is
// then linked whole (static linking would drop generated files nothing
// names) and announces itself through a PackageRegistrar:
//
//     tresk_proto_library(NAME secretsschema_pb
//       ROOT "${CMAKE_CURRENT_SOURCE_DIR}/proto"
//       REGISTER SECRETS                       # the Stage, see below
//       PROTOS quillmarn/cloud/internal/secrets/apps.proto ...
//       [JSON_UNKNOWN DISCARD]                 # skip unknown JSON keys
//       DEPS publicapi_common location_proto googleapis_api)
//
// and the program calls protoschema::RegisterSchemas() once at start (a
// second call returns the first call's result at once).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace protoschema {

// The package groups, in the order they register.
enum class Stage : int {
  kWellKnown = 0,    // google/protobuf/*.proto, shipped inside libprotobuf
  kAnnotations = 1,  // google/api, google/rpc and the OpenAPI option files
  kShared = 2,       // location and paging records
  kIdentity = 3,     // quillmarn.cloud.internal.iam
  kSecrets = 4,      // quillmarn.cloud.internal.secrets
  kServices = 5,     // protocols this program serves or speaks
};

// One linked schema package: its files in the order they are to register.
struct Package {
  Stage stage = Stage::kServices;
  std::string name;
  std::vector<std::string> files;
  // JSON decoding of this package's messages skips keys that name no field
  // (instead of refusing them).
  bool discard_unknown_json = false;
};

// Announces a package; the generated registration unit of each proto library
// holds one as a namespace-scope constant. Packages announced after
// RegisterSchemas() ran are not registered.
class PackageRegistrar {
 public:
  PackageRegistrar(Stage stage, const char* name, std::initializer_list<const char*> files,
                   bool discard_unknown_json = false);
};

// Builds every announced file in the process-wide pool, in order. Runs once;
// later calls return the first call's result.
base::Error RegisterSchemas();

// The files registered so far, in registration order (empty before
// RegisterSchemas()).
std::vector<const google::protobuf::FileDescriptor*> RegisteredFiles();

// The announced packages, ordered by stage and then by name.
std::vector<Package> Packages();

// True when the package that announced the schema file `file` skips unknown
// JSON keys.
bool DiscardsUnknownJSON(const std::string& file);

// The first string field of m (nested messages, repeated fields and maps
// included) that holds bytes that are not UTF-8 where its schema requires
// UTF-8 (proto3 files), or null. Such a message is one a peer's wire reader
// refuses, while the protobuf runtime's own writer only logs it and sends it.
// Walks m without recursion.
const google::protobuf::FieldDescriptor* FindInvalidUTF8(const google::protobuf::Message& m);

// A registered file as the schema compiler writes it: every field carries
// its JSON name, the default one included (the pool keeps only those a
// schema declares). What gRPC reflection serves.
google::protobuf::FileDescriptorProto FileProto(const google::protobuf::FileDescriptor* fd);

}  // namespace protoschema
