#!/usr/bin/env bash
# Configures Quillon as the top-level project on a machine that has only what the library
# itself needs (no GoogleTest, Qt, libsystemd, GnuTLS, spdlog or Google Benchmark: hidden from
# CMake and pkg-config), builds everything that is left and runs it: the tests are off with one
# message, the library builds without the journald appender and without TLS, the file and
# console appenders work.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

mkdir "$work/no-pc"
PKG_CONFIG_LIBDIR="$work/no-pc" PKG_CONFIG_PATH="" \
    cmake -S "$root" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_Qt6=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    >"$work/configure.log"
expect() { # pattern
    grep -q "$1" "$work/configure.log" || {
        echo "bare: configure did not say: $1"; cat "$work/configure.log"; exit 1
    }
}
expect 'GoogleTest (with GoogleMock) not found: the tests are off'
expect 'libsystemd not found: building without the journald appender'
expect 'Qt 6 Widgets not found, headless only'
expect 'GnuTLS not found: building without TLS for the network appenders'
cmake --build "$work/build" -j6 >/dev/null
[ ! -e "$work/build/tests" ] || { echo "bare: tests were configured"; exit 1; }
nm -C "$work/build/libquillon.a" >"$work/symbols.txt"
if grep -q TQuillonJournaldAppender "$work/symbols.txt"; then
    echo "bare: the journald appender was built"; exit 1
fi

# The console appender, from the example.
out=$("$work/build/examples/console_syslog" 2>&1)
grep -q 'Service started \[MAIN\]' <<<"$out" || { echo "bare: console rows missing: $out"; exit 1; }
# The file appender, from the sample without its window.
mkdir -p "$work/run/a/b"
log=$(cd "$work/run/a/b" && "$work/build/sample/quillon-sample" --press 1)
[ -s "$log" ] || { echo "bare: the sample wrote no rows ($log)"; exit 1; }
echo "bare: library, file and console appenders without GoogleTest, Qt and libsystemd"
