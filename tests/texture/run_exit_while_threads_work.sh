#!/usr/bin/env bash
# Runs the exit host many times on one kind of device, ending the process by a
# return from main and by exit() after pauses of several lengths; any run that
# does not end with status 0 (a crash, a hang past its deadline) fails.
# Usage: run_exit_while_threads_work.sh HOST software|vulkan [RUNS]
# Exit 77 (skipped): the machine has no such device (unless LUNVARIS_TEST_REQUIRE_VULKAN).
set -uo pipefail
host=$1
kind=$2
runs=${3:-24}
failures=0
for ((run = 0; run < runs; ++run)); do
  for way in return exit; do
    pause=$(( (run % 8) * 2500 ))
    timeout 60 "$host" "$kind" "$way" "$pause"
    status=$?
    if [ "$status" -eq 77 ] && [ -z "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ]; then
      echo "no $kind device here"
      exit 77
    fi
    if [ "$status" -ne 0 ]; then
      echo "run $run ($way after ${pause} us): status $status"
      failures=$((failures + 1))
    fi
  done
done
echo "$failures of $((runs * 2)) runs on the $kind device did not end with status 0"
[ "$failures" -eq 0 ]
