#!/usr/bin/env bash
# Measures the responder against two bare loops that do nothing per datagram
# but receive and send:
#   bare     one recvfrom and one sendto per datagram (bench/bare_responder)
#   batched  one recvmmsg and one sendmmsg per batch, in the responder's own
#            slots (bench/bare_responder --batch)
# and, at steady rates, against the simplest loop that does the same job:
#   lines    recvfrom, a write of the summary line, sendto, one datagram at a
#            time (bench/bare_responder --lines)
# VARIANTS="NAME=PATH ..." adds other builds of the responder to every round,
# side by side with it (a way tried, an older build).
#
#   bench/run.sh [BUILD_DIR]      (default BUILD_DIR: build-bench, Release)
#
# Builds what it needs, then runs everything in network namespaces of its
# own, so port 4040 of the machine is left alone. Each of PAIRS rounds starts
# the programs, each in a namespace of its own, pinned to one CPU, with a
# pseudo-terminal as its controlling terminal and standard output to a file,
# and drives them from another with bench/load_generator, giving each load to
# them one after the other (the order turns round every round); the pair of
# CPUs changes from round to round (PLACEMENTS, "GEN_CPU,SERVER_CPU ..."),
# since two pairs of virtual CPUs of one host differ as much as the
# programs do: closed
# loop with 1, 16, 64 and 256 requests in flight (W), each W from three kinds
# of client (one socket whose replies are read and refilled in batches; one
# socket that sends one request per reply; W sockets with one request each),
# then open loop (a fixed high rate, never waiting: the saturation figure),
# then a flood of 100-byte and one of 65507-byte datagrams for the peak RSS;
# then, with each program moved to the generator's CPU (one CPU shared by
# controller and responder), closed loop W=1, 16 and 64; then, back on its
# own CPU, a paced sender at fixed rates (PACED_RATES, one request every 1/R s,
# replies read as they come), with the CPU time each program spends per
# datagram read from /proc/PID/schedstat.
# System calls per datagram on the shared CPU at W=1 are counted by perf's
# system-call tracepoint where perf can (it slows no call), else by strace.
# It prints the medians of the per-round ratios (to each bare loop and to the
# better of the two in the same round), heap allocations per datagram, system
# calls per datagram at W=64 and at each paced rate, and in 5 s of idleness
# (strace -c) and writes a plot of throughput
# against W (gnuplot, when installed) and the raw figures to OUT. It reports;
# it never fails on a time.
#
# Tunables (environment): PAIRS=7 COUNT=200000 COUNT1=20000 COUNT_CLIENTS=50000
# (stream and sockets clients, each W) STRACE_COUNT=50000
# RATE=3000000 (open loop, requests/s) OPEN_SECONDS=2 OUT=BUILD_DIR/bench-results
# COUNT_SHARED=50000 (shared CPU, W=16 and W=64; W=1 takes COUNT1)
# PACED_RATES="1000 5000 15000 30000 60000" PACED_SECONDS=2 IDLE_SECONDS=5
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=$(realpath -m "${1:-$root/build-bench}")
PAIRS=${PAIRS:-7}
COUNT=${COUNT:-200000}
COUNT1=${COUNT1:-20000}
COUNT_CLIENTS=${COUNT_CLIENTS:-50000}
STRACE_COUNT=${STRACE_COUNT:-50000}
RATE=${RATE:-3000000}
OPEN_SECONDS=${OPEN_SECONDS:-2}
COUNT_SHARED=${COUNT_SHARED:-50000}
PACED_RATES=${PACED_RATES:-1000 5000 15000 30000 60000}
PACED_SECONDS=${PACED_SECONDS:-2}
IDLE_SECONDS=${IDLE_SECONDS:-5}
VARIANTS=${VARIANTS:-}
if [ -z "${PLACEMENTS:-}" ]; then
    PLACEMENTS="0,1"
    [ "$(nproc)" -ge 4 ] && PLACEMENTS="0,1 2,3"
fi
OUT=$(realpath -m "${OUT:-$build/bench-results}")
WARMUP=2000

if [ -z "${ECU_BENCH_INSIDE:-}" ]; then
    # Every command it needs, before anything is built.
    for need in strace:strace ip:iproute2 unshare:util-linux nsenter:util-linux taskset:util-linux \
        cmake:cmake; do
        if ! command -v "${need%:*}" >/dev/null; then
            echo "${need%:*} is missing: apt-get install -y ${need#*:}" >&2
            exit 2
        fi
    done
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_BENCH=ON >/dev/null
    cmake --build "$build" -j2 --target External_Control_UDP bare_responder load_generator \
        pty_launch alloc_counter >/dev/null
    mkdir -p "$OUT"
    export ECU_BENCH_INSIDE=1 PAIRS COUNT COUNT1 COUNT_CLIENTS STRACE_COUNT RATE OPEN_SECONDS OUT \
        COUNT_SHARED PACED_RATES PACED_SECONDS IDLE_SECONDS VARIANTS PLACEMENTS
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
declare -A launcher_pid=() program_pid=() variant_path=()
variant_names=()
for v in $VARIANTS; do
    variant_path[${v%%=*}]=$(realpath "${v#*=}")
    variant_names+=("${v%%=*}")
done
gen_cpu=0
server_cpu=1
# The programs are waited for before their directory goes: a launcher still
# ending could write a file into it after it was emptied.
# shellcheck disable=SC2154
trap 'for l in "${launcher_pid[@]}"; do kill -TERM "$l" 2>/dev/null; done; wait; rm -rf "$work"' EXIT

# command NAME: the program and its arguments.
command_of() {
    case $1 in
    responder) echo "$responder" ;;
    bare) echo "$bare" ;;
    batched) echo "$bare --batch" ;;
    lines) echo "$bare --lines" ;;
    *) echo "${variant_path[$1]}" ;;
    esac
}

# start NAME [LAUNCHER OPTIONS...]: starts NAME pinned to server_cpu, in a network
# namespace of its own (so that all three can hold port 4040 at once), and
# waits for its ready line; sets launcher_pid[NAME] and program_pid[NAME].
start() {
    local name=$1
    shift
    rm -f "$work/$name.out" "$work/$name.pid"
    # shellcheck disable=SC2046
    taskset -c "$server_cpu" unshare -n sh -c 'ip link set lo up && exec "$@"' sh \
        "$launch" --pid-file "$work/$name.pid" "$@" "$work/$name.out" $(command_of "$name") \
        >"$work/$name.launch" &
    launcher_pid[$name]=$!
    for _ in $(seq 250); do
        grep -q 'ready to receive' "$work/$name.out" 2>/dev/null && break
        sleep 0.02
    done
    grep -q 'ready to receive' "$work/$name.out" || { echo "$name did not start" >&2; exit 1; }
    program_pid[$name]=$(cat "$work/$name.pid")
}

stop() {   # stop NAME
    kill -TERM "${launcher_pid[$1]}"
    wait "${launcher_pid[$1]}" || true
    unset "launcher_pid[$1]"
}

# gen NAME ARGS...: the load generator on gen_cpu, in NAME's namespace.
gen() {
    local name=$1
    shift
    nsenter --net="/proc/${program_pid[$name]}/ns/net" taskset -c "$gen_cpu" "$gen" "$@" || true
}

peak_rss() {   # peak_rss NAME, in KiB: VmHWM of the program itself (rusage would count the launcher's copy)
    sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/${program_pid[$1]}/status"
}

pin() {   # pin NAME CPU: moves the running program to that CPU alone
    taskset -pc "$2" "${program_pid[$1]}" >/dev/null
}

cpu_ns() {   # cpu_ns NAME: the program's time on a CPU so far, in ns (exact, unlike ticks)
    awk '{ print $1 }' "/proc/${program_pid[$1]}/schedstat"
}

cpu_ticks() {   # cpu_ticks NAME: CPU time (user and system) the program has used, in clock ticks
    awk '{ print $14 + $15 }' "/proc/${program_pid[$1]}/stat"
}

field() {   # field NAME LINE
    sed -n "s/.* $1=\([0-9.]*\).*/\1/p; s/^$1=\([0-9.]*\).*/\1/p" <<<"$2" | head -n 1
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else printf "%.10g\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# closed NAME W COUNT [CLIENT]: one closed-loop run; prints the generator's line.
closed() {
    gen "$1" --window "$2" --count "$3" --warmup "$WARMUP" --seconds 60 --client "${4:-batch}"
}

# measure_round ROUND NAME...: the three programs through every load. All
# three run at once, each in its own namespace; each load is given to them one
# after the other in the order named, so that the figures compared in a round
# are taken seconds apart, not the minute one program's whole set of loads
# takes (on a shared host the speed drifts over a minute). Appends a line per
# program to the results:
# name round w1 w16 w64 w256 p50 p99 p999 open rss100 rss65507 lost
# gen_cpu_w64 gen_cpu_open lines open_replies flood_replies cpu_us_per_datagram_w64
# open_sent_per_s stream16 stream64 stream256 sockets16 sockets64 sockets256
# shared1 shared16 shared64 paced_sent paced_cpu_us_per_datagram (one per rate)
measure_round() {
    local round=$1 name kind w r cpu lost lines paced_sent
    shift
    local -A res=()
    for name in "$@"; do start "$name"; done
    for name in "$@"; do
        cpu=$(cpu_ticks "$name")
        res[$name,w64]=$(closed "$name" 64 "$COUNT")
        res[$name,cpu]=$(( $(cpu_ticks "$name") - cpu ))
    done
    for name in "$@"; do res[$name,w16]=$(closed "$name" 16 $((COUNT / 2))); done
    for name in "$@"; do res[$name,w256]=$(closed "$name" 256 "$COUNT"); done
    for name in "$@"; do res[$name,w1]=$(closed "$name" 1 "$COUNT1"); done
    for kind in stream sockets; do
        for w in 16 64 256; do
            for name in "$@"; do res[$name,$kind$w]=$(closed "$name" "$w" "$COUNT_CLIENTS" "$kind"); done
        done
    done
    for name in "$@"; do
        res[$name,open]=$(gen "$name" --rate "$RATE" --seconds "$OPEN_SECONDS" --size 100)
        res[$name,rss100]=$(peak_rss "$name")
    done
    sleep 0.2
    for name in "$@"; do
        res[$name,flood]=$(gen "$name" --rate 200000 --seconds 1 --size 65507)
        res[$name,rss64k]=$(peak_rss "$name")
    done
    # One CPU for both: the program joins the generator on its CPU.
    for name in "$@"; do pin "$name" "$gen_cpu"; done
    for name in "$@"; do res[$name,sh1]=$(closed "$name" 1 "$COUNT1"); done
    for name in "$@"; do res[$name,sh16]=$(closed "$name" 16 "$COUNT_SHARED"); done
    for name in "$@"; do res[$name,sh64]=$(closed "$name" 64 "$COUNT_SHARED"); done
    for name in "$@"; do pin "$name" "$server_cpu"; done
    # A steady rate: CPU time per datagram sent.
    local rate before_ns
    for rate in $PACED_RATES; do
        for name in "$@"; do
            before_ns=$(cpu_ns "$name")
            res[$name,p$rate]=$(gen "$name" --client paced --rate "$rate" --seconds "$PACED_SECONDS")
            res[$name,pcpu$rate]=$(awk -v a="$before_ns" -v b="$(cpu_ns "$name")" -v n="$(field sent "${res[$name,p$rate]}")" \
                'BEGIN { printf "%.3f", (n > 0 ? (b - a) / 1000 / n : 0) }')
        done
    done
    for name in "$@"; do stop "$name"; done

    for name in "$@"; do
        lost=0
        paced_sent=0
        for rate in $PACED_RATES; do
            lost=$((lost + $(field lost "${res[$name,p$rate]}")))
            paced_sent=$((paced_sent + $(field sent "${res[$name,p$rate]}")))
        done
        for r in w1 w16 w64 w256 stream16 stream64 stream256 sockets16 sockets64 sockets256 sh1 sh16 sh64; do
            lost=$((lost + $(field lost "${res[$name,$r]}") + $(field bad "${res[$name,$r]}")))
        done
        lines=$(wc -l <"$work/$name.out")
        echo "$name $round $(field replies_per_s "${res[$name,w1]}") $(field replies_per_s "${res[$name,w16]}") \
$(field replies_per_s "${res[$name,w64]}") $(field replies_per_s "${res[$name,w256]}") $(field p50_us "${res[$name,w1]}") \
$(field p99_us "${res[$name,w1]}") $(field p999_us "${res[$name,w1]}") $(field replies_per_s "${res[$name,open]}") \
${res[$name,rss100]} ${res[$name,rss64k]} $lost \
$(field gen_cpu_pct "${res[$name,w64]}") $(field gen_cpu_pct "${res[$name,open]}") $lines $(field replies "${res[$name,open]}") \
$(field replies "${res[$name,flood]}") $(awk -v t="${res[$name,cpu]}" -v hz="$(getconf CLK_TCK)" -v n=$((COUNT + WARMUP)) 'BEGIN { printf "%.3f", t / hz * 1e6 / n }') $(field send_per_s "${res[$name,open]}") \
$(for k in stream16 stream64 stream256 sockets16 sockets64 sockets256 sh1 sh16 sh64; do printf '%s ' "$(field replies_per_s "${res[$name,$k]}")"; done)\
$paced_sent $(for rate in $PACED_RATES; do printf '%s ' "${res[$name,pcpu$rate]}"; done)" >>"$work/results"
        printf '  %-9s W=1 %7s/s p50 %6s p99 %6s us | W=16/64/256 batch %7s %7s %7s | stream %7s %7s %7s | sockets %7s %7s %7s | open %7s/s | rss %s/%s KiB | lost %s | gen cpu %s%%/%s%%\n' \
            "$name" "$(field replies_per_s "${res[$name,w1]}")" "$(field p50_us "${res[$name,w1]}")" "$(field p99_us "${res[$name,w1]}")" \
            "$(field replies_per_s "${res[$name,w16]}")" "$(field replies_per_s "${res[$name,w64]}")" "$(field replies_per_s "${res[$name,w256]}")" \
            "$(field replies_per_s "${res[$name,stream16]}")" "$(field replies_per_s "${res[$name,stream64]}")" \
            "$(field replies_per_s "${res[$name,stream256]}")" "$(field replies_per_s "${res[$name,sockets16]}")" \
            "$(field replies_per_s "${res[$name,sockets64]}")" "$(field replies_per_s "${res[$name,sockets256]}")" \
            "$(field replies_per_s "${res[$name,open]}")" "${res[$name,rss100]}" "${res[$name,rss64k]}" "$lost" \
            "$(field gen_cpu_pct "${res[$name,w64]}")" "$(field gen_cpu_pct "${res[$name,open]}")"
        printf '  %-9s one CPU: W=1/16/64 %7s %7s %7s/s | paced, CPU us per datagram at %s/s: %s\n' "$name" \
            "$(field replies_per_s "${res[$name,sh1]}")" "$(field replies_per_s "${res[$name,sh16]}")" \
            "$(field replies_per_s "${res[$name,sh64]}")" "${PACED_RATES// //}" \
            "$(for rate in $PACED_RATES; do printf '%s ' "${res[$name,pcpu$rate]}"; done)"
    done
}

echo "responder: $responder"
echo "bare loops: $bare, $bare --batch; the same job's loop: $bare --lines"
for v in "${variant_names[@]}"; do echo "variant $v: ${variant_path[$v]}"; done
echo "placements (generator CPU, server CPU), by turns: $PLACEMENTS"
echo "$PAIRS rounds; closed loop W=16: $((COUNT / 2)), W=64 and W=256: $COUNT, W=1: $COUNT1 requests,"
echo "stream and sockets clients at each W: $COUNT_CLIENTS requests,"
echo "each after $WARMUP warm-up; open loop $RATE requests/s for $OPEN_SECONDS s;"
echo "one CPU shared with the generator: W=1 $COUNT1, W=16 and W=64 $COUNT_SHARED requests;"
echo "paced: $PACED_RATES requests/s, $PACED_SECONDS s each"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
read -r -a placements <<<"$PLACEMENTS"
programs=(responder "${variant_names[@]}" bare batched lines)
for round in $(seq "$PAIRS"); do
    placement=${placements[$(((round - 1) % ${#placements[@]}))]}
    gen_cpu=${placement%,*}
    server_cpu=${placement#*,}
    echo "round $round (generator on CPU $gen_cpu, servers on CPU $server_cpu)"
    order=("${programs[@]}")
    if [ $((round % 2)) -eq 0 ]; then
        order=()
        for ((i = ${#programs[@]} - 1; i >= 0; i--)); do order+=("${programs[$i]}"); done
    fi
    measure_round "$round" "${order[@]}"
done
gen_cpu=${placements[0]%,*}
server_cpu=${placements[0]#*,}
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
cp "$work/results" "$OUT/rounds.txt"

# ratio A B COL: per-round ratio of column COL, A over B; then its median.
ratio() {
    awk -v a="$1" -v b="$2" -v c="$3" '{ v[$1, $2] = $c; r[$2] = 1 }
        END { for (k in r) if (v[b, k] > 0) print v[a, k] / v[b, k] }' "$work/results" | median
}
# better COL [NAME]: per-round ratio of column COL, NAME (the responder) over
# the better of the two bare loops in that round (the faster one); then its
# median.
better() {
    awk -v c="$1" -v n="${2:-responder}" '{ v[$1, $2] = $c; r[$2] = 1 }
        END { for (k in r) { b = v["bare", k] > v["batched", k] ? v["bare", k] : v["batched", k]
                             if (b > 0) print v[n, k] / b } }' "$work/results" | median
}
# worse COL [NAME]: the same over the worse (slower) of the two: above 1, NAME
# beat both.
worse() {
    awk -v c="$1" -v n="${2:-responder}" '{ v[$1, $2] = $c; r[$2] = 1 }
        END { for (k in r) { b = v["bare", k] < v["batched", k] ? v["bare", k] : v["batched", k]
                             if (b > 0) print v[n, k] / b } }' "$work/results" | median
}
# cheaper COL: per-round ratio of column COL (a cost), the responder over the
# cheaper of the two bare loops in that round; then its median.
cheaper() {
    awk -v c="$1" '{ v[$1, $2] = $c; r[$2] = 1 }
        END { for (k in r) { b = v["bare", k] < v["batched", k] ? v["bare", k] : v["batched", k]
                             if (b > 0) print v["responder", k] / b } }' "$work/results" | median
}
raw() {   # raw NAME COL: the median of column COL
    awk -v n="$1" -v c="$2" '$1 == n { print $c }' "$work/results" | median
}
verdict() {   # verdict VALUE OP LIMIT
    awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN { ok = (op == ">=") ? v >= l : v <= l; print ok ? "meets" : "MISSES" }'
}
# row LABEL COL [BASIS OP TARGET]: responder, bare, batched, ratio to bare,
# to batched and to the better of the two; the target applies to the ratio
# to BASIS (bare or better).
row() {
    local r b t target=
    r=$(ratio responder bare "$2")
    b=$(ratio responder batched "$2")
    t=$(better "$2")
    if [ $# -gt 2 ]; then
        local v=$r
        [ "$3" = better ] && v=$t
        target="/$3 $4 $5 $(verdict "$v" "$4" "$5")"
    fi
    printf '%-26s %10s %10s %10s %8.3f %8.3f %8.3f   %s\n' "$1" "$(raw responder "$2")" "$(raw bare "$2")" \
        "$(raw batched "$2")" "$r" "$b" "$t" "$target"
}

echo
echo "== medians of $PAIRS rounds; ratios are medians of the per-round ratios =="
echo "(/better: to the faster of the two bare loops in the same round)"
printf '%-26s %10s %10s %10s %8s %8s %8s   %s\n' "" responder bare batched "/bare" "/batched" "/better" target
row "W=1 replies/s" 3 better '>=' 0.95
printf '%-26s %46s   %s\n' "W=1 over the slower bare" "$(worse 3)" "above both: $(verdict "$(worse 3)" '>=' 1.0)"
row "W=1 p50 round trip (us)" 7 bare '<=' 1.05
row "W=1 p99 round trip (us)" 8 bare '<=' 1.10
row "W=1 p99.9 (us)" 9
row "W=16 batch client" 4 better '>=' 0.95
row "W=64 batch client" 5 better '>=' 0.95
row "W=256 batch client" 6 better '>=' 0.95
row "W=16 stream client" 21 better '>=' 0.95
row "W=64 stream client" 22 better '>=' 0.95
row "W=256 stream client" 23 better '>=' 0.95
row "W=16 sockets client" 24 better '>=' 0.95
row "W=64 sockets client" 25 better '>=' 0.95
row "W=256 sockets client" 26 better '>=' 0.95
row "open loop replies/s" 10 better '>=' 0.95
row "one CPU: W=1" 27 better '>=' 0.95
row "one CPU: W=16 batch client" 28 better '>=' 0.95
row "one CPU: W=64 batch client" 29 better '>=' 0.95
row "peak RSS, 100 B (KiB)" 11 bare '<=' 1.3
row "peak RSS, 65507 B (KiB)" 12 bare '<=' 1.3
echo
echo "paced: CPU per datagram (us); /lines: to the loop that does the same job (recvfrom, write, sendto);"
echo "/cheaper: to the cheaper of the two bare loops, which write no line"
printf '%-26s %10s %10s %10s %10s %8s %8s   %s\n' "" responder lines bare batched "/lines" "/cheaper" target
col=31
for rate in $PACED_RATES; do
    l=$(ratio responder lines "$col")
    printf '%-26s %10s %10s %10s %10s %8.3f %8.3f   %s\n' "$rate/s" "$(raw responder "$col")" "$(raw lines "$col")" \
        "$(raw bare "$col")" "$(raw batched "$col")" "$l" "$(cheaper "$col")" \
        "/lines <= 1.1 $(verdict "$l" '<=' 1.1)"
    col=$((col + 1))
done
if [ ${#variant_names[@]} -gt 0 ]; then
    echo
    echo "variants side by side: the ratio to the better bare loop (paced: CPU per datagram to lines)"
    printf '%-26s' ""
    for n in responder "${variant_names[@]}"; do printf ' %10s' "$n"; done
    echo
    for row in "W=1:3" "W=16:4" "W=64:5" "W=256:6" "W=16 stream:21" "W=64 stream:22" "W=256 stream:23" \
        "W=16 sockets:24" "W=64 sockets:25" "W=256 sockets:26" "open loop:10" "one CPU W=1:27" \
        "one CPU W=16:28" "one CPU W=64:29"; do
        printf '%-26s' "${row%:*}"
        for n in responder "${variant_names[@]}"; do printf ' %10.3f' "$(better "${row#*:}" "$n")"; done
        echo
    done
    col=31
    for rate in $PACED_RATES; do
        printf '%-26s' "paced $rate/s"
        for n in responder "${variant_names[@]}"; do printf ' %10.3f' "$(ratio "$n" lines "$col")"; done
        echo
        col=$((col + 1))
    done
    echo
    echo "each variant against the responder, round by round (median of the per-round ratios;"
    echo "above 1: the variant answered more, or at a steady rate spent more CPU per datagram)"
    printf '%-26s' ""
    for n in "${variant_names[@]}"; do printf ' %10s' "$n"; done
    echo
    for row in "W=1:3" "W=16:4" "W=64:5" "W=256:6" "open loop:10" "one CPU W=1:27" "one CPU W=16:28" \
        "one CPU W=64:29"; do
        printf '%-26s' "${row%:*}"
        for n in "${variant_names[@]}"; do printf ' %10.3f' "$(ratio "$n" responder "${row#*:}")"; done
        echo
    done
    col=31
    for rate in $PACED_RATES; do
        printf '%-26s' "paced $rate/s, CPU"
        for n in "${variant_names[@]}"; do printf ' %10.3f' "$(ratio "$n" responder "$col")"; done
        echo
        col=$((col + 1))
    done
fi
echo
awk '{ lost[$1] += $13 } END { for (n in lost) printf "lost or wrong replies, %s: %d (all rounds)\n", n, lost[n] }' "$work/results"
printf 'load generator CPU (median): closed W=64 %s%% with the responder, open loop %s%%\n' \
    "$(raw responder 14)" "$(raw responder 15)"
printf 'open loop, requests sent per second (median): %s to the responder, %s to bare, %s to batched\n' \
    "$(raw responder 20)" "$(raw bare 20)" "$(raw batched 20)"
printf 'CPU per datagram at W=64 (median, us): responder %s, bare %s, batched %s\n' \
    "$(raw responder 19)" "$(raw bare 19)" "$(raw batched 19)"
awk -v n="$(( 1 + 13 * WARMUP + COUNT + COUNT / 2 + COUNT + 2 * COUNT1 + 6 * COUNT_CLIENTS + 2 * COUNT_SHARED ))" '$1 == "responder" {
        # closed-loop datagrams are all answered; open-loop ones as counted
        if ($16 < n + $17 + $18 + $30) short++ }
     END { printf "responder output: %s\n", short ? short " runs with lines missing" : "every answered datagram has its line" }' \
    "$work/results"

# Throughput against W, for the plot.
{
    echo "# W responder bare batched (median replies/s)"
    for w in 1:3 16:4 64:5 256:6; do
        echo "${w%:*} $(raw responder "${w#*:}") $(raw bare "${w#*:}") $(raw batched "${w#*:}")"
    done
} >"$OUT/throughput.dat"
{
    echo "# rate responder bare batched (median CPU us per datagram)"
    col=31
    for rate in $PACED_RATES; do
        echo "$rate $(raw responder "$col") $(raw bare "$col") $(raw batched "$col")"
        col=$((col + 1))
    done
} >"$OUT/paced.dat"
if command -v gnuplot >/dev/null; then
    gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$OUT/throughput.png"
set title "Replies per second against requests in flight (medians of $PAIRS rounds)"
set xlabel "requests in flight (W)"
set ylabel "replies per second"
set logscale x 2
set xtics (1, 4, 16, 64, 256)
set xrange [0.8:320]
set yrange [0:*]
set key top left
set grid
plot "$OUT/throughput.dat" using 1:2 with linespoints lw 2 title "responder", \
     "" using 1:4 with linespoints lw 2 title "batched bare loop (recvmmsg/sendmmsg)", \
     "" using 1:3 with linespoints lw 2 title "bare loop (recvfrom/sendto)"
EOF
    echo "plot: $OUT/throughput.png"
    gnuplot <<EOF
set terminal pngcairo size 800,500 noenhanced
set output "$OUT/paced.png"
set title "CPU time per datagram against a steady rate (medians of $PAIRS rounds)"
set xlabel "requests per second, sent one at a time at even intervals"
set ylabel "CPU time per datagram (us)"
set logscale x 10
set yrange [0:*]
set key top right
set grid
plot "$OUT/paced.dat" using 1:2 with linespoints lw 2 title "responder", \
     "" using 1:4 with linespoints lw 2 title "batched bare loop (recvmmsg/sendmmsg)", \
     "" using 1:3 with linespoints lw 2 title "bare loop (recvfrom/sendto)"
EOF
    echo "plot: $OUT/paced.png"
else
    echo "gnuplot not installed: no plot ($OUT/throughput.dat has the figures)"
fi

echo
echo "== heap allocations per datagram (LD_PRELOAD counter) =="
head -c 8 /dev/zero >"$work/allocs"
export ALLOC_COUNT_FILE=$work/allocs
for name in responder batched; do
    start "$name" --preload "$counter_lib"
    before=$(od -An -tu8 "$work/allocs" | tr -d ' ')
    gen "$name" --window 64 --count "$COUNT" --warmup 0 --seconds 60 >/dev/null
    gen "$name" --rate "$RATE" --seconds 1 --size 65507 >/dev/null
    after=$(od -An -tu8 "$work/allocs" | tr -d ' ')
    stop "$name"
    awk -v a="$before" -v b="$after" -v n="$COUNT" -v name="$name" \
        'BEGIN { printf "%-10s %d at start-up, %d during %d datagrams and a flood of large ones: %.4f per datagram\n", name, a, b - a, n, (b - a) / n }'
    head -c 8 /dev/zero >"$work/allocs"
done
unset ALLOC_COUNT_FILE

echo
echo "== system calls per datagram at W=64 (strace -c -f, attached after start-up) =="
for run in responder:batch bare:batch batched:batch responder:stream responder:sockets; do
    name=${run%:*}
    kind=${run#*:}
    start "$name"
    strace -c -f -p "${program_pid[$name]}" -o "$work/strace.$name" 2>"$work/strace.$name.err" &
    tracer=$!
    for _ in $(seq 250); do
        grep -q attached "$work/strace.$name.err" && break
        sleep 0.02
    done
    out=$(gen "$name" --window 64 --count "$STRACE_COUNT" --warmup 0 --seconds 120 --client "$kind")
    kill -INT "$tracer"
    wait "$tracer" || true
    stop "$name"
    replies=$(field replies "$out")
    awk -v n="$replies" -v name="$name, $kind client" '
        $NF == "total" { total = $4 }
        $1 ~ /^[0-9.]+$/ && $NF != "total" { calls = calls sprintf(" %s %s", $NF, $4) }
        END { printf "%-26s %.4f per datagram (%d calls for %d datagrams:%s)\n", name, total / n, total, n, calls }' \
        "$work/strace.$name"
done

# trace NAME SECONDS | trace NAME LOAD...: strace -c on the running program
# while the load runs, or for that many seconds; prints the load's line and
# leaves the counts in $work/strace.NAME.
trace() {
    local name=$1
    shift
    strace -c -f -p "${program_pid[$name]}" -o "$work/strace.$name" 2>"$work/strace.$name.err" &
    local tracer=$!
    # Attached once the program has a tracer.
    for _ in $(seq 500); do
        [ "$(awk '/^TracerPid:/ { print $2 }' "/proc/${program_pid[$name]}/status")" != 0 ] && break
        sleep 0.01
    done
    if [ $# -eq 1 ]; then sleep "$1"; else gen "$name" "$@"; fi
    kill -INT "$tracer"
    wait "$tracer" || true
}
calls() {   # calls FILE: total calls, then each call's count
    awk '$NF == "total" { total = $4 }
         $1 ~ /^[0-9.]+$/ && $NF != "total" { each = each sprintf(" %s %s", $NF, $4) }
         END { printf "%d%s\n", total, each }' "$1"
}

echo
echo "== system calls per datagram on one CPU shared with the generator, W=1 =="
shared_calls_tool=strace
perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1 && shared_calls_tool=perf
echo "(counted by $shared_calls_tool; COUNT1=$COUNT1 requests; each placement in turn)"
events=raw_syscalls:sys_enter
for call in recvmmsg sendmmsg recvfrom sendto write recvmsg sendmsg poll; do
    events+=",syscalls:sys_enter_$call"
done
for placement in "${placements[@]}"; do
    gen_cpu=${placement%,*}
    server_cpu=${placement#*,}
    for name in "${programs[@]}"; do
        start "$name"
        pin "$name" "$gen_cpu"
        gen "$name" --window 1 --count 2000 --warmup 0 --seconds 30 >/dev/null
        if [ "$shared_calls_tool" = perf ]; then
            perf stat -x, -e "$events" -p "${program_pid[$name]}" -o "$work/perf.$name" &
            tracer=$!
            # perf counts once it has opened its events: its output file is made then.
            for _ in $(seq 500); do
                [ -s "$work/perf.$name" ] && break
                sleep 0.01
            done
            out=$(gen "$name" --window 1 --count "$COUNT1" --warmup 0 --seconds 60 --client batch)
            kill -INT "$tracer"
            wait "$tracer" || true
            stop "$name"
            awk -F, -v n="$(( $(field replies "$out") ))" -v what="$name, CPU $gen_cpu" '
                $3 == "raw_syscalls:sys_enter" { total = $1 }
                $3 ~ /^syscalls:sys_enter_/ && $1 > 0 { sub("syscalls:sys_enter_", "", $3); each = each sprintf(" %s %.2f", $3, $1 / n) }
                END { printf "%-24s %.3f per datagram (%d calls for %d datagrams:%s)\n", what, total / n, total, n, each }' \
                "$work/perf.$name"
        else
            out=$(trace "$name" --window 1 --count "$COUNT1" --warmup 0 --seconds 60 --client batch)
            stop "$name"
            read -r total each < <(calls "$work/strace.$name")
            awk -v t="$total" -v n="$(field replies "$out")" -v what="$name, CPU $gen_cpu" -v each="$each" \
                'BEGIN { printf "%-24s %.3f per datagram (%d calls for %d datagrams:%s)\n", what, t / n, t, n, each }'
        fi
    done
done
gen_cpu=${placements[0]%,*}
server_cpu=${placements[0]#*,}

echo
echo "== system calls per datagram at a steady rate (strace -c -f; strace slows each call) =="
for name in responder bare batched lines; do
    start "$name"
    for rate in $PACED_RATES; do
        out=$(trace "$name" --client paced --rate "$rate" --seconds "$PACED_SECONDS")
        sent=$(field sent "$out")
        read -r total each < <(calls "$work/strace.$name")
        awk -v t="$total" -v n="$sent" -v what="$name, $rate/s" -v each="$each" -v lost="$(field lost "$out")" \
            'BEGIN { printf "%-22s %.3f per datagram (%d calls for %d datagrams, %d lost:%s)\n", what, t / n, t, n, lost, each }'
    done
    stop "$name"
done

echo
echo "== idle: system calls in $IDLE_SECONDS s without traffic or key, after one request =="
start responder
gen responder --window 1 --count 1 --warmup 0 --seconds 5 >/dev/null
trace responder "$IDLE_SECONDS"
read -r total each < <(calls "$work/strace.responder")
echo "responder: $total calls${each:+ (}${each# }${each:+)}"
stop responder
