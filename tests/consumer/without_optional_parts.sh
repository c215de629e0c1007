#!/usr/bin/env bash
# Configures the project as on a machine with only what the library itself
# needs (the C++ toolchain): CMake is kept from finding the Vulkan headers,
# GNUstep Base, libpng, GoogleTest and Google Benchmark, and no part is asked
# for. Every optional part must then be off, the library must build and serve
# the C++ consumers, and the install must hold no Objective-C route, which the
# CMake package then reports missing.
# Usage: without_optional_parts.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

cmake -S "$source_dir" -B "$scratch/build" -DCMAKE_DISABLE_FIND_PACKAGE_Vulkan=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_GNUstepBase=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON >"$scratch/configure.log"
for part in LUNVARIS_BUILD_VULKAN LUNVARIS_BUILD_OBJC LUNVARIS_BUILD_EXAMPLES LUNVARIS_BUILD_BENCHMARKS BUILD_TESTING; do
  if ! grep -q "^$part:BOOL=OFF$" "$scratch/build/CMakeCache.txt"; then
    echo "$part is not off without what it needs" >&2
    exit 1
  fi
done
cmake --build "$scratch/build" --parallel 4 >/dev/null

"$here/run.sh" cxx "$scratch/build"

cmake --install "$scratch/build" --prefix "$scratch/prefix" >/dev/null
if find "$scratch/prefix" -name '*objc*' | grep .; then
  echo "the install holds Objective-C files although the route was left out" >&2
  exit 1
fi
mkdir "$scratch/wants-objc"
cat >"$scratch/wants-objc/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(WantsTheObjectiveCRoute LANGUAGES NONE)
find_package(LunvarisTexture 1 CONFIG REQUIRED COMPONENTS objc)
EOF
if cmake -S "$scratch/wants-objc" -B "$scratch/wants-objc/build" -DCMAKE_PREFIX_PATH="$scratch/prefix" \
  >"$scratch/wants-objc.log" 2>&1; then
  echo "find_package found the objc component in an install without it" >&2
  exit 1
fi
grep -q "LUNVARIS_BUILD_OBJC=OFF" "$scratch/wants-objc.log"
echo "without optional parts: all off; the library builds, installs and serves C++ consumers"
