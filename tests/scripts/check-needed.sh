#!/bin/sh
# The shared object depends on the C library and the loader only.
set -eu
so=$1
needed=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "NEEDED: $needed"
for lib in $needed; do
  case $lib in
    libc.so.*|ld-linux*.so.*) ;;
    *) echo "unexpected dependency: $lib" >&2; exit 1 ;;
  esac
done
