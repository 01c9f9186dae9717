#!/usr/bin/env bash
# The Windows executable under wine, against the bare recvfrom/sendto loop
# built for Windows and run the same way. Figures under wine are indicative
# only: every socket call also goes through wine's server.
#
#   bench/windows.sh [BUILD_DIR]      (default BUILD_DIR: build-windows-bench)
#
# Cross-builds both programs (mingw-w64), builds the Linux load generator in
# build-bench, then runs everything in a network namespace of its own with a
# wine prefix of its own (BUILD_DIR/wine-prefix). Each of PAIRS rounds starts
# the responder and the bare loop one after the other (the order
# alternates), each as a detached wine process with standard output to a
# file, the program and the wine server on CPU 1; the load generator runs on
# CPU 0 with 64 requests in flight. It prints the median of the per-round
# throughput ratios, then the socket calls per datagram under load of each
# program, counted from wine's own trace of its socket calls (WINEDEBUG=
# +winsock: one line per recvfrom, sendto and select as each is entered).
# It reports; it never fails on a time.
#
# Tunables (environment): PAIRS=5 COUNT=50000 TRACE_COUNT=20000
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-windows-bench}")
PAIRS=${PAIRS:-5}
COUNT=${COUNT:-50000}
TRACE_COUNT=${TRACE_COUNT:-20000}
WARMUP=2000
# The wine loader and server: as given, else on the PATH, else where Debian
# puts them.
wine=${ECU_WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}

if [ -z "${ECU_BENCH_INSIDE:-}" ]; then
    if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ ! -x "$wine" ]; then
        echo "needs g++-mingw-w64-x86-64 and wine64 (apt-get install)" >&2
        exit 2
    fi
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j2 --target External_Control_UDP bare_responder >/dev/null
    cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_BENCH=ON >/dev/null
    cmake --build "$root/build-bench" -j2 --target load_generator >/dev/null
    export ECU_BENCH_INSIDE=1 PAIRS COUNT TRACE_COUNT ECU_WINE="$wine"
    ns=-n
    [ "$(id -u)" -eq 0 ] || ns=-rn
    exec unshare "$ns" bash -c 'ip link set lo up && exec "$0" "$1"' "$0" "$build"
fi

responder=$build/External_Control_UDP.exe
bare=$build/bench/bare_responder.exe
gen=$root/build-bench/bench/load_generator
export WINEPREFIX=$build/wine-prefix WINEDEBUG=-all
wineserver=$(command -v wineserver || echo "$(dirname "$wine")/wineserver")
work=$(mktemp -d /tmp/ecu-winbench-XXXXXX)
program=
trap '[ -n "$program" ] && kill "$program" 2>/dev/null; "$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT

[ -d "$WINEPREFIX" ] || "$wine" wineboot -i >/dev/null 2>&1
# The server of this namespace, on the programs' CPU, for the whole run.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
taskset -c 1 "$wineserver" -p

# start NAME EXE [WINEDEBUG]: starts EXE on CPU 1 and waits for its ready line.
start() {
    rm -f "$work/$1.out"
    WINEDEBUG=${3:--all} taskset -c 1 "$wine" "$2" >"$work/$1.out" 2>"$work/$1.trace" </dev/null &
    program=$!
    for _ in $(seq 500); do
        grep -q 'ready to receive' "$work/$1.out" 2>/dev/null && return
        sleep 0.02
    done
    echo "$1 did not start" >&2
    exit 1
}

# stop: lets the program write out its lines while idle, then ends it.
stop() {
    sleep 1
    kill "$program"
    wait "$program" 2>/dev/null || true
    program=
}

field() {   # field NAME LINE
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2" | head -n 1
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo "responder: $responder"
echo "bare loop: $bare"
echo "wine: $("$wine" --version); $PAIRS rounds of $COUNT requests with 64 in flight, after $WARMUP"
: >"$work/results"
for round in $(seq "$PAIRS"); do
    if [ $((round % 2)) -eq 1 ]; then order="responder bare"; else order="bare responder"; fi
    for name in $order; do
        if [ "$name" = responder ]; then exe=$responder; else exe=$bare; fi
        start "$name" "$exe"
        line=$(taskset -c 0 "$gen" --window 64 --count "$COUNT" --warmup "$WARMUP" --seconds 120 || true)
        stop
        lines=$(wc -l <"$work/$name.out")
        echo "$name $round $(field replies_per_s "$line") $(( $(field lost "$line") + $(field bad "$line") )) $lines" \
            >>"$work/results"
        printf '  round %s %-9s W=64 %8s replies/s  lost or wrong %s  output lines %s\n' "$round" "$name" \
            "$(field replies_per_s "$line")" "$(( $(field lost "$line") + $(field bad "$line") ))" "$lines"
    done
done

ratio=$(awk '{ v[$1, $2] = $3; r[$2] = 1 } END { for (k in r) if (v["bare", k] > 0) print v["responder", k] / v["bare", k] }' \
    "$work/results" | median)
echo
echo "== under wine (indicative only) =="
printf 'W=64 throughput, responder / bare loop (median of %s per-round ratios): %.3f\n' "$PAIRS" "$ratio"
printf 'medians: responder %s replies/s, bare loop %s replies/s\n' \
    "$(awk '$1 == "responder" { print $3 }' "$work/results" | median)" \
    "$(awk '$1 == "bare" { print $3 }' "$work/results" | median)"

# Socket calls per datagram under load, from wine's trace of each call.
for name in responder bare; do
    if [ "$name" = responder ]; then exe=$responder; else exe=$bare; fi
    start "$name" "$exe" -all,+winsock
    taskset -c 0 "$gen" --window 64 --count "$TRACE_COUNT" --warmup 0 --seconds 120 >/dev/null || true
    stop
    recv=$(grep -c ':trace:winsock:WS2_recv_base socket' "$work/$name.trace" || true)
    send=$(grep -c ':trace:winsock:WS2_sendto socket' "$work/$name.trace" || true)
    sel=$(grep -c ':trace:winsock:select read' "$work/$name.trace" || true)
    awk -v n="$name" -v r="$recv" -v s="$send" -v x="$sel" -v d="$TRACE_COUNT" 'BEGIN {
        printf "socket calls per datagram, %-9s %.4f (recvfrom %d, sendto %d, select %d for %d datagrams)\n",
            n, (r + s + x) / d, r, s, x, d }'
done
