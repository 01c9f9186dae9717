#!/usr/bin/env bash
# Measures the responder against the bare recvfrom/sendto loop.
#
#   bench/run.sh [BUILD_DIR]      (default BUILD_DIR: build-bench, Release)
#
# Builds what it needs, then runs everything in a network namespace of its
# own, so port 4040 of the machine is left alone. Each of PAIRS rounds starts
# the responder and the bare loop one after the other (the order
# alternates), each pinned to CPU 1, with a
# pseudo-terminal as its controlling terminal and standard output to a file;
# the load generator runs on CPU 0 with 64 requests in flight (throughput)
# and then 1 (latency). It prints the medians of the per-round ratios to the
# bare loop, then heap allocations per datagram, system calls per datagram
# under load (strace -c) and peak RSS. It reports; it never fails on a time.
#
# Tunables (environment): PAIRS=7 COUNT64=200000 COUNT1=20000 STRACE_COUNT=50000
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench}")
PAIRS=${PAIRS:-7}
COUNT64=${COUNT64:-200000}
COUNT1=${COUNT1:-20000}
STRACE_COUNT=${STRACE_COUNT:-50000}
WARMUP=2000

if [ -z "${ECU_BENCH_INSIDE:-}" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j2 --target External_Control_UDP bare_responder load_generator \
        pty_launch alloc_counter >/dev/null
    if ! command -v strace >/dev/null; then
        echo "strace is missing: apt-get install -y strace" >&2
        exit 2
    fi
    export ECU_BENCH_INSIDE=1 PAIRS COUNT64 COUNT1 STRACE_COUNT
    # A user who is not root gets the namespace inside a user namespace.
    ns=-n
    [ "$(id -u)" -eq 0 ] || ns=-rn
    exec unshare "$ns" bash -c 'ip link set lo up && exec "$0" "$1"' "$0" "$build"
fi

responder=$build/External_Control_UDP
bare=$build/bench/bare_responder
gen=$build/bench/load_generator
launch=$build/bench/pty_launch
counter_lib=$build/bench/liballoc_counter.so
work=$(mktemp -d /tmp/ecu-bench-XXXXXX)
launcher_pid=
trap '[ -n "$launcher_pid" ] && kill -TERM "$launcher_pid" 2>/dev/null; rm -rf "$work"' EXIT

# start NAME PROGRAM [LAUNCHER OPTIONS...]: starts PROGRAM pinned to CPU 1
# and waits for its ready line; sets launcher_pid and program_pid.
start() {
    local name=$1 program=$2
    shift 2
    rm -f "$work/$name.out" "$work/pid"
    taskset -c 1 "$launch" --pid-file "$work/pid" "$@" "$work/$name.out" "$program" \
        >"$work/$name.launch" &
    launcher_pid=$!
    for _ in $(seq 250); do
        grep -q 'ready to receive' "$work/$name.out" 2>/dev/null && break
        sleep 0.02
    done
    grep -q 'ready to receive' "$work/$name.out" || { echo "$name did not start" >&2; exit 1; }
    program_pid=$(cat "$work/pid")
}

# stop: ends the program by SIGTERM; sets rss to its peak RSS in KiB, read
# from the program itself (VmHWM) just before: the rusage of a child also
# counts what the launcher's copy held before exec.
stop() {
    rss=$(sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$program_pid/status")
    kill -TERM "$launcher_pid"
    wait "$launcher_pid" || true
    launcher_pid=
}

field() {   # field NAME LINE
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p; s/^$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -n 1
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure NAME PROGRAM ROUND: one instance, throughput then latency.
measure() {
    local name=$1 program=$2 round=$3 w64 w1 writes lines expected
    start "$name" "$program"
    writes=$(sed -n 's/^syscw: //p' "/proc/$program_pid/io")
    w64=$(taskset -c 0 "$gen" --window 64 --count "$COUNT64" --warmup "$WARMUP" --seconds 60 || true)
    writes=$(( $(sed -n 's/^syscw: //p' "/proc/$program_pid/io") - writes ))   # during W=64
    w1=$(taskset -c 0 "$gen" --window 1 --count "$COUNT1" --warmup "$WARMUP" --seconds 60 || true)
    stop
    lines=$(wc -l <"$work/$name.out")
    expected=$((1 + 2 * WARMUP + COUNT64 + COUNT1))
    echo "$name $round $(field replies_per_s "$w64") $(field p50_us "$w1") $(field p99_us "$w1") \
$(field p999_us "$w1") $rss $(( $(field lost "$w64") + $(field lost "$w1") )) $(( $(field bad "$w64") + $(field bad "$w1") )) \
$writes $lines $expected" >>"$work/results"
    printf '  %-9s W=64 %8s/s   W=1 p50 %6s us  p99 %6s us  p99.9 %6s us  rss %5s KiB  lost %s\n' \
        "$name" "$(field replies_per_s "$w64")" "$(field p50_us "$w1")" "$(field p99_us "$w1")" \
        "$(field p999_us "$w1")" "$rss" "$(( $(field lost "$w64") + $(field lost "$w1") ))"
}

echo "responder: $responder"
echo "bare loop: $bare"
echo "$PAIRS rounds; W=64: $COUNT64 requests, W=1: $COUNT1 requests, each after $WARMUP warm-up"
for round in $(seq "$PAIRS"); do
    echo "round $round"
    if [ $((round % 2)) -eq 1 ]; then
        measure responder "$responder" "$round"
        measure bare "$bare" "$round"
    else
        measure bare "$bare" "$round"
        measure responder "$responder" "$round"
    fi
done

# Per-round ratio of column COL, responder over bare; then its median.
ratio() {
    awk -v c="$1" '{ v[$1, $2] = $c; r[$2] = 1 } END { for (k in r) if (v["bare", k] > 0) print v["responder", k] / v["bare", k] }' \
        "$work/results" | median
}
raw() {
    awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/results" | median
}
verdict() {   # verdict VALUE OP LIMIT
    awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == ">=") ? v >= l : v <= l; print ok ? "meets" : "MISSES" }'
}

tput_ratio=$(ratio 3)
p50_ratio=$(ratio 4)
p99_ratio=$(ratio 5)
p999_ratio=$(ratio 6)
rss_ratio=$(ratio 7)

echo
echo "== medians of $PAIRS side-by-side rounds (responder / bare loop) =="
printf '%-26s %12s %12s %8s  %s\n' "" responder "bare loop" ratio target
printf '%-26s %12s %12s %8.3f  >= 0.93 %s\n' "W=64 replies/s" "$(raw responder 3)" "$(raw bare 3)" "$tput_ratio" "$(verdict "$tput_ratio" '>=' 0.93)"
printf '%-26s %12s %12s %8.3f  <= 1.05 %s\n' "W=1 p50 round trip (us)" "$(raw responder 4)" "$(raw bare 4)" "$p50_ratio" "$(verdict "$p50_ratio" '<=' 1.05)"
printf '%-26s %12s %12s %8.3f  <= 1.10 %s\n' "W=1 p99 round trip (us)" "$(raw responder 5)" "$(raw bare 5)" "$p99_ratio" "$(verdict "$p99_ratio" '<=' 1.10)"
printf '%-26s %12s %12s %8.3f\n' "W=1 p99.9 round trip (us)" "$(raw responder 6)" "$(raw bare 6)" "$p999_ratio"
printf '%-26s %12s %12s %8.3f  <= 1.30 %s\n' "peak RSS (KiB)" "$(raw responder 7)" "$(raw bare 7)" "$rss_ratio" "$(verdict "$rss_ratio" '<=' 1.3)"
awk '{ lost += $8; bad += $9 } END { printf "lost replies %d, wrong replies %d (all rounds)\n", lost, bad }' "$work/results"
awk -v n="$((COUNT64 + WARMUP))" '$1 == "responder" { d += n; w += $10; if ($11 != $12) short++ }
     END { printf "responder output: %s\n", short ? short " runs with lines missing" : "every answered datagram has its line"
           printf "W=64 without a tracer: %.4f writes per datagram, each after one empty receive: about %.3f system calls per datagram\n", w / d, 2 + 2 * w / d }' "$work/results"

echo
echo "== heap allocations per datagram (LD_PRELOAD counter) =="
head -c 8 /dev/zero >"$work/allocs"
export ALLOC_COUNT_FILE=$work/allocs
for name in responder bare; do
    program=$responder
    [ "$name" = bare ] && program=$bare
    start "$name" "$program" --preload "$counter_lib"
    before=$(od -An -tu8 "$work/allocs" | tr -d ' ')
    taskset -c 0 "$gen" --window 64 --count "$COUNT64" --warmup 0 --seconds 60 >/dev/null || true
    after=$(od -An -tu8 "$work/allocs" | tr -d ' ')
    stop
    awk -v a="$before" -v b="$after" -v n="$COUNT64" -v name="$name" \
        'BEGIN { printf "%-10s %d at start-up, %d during %d datagrams: %.4f per datagram\n", name, a, b - a, n, (b - a) / n }'
    head -c 8 /dev/zero >"$work/allocs"
done
unset ALLOC_COUNT_FILE

echo
echo "== system calls per datagram under load (strace -c -f, attached after start-up) =="
for name in responder bare; do
    program=$responder
    [ "$name" = bare ] && program=$bare
    start "$name" "$program"
    strace -c -f -p "$program_pid" -o "$work/strace.$name" 2>"$work/strace.$name.err" &
    tracer=$!
    for _ in $(seq 250); do
        grep -q attached "$work/strace.$name.err" && break
        sleep 0.02
    done
    out=$(taskset -c 0 "$gen" --window 64 --count "$STRACE_COUNT" --warmup 0 --seconds 120 || true)
    kill -INT "$tracer"
    wait "$tracer" || true
    stop
    replies=$(field replies "$out")
    awk -v n="$replies" -v name="$name" '
        $NF == "total" { total = $4 }
        $1 ~ /^[0-9.]+$/ && $NF != "total" { calls = calls sprintf(" %s %s", $NF, $4) }
        END { printf "%-10s %.4f per datagram (%d calls for %d datagrams:%s)\n", name, total / n, total, n, calls }' \
        "$work/strace.$name"
done
