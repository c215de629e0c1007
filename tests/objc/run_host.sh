#!/usr/bin/env bash
# Runs a host and compares its standard output with the expected lines exactly.
# Fails on a non-zero exit, and on GNUstep's warning of an object autoreleased
# without a pool (which leaks).
# Usage: run_host.sh EXPECTED_OUTPUT COMMAND [ARGUMENTS...]
set -uo pipefail
expected=$1
shift
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$@" >"$scratch/stdout" 2>"$scratch/stderr"
status=$?
cat "$scratch/stderr" >&2
if [ "$status" -ne 0 ]; then
  echo "host exited with status $status" >&2
  exit 1
fi
if grep -q "autorelease called without pool" "$scratch/stdout" "$scratch/stderr"; then
  echo "an object was autoreleased without a pool" >&2
  exit 1
fi
if ! diff -u "$expected" "$scratch/stdout" >&2; then
  echo "standard output differs from $expected" >&2
  exit 1
fi
