#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz": clang++, ASan + UBSan) and runs each of them.
#
#   bash scripts/fuzz.sh            # 1,000,000 executions per target
#   bash scripts/fuzz.sh 20000      # a short run, as .ci/run does
#
# Every saved crash under tests/fuzz/regressions/<target>-* is replayed first and must pass.
# The fuzzer starts from the seeds in tests/fuzz/corpus/<target> and keeps the inputs that it
# finds in build-fuzz/corpus/<target>, so the seeds in the repository never change. A crash
# is saved as build-fuzz/artifacts/<target>-crash-<hash>: copy it to tests/fuzz/regressions/.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-1000000}"
targets=(fuzz_format fuzz_datetime fuzz_path fuzz_encoding fuzz_pattern)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

mkdir -p build-fuzz/artifacts
for target in "${targets[@]}"; do
    binary="build-fuzz/tests/fuzz/$target"
    regressions=(tests/fuzz/regressions/"$target"-*)
    if [ -e "${regressions[0]}" ]; then
        "$binary" "${regressions[@]}" >"build-fuzz/$target.regressions.log" 2>&1 || {
            cat "build-fuzz/$target.regressions.log"
            echo "$target: a saved crash fails again" >&2
            exit 1
        }
    fi
    mkdir -p "build-fuzz/corpus/$target"
    log="build-fuzz/$target.log"
    if ! "$binary" -runs="$runs" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$target-" \
        "build-fuzz/corpus/$target" "tests/fuzz/corpus/$target" >"$log" 2>&1; then
        tail -n 40 "$log"
        echo "$target: failed, see $log and build-fuzz/artifacts/" >&2
        exit 1
    fi
    done_line=$(grep -o 'Done [0-9]* runs in [0-9]* second(s)' "$log" | tail -n 1)
    coverage=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
    echo "$target: ${done_line#Done }, $coverage, corpus $(ls "build-fuzz/corpus/$target" | wc -l) inputs"
done
