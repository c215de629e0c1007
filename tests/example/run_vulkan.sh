#!/usr/bin/env bash
# Runs the Vulkan example host under the Khronos validation layer at a size with
# padded rows and a height that is no multiple of four, and checks every pixel
# of its pictures (see demo_run.sh for what else fails or skips).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no Vulkan drawing here" "$1" 97 61
[ "$(grep -c ' check  *passed' "$scratch/output")" -eq 2 ]
"$2" vulkan-triangle "$scratch" 97 61
