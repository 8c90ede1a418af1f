# The gateway program as one statically linked executable.
#
#   tresk_static_program(<target> SHIMS <object library>)
#
# With TRESK_STATIC_PROGRAM on (the default, except in sanitizer and fuzzer
# builds), <target> is linked through cmake/static-link.sh: every outside
# library (gRPC, protobuf, abseil, c-ares, RE2, OpenSSL, libcurl, libpq,
# libmicrohttpd, MPFR, GMP, utf8proc, expat, uuid, zlib and what they need in
# turn) comes from its static archive, libstdc++ and libgcc are linked in, and
# only the C library stays shared (host name and user look-ups load its name
# service modules at run time). The modules and their tests keep linking the
# shared libraries, so this costs one extra link, not a second build.
#
# SHIMS names an object library with the stand-ins of the libraries the
# distribution ships no archive of (see absent_libraries.c in the program's
# directory); it is linked into <target> only in the static form.
#
# Unreferenced sections are dropped (--gc-sections) and the debug information
# and symbol table are split off into <program>.debug next to the program,
# which carries a debug link to it (gdb and addr2line find it there).
include_guard(GLOBAL)

set(_tresk_static_default ON)
if(TRESK_SANITIZE OR TRESK_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize")
  set(_tresk_static_default OFF)
endif()
option(TRESK_STATIC_PROGRAM "Link the gateway program statically (all but the C library)" ${_tresk_static_default})

set(TRESK_STATIC_LINK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/static-link.sh")

# Archives the static archives of the outside libraries need in turn, beyond
# those CMake already names: libcurl's (HTTP/2, IDN, RTMP, SSH, public suffix
# list, zstd and brotli decoding), libpq's (its common and port libraries),
# GnuTLS's (pulled in by libmicrohttpd and librtmp), libarchive's (xz and
# bzip2 decoding) and libatomic.
set(TRESK_STATIC_EXTRA_LIBS
  nghttp2 idn2 rtmp ssh2 psl zstd brotlidec brotlicommon lzma bz2 z
  pgcommon_shlib pgport_shlib
  gnutls unistring nettle hogweed gmp tasn1
  ssl crypto atomic)

function(tresk_static_program TARGET)
  cmake_parse_arguments(S "" "SHIMS" "" ${ARGN})
  if(NOT TRESK_STATIC_PROGRAM)
    return()
  endif()
  # Where the archives live: the distribution's library directory,
  # PostgreSQL's (libpgcommon, libpgport) and the compiler's (libatomic).
  set(_dirs "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}" "/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  find_program(TRESK_PG_CONFIG pg_config)
  if(TRESK_PG_CONFIG)
    execute_process(COMMAND "${TRESK_PG_CONFIG}" --pkglibdir
                    OUTPUT_VARIABLE _pglib OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(_pglib)
      list(APPEND _dirs "${_pglib}")
    endif()
  endif()
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libatomic.a
                  OUTPUT_VARIABLE _atomic OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_atomic AND IS_ABSOLUTE "${_atomic}")
    get_filename_component(_gccdir "${_atomic}" DIRECTORY)
    list(APPEND _dirs "${_gccdir}")
  endif()
  list(JOIN _dirs ":" _dirs)
  list(JOIN TRESK_STATIC_EXTRA_LIBS ":" _extra)

  set_property(TARGET ${TARGET} PROPERTY RULE_LAUNCH_LINK
    "${TRESK_STATIC_LINK_SCRIPT} --libdirs=${_dirs} --extra=${_extra} --")
  set_property(TARGET ${TARGET} APPEND PROPERTY LINK_DEPENDS "${TRESK_STATIC_LINK_SCRIPT}")
  if(S_SHIMS)
    target_link_libraries(${TARGET} PRIVATE ${S_SHIMS})
  endif()
  target_link_options(${TARGET} PRIVATE -Wl,--gc-sections -Wl,-z,relro,-z,now -Wl,-z,pack-relative-relocs)

  find_program(TRESK_OBJCOPY NAMES objcopy REQUIRED)
  add_custom_command(TARGET ${TARGET} POST_BUILD
    COMMAND "${TRESK_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${TARGET}>" "$<TARGET_FILE:${TARGET}>.debug"
    COMMAND "${TRESK_OBJCOPY}" --strip-all "--add-gnu-debuglink=$<TARGET_FILE:${TARGET}>.debug" "$<TARGET_FILE:${TARGET}>"
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:${TARGET}>"
    COMMENT "Splitting the debug information of ${TARGET} off"
    VERBATIM)
endfunction()
