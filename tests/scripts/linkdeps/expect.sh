#!/bin/sh
# Runs scripts/linkdeps with the arguments after the first two and passes
# when it exits with the status $1 and prints exactly $2 (none: nothing).
set -u
status=$1 expected=$2
[ "$expected" = none ] && expected=
shift 2
out=$(sh "$(dirname "$0")/../../../scripts/linkdeps" "$@")
rc=$?
printf '%s\n' "$out"
[ "$rc" -eq "$status" ] || { echo "exit status $rc, not $status" >&2; exit 1; }
[ "$out" = "$expected" ] || { echo "expected: $expected" >&2; exit 1; }
