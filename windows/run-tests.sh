#!/usr/bin/env bash
# Cross-builds the Windows executable with mingw-w64 and runs its end-to-end
# tests under wine: the same UDP clients and output checks as on Linux, with
# the executable as a detached Windows process (no console); and its console
# keyboard, typed on a pseudo-terminal and read through wine's console, with
# the executable run from wine's cmd (windows_console_test.cpp). The record
# rules themselves are also unit tests of the Linux build
# (console_keys_test.cpp).
#
# Needs g++-mingw-w64-x86-64 and wine64 (Debian). Binds UDP port 4040: run it
# in a network namespace of its own, as run-tests.sh does.
set -euo pipefail
cd "$(dirname "$0")/.."
wine=/usr/lib/wine/wine64
jobs=$(nproc 2>/dev/null || echo 2)

if ! command -v x86_64-w64-mingw32-g++ >/dev/null || [ ! -x "$wine" ]; then
    echo "Windows executable: needs g++-mingw-w64-x86-64 and wine64" >&2
    # In CI they are installed: their absence is a failure, not a skip.
    [ -z "${CI:-}" ] || exit 1
    exit 0
fi

cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DECU_BUILD_TESTS=OFF -DECU_BUILD_BENCH=OFF >/dev/null
cmake --build build-windows -j "$jobs"

# The keyboard tests' tool that shows the console input mode before and after.
x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Wpedantic -static \
    -o build-windows/console_mode.exe windows/console_mode.cpp

cmake -S . -B build-windows-tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DECU_BUILD_BENCH=OFF \
    -DECU_WINDOWS_EXE="$PWD/build-windows/External_Control_UDP.exe" -DECU_WINE="$wine" \
    -DECU_CONSOLE_MODE_EXE="$PWD/build-windows/console_mode.exe" >/dev/null
cmake --build build-windows-tests -j "$jobs" --target windows_exe_tests windows_console_tests
cd build-windows-tests
ctest -L windows --output-on-failure --timeout 600
