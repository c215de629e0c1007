# Sourced by the run scripts: makes sure the Debian packages they need are there.
# As root it installs what is missing (once); otherwise it prints the command to run.

require_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing missing Debian packages: ${missing[*]}"
    apt-get update -q &&
      DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  else
    echo "Missing Debian packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
}

# What configuring and building the project needs: the libraries (the
# Objective-C route too), the example host, the tests and the benchmarks; and
# what .ci/run's checks use: clang with its sanitizer and libFuzzer runtimes, and
# valgrind; the Vulkan headers, the shader compiler of the example renderer,
# and Mesa's CPU Vulkan driver (lavapipe) with the Khronos validation layer, so
# that the Vulkan device is there and checked on any machine. (GCC's sanitizer
# runtimes come with g++.)
PACKAGES=(cmake make g++ pkg-config python3 libpng-dev gobjc libgnustep-base-dev
  libgtest-dev libbenchmark-dev libyuv-dev clang libclang-rt-14-dev valgrind
  libvulkan-dev glslang-tools mesa-vulkan-drivers vulkan-validationlayers)

# Configures build/ once; later runs only rebuild. Extra arguments go to CMake
# and make it configure again.
configure_build() {
  if [ ! -f build/CMakeCache.txt ] || [ $# -gt 0 ]; then
    cmake -S . -B build "$@"
  fi
}

# What scripts/run-arm64 needs: the cross compiler, qemu-user to run what it
# makes, and GoogleTest's sources to build the suite for arm64.
ARM64_PACKAGES=(cmake make g++-aarch64-linux-gnu qemu-user googletest)

# What bench/ratios.py --plot needs (scripts/run-benchmarks).
PLOT_PACKAGES=(python3-matplotlib)
