#!/usr/bin/env bash
# The Windows build: cross-compiled with MinGW-w64 (cmake --preset mingw) and its test suites
# run under Wine, in a Wine prefix of the build folder made on the first run.
set -euo pipefail
cd "$(dirname "$0")/.."

export WINEPREFIX="$PWD/build-mingw/wineprefix"
export WINEDEBUG=-all
# The prefix's wineserver ends with the run.
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

cmake --preset mingw >/dev/null
cmake --build --preset mingw -j6
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    # The first start makes the prefix (some 10 s); later starts take about a second.
    timeout 300 wineboot -i >/dev/null 2>&1 || true
fi
timeout 600 ctest --preset mingw -j6
