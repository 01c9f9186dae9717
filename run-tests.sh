#!/usr/bin/env bash
# Builds and runs every test: the release build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a
# bounded time, and the Windows executable under wine where the cross
# compiler and wine are installed. Prints a line as each step starts and one
# as it ends, with its time, and a last line saying what passed; the whole output of each step is kept in build-logs/
# (or ECU_LOG_DIR), and shown in full when the step fails.
#
# The end-to-end tests bind UDP port 4040 and forge datagrams through raw
# sockets, so they run in a network namespace of their own: `unshare -n`, or
# `unshare -rn` (inside a user namespace) where the first is refused. Where
# neither works the script stops, unless asked to use the machine's own
# network with --real-network (or ECU_REAL_NETWORK=1): then port 4040 must be
# free, and the forged-source tests are skipped where raw sockets are refused.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)
logs=${ECU_LOG_DIR:-$PWD/build-logs}   # where the steps' output is kept
mkdir -p "$logs"

real_network=${ECU_REAL_NETWORK:-}
for arg in "$@"; do
    case $arg in
    --real-network) real_network=1 ;;
    *)
        echo "usage: $0 [--real-network]" >&2
        exit 2
        ;;
    esac
done

netns=()
if unshare -n true 2>/dev/null; then
    netns=(unshare -n)
elif unshare -rn true 2>/dev/null; then
    netns=(unshare -rn)
elif [ -n "$real_network" ]; then
    echo "note: no network namespace here; the tests run on this machine's own network (port 4040 must be free)"
else
    cat >&2 <<'END'
run-tests.sh: cannot make a network namespace for the tests (neither `unshare -n` nor
`unshare -rn` is allowed here). Run as root, allow user namespaces
(sysctl kernel.unprivileged_userns_clone=1), or run the tests on this machine's own
network with `./run-tests.sh --real-network` (port 4040 must be free; the
forged-source tests are skipped where raw sockets are refused).
END
    exit 2
fi

# Runs a command in the tests' network namespace, with its loopback up.
isolated() {
    if [ ${#netns[@]} -gt 0 ]; then
        "${netns[@]}" sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' isolated "$@"
    else
        "$@"
    fi
}

# logged LOG COMMAND...: runs the command with its output to LOG; on failure
# shows LOG in full and fails.
logged() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        echo "FAILED: $* (log: $log)" >&2
        return 1
    fi
}

# "N tests passed" from a ctest log, with how many of them were skipped.
ctest_summary() {
    local passed skipped
    passed=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$1")
    skipped=$(grep -c '(Skipped)' "$1" || true)
    if [ "${skipped:-0}" -gt 0 ]; then
        echo "${passed:-?} tests passed, $skipped of them skipped"
    else
        echo "${passed:-?} tests passed"
    fi
}

join() {   # join ITEMS...: "a, b, c"
    local out=$1
    shift
    for item in "$@"; do out+=", $item"; done
    echo "$out"
}

# One line as each step starts and one as it ends, with the clock time and
# how long it took, so that a long quiet step is seen to be going on.
duration() {   # duration SECONDS: "1m 05s"
    printf '%dm %02ds' $(($1 / 60)) $(($1 % 60))
}
step_started=0
step_start() {   # step_start WHAT
    step_started=$SECONDS
    echo "$(date +%H:%M:%S) $1 ..."
}
step_end() {   # step_end RESULT
    echo "$(date +%H:%M:%S) $1 ($(duration $((SECONDS - step_started))))"
}

suite() {   # suite NAME BUILD_DIR CMAKE_ARGS...
    local name=$1 dir=$2
    shift 2
    step_start "$name: configure and build"
    logged "$logs/$dir-configure.log" cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    logged "$logs/$dir-build.log" cmake --build "$dir" -j "$jobs"
    step_end "$name: built"
    step_start "$name: tests"
    logged "$logs/$dir-test.log" isolated ctest --test-dir "$dir" --output-on-failure --timeout 600
    step_end "$name: $(ctest_summary "$logs/$dir-test.log")"
}

passed=()
skipped=()

suite "release build" build-test
passed+=(release)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite "sanitizer build (ASan + UBSan)" build-sanitize -DECU_SANITIZE=ON -DECU_BUILD_BENCH=OFF
passed+=(sanitizers)

if command -v clang++ >/dev/null; then
    # The programs, their tests and the tools that link their libraries,
    # built by the other compiler the README names, warnings as errors.
    step_start "clang++ build"
    logged "$logs/build-clang-configure.log" cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DECU_BUILD_TESTS=ON -DECU_BUILD_BENCH=ON -DCMAKE_CXX_FLAGS=-Werror
    logged "$logs/build-clang-build.log" cmake --build build-clang -j "$jobs"
    step_end "clang++ build: built"
    passed+=(clang++)
    step_start "fuzzing"
    fuzz/run.sh
    step_end "fuzzing: done"
    passed+=(fuzzers)
elif [ -n "${CI:-}" ]; then
    echo "the clang++ build and fuzzing need clang++" >&2
    exit 1
else
    echo "clang++ build and fuzzing: skipped, they need clang++"
    skipped+=("clang++ build and fuzzers (need clang++)")
fi

if [ -x tests/windows/run-tests.sh ]; then
    status=0
    step_start "Windows executable: cross-build, ZIP and tests under wine"
    isolated tests/windows/run-tests.sh || status=$?
    step_end "Windows executable: done"
    if [ "$status" -eq 77 ]; then
        skipped+=("Windows (needs g++-mingw-w64-x86-64 and wine)")
    elif [ "$status" -ne 0 ]; then
        exit "$status"
    else
        passed+=(Windows)
    fi
fi

echo "The whole run took $(duration "$SECONDS")."
summary="Passed: $(join "${passed[@]}")"
[ ${#skipped[@]} -eq 0 ] || summary+="; skipped: $(join "${skipped[@]}")"
[ ${#netns[@]} -gt 0 ] || summary+=" (on this machine's own network)"
echo "$summary."
