# Helpers every module's CMakeLists.txt uses.
#
#   tresk_module(NAME <target> SOURCES <files...> [DEPS <targets...>] [PUBLIC_INCLUDE <dirs>])
#     One static library per module. Headers are included as "<module path>/<file>.h"
#     relative to src/, so every module sees src/ (and the generated tree) on its path.
#
#   tresk_test(NAME <target> SOURCES <files...> [DEPS <targets...>] [LABELS <labels...>])
#     A GoogleTest executable registered with ctest. Tests carry the label "unit" unless
#     LABELS says otherwise ("pg" for tests needing the PostgreSQL server, "slow", ...).
#     Every test program links the objects of src/testinit.
#
#   tresk_benchmark(NAME <target> SOURCES <files...> [DEPS <targets...>])
#   tresk_fuzzer(NAME <target> SOURCES <files...> [DEPS <targets...>])

set(TRESK_WARNINGS -Wall -Wextra)

# True in OUT when every relative source path exists in the current source
# directory. A module being written by hand may list a file a moment before it
# exists; such a target is skipped with a warning instead of failing the
# whole configure step. Generated (absolute) paths are not checked.
function(_tresk_sources_present OUT)
  set(ok TRUE)
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}" AND NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
      message(WARNING "${CMAKE_CURRENT_SOURCE_DIR}: source ${src} is missing; target skipped")
      set(ok FALSE)
    endif()
  endforeach()
  set(${OUT} ${ok} PARENT_SCOPE)
endfunction()

function(tresk_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  _tresk_sources_present(_present ${M_SOURCES})
  if(NOT _present)
    return()
  endif()
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC "${PROJECT_SOURCE_DIR}/src" "${TRESK_GEN_DIR}")
  target_compile_options(${M_NAME} PRIVATE ${TRESK_WARNINGS})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

function(tresk_test)
  if(NOT TRESK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _tresk_sources_present(_present ${T_SOURCES})
  if(NOT _present)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # Tests keep line tables (file and line in failures, sanitizer reports and
  # backtraces) but not full debug information, which for test bodies full of
  # literals and lambdas costs more memory and time than all the rest.
  target_compile_options(${T_NAME} PRIVATE ${TRESK_WARNINGS} $<$<CONFIG:RelWithDebInfo,Debug>:-g1>)
  target_include_directories(${T_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${TRESK_GEN_DIR}")
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} testinit GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${T_NAME} PRIVATE
    TRESK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TRESK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "TRESK_SOURCE_DIR=${PROJECT_SOURCE_DIR};TRESK_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

function(tresk_benchmark)
  if(NOT TRESK_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${TRESK_GEN_DIR}")
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS} benchmark::benchmark benchmark::benchmark_main Threads::Threads)
endfunction()

# The paths of the libFuzzer runtime archives, space-separated.
function(_tresk_fuzzer_runtime OUT)
  set(paths "")
  foreach(lib fuzzer fuzzer_interceptors)
    execute_process(COMMAND "${CMAKE_CXX_COMPILER}" "-print-file-name=libclang_rt.${lib}-${CMAKE_SYSTEM_PROCESSOR}.a"
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
      message(FATAL_ERROR "libFuzzer runtime libclang_rt.${lib} not found")
    endif()
    string(APPEND paths " ${path}")
  endforeach()
  string(STRIP "${paths}" paths)
  set(${OUT} "${paths}" PARENT_SCOPE)
endfunction()

function(tresk_fuzzer)
  if(NOT TRESK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${TRESK_GEN_DIR}")
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  # libFuzzer's runtime carries its own copies of standard templates
  # (std::vector<std::string> and others) built without exception tables.
  # Linked first, as -fsanitize=fuzzer links it, those copies are the ones
  # kept, and an exception thrown through them (a refused allocation) skips
  # their cleanup. The runtime is linked last instead (fuzz_link.sh puts it
  # after every library), so that our own copies are kept.
  _tresk_fuzzer_runtime(_runtime)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer-no-link)
  set_property(TARGET ${F_NAME} PROPERTY RULE_LAUNCH_LINK
               "/bin/sh ${PROJECT_SOURCE_DIR}/cmake/fuzz_link.sh ${_runtime} --")
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
endfunction()
