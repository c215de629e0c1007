#!/usr/bin/env bash
# Runs the libplacebo example host under the Khronos validation layer and checks
# that it wrote its picture (see demo_run.sh for what else fails or skips).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no Vulkan drawing here" "$1" 211 97
grep -q "on the shared device: passed" "$scratch/output"
[ -s "$scratch/placebo-scaled.png" ]
