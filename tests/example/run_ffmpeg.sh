#!/usr/bin/env bash
# Runs the FFmpeg example host under the Khronos validation layer and checks
# its picture (the chart as scale_vulkan scaled it) and its video: decoded
# back, every frame is the spinning triangle and all of them are the frames
# the host encoded (see demo_run.sh for what else fails or skips).
#   run_ffmpeg.sh DEMO PNG_CHECK VIDEO_CHECK
set -euo pipefail
source "$(dirname "$0")/demo_run.sh"
run_demo "no Vulkan drawing here" "$1" 211 97
grep -q "^scale_vulkan scaled a 48x48 chart to 211x97 from the texture: passed$" "$scratch/output"
"$2" ffmpeg-scaled "$scratch" 211 97 48
grep -q "^ffv1 encoded 60 frames of 211x97 from the pixel buffer: passed$" "$scratch/output"
digest=$(sed -n 's/^frames md5 \([0-9a-f]\{32\}\)$/\1/p' "$scratch/output")
"$3" spinning-triangle "$scratch/rendered.mkv" 211 97 60 "$digest"
