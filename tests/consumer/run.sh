#!/usr/bin/env bash
# Installs the built library into a scratch prefix, then builds and runs the
# consumer against it, once through find_package and once through pkg-config.
set -euo pipefail
build_dir=$1
source_dir=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
libdir=$(dirname "$(find "$scratch/prefix" -name 'liblunvaris-texture.so' | head -n 1)")

cmake -S "$source_dir" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$scratch/cmake/consumer"

export PKG_CONFIG_PATH="$libdir/pkgconfig"
# The usual flag variables reach this build as they reach CMake's (a sanitizer build sets them).
# shellcheck disable=SC2046,SC2086
c++ ${CXXFLAGS:-} "$source_dir/consumer.cpp" -o "$scratch/pkg-config-consumer" \
  $(pkg-config --cflags --libs lunvaris-texture) ${LDFLAGS:-}
LD_LIBRARY_PATH="$libdir" "$scratch/pkg-config-consumer"
