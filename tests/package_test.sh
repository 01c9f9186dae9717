#!/bin/sh
# The Debian package, as a user gets it: built from debian/ with
# dpkg-buildpackage in an export of the sources and judged by lintian against
# Debian's policy (tests/debian_package.sh: nothing reported, pedantic and
# informational tags too), installed with `dpkg -i`, the responder run from
# PATH and answered for the installed client, its manual pages read with
# `man`, and removed with `dpkg -r`, leaving nothing behind.
#
# It installs into the machine itself, so it needs root and dpkg (CI is root
# on a machine thrown away afterwards); elsewhere it is skipped (status 77).
# The responder runs in a network namespace of the test's own, so port 4040
# there is its own.
#
# Usage: package_test.sh SOURCE_DIR VERSION
set -eu
src=$1
version=$2
package=external-control-udp

skip() {
    echo "skipped: $*"
    exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-buildpackage dh lintian man unshare ip flock; do
    command -v "$tool" >/dev/null ||
        skip "needs $tool (apt-get install dpkg-dev debhelper lintian man-db iproute2 util-linux)"
done
unshare -n true 2>/dev/null || skip "no network namespace of its own here"

# One run at a time on this machine, and never over an install of somebody's.
exec 9>/tmp/$package-package-test.lock
flock 9
installed() {
    [ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null)" = "install ok installed" ]
}
if installed; then
    skip "$package is installed already; not touching it"
fi
for f in /usr/bin/External_Control_UDP /usr/bin/External_Control_UDP_client; do
    [ ! -e "$f" ] || skip "$f exists already; not touching it"
done

work=$(mktemp -d)
cleanup() {
    dpkg -r "$package" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

sh "$src/tests/debian_package.sh" "$src" "$work" || fail "the package's build or lintian"
deb=$(ls "$work"/${package}_*.deb)
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version), not $version"
depends=$(dpkg-deb -f "$deb" Depends)
case $depends in
*libc6*libstdc++6* | *libstdc++6*libc6*) ;;
*) fail "Depends not computed from the executables: '$depends'" ;;
esac
dpkg-deb -c "$deb" | sed 's/.* \.//' | grep -v '/$' | sort >"$work/files"
arch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || echo x86_64-linux-gnu)
doc=/usr/share/doc/$package
printf '%s\n' /usr/bin/External_Control_UDP /usr/bin/External_Control_UDP_client \
    "/usr/lib/$arch/wireshark/plugins/ecudp.lua" \
    /usr/share/man/man1/External_Control_UDP.1.gz /usr/share/man/man1/External_Control_UDP_client.1.gz \
    "$doc/copyright" "$doc/changelog.gz" "/usr/share/lintian/overrides/$package" |
    sort >"$work/wanted"
diff "$work/wanted" "$work/files" >&2 || fail "the package's files differ (< wanted, > packaged)"

# The changelog's latest entry is this version (lintian checks the changelog
# of a source package, and a binary build's .changes has none).
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ".$doc/changelog.gz" | gzip -dc | head -n 1 >"$work/changelog.top"
grep -q "^$package ($version) " "$work/changelog.top" ||
    fail "the changelog's latest entry is not $version: $(cat "$work/changelog.top")"

# Manual pages even where dpkg is told to leave them out (as in slim images).
dpkg --path-include='/usr/share/man/man1/External_Control_UDP*' -i "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log"; fail "dpkg -i"; }

[ "$(command -v External_Control_UDP)" = /usr/bin/External_Control_UDP ] || fail "External_Control_UDP not on PATH"
[ "$(External_Control_UDP_client --version)" = "External_Control_UDP_client $version" ] ||
    fail "External_Control_UDP_client --version: $(External_Control_UDP_client --version)"

# The responder from PATH, the installed client against it. No terminal:
# the responder runs until it is signalled.
cat >"$work/run.sh" <<'END'
ip link set lo up
setsid External_Control_UDP </dev/null >"$1/responder.out" 2>&1 &
pid=$!
tries=0
until grep -q 'ready' "$1/responder.out" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || break
    sleep 0.1
done
External_Control_UDP_client ABC 256 >"$1/client.out" 2>&1
echo $? >"$1/client.status"
kill $pid
wait $pid 2>/dev/null || true
END
unshare -n sh "$work/run.sh" "$work"
[ "$(cat "$work/client.status")" = 0 ] || { cat "$work/client.out"; fail "the client's status $(cat "$work/client.status")"; }
grep -qx 'The expected 256-byte status record.' "$work/client.out" || { cat "$work/client.out"; fail "client"; }
printf 'We are ready to receive datagrams from any address on port 4040...\nABC - 256\n' >"$work/responder.wanted"
cmp -s "$work/responder.wanted" "$work/responder.out" || { cat "$work/responder.out"; fail "responder's output"; }

for page in External_Control_UDP External_Control_UDP_client; do
    MANWIDTH=80 man "$page" 2>"$work/man.err" | col -b >"$work/$page.man" || true
    grep -A1 '^NAME' "$work/$page.man" | grep -q "^ *$page " ||
        { cat "$work/man.err" "$work/$page.man"; fail "man $page"; }
done

dpkg -r "$package" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
if installed || dpkg-query -W "$package" >/dev/null 2>&1; then
    fail "$package still listed after dpkg -r"
fi
while read -r f; do
    [ ! -e "$f" ] || fail "$f left behind after dpkg -r"
done <"$work/files"
command -v External_Control_UDP >/dev/null && fail "External_Control_UDP still on PATH"
echo "installed, ran, read its manual pages and removed $package $version"
