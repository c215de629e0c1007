#!/usr/bin/env bash
# Runs the device-choice host on this machine as it is, or with its Vulkan
# loader hidden, or with a loader that finds no driver, and checks the choice
# and that the host's output is its own two lines and nothing else.
# Usage: run_device_choice.sh HOST as-is|without-loader|without-driver
# Exit 77 (skipped): the loader cannot be hidden here (no user namespaces), or
# the machine has no Vulkan device to choose (unless LUNVARIS_TEST_REQUIRE_VULKAN).
set -euo pipefail
host=$1
case=$2
unset VK_INSTANCE_LAYERS
case "$case" in
  as-is)
    output=$("$host")
    if [ "$output" != $'device: vulkan\ntarget: works' ]; then
      if [ "$output" = $'device: software\ntarget: works' ] && [ -z "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ]; then
        echo "no Vulkan device here"
        exit 77
      fi
      printf 'unexpected output:\n%s\n' "$output" >&2
      exit 1
    fi ;;
  without-loader)
    # awk reads to the end: leaving early would kill ldconfig with SIGPIPE, a failure under pipefail.
    loader=$(/sbin/ldconfig -p | awk '$1 == "libvulkan.so.1" && !found { print $NF; found = 1 }')
    [ -n "$loader" ] || { echo "no Vulkan loader here to hide"; exit 77; }
    # A mount namespace of the host's own, in which the loader is an empty file.
    if ! unshare --user --map-root-user --mount true 2>/dev/null; then
      echo "user and mount namespaces are not available here"
      exit 77
    fi
    output=$(unshare --user --map-root-user --mount sh -c 'mount --bind /dev/null "$1" && exec "$2"' sh "$loader" "$host")
    [ "$output" = $'device: software\ntarget: works' ] || { printf 'unexpected output:\n%s\n' "$output" >&2; exit 1; } ;;
  without-driver)
    output=$(VK_DRIVER_FILES=/nonexistent/icd.json VK_ICD_FILENAMES=/nonexistent/icd.json "$host")
    [ "$output" = $'device: software\ntarget: works' ] || { printf 'unexpected output:\n%s\n' "$output" >&2; exit 1; } ;;
  *)
    echo "usage: $0 HOST as-is|without-loader|without-driver" >&2
    exit 2 ;;
esac
echo "$output"
