#!/usr/bin/env bash
# Checks require_packages from scripts/packages.sh with dpkg-query, id and apt-get
# replaced by stand-ins on PATH (nothing is installed): with every package there
# it runs no apt-get at all; as root it names what is missing before it refreshes
# the lists and installs just that; otherwise it prints the exact install line,
# installs nothing and fails.
# Usage: require_packages_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

mkdir "$scratch/bin"
# dpkg-query -W -f=... PACKAGE: installed when PACKAGE is in $INSTALLED.
cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
for package in $INSTALLED; do
  [ "$package" = "${!#}" ] && { printf 'install ok installed'; exit 0; }
done
exit 1
EOF
cat >"$scratch/bin/id" <<'EOF'
#!/usr/bin/env bash
echo "$USER_ID"
EOF
# Every call shows in the output, where it falls between the script's own lines.
cat >"$scratch/bin/apt-get" <<'EOF'
#!/usr/bin/env bash
echo "apt-get $*"
EOF
chmod +x "$scratch/bin/"*

# run USER_ID INSTALLED PACKAGE...: require_packages in a shell of its own; output
# in $scratch/out, status in $status.
run() {
  USER_ID=$1 INSTALLED=$2 PATH="$scratch/bin:$PATH" bash -c \
    'source "$0/scripts/packages.sh" && require_packages "${@}"' "$source_dir" "${@:3}" \
    >"$scratch/out" 2>&1
  status=$?
}

run 0 "cmake g++" cmake g++
[ $status -eq 0 ] || fail "all present: status $status"
[ -s "$scratch/out" ] && fail "all present: printed or ran something: $(cat "$scratch/out")"

run 0 "cmake" cmake libpng-dev g++
expected="Installing the missing Debian packages: libpng-dev g++
apt-get update -q
apt-get install -y --no-install-recommends libpng-dev g++ -q"
[ $status -eq 0 ] || fail "as root: status $status"
[ "$(cat "$scratch/out")" = "$expected" ] || fail "as root: got
$(cat "$scratch/out")
expected
$expected"

run 1000 "cmake" cmake libpng-dev
[ $status -ne 0 ] || fail "not root: succeeded without the packages"
grep -q "^apt-get" "$scratch/out" && fail "not root: ran apt-get"
grep -qx "  sudo apt-get install -y --no-install-recommends libpng-dev" "$scratch/out" ||
  fail "not root: no exact install line in: $(cat "$scratch/out")"

[ $failures -eq 0 ] && echo "require_packages: all three cases behave"
exit $((failures > 0))
