#!/usr/bin/env bash
# Passes only if LeakSanitizer reports the planted leak of a read-back made on
# the Vulkan device, in the environment the sanitizer run gives every test.
set -uo pipefail
output=$("$1" 2>&1)
status=$?
if [ "$status" -eq 3 ]; then
  echo "the target was not made on the Vulkan device"
  exit 1
fi
if [ "$status" -ne 0 ] && grep -q "LeakSanitizer: detected memory leaks" <<<"$output" &&
  grep -q "getTextureBytes" <<<"$output"; then
  echo "the planted leak was reported"
  exit 0
fi
printf 'the planted leak was not reported (exit %s):\n%s\n' "$status" "$output" >&2
exit 1
