#!/usr/bin/env bash
# Runs the GL example host with the Khronos validation layer on the Vulkan side
# at a size with padded rows and a height that is no multiple of four, and
# checks its picture. Any validation message fails. Where the machine has no
# Vulkan device that exports memory the test is skipped (exit 77), unless
# LUNVARIS_TEST_REQUIRE_VULKAN is set.
set -euo pipefail
demo=$1
png_check=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation "$demo" --output "$scratch" 97 61 >"$scratch/output" 2>&1 || {
  cat "$scratch/output"
  exit 1
}
cat "$scratch/output"
if grep -q "^no GL drawing here" "$scratch/output"; then
  [ -n "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ] && exit 1
  exit 77
fi
if grep -q "Validation" "$scratch/output"; then
  echo "the validation layer reported a problem" >&2
  exit 1
fi
grep -q "^drawn by  *OpenGL ES" "$scratch/output"
[ "$(grep -c ' check  *passed' "$scratch/output")" -eq 2 ]
"$png_check" gl-drawn "$scratch" 97 61
