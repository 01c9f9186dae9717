#!/bin/bash
# The container image as a controller's CI runs it: the static responder
# built with -DECU_STATIC=ON, the image built from Containerfile with
# podman, its filesystem exported, and its entry point (as the image's
# configuration gives it, with its user) run as PID 1 of a PID namespace in
# a chroot of that filesystem, in a network namespace of its own joined to
# the test's by a veth pair, as a runtime runs a container. Requests come
# from inside (127.0.0.1) and from the test's side to the container's
# address, which is where a published port (-p 4040:4040/udp) delivers
# them; then SIGTERM (docker stop) or SIGINT is sent to PID 1 by its pid as
# seen from outside, and the run must end within docker stop's grace, every
# line in the log read through a pipe (docker logs), its tag bytes as they
# came, with status 128+N.
#
# Relies on: podman (skipped, status 77, where it is missing), cmake and the
# compiler, unshare, chroot, nsenter, ip and env --default-signal (a
# runtime starts its entry point with every signal at its default), and
# root. The image is built in storage of the test's own.
#
# Usage: container_test.sh SOURCE_DIR SCRATCH_DIR CXX_COMPILER CLIENT
set -eu

# The container's own processes. The runtime: a network namespace that
# waits for its link, then a PID and mount namespace whose first process,
# started by the runtime (which thus knows its pid as seen from outside),
# mounts /proc there and becomes the entry point, chrooted, as the image's
# user, with every signal at its default. The runtime's status is PID 1's.
case ${ECU_CONTAINER_ROLE:-} in
network)
    while [ ! -e "$1/net-ready" ]; do sleep 0.05; done
    ECU_CONTAINER_ROLE=runtime exec unshare -p -m --propagation private bash "$0" "$@"
    ;;
runtime)
    run=$1
    shift
    ECU_CONTAINER_ROLE=pid1 bash "$0" "$@" &
    echo $! >"$run/pid"
    wait $!
    exit
    ;;
pid1)
    rootfs=$1 user=$2
    shift 2
    mount -t proc proc "$rootfs/proc"
    exec env -i --default-signal PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        chroot --userspec="$user" "$rootfs" "$@"
    ;;
esac

src=$1 scratch=$2 cxx=$3 client=$4

skip() {
    echo "skipped: $*"
    exit 77
}
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

# The second half, in a network namespace of the test's own (see the end).
if [ "${ECU_CONTAINER_RUN:-}" = 1 ]; then
    # wait_until SECONDS WHAT COMMAND...: polls until the command succeeds,
    # and fails after that many seconds, saying what was awaited.
    wait_until() {
        local limit=$(($1 * 20)) what=$2 tries=0
        shift 2
        until "$@"; do
            tries=$((tries + 1))
            [ $tries -lt $limit ] || fail "waited $((limit / 20)) s for $what"
            sleep 0.05
        done
    }
    other_netns() { [ "$(readlink "/proc/$1/ns/net")" != "$(readlink /proc/self/ns/net)" ]; }
    # ready LOG LAUNCHER: the ready line is there; a container that has
    # ended without it fails at once, with what it said.
    ready() {
        grep -qx 'We are ready to receive datagrams from any address on port 4040...' "$1" && return
        gone "$2" || return 1
        cat "$1" "${1%/log}/err" >&2
        fail "the container ended before its ready line"
    }
    gone() { [ ! -e "/proc/$1" ] || grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

    rootfs=$scratch/rootfs
    ip link set lo up
    mkdir -p "$rootfs/proc"
    read -r user <"$scratch/user"
    mapfile -t entrypoint <"$scratch/entrypoint"
    pid=
    trap '[ -z "$pid" ] || kill -KILL "$pid" 2>/dev/null || true' EXIT

    # run_case SIGNAL STATUS: one run of the image, ended by that signal.
    run_case() {
        local sig=$1 status_wanted=$2 run=$scratch/run-$1
        rm -rf "$run"
        mkdir -p "$run"
        mkfifo "$run/out"
        cat "$run/out" >"$run/log" &
        local reader=$!
        ECU_CONTAINER_ROLE=network unshare -n bash "$0" "$run" "$rootfs" "$user" "${entrypoint[@]}" \
            </dev/null >"$run/out" 2>"$run/err" &
        local launcher=$!
        wait_until 60 "the container's network namespace" other_netns $launcher
        ip link add ecu-host type veth peer name eth0 netns $launcher
        ip addr add 10.40.0.1/24 dev ecu-host
        ip link set ecu-host up
        nsenter -t $launcher -n sh -c 'ip link set lo up && ip addr add 10.40.0.2/24 dev eth0 && ip link set eth0 up'
        touch "$run/net-ready"
        wait_until 60 "PID 1 of the container" test -s "$run/pid"
        read -r pid <"$run/pid"
        wait_until 60 "the ready line" ready "$run/log" $launcher
        grep -q '^NSpid:.*[[:space:]]1$' "/proc/$pid/status" ||
            fail "the entry point is not PID 1: $(grep NSpid "/proc/$pid/status")"

        # From inside the container, and from outside to its address.
        nsenter -t $launcher -n "$client" -W 10 ABC 256 >"$run/inside.out" 2>&1 ||
            { cat "$run/inside.out"; fail "$sig: the request from inside got no status record"; }
        "$client" -W 10 --host 10.40.0.2 -c 3 -i 0.05 XYZ -1 >"$run/outside.out" 2>&1 ||
            { cat "$run/outside.out"; fail "$sig: the requests to the container's address got no status record"; }
        "$client" -W 10 --host 10.40.0.2 $'\e[c' 0 >"$run/escape.out" 2>&1 ||
            { cat "$run/escape.out"; fail "$sig: the request tagged ESC [ c got no status record"; }
        grep -q '^Reply of 256 bytes from 127.0.0.1:4040:' "$run/inside.out" ||
            { cat "$run/inside.out"; fail "$sig: no reply from 127.0.0.1:4040"; }
        [ "$(grep -c 'from 10.40.0.2:4040' "$run/outside.out")" = 3 ] ||
            { cat "$run/outside.out"; fail "$sig: not three replies from 10.40.0.2:4040"; }

        # docker stop waits 10 s before it kills: the run must be over by
        # then, or the status would be SIGKILL's and the lines cut short.
        kill -s "$sig" "$pid"
        wait_until 10 "the run to end after SIG$sig" gone "$pid"
        local status=0
        wait $launcher || status=$?
        pid=
        wait $reader
        ip link del ecu-host 2>/dev/null || true
        printf '%s\n' 'We are ready to receive datagrams from any address on port 4040...' 'ABC - 256' \
            'XYZ - -1' 'XYZ - -1' 'XYZ - -1' $'\e[c - 0' >"$run/log.wanted"
        cmp -s "$run/log.wanted" "$run/log" ||
            { diff "$run/log.wanted" "$run/log" >&2; fail "$sig: the lines differ (< wanted, > logged)"; }
        [ ! -s "$run/err" ] || { cat "$run/err" >&2; fail "$sig: something on standard error"; }
        [ "$status" = "$status_wanted" ] || fail "$sig: exit status $status, not $status_wanted"
        echo "SIG$sig: PID 1 answered inside and at its address, ended with every line and status $status"
    }

    # docker stop sends SIGTERM (the image's STOPSIGNAL), `docker kill -s
    # INT` SIGINT.
    while read -r sig status; do
        run_case "$sig" "$status"
    done <<'END'
TERM 143
INT 130
END
    exit 0
fi

command -v podman >/dev/null || skip "needs podman (apt-get install podman)"
for tool in unshare chroot nsenter ip mkfifo; do
    command -v "$tool" >/dev/null || skip "needs $tool (apt-get install util-linux iproute2 coreutils)"
done
env --default-signal true 2>/dev/null || skip "needs env --default-signal (coreutils 8.31 or newer)"
[ "$(id -u)" -eq 0 ] || skip "needs root (a chroot whose program runs as the image's user)"
unshare -n -pf --mount-proc true 2>/dev/null || skip "no network and PID namespace of its own here (unshare -n -pf refused)"

rm -rf "$scratch"
mkdir -p "$scratch/storage"
# podman with storage of the test's own, and nothing left on the machine:
# its cache of blob digests, which no option moves from /var/lib/containers,
# goes to a /var/lib of its own. Its run root may not be longer than 50
# characters, so it is in /tmp, whatever the build tree's path.
state=$(mktemp -d /tmp/ecu-image.XXXXXX)
podman() {
    unshare -m --propagation private sh -c 'mount -t tmpfs tmpfs /var/lib && exec "$@"' podman \
        podman --root "$scratch/storage" --runroot "$state/run" --tmpdir "$state/tmp" \
        --storage-driver vfs --cgroup-manager cgroupfs --events-backend file "$@"
}
container=
cleanup() {
    [ -z "$container" ] || podman rm "$container" >/dev/null 2>&1 || true
    podman rmi -a -f >/dev/null 2>&1 || true
    rm -rf "$state"
}
trap cleanup EXIT

# The two commands of docs/container.md, with the test's own storage.
cmake -S "$src" -B "$scratch/build-static" -DCMAKE_BUILD_TYPE=Release -DECU_STATIC=ON \
    -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log" 2>&1 &&
    cmake --build "$scratch/build-static" --target External_Control_UDP >"$scratch/build.log" 2>&1 ||
    { cat "$scratch/configure.log" "$scratch/build.log"; fail "the static build"; }
podman build -f "$src/Containerfile" -t external-control-udp "$scratch/build-static" >"$scratch/image.log" 2>&1 ||
    { cat "$scratch/image.log"; fail "podman build"; }

# The image's configuration: what a runtime reads.
config() { podman image inspect --format "$1" external-control-udp; }
config '{{range .Config.Entrypoint}}{{println .}}{{end}}' | sed '/^$/d' >"$scratch/entrypoint"
[ -s "$scratch/entrypoint" ] || fail "the image has no entry point"
[ -z "$(config '{{range .Config.Cmd}}{{.}}{{end}}')" ] || fail "the image has a CMD: $(config '{{.Config.Cmd}}')"
config '{{.Config.User}}' >"$scratch/user"
[ -s "$scratch/user" ] || echo 0:0 >"$scratch/user"
ports=$(config '{{range $port, $_ := .Config.ExposedPorts}}{{$port}} {{end}}')
[ "$ports" = "4040/udp " ] || fail "the image exposes '$ports', not 4040/udp alone"
stop_signal=$(config '{{.Config.StopSignal}}')
[ "$stop_signal" = SIGTERM ] || fail "the image's stop signal is '$stop_signal', not SIGTERM"

# Its filesystem, exported without running a container: the executable
# alone, nothing it could load beside it.
container=$(podman create --network none external-control-udp)
podman export -o "$scratch/rootfs.tar" "$container"
mkdir "$scratch/rootfs"
tar -xf "$scratch/rootfs.tar" -C "$scratch/rootfs"
(cd "$scratch/rootfs" && find . -type f | sort) >"$scratch/files"
echo ./usr/bin/External_Control_UDP >"$scratch/files.wanted"
diff "$scratch/files.wanted" "$scratch/files" >&2 || fail "the image's files differ (< wanted, > in the image)"

ECU_CONTAINER_RUN=1 unshare -n bash "$0" "$src" "$scratch" "$cxx" "$client"
echo "image built, exported and its entry point run as PID 1: answered, and ended by SIGTERM and SIGINT"
