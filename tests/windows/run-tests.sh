#!/usr/bin/env bash
# Cross-builds the Windows executable with mingw-w64 and runs its end-to-end
# tests under wine: the same UDP clients and output checks as on Linux, with
# the executable as a detached Windows process (no console); and its console
# keyboard, typed on a pseudo-terminal and read through wine's console, with
# the executable run from wine's cmd (windows_console_test.cpp), its
# console control events, and its runs started with a console that has no
# window; the tools those tests use (tests/windows/console_*.cpp) are built
# beside it. The record rules themselves are also unit tests of
# the Linux build (console_keys_test.cpp).
#
# Needs g++-mingw-w64-x86-64 and wine (Debian: wine64 or wine); the wine
# loader is `wine64` or `wine` on the PATH, else found where Debian and the
# wine builds put it. Prints one line; the whole output of each step is in
# build-logs/windows-*.log and is shown in full when the step fails. Exits 77
# when the tools are missing (outside CI, where that is a failure). Binds
# UDP port 4040: run it in a network namespace of its own, as run-tests.sh
# does.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc 2>/dev/null || echo 2)
logs=$PWD/build-logs
mkdir -p "$logs"

find_wine() {
    local w
    for w in wine64 wine; do
        if command -v "$w" >/dev/null; then
            command -v "$w"
            return
        fi
    done
    for w in /usr/lib/wine/wine64 /usr/lib/wine/wine /usr/lib64/wine/wine64 /usr/lib64/wine/wine \
        /usr/lib/x86_64-linux-gnu/wine/wine64 /opt/wine-stable/bin/wine64 /opt/wine-stable/bin/wine; do
        if [ -x "$w" ]; then
            echo "$w"
            return
        fi
    done
    return 1
}

wine=$(find_wine) || wine=
if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ -z "$wine" ]; then
    echo "Windows executable: skipped, it needs g++-mingw-w64-x86-64 and wine"
    # In CI they are installed: their absence is a failure, not a skip.
    [ -z "${CI:-}" ] || exit 1
    exit 77
fi

logged() {   # logged LOG COMMAND...: output to LOG, shown in full on failure
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log"
        echo "FAILED: $* (log: $log)" >&2
        return 1
    fi
}

# The Windows package: `cpack -G ZIP`, holding both executables, the README
# and every page it links to, the licence and the dissector; unpacked, every
# relative link of its pages leads to a file inside it (tests/markdown_links.sh).
# Each step says when it fails: `set -e` does not reach into a function run
# as the condition of logged's `if`.
package_zip() {
    rm -rf build-windows/External_Control_UDP-*.zip build-windows/zip-contents
    (cd build-windows && cpack -G ZIP) || return 1
    local zip listing name
    zip=$(ls build-windows/External_Control_UDP-*-windows-x86_64.zip) || return 1
    listing=$(cmake -E tar tf "$zip") || return 1
    for name in External_Control_UDP.exe External_Control_UDP_client.exe README.md LICENSE \
        docs/windows.md wireshark/ecudp.lua; do
        if ! printf '%s\n' "$listing" | grep -q "/$name\$"; then
            echo "$zip lacks $name:" >&2
            printf '%s\n' "$listing" >&2
            return 1
        fi
    done
    mkdir build-windows/zip-contents &&
        (cd build-windows/zip-contents && cmake -E tar xf "../${zip##*/}") || return 1
    if ! sh tests/markdown_links.sh build-windows/zip-contents/* >&2; then
        echo "$zip: the links above lead nowhere inside it" >&2
        return 1
    fi
    echo "$zip: every relative link of its pages resolves inside it"
}

build() {
    cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=OFF || return 1
    cmake --build build-windows -j "$jobs" || return 1
    # The console tests' tools: the console input mode before and after,
    # input records put into the console and those left, control events, a
    # start with a console but no window.
    local tool
    for tool in console_mode console_records console_event console_launch; do
        x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -Werror -static \
            -o "build-windows/$tool.exe" "tests/windows/$tool.cpp" || return 1
    done
    cmake -S . -B build-windows-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DECU_BUILD_TESTS=ON \
        -DECU_BUILD_BENCH=OFF -DECU_WINDOWS_EXE="$PWD/build-windows/External_Control_UDP.exe" \
        -DECU_WINE="$wine" -DECU_CONSOLE_TOOLS_DIR="$PWD/build-windows" || return 1
    cmake --build build-windows-tests -j "$jobs" --target windows_exe_tests windows_console_tests
}

logged "$logs/windows-build.log" build
logged "$logs/windows-zip.log" package_zip
# Each case starts a wine server and a console of its own; on a loaded
# machine wine's own start-up has been seen to miss its time now and then,
# so a case that fails is run once more, and fails the step only if it fails
# again (a fault of the executable fails both times). The log names each
# case that needed its second run.
logged "$logs/windows-test.log" ctest --test-dir build-windows-tests -L windows --output-on-failure \
    --timeout 600 --repeat until-pass:2
passed=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$logs/windows-test.log")
echo "Windows executable under $wine: ${passed:-?} tests passed"
