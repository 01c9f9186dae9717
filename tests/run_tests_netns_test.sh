#!/bin/sh
# Where no network namespace can be made, run-tests.sh stops before it
# builds or tests anything, and says how to go on. unshare is replaced by one
# that is always refused; cmake by one that fails, so that a run-tests.sh
# that went on regardless cannot start the whole suite from inside it.
#   run_tests_netns_test.sh SOURCE_DIR SCRATCH_DIR
set -u
src=$1 bin=$2
fail() { echo "$out"; echo "FAIL: $*"; exit 1; }
mkdir -p "$bin"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$bin/unshare"
printf '#!/bin/sh\necho "cmake called: $*"\nexit 1\n' >"$bin/cmake"
chmod +x "$bin/unshare" "$bin/cmake"

out=$(PATH="$bin:$PATH" ECU_REAL_NETWORK='' "$src/run-tests.sh" </dev/null 2>&1)
status=$?
[ "$status" = 2 ] || fail "exit status $status, not 2"
echo "$out" | grep -q "cannot make a network namespace" || fail "no reason given"
echo "$out" | grep -q -- "--real-network" || fail "no word of --real-network"
echo "$out" | grep -q "cmake called" && fail "it went on to build"
echo "stops without a network namespace, pointing to --real-network"
