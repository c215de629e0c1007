#!/usr/bin/env bash
# Runs the mpv example host under the Khronos validation layer at a size with
# padded rows and an odd height, and checks every pixel of its picture, the
# clip's last frame (see demo_run.sh for what else fails or skips: here, a
# machine whose texture GL cannot import, where the software API still runs).
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "OpenGL API  *not drawn" "$1" 97 61
grep -q "^software API  *passed" "$scratch/output"
grep -q "^OpenGL API  *passed" "$scratch/output"
# The host plays five frames and writes the last.
"$2" mpv-frame "$scratch" 97 61 4
