#!/usr/bin/env bash
# Runs the libplacebo example host under the Khronos validation layer and checks
# that it wrote its picture. Any validation message fails. Where the machine has
# no Vulkan device the test is skipped (exit 77), unless
# LUNVARIS_TEST_REQUIRE_VULKAN is set.
set -euo pipefail
demo=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation "$demo" --output "$scratch" 211 97 >"$scratch/output" 2>&1 || {
  cat "$scratch/output"
  exit 1
}
cat "$scratch/output"
if grep -q "^no Vulkan drawing here" "$scratch/output"; then
  [ -n "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ] && exit 1
  exit 77
fi
if grep -q "Validation" "$scratch/output"; then
  echo "the validation layer reported a problem" >&2
  exit 1
fi
grep -q "on the shared device: passed" "$scratch/output"
[ -s "$scratch/placebo-scaled.png" ]
