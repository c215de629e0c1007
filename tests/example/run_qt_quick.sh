#!/usr/bin/env bash
# Runs the Qt Quick example host under the Khronos validation layer at a size
# with padded rows, and checks its last frame (see demo_run.sh for what else
# fails or skips).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no Qt Quick drawing here" "$1" 211 97
grep -q "^Qt Quick drew 60 of 60 .*: passed" "$scratch/output"
"$2" qt-quick "$scratch" 211 97
