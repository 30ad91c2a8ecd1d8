#!/usr/bin/env bash
# Builds the benchmarks with the default preset (when something changed) and runs them: first
# the micro-benchmarks, briefly, then the side-by-side comparison with spdlog, whose last
# lines are its "RESULT name value" figures. Arguments go to the comparison, for example
#   scripts/bench.sh --messages 200000
# (see build/bench/compare --help). Five to seven minutes on a 15-core machine.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Configuring again is quick and picks up a bench/ folder that came after the first configure.
cmake --preset default >/dev/null
if ! cmake --build --preset default --target compare micro scaling collector_burst; then
    echo "bench: cannot build bench/compare and bench/micro; spdlog and Google Benchmark come" \
        "with scripts/install.sh" >&2
    exit 1
fi

echo "== Micro-benchmarks (build/bench/micro) =="
build/bench/micro --benchmark_min_time=0.1

echo
echo "== One main queue or one per calling thread (build/bench/scaling) =="
build/bench/scaling

echo
echo "== A burst into a collector that reads and one that never reads (build/bench/collector_burst) =="
build/bench/collector_burst 2>/dev/null

echo
echo "== Quillon and spdlog side by side (build/bench/compare) =="
build/bench/compare "$@"
