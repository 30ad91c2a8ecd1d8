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
# A crash ends the program with its exception code, as on Windows, instead of starting
# Wine's debugger (the exit tests crash programs on purpose).
timeout 60 wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d '' /f >/dev/null 2>&1 || true
# A test that fails under Wine runs once more before the run counts as failed: a loaded
# machine has made one start fail in Wine once (a pass on Linux is never retried).
timeout 600 ctest --preset mingw -j6 --no-tests=error --repeat until-pass:2

# clang-tidy over the Windows sources, with the cross compiler's headers (the Linux pass of
# scripts/check-tidy.sh leaves them out). clang takes no -fno-keep-inline-dllexport.
tidy_db="build-mingw/tidy"
mkdir -p "$tidy_db"
sed 's/ -fno-keep-inline-dllexport//' build-mingw/compile_commands.json >"$tidy_db/compile_commands.json"
tidy_args=(--quiet --warnings-as-errors='*' --extra-arg=--target=x86_64-w64-mingw32
    --extra-arg=-nostdinc++)
while read -r dir; do
    tidy_args+=("--extra-arg=-isystem$dir")
done < <(echo | x86_64-w64-mingw32-g++-posix -E -x c++ - -v 2>&1 |
    sed -n '/#include <...> search starts here:/,/End of search list./p' | sed -n 's/^ //p' |
    grep -v -e '-posix/include$' -e 'include-fixed')
status=0
for file in $(git ls-files 'quillon/*/windows/*.cpp'); do
    clang-tidy -p "$tidy_db" "${tidy_args[@]}" "$file" 2>/dev/null || status=1
done
[ $status -eq 0 ] && echo "tidy (Windows sources): clean"
exit $status
