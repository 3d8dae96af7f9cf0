#!/bin/sh
# The shared object depends on the C library and the loader only, and on
# the other shared objects named after it (as libriravider.so for the
# preload library): never on the C++ runtime.
set -eu
so=$1
shift
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
for lib in $needed; do
  case $lib in
    libc.so.*|ld-linux*.so.*) continue ;;
  esac
  allowed=no
  for other in "$@"; do
    [ "$lib" = "$other" ] && allowed=yes
  done
  if [ $allowed = no ]; then
    echo "unexpected dependency: $lib" >&2
    exit 1
  fi
done
