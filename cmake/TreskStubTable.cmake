# Method tables of schema services for hand-written RPC clients and
# workflow-activity stubs, generated at build time by internal_proto_stubgen
# (src/internal/proto/stubgen) from the registered service descriptors.
#
#   tresk_stub_table(OUT <header under the generated tree> PREFIX <macro prefix>
#                    PACKAGE <proto package> SERVICES <names...> TARGET <target>)
#
# Generates the header at build time and makes TARGET wait for it.
include_guard(GLOBAL)
function(tresk_stub_table)
  cmake_parse_arguments(S "" "OUT;PREFIX;PACKAGE;TARGET" "SERVICES" ${ARGN})
  add_custom_command(
    OUTPUT "${TRESK_GEN_DIR}/${S_OUT}"
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:internal_proto_stubgen> "${TRESK_GEN_DIR}/${S_OUT}" ${S_PREFIX} ${S_PACKAGE} ${S_SERVICES}
    DEPENDS internal_proto_stubgen
    COMMENT "stubgen ${S_OUT}"
    VERBATIM)
  add_custom_target(${S_TARGET}_stubtable DEPENDS "${TRESK_GEN_DIR}/${S_OUT}")
  add_dependencies(${S_TARGET} ${S_TARGET}_stubtable)
  target_sources(${S_TARGET} PRIVATE "${TRESK_GEN_DIR}/${S_OUT}")
endfunction()
