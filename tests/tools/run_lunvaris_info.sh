#!/usr/bin/env bash
# Runs lunvaris-info with a target it makes and one it must refuse, on a
# machine set up one way, and checks what its lines say: on lavapipe (the
# loader given Mesa's CPU driver alone), with a loader that finds no driver,
# without a loader, or under an address-space limit too small for a driver.
# Usage: run_lunvaris_info.sh TOOL on-lavapipe|without-driver|without-loader|under-address-space-limit
# Exit 77 (skipped): lavapipe is not installed, or the loader cannot be hidden
# here (no user namespaces); on-lavapipe fails instead where
# LUNVARIS_TEST_REQUIRE_VULKAN is set.
set -euo pipefail
tool=$1
case=$2
unset VK_INSTANCE_LAYERS

# Fails unless the output has a line matching the extended regular expression.
output=""
expect() {
  grep -qxE -- "$1" <<<"$output" || { printf 'no line "%s" in:\n%s\n' "$1" "$output" >&2; exit 1; }
}
# Runs the tool as "$@" says (the tool's own arguments last), expecting its status.
run() {
  local status=$1
  shift
  set +e
  output=$("$@")
  local got=$?
  set -e
  [ "$got" -eq "$status" ] || { printf 'status %s, not %s:\n%s\n' "$got" "$status" "$output" >&2; exit 1; }
}

# Every line but the library's own for the refused target is "name: value".
limits() {
  expect 'largest texture: ([0-9]+) x \1'
  expect 'mappings: [0-9]+ in use of vm\.max_map_count [0-9]+; targets leave 64 of them free'
  expect 'address space: .+'
  expect 'memory cgroup: .+'
  expect 'descriptors: [0-9]+ free of RLIMIT_NOFILE [0-9]+; targets leave [0-9]+ of them to the host'
  if grep -vxE '[a-z][a-z0-9 ]*: .+|Error (allocating pixel buffer|creating texture from image)' <<<"$output"; then
    echo "lines of another form (above)" >&2
    exit 1
  fi
}

# A refused size on the device the machine gives: the reason names it.
refused_size() {
  run 1 "$@" "$tool" 16385 16
  expect 'Error creating texture from image'
  expect 'render target: 16385 x 16 refused'
  expect "latest texture refused: 16385 x 16: larger than the device's largest texture, 16384 x 16384"
}

on_software() {
  run 0 "$@" "$tool"
  expect 'device: software'
  expect "vulkan device: not taken: $reason"
  ! grep -q '^vulkan driver' <<<"$output" || { echo "a driver on the software device" >&2; exit 1; }
  expect 'workarounds: none'
  limits
  refused_size "$@"
}

case "$case" in
  on-lavapipe)
    icd=$(compgen -G '/usr/share/vulkan/icd.d/lvp_icd.*.json' | head -n 1 || true)
    if [ -z "$icd" ]; then
      [ -z "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ] || { echo "lavapipe is not installed" >&2; exit 1; }
      echo "lavapipe is not installed here"
      exit 77
    fi
    run 0 env VK_DRIVER_FILES="$icd" "$tool" 64 64
    expect 'render target: 64 x 64 made'
    expect 'library: [0-9]+\.[0-9]+\.[0-9]+'
    expect 'device: vulkan'
    expect 'vulkan device: llvmpipe .*, a CPU device'
    expect 'vulkan driver: llvmpipe, Mesa .+'
    expect 'vulkan driver id: 13'
    expect 'vulkan conformance: [0-9]+\.[0-9]+\.[0-9]+\.[0-9]+'
    expect 'vulkan version: 1\.2 \(the device offers 1\.[0-9]+\.[0-9]+\)'
    # Debian 12's lavapipe (Mesa 22.3) needs its one; another release may need none.
    case "$output" in
      *"vulkan driver: llvmpipe, Mesa 2"[23].*) expect 'workarounds: semaphore-destroy-waits-for-submit-thread' ;;
      *) expect 'workarounds: .+' ;;
    esac
    expect "texture mode: linear: it draws into linear images and its memory is the CPU's; pixel buffers get memory it makes and exports"
    expect "pixel buffer memory: the device's own, which it exports as an opaque fd .+"
    expect 'instance extensions: .+'
    expect 'device extensions: VK_EXT_external_memory_host(, VK_[A-Za-z0-9_]+)*'
    expect 'device features: .*timelineSemaphore.*'
    # The target's memory, held while the tool describes the device.
    expect 'device memory allocations: 1 of [0-9]+ \(maxMemoryAllocationCount\)'
    limits
    refused_size env VK_DRIVER_FILES="$icd" ;;
  without-driver)
    reason='vkCreateInstance: VK_ERROR_INCOMPATIBLE_DRIVER'
    on_software env VK_DRIVER_FILES=/nonexistent/icd.json VK_ICD_FILENAMES=/nonexistent/icd.json ;;
  without-loader)
    # awk reads to the end: leaving early would kill ldconfig with SIGPIPE, a failure under pipefail.
    loader=$(/sbin/ldconfig -p | awk '$1 == "libvulkan.so.1" && !found { print $NF; found = 1 }')
    [ -n "$loader" ] || { echo "no Vulkan loader here to hide"; exit 77; }
    # A mount namespace of the tool's own, in which the loader is an empty file.
    if ! unshare --user --map-root-user --mount true 2>/dev/null; then
      echo "user and mount namespaces are not available here"
      exit 77
    fi
    reason='no Vulkan loader \(libvulkan\.so\.1\)'
    on_software unshare --user --map-root-user --mount sh -c 'mount --bind /dev/null "$1" && shift && exec "$@"' \
      sh "$loader" ;;
  under-address-space-limit)
    # 512 MiB: room for targets, none for a driver (the library asks 1 GiB).
    reason="the process's limits leave no room for a Vulkan driver \(1 GiB of address space and 128 MiB of memory\)"
    on_software sh -c 'ulimit -v 524288 && exec "$@"' sh
    expect 'address space: RLIMIT_AS 512 MiB, [0-9]+ MiB in use; targets leave 16 MiB of it free' ;;
  *)
    echo "usage: $0 TOOL on-lavapipe|without-driver|without-loader|under-address-space-limit" >&2
    exit 2 ;;
esac
echo "$output"
