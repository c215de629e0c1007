#!/usr/bin/env bash
# Runs the planted-leaks host under a leak checker and passes only if the
# checker fails the run and reports both planted objects: the LunvarisTexture
# instance (allocated under plantLeakedTexture) and the read-back's NSData
# (under plantLeakedReadBack), each as an Objective-C object GNUstep allocated.
# Reads AddressSanitizer's and valgrind's reports alike.
# Usage: expect_planted_leaks.sh COMMAND [ARGUMENTS...]
set -uo pipefail
report=$(mktemp)
trap 'rm -f "$report"' EXIT

"$@" >/dev/null 2>"$report"
status=$?
if [ "$status" -eq 0 ]; then
  cat "$report" >&2
  echo "the leak check let the planted leaks pass (exit status 0)" >&2
  exit 1
fi

# One record per leak: its first line, then its allocation stack, up to a blank line.
missing=0
for planter in plantLeakedTexture plantLeakedReadBack; do
  if ! sed -E 's/^==[0-9]+== ?//' "$report" | awk -v planter="$planter" '
      /(Direct|Indirect) leak of|(definitely|indirectly) lost in loss record/ { inside = 1; allocated = 0; planted = 0; next }
      /^ *$/ { if (inside && allocated && planted) found = 1; inside = 0; next }
      inside && /NSAllocateObject/ { allocated = 1 }
      inside && $0 ~ planter { planted = 1 }
      END { if (inside && allocated && planted) found = 1; exit found ? 0 : 1 }'; then
    echo "no leak reported for the object allocated under $planter" >&2
    missing=1
  fi
done
if [ "$missing" -ne 0 ]; then
  cat "$report" >&2
  exit 1
fi
echo "both planted leaks reported"
