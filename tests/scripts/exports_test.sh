#!/usr/bin/env bash
# The library's public version node holds the API only: every test hook, and
# every symbol of the library's own namespace, is under the private node.
# Usage: exports_test.sh LIBRARY
set -euo pipefail
symbols=$(nm -DC --with-symbol-versions --defined-only "$1")
public=$(grep '@@LUNVARIS_TEXTURE_1$' <<<"$symbols" || true)
[ -n "$public" ] || { echo "no symbol in the public node LUNVARIS_TEXTURE_1" >&2; exit 1; }
if grep -E 'ForTesting|lunvaris::' <<<"$public"; then
  echo "test hooks or internals in the public node (above)" >&2
  exit 1
fi
grep -q 'forceStatusForTesting.*@@LUNVARIS_TEXTURE_PRIVATE$' <<<"$symbols" ||
  { echo "the test hooks are not under LUNVARIS_TEXTURE_PRIVATE" >&2; exit 1; }
echo "public node: $(wc -l <<<"$public") symbols, no test hook"
