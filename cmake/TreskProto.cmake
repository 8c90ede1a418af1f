# Protocol Buffers code generation: see TreskGrpcGen.cmake for the arguments.
#   tresk_proto_library(NAME <target> ROOT <dir> PROTOS <files...> [GRPC] [PYTHON] [DEPS ...])
include_guard(GLOBAL)
include(TreskGrpcGen)
function(tresk_proto_library)
  tresk_grpc_codegen(${ARGN})
endfunction()
