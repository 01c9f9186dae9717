#!/bin/sh
# Every relative link in the Markdown pages under DIR leads to a file inside
# DIR, and a link with #anchor to a heading of that page (by the id GitHub
# gives it: lower case, punctuation but - and _ dropped, spaces as -).
# Links with a scheme (https:, mailto:) are not followed. Directories named
# build* or .* are not searched (build trees, .git). Prints each broken link
# as PAGE: TARGET (why) and exits 1 if there is one.
#
# Usage: markdown_links.sh DIR
set -eu
root=$(realpath "$1")

# The targets of the inline links [text](target "title") of a page, outside
# fenced code blocks.
links() {
    awk '/^ *```/ { fence = !fence; next }
        !fence {
            line = $0
            while (match(line, /\]\([^)[:space:]]+[)[:space:]]/)) {
                print substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
            }
        }' "$1"
}

# The ids of a page's headings.
ids() {
    awk '/^ *```/ { fence = !fence; next } !fence && /^#+ / { sub(/^#+ +/, ""); print }' "$1" |
        tr 'A-Z' 'a-z' | sed 's/[^a-z0-9 _-]//g; s/ /-/g'
}

broken=$(mktemp)
trap 'rm -f "$broken"' EXIT
find "$root" -mindepth 1 -type d \( -name 'build*' -o -name '.*' \) -prune -o -type f -name '*.md' -print |
    sort | while read -r page; do
    links "$page" | while read -r target; do
        case $target in
        [a-zA-Z]*:*) continue ;;
        esac
        path=${target%%#*}
        anchor=
        case $target in
        *'#'*) anchor=${target#*#} ;;
        esac
        file=$page
        [ -z "$path" ] || file=$(realpath -m "$(dirname "$page")/$path")
        where=${page#"$root"/}
        case $file in
        "$root"/*) ;;
        *)
            echo "$where: $target (outside $root)" >>"$broken"
            continue
            ;;
        esac
        if [ ! -e "$file" ]; then
            echo "$where: $target (no such file)" >>"$broken"
        elif [ -n "$anchor" ] && ! ids "$file" | grep -qxF "$anchor"; then
            echo "$where: $target (no such heading)" >>"$broken"
        fi
    done
done
if [ -s "$broken" ]; then
    cat "$broken"
    exit 1
fi
