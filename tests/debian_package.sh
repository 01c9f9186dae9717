#!/bin/sh
# The Debian package as Debian builds it: `dpkg-buildpackage -us -uc -b` in
# an export of the sources under OUT_DIR (the files git tracks or would
# track, as they are in the work tree; the whole tree less its build
# directories where there is no git), so that neither the build nor its
# products (written to the parent of the tree built) touch the sources, and
# then lintian --pedantic -I -E on the .changes, which must report nothing:
# its one known false positive is overridden in debian/, with the reason.
# Leaves OUT_DIR/src (cleaned again) and the .debs, .buildinfo and .changes
# beside it. Used by .ci/run and tests/package_test.sh.
#   debian_package.sh SOURCE_DIR OUT_DIR
set -eu
src=$1
out=$2
fail() {
    echo "FAILED: $*" >&2
    exit 1
}
for tool in dpkg-buildpackage dh lintian; do
    command -v "$tool" >/dev/null ||
        fail "needs $tool (apt-get install dpkg-dev debhelper lintian)"
done

mkdir -p "$out/src"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard |
        tar --null -T - --ignore-failed-read -cf -) | tar -xf - -C "$out/src"
else
    (cd "$src" && tar --exclude='./build*' --exclude='./obj-*' -cf - .) | tar -xf - -C "$out/src"
fi

# -tc: debian/rules clean afterwards, so that src is the sources again (the
# autopkgtest takes it as the source tree).
(cd "$out/src" && dpkg-buildpackage -us -uc -b -tc) >"$out/build.log" 2>&1 ||
    { cat "$out/build.log"; fail "dpkg-buildpackage -us -uc -b (log: $out/build.log)"; }
changes=$(ls "$out"/external-control-udp_*.changes)

if ! lintian --pedantic -I -E --fail-on error,warning,info,pedantic,experimental \
    "$changes" >"$out/lintian.log" 2>&1 || grep -qE '^[A-Z]: ' "$out/lintian.log"; then
    cat "$out/lintian.log" >&2
    fail "lintian --pedantic -I -E on $changes reported the above"
fi
echo "built and lintian-clean: $(cd "$out" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
