#!/usr/bin/env bash
# Runs the built sample (build it first: cmake --preset default && cmake --build --preset default)
# from a temporary a/b/ folder, so that its log file lands in that temporary folder (the sample
# logs two levels above its current directory). With a display it opens the window; without
# one it presses all six buttons headless. Then it shows where the rows went.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
sample="$root/build/sample/quillon-sample"
if [ ! -x "$sample" ]; then
    echo "run-sample: $sample is missing; build it with" >&2
    echo "  cmake --preset default && cmake --build --preset default" >&2
    exit 1
fi

run=$(mktemp -d "${TMPDIR:-/tmp}/quillon-sample.XXXXXX")
mkdir -p "$run/a/b"
cd "$run/a/b"

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "Opening the window; its rows go to $run. Close the window to end."
    "$sample"
    log=$(find "$run" -maxdepth 1 -type f -name 'quillon-sample 00 *' | head -n 1)
    if [ -z "$log" ]; then
        echo "No button was pressed: no log file was written."
        exit 0
    fi
else
    echo "No display: pressing the six buttons without a window, from $run/a/b"
    echo "+ quillon-sample --press 1,2,3,4,5,6"
    log=$("$sample" --press 1,2,3,4,5,6)
fi

echo
echo "The rows went to: $log"
echo "Rows: $(wc -l <"$log")"
echo "First rows:"
head -n 3 "$log" | sed 's/\r$//; s/^\xEF\xBB\xBF//; s/^/  /'
echo "Last rows:"
tail -n 3 "$log" | sed 's/\r$//; s/^/  /'
