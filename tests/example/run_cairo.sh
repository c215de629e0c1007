#!/usr/bin/env bash
# Runs the Cairo example host under the Khronos validation layer at a size with
# padded rows and an odd height, and checks its picture where the scene is
# opaque and of one colour (the host itself compares every pixel with what
# Cairo draws into a surface of its own). Any validation message fails.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation "$1" --output "$scratch" 97 61 >"$scratch/output" 2>&1 || {
  cat "$scratch/output"
  exit 1
}
cat "$scratch/output"
! grep -q "Validation" "$scratch/output"
grep -q "^picture check  *passed" "$scratch/output"
"$2" cairo-drawn "$scratch" 97 61
