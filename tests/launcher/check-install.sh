#!/bin/sh
# Installs the build into a temporary prefix and runs programs with the
# installed launcher: it must preload the installed library by its SONAME,
# which must find the installed libriravider.so, and diagnose a double free;
# preloading the library by its unversioned name does the same.
#   check-install.sh <build dir> <probe> <double-free program> [emulator...]
set -eu
build=$1 probe=$2 doublefree=$3
shift 3
prefix=$(mktemp -d /tmp/riravider-install-XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
launcher="$prefix/bin/riravider"
[ -x "$launcher" ] || { echo "no launcher at $launcher" >&2; exit 1; }
for header in zubase.h quillock.h riravider.h; do
  [ -f "$prefix/include/$header" ] || { echo "header $header not installed" >&2; exit 1; }
done

preload=$("$@" "$launcher" "$probe" env LD_PRELOAD | sed -n 's/^LD_PRELOAD=//p')
case $preload in
  "$prefix"/*/libriravider-malloc.so.[0-9]*) ;;
  *) echo "LD_PRELOAD is '$preload', not the installed library under $prefix" >&2; exit 1 ;;
esac
ldd "$preload" | grep -q "libriravider\.so\.[0-9]* => $prefix/" \
  || { echo "the installed preload library does not find the installed libriravider.so:" >&2; ldd "$preload" >&2; exit 1; }

status=0
"$@" "$launcher" --no-prompt --no-break --log "$prefix/run.log" "$doublefree" 2>"$prefix/stderr" || status=$?
cat "$prefix/stderr"
[ $status -eq 0 ] || { echo "the double free ended with $status" >&2; exit 1; }
grep -q "QuillockFree: Bad pointer" "$prefix/run.log" \
  || { echo "no diagnosis in the installed run's log" >&2; cat "$prefix/run.log" >&2; exit 1; }
grep -q "riravider: log: $prefix/run.log" "$prefix/stderr" \
  || { echo "the launcher did not name its log" >&2; exit 1; }
status=0
env LD_PRELOAD="$(dirname "$preload")/libriravider-malloc.so" ZULOG_LOGFILENAME="$prefix/preload.log" \
    ZULOGMSG_VIO_MESSAGEBOX_DISABLED=1 QUILLOCK_BREAK_ON_BAD_POINTERS_DISABLED=1 \
    "$@" "$doublefree" 2>/dev/null || status=$?
[ $status -eq 0 ] || { echo "the double free preloaded by the unversioned name ended with $status" >&2; exit 1; }
grep -q "QuillockFree: Bad pointer" "$prefix/preload.log" \
  || { echo "no diagnosis when preloaded by the unversioned name" >&2; exit 1; }
echo "installed launcher, libraries and headers work from $prefix"
