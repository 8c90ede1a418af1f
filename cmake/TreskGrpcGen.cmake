# Protocol Buffers and gRPC code generation at build time.
#
#   include(TreskGrpcGen)
#   tresk_grpc_codegen(NAME <target>
#                       ROOT <dir holding the .proto tree>
#                       PROTOS <paths relative to ROOT...>
#                       [GRPC] [PYTHON]
#                       [IMPORT_ROOTS <extra -I dirs...>]
#                       [DEPS <other proto targets...>])
#
# The generated C++ (and with PYTHON, the *_pb2.py modules) lands under
# ${TRESK_GEN_DIR} with the same relative paths as under ROOT, so a file
# "quillmarn/x/y.proto" is included as "quillmarn/x/y.pb.h". The schema file
# name registered in the process is the path relative to ROOT.
#
# Imported targets (global): PkgConfig::TRESK_PROTOBUF, PkgConfig::TRESK_GRPCPP,
# and tresk_grpcpp_reflection (the server-reflection service).
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
if(NOT TARGET PkgConfig::TRESK_PROTOBUF)
  pkg_check_modules(TRESK_PROTOBUF REQUIRED IMPORTED_TARGET GLOBAL protobuf)
endif()
if(NOT TARGET PkgConfig::TRESK_GRPCPP)
  pkg_check_modules(TRESK_GRPCPP REQUIRED IMPORTED_TARGET GLOBAL grpc++)
endif()
if(NOT TARGET tresk_grpcpp_reflection)
  find_library(TRESK_GRPCPP_REFLECTION_LIB grpc++_reflection REQUIRED)
  add_library(tresk_grpcpp_reflection INTERFACE IMPORTED GLOBAL)
  # The reflection service registers itself from a static initialiser: keep it linked.
  target_link_libraries(tresk_grpcpp_reflection INTERFACE
    "-Wl,--push-state,--no-as-needed" "${TRESK_GRPCPP_REFLECTION_LIB}" "-Wl,--pop-state"
    PkgConfig::TRESK_GRPCPP)
endif()

find_program(TRESK_PROTOC protoc REQUIRED)
find_program(TRESK_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

function(tresk_grpc_codegen)
  cmake_parse_arguments(P "GRPC;PYTHON" "NAME;ROOT" "PROTOS;IMPORT_ROOTS;DEPS" ${ARGN})
  set(_srcs)
  set(_outs)
  set(_includes -I "${P_ROOT}" -I /usr/include)
  foreach(_r IN LISTS P_IMPORT_ROOTS)
    list(APPEND _includes -I "${_r}")
  endforeach()
  foreach(_p IN LISTS P_PROTOS)
    string(REGEX REPLACE "\\.proto$" "" _base "${_p}")
    set(_o "${TRESK_GEN_DIR}/${_base}.pb.cc" "${TRESK_GEN_DIR}/${_base}.pb.h")
    set(_args --cpp_out "${TRESK_GEN_DIR}")
    if(P_GRPC)
      list(APPEND _o "${TRESK_GEN_DIR}/${_base}.grpc.pb.cc" "${TRESK_GEN_DIR}/${_base}.grpc.pb.h")
      list(APPEND _args --grpc_out "${TRESK_GEN_DIR}" --plugin=protoc-gen-grpc=${TRESK_GRPC_CPP_PLUGIN})
    endif()
    if(P_PYTHON)
      list(APPEND _o "${TRESK_GEN_DIR}/${_base}_pb2.py")
      list(APPEND _args --python_out "${TRESK_GEN_DIR}")
    endif()
    add_custom_command(
      OUTPUT ${_o}
      COMMAND "${TRESK_PROTOC}" ${_includes} ${_args} "${P_ROOT}/${_p}"
      DEPENDS "${P_ROOT}/${_p}"
      COMMENT "protoc ${_p}"
      VERBATIM)
    list(APPEND _outs ${_o})
    list(APPEND _srcs "${TRESK_GEN_DIR}/${_base}.pb.cc")
    if(P_GRPC)
      list(APPEND _srcs "${TRESK_GEN_DIR}/${_base}.grpc.pb.cc")
    endif()
  endforeach()
  add_library(${P_NAME} STATIC ${_srcs})
  add_custom_target(${P_NAME}_gen DEPENDS ${_outs})
  add_dependencies(${P_NAME} ${P_NAME}_gen)
  target_include_directories(${P_NAME} PUBLIC "${TRESK_GEN_DIR}" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${P_NAME} PUBLIC ${P_DEPS} PkgConfig::TRESK_PROTOBUF)
  if(P_GRPC)
    target_link_libraries(${P_NAME} PUBLIC PkgConfig::TRESK_GRPCPP)
  endif()
endfunction()
