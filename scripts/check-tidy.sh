#!/usr/bin/env bash
# Runs clang-tidy (.clang-tidy) over the library's sources; fails on any finding.
# Needs the compile commands of a configured build (default: build/).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
[ -f "$build/compile_commands.json" ] || cmake --preset default >/dev/null
# The Windows sources need the Windows headers: the mingw build compiles them (and the stand-in
# of builds without TLS, which a build with GnuTLS leaves out).
mapfile -t files < <(git ls-files 'quillon/*.cpp' ':!quillon/*/windows/*' \
    ':!quillon/platform/TlsNone.cpp')
status=0
for file in "${files[@]}"; do
    clang-tidy -p "$build" --quiet --warnings-as-errors='*' "$file" 2>/dev/null || status=1
done
[ $status -eq 0 ] && echo "tidy: ${#files[@]} files clean"
exit $status
