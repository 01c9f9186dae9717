#!/bin/sh
# Builds the fuzz targets with clang++ and runs each for a bounded time,
# printing one line per target: runs, time, and the corpus it ended with.
#
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz at the top)
#
# Each target's whole output (libFuzzer's progress included) goes to
# <build>/fuzz/fuzz_<target>.log; on a failure everything but the progress
# lines is shown. Inputs found along the way are kept in
# <build>/fuzz/found-<target>, next to any crashing input (crash-*), so the
# seed corpus here stays as committed. Exits non-zero on the first target
# that fails.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets="key_decoder_tty request_summary"

mkdir -p "$build/fuzz"
build_log="$build/fuzz/build.log"
{
    cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DECU_BUILD_FUZZ=ON -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=OFF &&
        for t in $targets; do cmake --build "$build" --target "fuzz_$t" -j2 || exit 1; done
} >"$build_log" 2>&1 || {
    cat "$build_log"
    echo "fuzz targets: build failed (log: $build_log)" >&2
    exit 1
}

for t in $targets; do
    found="$build/fuzz/found-$t"
    log="$build/fuzz/fuzz_$t.log"
    mkdir -p "$found"
    if ! "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/fuzz/" \
        "$found" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
        # The report in full, without the progress lines (#<runs> ...).
        grep -v '^#[0-9]' "$log" || true
        echo "fuzz_$t: FAILED (whole log: $log)" >&2
        exit 1
    fi
    runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log")
    corpus=$(sed -n 's/.*DONE .* corp: \([0-9]*\)\/\([0-9]*\)b .*/\1 inputs, \2 bytes/p
                     s/.*DONE .* corp: \([0-9]*\)\/\([0-9]*[KMG]b\) .*/\1 inputs, \2/p' "$log")
    echo "fuzz_$t: ${runs:-? runs}, corpus ${corpus:-?}"
done
