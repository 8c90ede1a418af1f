# Protocol Buffers and gRPC code generation at build time.
#
#   include(TreskGrpcGen)
#   tresk_grpc_codegen(NAME <target>
#                       ROOT <dir holding the .proto tree>
#                       PROTOS <paths relative to ROOT...>
#                       [GRPC] [PYTHON]
#                       [REGISTER <stage>] [JSON_UNKNOWN REJECT|DISCARD]
#                       [IMPORT_ROOTS <extra -I dirs...>]
#                       [DEPS <other proto targets...>])
#
# The generated C++ (and with PYTHON, the *_pb2.py modules) lands under
# ${TRESK_GEN_DIR} with the same relative paths as under ROOT, so a file
# "quillmarn/x/y.proto" is included as "quillmarn/x/y.pb.h". The schema file
# name registered in the process is the path relative to ROOT. Every ROOT of
# the project is on the import path of every schema file; DEPS names the proto
# targets whose files a schema imports, so their code is generated first.
#
# Registration: the target is linked whole into every program that links it,
# and announces its files to protoschema::RegisterSchemas() under the stage
# REGISTER names (WELL_KNOWN, ANNOTATIONS, SHARED, IDENTITY, SECRETS or, by
# default, SERVICES), in the order PROTOS lists them (see
# src/protoschema/registry.h). JSON_UNKNOWN says whether JSON decoding of the
# package's messages refuses (default) or skips keys that name no field
# (src/protoschema/json.h). The static library itself is <target>_objs.
#
# Imported targets (global): PkgConfig::TRESK_PROTOBUF, PkgConfig::TRESK_GRPCPP,
# tresk_grpcpp_reflection (the server-reflection service) and
# PkgConfig::TRESK_ABSL_SYNC (abseil's mutexes, which gRPC locks with).
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::TRESK_PROTOBUF)
  pkg_check_modules(TRESK_PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf)
endif()
if(NOT TARGET PkgConfig::TRESK_GRPCPP)
  pkg_check_modules(TRESK_GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
endif()
if(NOT TARGET PkgConfig::TRESK_ABSL_SYNC)
  pkg_check_modules(TRESK_ABSL_SYNC REQUIRED IMPORTED_TARGET GLOBAL absl_synchronization)
endif()
if(NOT TARGET tresk_grpcpp_reflection)
  find_library(TRESK_GRPCPP_REFLECTION_LIB grpc++_reflection REQUIRED)
  add_library(tresk_grpcpp_reflection INTERFACE IMPORTED GLOBAL)
  # The reflection service registers itself from a static initialiser: keep it linked.
  target_link_libraries(tresk_grpcpp_reflection INTERFACE
    "-Wl,--push-state,--no-as-needed" "${TRESK_GRPCPP_REFLECTION_LIB}" "-Wl,--pop-state"
    PkgConfig::TRESK_GRPCPP)
endif()

# Every proto ROOT of the project, collected at configure time and read by
# each protoc call at generate time.
if(NOT TARGET tresk_proto_roots)
  add_custom_target(tresk_proto_roots)
endif()

find_program(TRESK_PROTOC protoc REQUIRED)
find_program(TRESK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(tresk_grpc_codegen)
  cmake_parse_arguments(P "GRPC;PYTHON" "NAME;ROOT;REGISTER;JSON_UNKNOWN" "PROTOS;IMPORT_ROOTS;DEPS" ${ARGN})
  set(_srcs)
  set(_outs)
  set_property(TARGET tresk_proto_roots APPEND PROPERTY TRESK_PROTO_ROOTS "${P_ROOT}")
  set(_includes -I "${P_ROOT}")
  foreach(_r IN LISTS P_IMPORT_ROOTS)
    list(APPEND _includes -I "${_r}")
  endforeach()
  list(APPEND _includes "-I$<JOIN:$<REMOVE_DUPLICATES:$<TARGET_PROPERTY:tresk_proto_roots,TRESK_PROTO_ROOTS>>,$<SEMICOLON>-I>"
       -I /usr/include)
  foreach(_p IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" _base "${_p}")
    set(_o "${TRESK_GEN_DIR}/${_base}.pb.cc" "${TRESK_GEN_DIR}/${_base}.pb.h")
    set(_args --cpp_out "${TRESK_GEN_DIR}")
    if(P_GRPC)
      list(APPEND _o "${TRESK_GEN_DIR}/${_base}.grpc.pb.cc" "${TRESK_GEN_DIR}/${_base}.grpc.pb.h")
      list(APPEND _args --grpc_out "${TRESK_GEN_DIR}" --plugin=protoc-gen-grpc=${TRESK_GRPC_CPP_PLUGIN})
    endif()
    if(P_PYTHON)
      # protoc names a Python module after the file's path with every "-"
      # made "_" (protoc-gen-openapiv2/... lands in protoc_gen_openapiv2/...).
      string(REPLACE "-" "_" _pybase "${_base}")
      list(APPEND _o "${TRESK_GEN_DIR}/${_pybase}_pb2.py")
      list(APPEND _args --python_out "${TRESK_GEN_DIR}")
    endif()
    add_custom_command(
      OUTPUT ${_o}
      COMMAND "${TRESK_PROTOC}" ${_includes} ${_args} "${P_ROOT}/${_p}"
      DEPENDS "${P_ROOT}/${_p}"
      COMMENT "protoc ${_p}"
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND _outs ${_o})
    list(APPEND _srcs "${TRESK_GEN_DIR}/${_base}.pb.cc")
    if(P_GRPC)
      list(APPEND _srcs "${TRESK_GEN_DIR}/${_base}.grpc.pb.cc")
    endif()
  endforeach()
  # The registration unit: announces the files, in PROTOS order.
  if(NOT P_REGISTER)
    set(P_REGISTER SERVICES)
  endif()
  set(_stages WELL_KNOWN kWellKnown ANNOTATIONS kAnnotations SHARED kShared IDENTITY kIdentity
              SECRETS kSecrets SERVICES kServices)
  list(FIND _stages "${P_REGISTER}" _si)
  if(_si LESS 0 OR _si GREATER_EQUAL 12)
    message(FATAL_ERROR "tresk_grpc_codegen(${P_NAME}): unknown REGISTER stage ${P_REGISTER}")
  endif()
  math(EXPR _si "${_si} + 1")
  list(GET _stages ${_si} _stage)
  set(_files "")
  foreach(_p IN LISTS P_PROTOS)
    string(APPEND _files "\n     \"${_p}\",")
  endforeach()
  set(_discard false)
  if(P_JSON_UNKNOWN STREQUAL "DISCARD")
    set(_discard true)
  elseif(P_JSON_UNKNOWN AND NOT P_JSON_UNKNOWN STREQUAL "REJECT")
    message(FATAL_ERROR "tresk_grpc_codegen(${P_NAME}): JSON_UNKNOWN is REJECT or DISCARD")
  endif()
  set(_reg "${TRESK_GEN_DIR}/protoschema/${P_NAME}_registration.cc")
  file(GENERATE OUTPUT "${_reg}" CONTENT
"// Generated: announces the schema files of ${P_NAME}.
#include \"protoschema/registry.h\"

namespace {
const protoschema::PackageRegistrar kRegistrar(protoschema::Stage::${_stage}, \"${P_NAME}\", {${_files}}, ${_discard});
}  // namespace
")
  list(APPEND _srcs "${_reg}")

  # Linked whole: nothing names most generated files, and each registers its
  # schema from a static initialiser.
  add_library(${P_NAME}_objs STATIC ${_srcs})
  add_custom_target(${P_NAME}_gen DEPENDS ${_outs})
  add_dependencies(${P_NAME}_objs ${P_NAME}_gen)
  target_include_directories(${P_NAME}_objs PUBLIC "${TRESK_GEN_DIR}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${P_NAME}_objs PUBLIC ${P_DEPS} protoschema PkgConfig::TRESK_PROTOBUF)
  if(P_GRPC)
    target_link_libraries(${P_NAME}_objs PUBLIC PkgConfig::TRESK_GRPCPP)
  endif()
  add_library(${P_NAME} INTERFACE)
  target_link_libraries(${P_NAME} INTERFACE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${P_NAME}_objs>")
endfunction()
