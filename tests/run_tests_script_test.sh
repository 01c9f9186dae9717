#!/bin/sh
# Where no network namespace can be made, run-tests.sh stops before it
# builds or tests anything, and says how to go on. unshare is replaced by one
# that is always refused; cmake by one that fails, so that a run-tests.sh
# that went on regardless cannot start the whole suite from inside it.
# Then, with a namespace to be had, the failing step's output is shown in
# full and kept in the log directory.
#   run_tests_script_test.sh SOURCE_DIR SCRATCH_DIR
set -u
src=$1 bin=$2
fail() { echo "$out"; echo "FAIL: $*"; exit 1; }
mkdir -p "$bin"
printf '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n' >"$bin/unshare"
printf '#!/bin/sh\necho "cmake called: $*"\nexit 1\n' >"$bin/cmake"
chmod +x "$bin/unshare" "$bin/cmake"

out=$(PATH="$bin:$PATH" ECU_REAL_NETWORK='' ECU_LOG_DIR="$bin/logs" "$src/run-tests.sh" </dev/null 2>&1)
status=$?
[ "$status" = 2 ] || fail "exit status $status, not 2"
echo "$out" | grep -q "cannot make a network namespace" || fail "no reason given"
echo "$out" | grep -q -- "--real-network" || fail "no word of --real-network"
echo "$out" | grep -q "cmake called" && fail "it went on to build"

# A namespace is granted (this unshare runs the command as it is); the
# configure step fails after a long output, all of which must be shown.
printf '#!/bin/sh\nshift\nexec "$@"\n' >"$bin/unshare"
printf '#!/bin/sh\nfor i in $(seq 1 300); do echo "configure line $i"; done\nexit 1\n' >"$bin/cmake"
out=$(PATH="$bin:$PATH" ECU_LOG_DIR="$bin/logs" "$src/run-tests.sh" </dev/null 2>&1)
status=$?
[ "$status" != 0 ] || fail "a failed step passed"
[ "$(echo "$out" | grep -c '^configure line')" = 300 ] || fail "the failed step's output is not shown in full"
grep -q "configure line 300" "$bin/logs/build-test-configure.log" || fail "no log kept"
echo "$out" | grep -Eq '^[0-9]{2}:[0-9]{2}:[0-9]{2} release build: configure and build \.\.\.$' ||
    fail "no line as the step starts"

# Steps that pass: each says when it starts and when it ends, with its time.
# (The fuzz step then fails for want of its targets, in a scratch directory.)
printf '#!/bin/sh\nexit 0\n' >"$bin/cmake"
printf '#!/bin/sh\necho "100%% tests passed, 0 tests failed out of 3"\n' >"$bin/ctest"
chmod +x "$bin/ctest"
out=$(PATH="$bin:$PATH" ECU_LOG_DIR="$bin/logs" FUZZ_BUILD_DIR="$bin/fuzz" "$src/run-tests.sh" </dev/null 2>&1)
for line in 'release build: configure and build \.\.\.' 'release build: built \([0-9]+m [0-9]{2}s\)' \
    'release build: tests \.\.\.' 'release build: 3 tests passed \([0-9]+m [0-9]{2}s\)'; do
    echo "$out" | grep -Eq "^[0-9]{2}:[0-9]{2}:[0-9]{2} $line\$" || fail "no line like: $line"
done
echo "stops without a network namespace, pointing to --real-network; a failed step is shown in full;"
echo "each step's start and end are shown with its time"
