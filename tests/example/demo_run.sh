# Sourced by the example hosts' tests: run_demo SKIP_LINE DEMO ARGUMENTS... runs
# an example host under the Khronos validation layer with its pictures in
# $scratch and its output in $scratch/output, which it prints. Any validation
# message fails. Where the host says SKIP_LINE (the machine lacks what it draws
# with) the test is skipped (exit 77), unless LUNVARIS_TEST_REQUIRE_VULKAN is set.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
run_demo() {
  local skip_line=$1 demo=$2
  shift 2
  VK_INSTANCE_LAYERS=VK_LAYER_KHRONOS_validation "$demo" --output "$scratch" "$@" >"$scratch/output" 2>&1 || {
    cat "$scratch/output"
    exit 1
  }
  cat "$scratch/output"
  if grep -q "^$skip_line" "$scratch/output"; then
    [ -n "${LUNVARIS_TEST_REQUIRE_VULKAN:-}" ] && exit 1
    exit 77
  fi
  if grep -q "Validation" "$scratch/output"; then
    echo "the validation layer reported a problem" >&2
    exit 1
  fi
}
