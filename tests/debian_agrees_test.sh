#!/bin/sh
# debian/ says what the sources say: the Debian version is the project's
# (CMakeLists.txt's project(... VERSION ...)), or that with a rebuild's
# suffix, and debian/copyright carries LICENSE's copyright line and text.
# debian/rules runs it before it builds; the suite runs it everywhere, with
# nothing beyond sed, awk and diff.
#   debian_agrees_test.sh SOURCE_DIR
set -eu
src=$1
fail() {
    echo "FAILED: $*" >&2
    exit 1
}

project=$(sed -n 's/^project([A-Za-z_]* VERSION \([^ )]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$project" ] || fail "no project(... VERSION ...) in CMakeLists.txt"
# The first line of the changelog: "external-control-udp (VERSION) ...".
debian=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
# A rebuild's suffix ("+local1", "~bpo12+1") may follow the project's version.
case $debian in
"$project" | "$project"+* | "$project"~*) ;;
*) fail "debian/changelog's latest entry is ${debian:-unreadable}, CMakeLists.txt's version $project: add an entry for $project to debian/changelog (debian/README.source)" ;;
esac

# LICENSE's "Copyright (c) YEAR HOLDER" is the Copyright field, its text after
# that line the Expat licence's paragraph, each line one space in, "." for an
# empty one.
copyright=$(sed -n 's/^Copyright ([cC]) //p' "$src/LICENSE")
grep -qxF "Copyright: $copyright" "$src/debian/copyright" ||
    fail "debian/copyright has no 'Copyright: $copyright', as LICENSE says"
sed '1,/^Copyright /d' "$src/LICENSE" | sed '/./,$!d' | sed 's/^$/./; s/^/ /' >"${TMPDIR:-/tmp}/license.$$"
# The stand-alone License paragraph: the indented lines after the last
# "License: Expat" that has any.
awk '/^License: Expat$/ { inside = 1; text = ""; next }
    inside && /^ / { text = text $0 "\n"; next }
    { if (inside && text != "") kept = text; inside = 0 }
    END { if (inside && text != "") kept = text; printf "%s", kept }' \
    "$src/debian/copyright" >"${TMPDIR:-/tmp}/copyright.$$"
status=0
diff "${TMPDIR:-/tmp}/license.$$" "${TMPDIR:-/tmp}/copyright.$$" >&2 || status=$?
rm -f "${TMPDIR:-/tmp}/license.$$" "${TMPDIR:-/tmp}/copyright.$$"
[ "$status" = 0 ] || fail "debian/copyright's Expat text differs from LICENSE (< LICENSE, > debian/copyright)"
echo "debian/ agrees: version $debian, LICENSE's copyright and text"
