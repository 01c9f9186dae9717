#!/bin/sh
# Builds the fuzz targets with clang++ and runs each for a bounded time.
#
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build-fuzz at the top)
#
# Inputs found along the way are kept in <build>/fuzz/found-<target>, next to
# any crashing input (crash-*), so the seed corpus here stays as committed.
# Exits non-zero on the first target that fails.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets="key_decoder request_summary"

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DECU_BUILD_FUZZ=ON -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=OFF >/dev/null
for t in $targets; do
    cmake --build "$build" --target "fuzz_$t" -j2
done

for t in $targets; do
    found="$build/fuzz/found-$t"
    mkdir -p "$found"
    echo "fuzz_$t: $seconds s"
    "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/fuzz/" "$found" "$root/fuzz/corpus/$t"
done
