#!/bin/sh
# The caller text of a block the C program allocated names the program, and
# its return address lies inside the allocating function as the program's
# symbol table gives it.
#   check-callsite.sh <frontends_c> [emulator...]
set -eu
exe=$1
shift
status=0
out=$("$@" "$exe" callsite) || status=$?
echo "$out"
[ $status -eq 0 ] || exit $status
caller=$(echo "$out" | sed -n 's/^CALLER //p')
func=$(echo "$out" | sed -n 's/^FUNCTION //p')
ret=$(echo "$caller" | sed -n 's/^RetEIP=\(0x[0-9a-f]*\) .*/\1/p')
module=$(echo "$caller" | awk '{ print $2 }')
object=$(echo "$caller" | awk '{ print $3 }')
[ -n "$ret" ] && [ -n "$func" ] || { echo "no caller text or function address" >&2; exit 1; }

name=$(basename "$exe")
if [ "$module" != "$name" ]; then
  echo "caller text names module '$module', not '$name'" >&2
  status=1
fi
echo "$object" | grep -Eq '^0x[0-9a-f]{4}:0x[0-9a-f]{8,}$' \
  || { echo "object and offset '$object' not in the form 0x%04x:%p" >&2; status=1; }

size=$(nm -S --defined-only "$exe" | awk '$4 == "allocateHere" { print $2 }')
[ -n "$size" ] || { echo "allocateHere is not in the symbol table" >&2; exit 1; }
if [ $((ret)) -lt $((func)) ] || [ $((ret)) -ge $((func + 0x$size)) ]; then
  echo "return address $ret lies outside allocateHere [$func, +0x$size)" >&2
  status=1
fi
exit $status
