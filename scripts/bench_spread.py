#!/usr/bin/env python3
"""Runs build/bench/compare several times and prints the spread of the figures that matter.

    python3 scripts/bench_spread.py [--runs N] [-- compare options]

Each run's RESULT lines are kept in build/bench/spread-<k>.txt; the table gives the lowest,
the median and the highest value over the runs, so that a figure is judged by all runs and
not by the best one.
"""
import argparse
import pathlib
import statistics
import subprocess
import sys

FIGURES = [
    ("e2e_1t_ratio_vs_spdlog_flush", "1 thread vs spdlog flushing every line"),
    ("e2e_1t_vs_write_limit_in_turn", "1 thread vs one write() per line, in turn"),
    ("e2e_1t_vs_write_limit", "1 thread vs one write() per line, best of 3 at the start"),
    ("e2e_2t_ratio_vs_spdlog_flush", "2 threads vs spdlog flushing every line"),
    ("e2e_4t_ratio_vs_spdlog_flush", "4 threads vs spdlog flushing every line"),
    ("e2e_8t_ratio_vs_spdlog_flush", "8 threads vs spdlog flushing every line"),
    ("rot_1t_ratio_vs_no_rotation_quillon", "with rotation vs without, 1 thread"),
    ("rot_1t_longest_call_ms_quillon", "longest Log call with rotation, 1 thread (ms)"),
    ("cpu_1t_ratio_vs_spdlog_flush", "CPU per message, 1 thread, vs spdlog flushing"),
    ("mem_bytes_per_msg_quillon", "heap per queued message beyond its text (B)"),
    ("e2e_1t_rows_per_s_quillon", "rows/s, 1 thread"),
    ("e2e_4t_rows_per_s_quillon", "rows/s, 4 threads"),
    ("e2e_8t_rows_per_s_quillon", "rows/s, 8 threads"),
    ("e2e_1t_rows_per_s_spdlog_flush", "spdlog flushing, rows/s, 1 thread"),
    ("e2e_4t_rows_per_s_spdlog_flush", "spdlog flushing, rows/s, 4 threads"),
    ("e2e_8t_rows_per_s_spdlog_flush", "spdlog flushing, rows/s, 8 threads"),
    ("e2e_1t_cpu_s_per_1m_quillon", "CPU s per 1M, 1 thread"),
    ("e2e_1t_cpu_s_per_1m_spdlog_flush", "spdlog flushing, CPU s per 1M, 1 thread"),
    ("limit_write_in_turn_lines_per_s", "one write() per line in turn, lines/s"),
    ("limit_write_lines_per_s", "one write() per line at the start, lines/s"),
    ("e2e_8t_longest_call_ms_quillon", "longest Log call, 8 threads (ms)"),
    ("rows_complete", "every row in its file (1 = yes)"),
]


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("compare_args", nargs="*")
    args = parser.parse_args()
    root = pathlib.Path(__file__).resolve().parent.parent
    compare = root / "build" / "bench" / "compare"
    runs = []
    for k in range(1, args.runs + 1):
        done = subprocess.run([str(compare), *args.compare_args], capture_output=True, text=True)
        (root / "build" / "bench" / f"spread-{k}.txt").write_text(done.stdout + done.stderr)
        values = {}
        for line in done.stdout.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0] == "RESULT":
                values[parts[1]] = float(parts[2])
        runs.append(values)
        print(f"run {k} of {args.runs} done (exit {done.returncode})", file=sys.stderr)
    print(f"| figure | lowest | median | highest |  ({args.runs} runs)")
    print("|---|---|---|---|")
    for key, label in FIGURES:
        seen = [run[key] for run in runs if key in run]
        if not seen:
            continue
        fmt = (lambda v: f"{v:,.0f}") if max(seen) >= 1000 else (lambda v: f"{v:.2f}")
        print(f"| {label} | {fmt(min(seen))} | {fmt(statistics.median(seen))} | {fmt(max(seen))} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
