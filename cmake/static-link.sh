#!/usr/bin/env bash
# Link launcher of the statically linked gateway (RULE_LAUNCH_LINK, see
# cmake/TreskStaticLink.cmake). It receives the link command CMake wrote for
# the program and runs it with every outside library taken from its static
# archive instead of its shared object:
#
#  - each "<dir>/lib<name>.so" and "-l<name>" of a library outside the C
#    library is replaced by "<dir>/lib<name>.a" (a missing archive fails the
#    link with its name);
#  - the archives are moved to the end of the line, inside one linker group,
#    followed by the archives they need in turn (--extra, colon separated
#    names, looked up in the --libdirs directories);
#  - libstdc++ and libgcc are linked statically; the C library (libc, libm,
#    the dynamic loader) stays shared, since host name and user look-ups go
#    through its run-time loaded name service modules.
#
# Usage: static-link.sh --libdirs=<dir:dir...> --extra=<name:name...> -- <compiler> <arguments...>
set -euo pipefail

TRESK_STATIC_LIBDIRS=""
TRESK_STATIC_EXTRA=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    --libdirs=*) TRESK_STATIC_LIBDIRS="${1#--libdirs=}" ;;
    --extra=*) TRESK_STATIC_EXTRA="${1#--extra=}" ;;
    --) shift; break ;;
    *) echo "static-link: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

libdir_of() {
  local name="$1" d
  for d in ${TRESK_STATIC_LIBDIRS//:/ }; do
    if [ -f "$d/lib$name.a" ]; then echo "$d/lib$name.a"; return 0; fi
  done
  return 1
}

# Libraries of the C library itself: they stay as they are.
is_libc_part() {
  case "$1" in
    c|m|dl|rt|pthread|util|resolv|anl|mvec) return 0 ;;
  esac
  return 1
}

out=()
archives=()
add_archive() {
  local a="$1" x
  for x in "${archives[@]}"; do [ "$x" = "$a" ] && return 0; done
  archives+=("$a")
}

for arg in "$@"; do
  case "$arg" in
    */lib*.so | */lib*.so.*)
      base="$(basename "$arg")"
      name="${base#lib}"
      name="${name%%.so*}"
      if is_libc_part "$name"; then out+=("$arg"); continue; fi
      if [ -f "${arg%%.so*}.a" ]; then
        add_archive "${arg%%.so*}.a"
      elif a="$(libdir_of "$name")"; then
        add_archive "$a"
      else
        echo "static-link: no static archive for $arg" >&2
        exit 1
      fi
      ;;
    /usr/lib/*/lib*.a | /lib/*/lib*.a)
      name="$(basename "$arg" .a)"
      name="${name#lib}"
      if is_libc_part "$name"; then out+=("$arg"); else add_archive "$arg"; fi
      ;;
    -l*)
      name="${arg#-l}"
      if is_libc_part "$name"; then out+=("$arg"); continue; fi
      if a="$(libdir_of "$name")"; then
        add_archive "$a"
      else
        echo "static-link: no static archive for $arg" >&2
        exit 1
      fi
      ;;
    *)
      out+=("$arg")
      ;;
  esac
done

for name in ${TRESK_STATIC_EXTRA//:/ }; do
  if a="$(libdir_of "$name")"; then
    add_archive "$a"
  else
    echo "static-link: no static archive for lib$name" >&2
    exit 1
  fi
done

exec "${out[@]}" -static-libstdc++ -static-libgcc \
  -Wl,--start-group "${archives[@]}" -Wl,--end-group \
  -ldl -lpthread -lm
