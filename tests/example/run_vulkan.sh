#!/usr/bin/env bash
# Runs the Vulkan example host under the Khronos validation layer at a size with
# padded rows and a height that is no multiple of four, in the device's own
# mode and then in the copy mode, forced, and checks every pixel of its
# pictures: the copy mode's triangle is the first run's, pixel for pixel (see
# demo_run.sh for what else fails or skips).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no Vulkan drawing here" "$1" 97 61
# A device of the renderer's own draws only where the texture is linear.
if grep -q "^texture mode  *linear$" "$scratch/output"; then
  [ "$(grep -c ' check  *passed' "$scratch/output")" -eq 2 ]
  "$2" vulkan-triangle "$scratch" 97 61 vulkan-triangle vulkan-triangle-own-device
else
  [ "$(grep -c ' check  *passed' "$scratch/output")" -eq 1 ]
  "$2" vulkan-triangle "$scratch" 97 61 vulkan-triangle
fi

run_demo "no Vulkan drawing here" "$1" --copy-mode 97 61
grep -q "^texture mode  *copy (forced)$" "$scratch/output"
grep -q "^own device  *not drawn: the texture is in copy mode" "$scratch/output"
[ "$(grep -c ' check  *passed' "$scratch/output")" -eq 1 ]
"$2" vulkan-triangle "$scratch" 97 61 vulkan-triangle-copy-mode
"$2" same-pixels "$scratch" 97 61 vulkan-triangle vulkan-triangle-copy-mode
# scripts/run-example compares the files themselves, which holds because the
# PNG writer puts the same pixels into the same bytes.
cmp "$scratch/vulkan-triangle.png" "$scratch/vulkan-triangle-copy-mode.png"
