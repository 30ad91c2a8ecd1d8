// What sharing one main queue costs the callers.
//
// Callers on 1, 2, 4 and 8 threads log 2,000,000 rows in all with the front end's writer
// options, either into one writer (every call claims a ticket of the same main queue) or into
// a writer each (its own queue, logger thread and worker). Every writer has an appender that
// takes its rows and writes nothing, so the file appender's work is left out and what is
// measured is the way from the caller to the appender. Rows per second until every writer's
// Flush returned, and the CPU seconds of the whole process per 1M rows; the best of three runs
// of each. Ends with "RESULT name value" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "BenchTools.h"
#include "DiscardAppender.h"
#include "quillon/core/Quillon.h"
#include "quillon/core/WriterOptions.h"

namespace {

constexpr std::size_t cRows = 2'000'000;
constexpr int cRuns = 3;

struct TFigures {
    double RowsPerSecond = 0;
    double CpuPer1M = 0;
};

TFigures RunOnce(int aThreads, bool aWriterEach) {
    std::vector<std::shared_ptr<quillon::ILogWriter>> writers;
    for (int w = 0; w < (aWriterEach ? aThreads : 1); ++w) {
        writers.push_back(
            quillon::BuildLogWriter({std::make_shared<quillon::bench::TDiscardAppender>()},
                                    quillon::TWriterOptions::FrontEnd()));
    }
    const std::size_t perThread = cRows / static_cast<std::size_t>(aThreads);
    const double cpuBefore = quillon::bench::ProcessCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> callers;
    for (int t = 0; t < aThreads; ++t) {
        callers.emplace_back([&, t] {
            quillon::ILogWriter& writer = *writers[aWriterEach ? static_cast<std::size_t>(t) : 0];
            for (std::size_t i = 0; i < perThread; ++i) {
                writer.Log(quillon::TLogType::Info, "log message %d ThreadID: %d",
                           {static_cast<int>(i), t}, "BENCH");
            }
        });
    }
    for (std::thread& caller : callers) {
        caller.join();
    }
    for (const auto& writer : writers) {
        writer->Flush();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = quillon::bench::ProcessCpuSeconds() - cpuBefore;
    const double rows = static_cast<double>(perThread) * aThreads;
    writers.clear();
    return {rows / seconds, cpu * 1e6 / rows};
}

} // namespace

int main() {
    struct TResult {
        int Threads;
        const char* Kind;
        TFigures Figures;
    };
    std::printf("%-8s %-16s %14s %16s\n", "threads", "writers", "rows/s", "CPU s per 1M");
    std::vector<TResult> results;
    for (const int threads : {1, 2, 4, 8}) {
        for (const bool each : {false, true}) {
            if (threads == 1 && each) {
                continue; // the same as one shared writer
            }
            TFigures best;
            for (int run = 0; run < cRuns; ++run) {
                const TFigures figures = RunOnce(threads, each);
                best.RowsPerSecond = std::max(best.RowsPerSecond, figures.RowsPerSecond);
                best.CpuPer1M =
                    run == 0 ? figures.CpuPer1M : std::min(best.CpuPer1M, figures.CpuPer1M);
            }
            std::printf("%-8d %-16s %14.0f %16.3f\n", threads, each ? "one per thread" : "one",
                        best.RowsPerSecond, best.CpuPer1M);
            results.push_back({threads, each ? "each" : "shared", best});
        }
    }
    for (const TResult& result : results) {
        std::printf("RESULT scaling_%dt_%s_rows_per_s %.0f\n", result.Threads, result.Kind,
                    result.Figures.RowsPerSecond);
        std::printf("RESULT scaling_%dt_%s_cpu_s_per_1m %.3f\n", result.Threads, result.Kind,
                    result.Figures.CpuPer1M);
    }
    return 0;
}
