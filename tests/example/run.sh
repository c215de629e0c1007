#!/usr/bin/env bash
# Runs the example host at a size with padded rows and checks its pictures.
set -euo pipefail
demo=$1
png_check=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$demo" --output "$scratch" 37 23
"$png_check" render-target "$scratch" 37 23
