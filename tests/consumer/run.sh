#!/usr/bin/env bash
# Installs a built tree into a scratch prefix, then builds and starts, as programs
# outside the project, the consumer of one language through find_package and
# through pkg-config, and every README program of that language (```cpp or
# ```objc blocks with a main) with the README's compile line and warnings as errors;
# for C++ it runs the installed lunvaris-info too. No program gets
# LD_LIBRARY_PATH: each must find the library by its own rpath.
# Usage: run.sh cxx|objc BUILD_DIR
set -euo pipefail
language=$1
build_dir=$2
here=$(cd "$(dirname "$0")" && pwd)
# The README and the docs it sends readers to for whole programs.
readmes=("$here/../../README.md" "$here/../../docs/vulkan.md")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unset LD_LIBRARY_PATH

cmake --install "$build_dir" --prefix "$scratch/prefix" >/dev/null
pc_file=$(find "$scratch/prefix" -name 'lunvaris-texture.pc')
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc_file")

# readme_samples INFO_STRING SUFFIX: writes each README block of that kind that is a
# whole program (it has a main; the rest are fragments) to a file of its own and lists
# the files; the README has at least one.
readme_samples() {
  awk -v info="$1" -v stem="$scratch/readme-sample-" -v suffix="$2" '
    /^```/ { if (file != "") { close(file); file = "" } else if ($0 == "```" info) file = stem (++n) suffix; next }
    file != "" { print > file }' "${readmes[@]}"
  grep -L '^int main(' "$scratch"/readme-sample-*"$2" | xargs -r rm
  # A library built without the Vulkan device installs no Vulkan header.
  if [ ! -e "$scratch/prefix/include/LunvarisTexture/platform/VulkanImage.h" ]; then
    grep -l 'platform/VulkanImage.h' "$scratch"/readme-sample-*"$2" | xargs -r rm
  fi
  compgen -G "$scratch/readme-sample-*$2" || { echo "no \`\`\`$1 program in ${readmes[*]}" >&2; return 1; }
}

# The usual flag variables reach these builds as they reach CMake's (a sanitizer build sets them).
# shellcheck disable=SC2046,SC2086
case $language in
  cxx)
    cmake -S "$here/cxx" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
    cmake --build "$scratch/cmake" >/dev/null
    "$scratch/cmake/consumer"

    package=lunvaris-texture
    # The README's line, on C++23 (the package states C++20 or later, it does not pick one).
    c++ -std=c++23 -Wall -Wextra -Wpedantic -Werror ${CXXFLAGS:-} \
      -DEXPECTED_VERSION="\"$(pkg-config --modversion $package)\"" "$here/cxx/consumer.cpp" \
      -o "$scratch/pkg-config-consumer" $(pkg-config --cflags --libs $package) \
      -Wl,-rpath,"$(pkg-config --variable=libdir $package)" ${LDFLAGS:-}
    "$scratch/pkg-config-consumer"

    # The tool installed with the library finds it by its own run path too.
    "$scratch/prefix/bin/lunvaris-info" | grep -qx "library: $(pkg-config --modversion $package)"

    samples=$(readme_samples cpp .cpp)
    for sample in $samples; do
      c++ -std=c++20 -Wall -Wextra -Werror ${CXXFLAGS:-} "$sample" -o "${sample%.cpp}" \
        $(pkg-config --cflags --libs $package) -Wl,-rpath,"$(pkg-config --variable=libdir $package)" \
        ${LDFLAGS:-}
      "${sample%.cpp}"
    done
    ;;
  objc)
    # GCC's front end: CMake would pick clang, whose Objective-C is not GCC's runtime.
    OBJC=gcc cmake -S "$here/objc" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
    cmake --build "$scratch/cmake" >/dev/null
    "$scratch/cmake/consumer"

    package=lunvaris-texture-objc
    gcc -Wall -Wextra -Werror ${OBJCFLAGS:-} -DEXPECTED_VERSION="\"$(pkg-config --modversion $package)\"" \
      "$here/objc/consumer.m" -o "$scratch/pkg-config-consumer" $(pkg-config --cflags --libs $package) \
      -Wl,-rpath,"$(pkg-config --variable=libdir $package)" ${LDFLAGS:-}
    "$scratch/pkg-config-consumer"

    samples=$(readme_samples objc .m)
    for sample in $samples; do
      gcc -std=gnu11 -Wall -Wextra -Werror ${OBJCFLAGS:-} "$sample" -o "${sample%.m}" \
        $(pkg-config --cflags --libs $package) -Wl,-rpath,"$(pkg-config --variable=libdir $package)" \
        ${LDFLAGS:-}
      "${sample%.m}"
    done
    ;;
  *)
    echo "usage: $0 cxx|objc BUILD_DIR" >&2
    exit 2
    ;;
esac
