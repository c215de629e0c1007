#!/usr/bin/env bash
# Runs the GL example host with the Khronos validation layer on the Vulkan side
# at a size with padded rows and a height that is no multiple of four, and
# checks every pixel of its picture (see demo_run.sh for what else fails or
# skips: here, a machine without a Vulkan device that exports memory).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no GL drawing here" "$1" 97 61
grep -q "^drawn by  *OpenGL ES" "$scratch/output"
[ "$(grep -c ' check  *passed' "$scratch/output")" -eq 2 ]
"$2" gl-drawn "$scratch" 97 61
