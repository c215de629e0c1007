# Sourced by the run scripts: the Debian packages each command needs, the
# parts of the build it asks for, and the check that installs what is missing.

# Configuring and building the library: the C++ toolchain.
BUILD_PACKAGES=(cmake make g++)
# The example hosts: the Vulkan headers for the Vulkan device (it opens the
# loader at run time), libpng for their pictures, the shader compiler of the
# Vulkan renderer and volk, which loads its calls, Mesa's CPU Vulkan driver
# (lavapipe), so that the Vulkan device is there on any machine, libplacebo
# with pkg-config for the host that has libplacebo scale a chart on the shared
# device, EGL and the GLES headers for the GL renderer, with Mesa's EGL and
# its GL drivers (llvmpipe draws where there is no GPU), Qt Quick 6 with the
# QML modules its scene imports and the font its text is drawn in, mpv's
# library and FFmpeg's encoder and muxer libraries for the host that has mpv
# play a clip it makes, Cairo for the host that has Cairo draw shapes and
# text (in the same font), and FFmpeg's filter library too for the host that
# scales with scale_vulkan and encodes from the pixel buffer.
EXAMPLE_PACKAGES=("${BUILD_PACKAGES[@]}" libvulkan-dev libpng-dev glslang-tools libvulkan-volk-dev
  mesa-vulkan-drivers libplacebo-dev pkg-config libegl-dev libgles-dev libegl-mesa0 libgl1-mesa-dri
  qt6-base-dev qt6-declarative-dev qml6-module-qtquick qml6-module-qtqml-workerscript fonts-dejavu-core
  libmpv-dev libavcodec-dev libavformat-dev libavutil-dev libcairo2-dev)
EXAMPLE_PACKAGES+=(libavfilter-dev)
# Every part and the whole test suite: the example hosts (volk loads the Vulkan
# image tests' calls too), the Objective-C route and its hosts (GCC's
# Objective-C front end, GNUstep Base, Python 3), the consumer test's
# pkg-config, GoogleTest, the Khronos validation layer that checks the Vulkan
# device, the benchmarks, and, for the Qt Quick tests, Qt's private headers
# (its own textures are their reference) and its shader tools (the GL route's
# layer effect). GCC's sanitizer runtimes come with g++.
TEST_PACKAGES=("${EXAMPLE_PACKAGES[@]}" gobjc libgnustep-base-dev python3 pkg-config libgtest-dev
  vulkan-validationlayers libbenchmark-dev libyuv-dev qt6-base-private-dev qt6-shadertools-dev)
# The fuzzer: clang with its libFuzzer and sanitizer runtimes; it drives the
# Vulkan device too.
FUZZER_PACKAGES=("${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev libvulkan-dev mesa-vulkan-drivers)
# The example host and the Objective-C hosts of the tests under valgrind.
VALGRIND_PACKAGES=("${TEST_PACKAGES[@]}" valgrind)
# The library and its C++ suite for arm64 under qemu-user: the cross compiler,
# qemu-user, GoogleTest's sources to build for arm64, and the Vulkan headers.
ARM64_PACKAGES=("${BUILD_PACKAGES[@]}" g++-aarch64-linux-gnu qemu-user googletest libvulkan-dev)
# The format check: clang-format, which reads .clang-format.
FORMAT_PACKAGES=(clang-format)
# The benchmarks, and matplotlib for the picture that bench/ratios.py --plot draws.
BENCHMARK_PACKAGES=("${TEST_PACKAGES[@]}" python3-matplotlib)


# require_packages PACKAGE...: as root, names and installs the missing ones
# (refreshing the package lists first); otherwise prints the command to run
# and stops. Runs no apt-get at all when every package is there.
require_packages() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local install=(apt-get install -y --no-install-recommends "${missing[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing the missing Debian packages: ${missing[*]}"
    apt-get update -q && DEBIAN_FRONTEND=noninteractive "${install[@]}" -q
  else
    echo "Missing Debian packages. Install them as root with:" >&2
    echo "  sudo ${install[*]}" >&2
    exit 1
  fi
}
