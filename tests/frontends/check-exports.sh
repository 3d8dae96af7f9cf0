#!/bin/sh
# The shared object's dynamic symbol table defines exactly the names of the
# module's export table, nothing more and nothing less.
#   check-exports.sh <libriravider.so> <RIRAVIDER.def>
set -eu
so=$1
def=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Names of the EXPORTS section ("name @ordinal", comments after ';').
sed -n '/^EXPORTS/,$p' "$def" | sed 's/;.*//' \
  | awk 'NF >= 2 && $2 ~ /^@[0-9]+$/ { print $1 }' | sort >"$tmp/def"
# Every symbol the shared object defines for the dynamic linker.
nm -D --defined-only "$so" | awk '{ print $NF }' | sed 's/@.*//' | sort >"$tmp/so"

ndef=$(wc -l <"$tmp/def")
nso=$(wc -l <"$tmp/so")
echo "export table: $ndef names; dynamic symbol table: $nso defined names"
status=0
missing=$(comm -23 "$tmp/def" "$tmp/so")
extra=$(comm -13 "$tmp/def" "$tmp/so")
if [ -n "$missing" ]; then
  echo "exported in the table but not defined by the shared object:" >&2
  echo "$missing" | sed 's/^/  /' >&2
  status=1
fi
if [ -n "$extra" ]; then
  echo "defined by the shared object but not in the export table:" >&2
  echo "$extra" | sed 's/^/  /' >&2
  status=1
fi
[ "$ndef" -gt 0 ] || { echo "no names in $def" >&2; status=1; }
exit $status
