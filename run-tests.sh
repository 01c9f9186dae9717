#!/usr/bin/env bash
# Builds and runs every test: the release build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzz targets for a
# bounded time, and the Windows executable under wine where the cross
# compiler and wine are installed.
#
# The end-to-end tests use UDP port 4040. Where it can (root, or user
# namespaces), this script runs them in a network namespace of their own, so
# that neither another program on the port nor other traffic can touch them.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc 2>/dev/null || echo 2)

isolated() {
    if unshare -n true 2>/dev/null; then
        unshare -n sh -c 'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec "$@"' isolated "$@"
    else
        "$@"
    fi
}

suite() {   # suite NAME BUILD_DIR CMAKE_ARGS...
    local name=$1 dir=$2
    shift 2
    echo "== $name"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && isolated ctest --output-on-failure --timeout 600)
}

suite "release build" build-test
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    suite "sanitizer build (ASan + UBSan)" build-sanitize -DECU_SANITIZE=ON -DECU_BUILD_BENCH=OFF

echo "== fuzzing"
if command -v clang++ >/dev/null; then
    fuzz/run.sh
elif [ -n "${CI:-}" ]; then
    echo "fuzzing needs clang++" >&2
    exit 1
else
    echo "skipped: fuzzing needs clang++"
fi

if [ -x windows/run-tests.sh ]; then
    echo "== Windows executable"
    isolated windows/run-tests.sh
fi
