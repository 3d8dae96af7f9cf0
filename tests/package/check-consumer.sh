#!/bin/sh
# Installs the build into a temporary prefix and builds the consumer
# program against it twice, with find_package and with pkg-config, and once
# more with the source tree added as a subdirectory, then runs the three
# builds: each must allocate on the debug heap.
#   check-consumer.sh <build dir> <C compiler> <C flags> <toolchain file or ""> [emulator...]
set -eu
build=$1 cc=$2 cflags=$3 toolchain=$4
shift 4
src=$(cd "$(dirname "$0")/consumer" && pwd)
top=$(cd "$src/../../.." && pwd)
tmp=$(mktemp -d /tmp/riravider-consumer-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

configure() {   # configure <how> [cmake arguments...]: configures and builds the consumer
  how=$1
  shift
  { cmake -S "$src" -B "$tmp/$how" -DCMAKE_C_COMPILER="$cc" \
          ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} "$@" && cmake --build "$tmp/$how" -j 4; } \
      >"$tmp/$how.out" 2>&1 \
    || { cat "$tmp/$how.out" >&2; echo "$how: building the consumer failed" >&2; exit 1; }
}
configure cmake -DCMAKE_PREFIX_PATH="$prefix"
configure subdirectory -DRIRAVIDER_SOURCE_DIR="$top"

pcdir=$(dirname "$(find "$prefix" -name riravider.pc)")
export PKG_CONFIG_PATH="$pcdir"
# shellcheck disable=SC2046,SC2086
$cc $cflags -o "$tmp/consumer-pc" "$src/consumer.c" $(pkg-config --cflags --libs riravider-malloc) \
    -Wl,-rpath,"$(pkg-config --variable=libdir riravider-malloc)" \
  || { echo "pkg-config: building the consumer failed" >&2; exit 1; }

for how in cmake pc subdirectory; do
  case $how in pc) program=$tmp/consumer-pc ;; *) program=$tmp/$how/consumer ;; esac
  status=0
  out=$(cd "$tmp" && ZULOG_LOGFILENAME="$tmp/$how.log" ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1 \
        "$@" "$program" 2>&1) || status=$?
  [ $status -eq 0 ] && [ "$out" = "on the debug heap" ] \
    || { echo "$how: the consumer ended with $status: $out" >&2; exit 1; }
  readelf -d "$program" | grep -q "NEEDED.*libriravider-malloc\.so\.[0-9]" \
    || { echo "$how: the consumer does not need libriravider-malloc by its SONAME" >&2; exit 1; }
done
echo "find_package, pkg-config and add_subdirectory consumers run on the debug heap"
