// Micro-benchmarks of the pieces that every row goes through on an appender's worker: the
// row layout, the whole row, the time stamp text and the encoders.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "quillon/core/Quillon.h"
#include "quillon/platform/DateTime.h"
#include "quillon/platform/Encoding.h"
#include "quillon/platform/Format.h"

namespace {

using quillon::platform::TEncoding;
using quillon::platform::TVarRec;

constexpr std::string_view cRowLayout = "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]";
constexpr std::string_view cMessage = "log message 123456 ThreadID: 1234567";
constexpr std::string_view cTag = "BENCH";
constexpr std::string_view cStamp = "2024-03-05 14:07:09:045 ";
constexpr std::uint32_t cThreadId = 1234567;

const quillon::TDateTime cMoment = quillon::platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
constexpr double cOneMillisecond = 1.0 / 86400000.0;

/// The smallest appender that renders rows.
class TRowAppender final : public quillon::TQuillonAppenderBase {
public:
    TRowAppender() : TQuillonAppenderBase(std::string(cRowLayout)) {}
    void WriteLog(const quillon::TLogItem&) override {}
    void TearDown() override {}
    using TQuillonAppenderBase::FormatLogTo;
};

void BM_Format_RowLayout(benchmark::State& state) {
    const TVarRec args[] = {cStamp, static_cast<int>(cThreadId), "INFO", cMessage, cTag};
    for (auto _ : state) {
        std::string row = quillon::platform::Format(cRowLayout, args);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_Format_RowLayout);

void BM_FormatTo_RowLayout_ReusedBuffer(benchmark::State& state) {
    const TVarRec args[] = {cStamp, static_cast<int>(cThreadId), "INFO", cMessage, cTag};
    std::string row;
    for (auto _ : state) {
        row.clear();
        quillon::platform::FormatTo(row, cRowLayout, args);
        benchmark::DoNotOptimize(row.data());
    }
}
BENCHMARK(BM_FormatTo_RowLayout_ReusedBuffer);

void BM_FormatLog_WholeRow(benchmark::State& state) {
    TRowAppender appender;
    appender.Setup();
    const quillon::TLogItem item(quillon::TLogType::Info, std::string(cMessage), std::string(cTag),
                                 cMoment, cThreadId);
    for (auto _ : state) {
        std::string row = appender.FormatLog(item);
        benchmark::DoNotOptimize(row);
    }
}
BENCHMARK(BM_FormatLog_WholeRow);

/// The file appender's way: the row into a reused buffer, the layout parsed once.
void BM_FormatLogTo_WholeRow_ReusedBuffer(benchmark::State& state) {
    TRowAppender appender;
    appender.Setup();
    const quillon::TLogItem item(quillon::TLogType::Info, std::string(cMessage), std::string(cTag),
                                 cMoment, cThreadId);
    std::string row;
    for (auto _ : state) {
        appender.FormatLogTo(item, row);
        benchmark::DoNotOptimize(row.data());
    }
}
BENCHMARK(BM_FormatLogTo_WholeRow_ReusedBuffer);

void BM_CompiledFormat_RowLayout_ReusedBuffer(benchmark::State& state) {
    const quillon::platform::TCompiledFormat layout{std::string(cRowLayout)};
    const TVarRec args[] = {cStamp, static_cast<int>(cThreadId), "INFO", cMessage, cTag};
    std::string row;
    for (auto _ : state) {
        row.clear();
        layout.FormatTo(row, args);
        benchmark::DoNotOptimize(row.data());
    }
}
BENCHMARK(BM_CompiledFormat_RowLayout_ReusedBuffer);

/// The caller's side of Log with arguments: formatting the message.
void BM_Format_Message(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        std::string text =
            quillon::platform::Format("log message %d ThreadID: %d", {++i, int(cThreadId)});
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_Format_Message);

void BM_TimeStampText_SameMoment(benchmark::State& state) {
    const quillon::TFormatSettings settings = quillon::GetDefaultFormatSettings();
    std::string text;
    for (auto _ : state) {
        quillon::platform::DateTimeToString(text, "", cMoment, settings);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_TimeStampText_SameMoment);

/// A new millisecond for every row, as under steady traffic.
void BM_TimeStampText_NextMillisecond(benchmark::State& state) {
    const quillon::TFormatSettings settings = quillon::GetDefaultFormatSettings();
    std::string text;
    std::int64_t step = 0;
    for (auto _ : state) {
        const quillon::TDateTime moment = cMoment + static_cast<double>(++step) * cOneMillisecond;
        quillon::platform::DateTimeToString(text, "", moment, settings);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_TimeStampText_NextMillisecond);

/// The caller's whole side of one log call, into a writer without appenders (its logger
/// thread only frees what it takes off the queue).
void BM_WriterLog_Caller(benchmark::State& state) {
    std::shared_ptr<quillon::ILogWriter> writer = quillon::BuildLogWriter({});
    int i = 0;
    for (auto _ : state) {
        writer->Log(quillon::TLogType::Info, "log message %d ThreadID: %d", {++i, int(cThreadId)},
                    cTag);
    }
    writer.reset();
}
BENCHMARK(BM_WriterLog_Caller)->UseRealTime();

/// Pieces of the caller's side, for reference: the yield before every enqueue and the clock.
void BM_Yield(benchmark::State& state) {
    for (auto _ : state) {
        std::this_thread::yield();
    }
}
BENCHMARK(BM_Yield);

void BM_Now(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillon::platform::Now());
    }
}
BENCHMARK(BM_Now);

const std::string& AsciiRow() {
    static const std::string row =
        "2024-03-05 14:07:09:045  [TID 1234567 ][INFO      ] log message 123456 "
        "ThreadID: 1234567 [BENCH]";
    return row;
}

const std::string& AccentedRow() {
    static const std::string row =
        "2024-03-05 14:07:09:045  [TID 1234567 ][INFO      ] journal d'\u00e9t\u00e9: "
        "na\u00efve fa\u00e7ade, \u00c6r\u00f8sk\u00f8bing, Z\u00fcrich, \u0141\u00f3d\u017a "
        "[BENCH]";
    return row;
}

void BM_Encode(benchmark::State& state, const TEncoding& (*aEncoding)(),
               const std::string& (*aText)()) {
    const TEncoding& encoding = aEncoding();
    const std::string& text = aText();
    std::string bytes;
    for (auto _ : state) {
        bytes.clear();
        encoding.Encode(text, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
    state.SetLabel(std::string(encoding.Name()));
}
BENCHMARK_CAPTURE(BM_Encode, UTF8_AsciiRow, &TEncoding::UTF8, &AsciiRow);
BENCHMARK_CAPTURE(BM_Encode, UTF8_AccentedRow, &TEncoding::UTF8, &AccentedRow);
BENCHMARK_CAPTURE(BM_Encode, Unicode_AsciiRow, &TEncoding::Unicode, &AsciiRow);
BENCHMARK_CAPTURE(BM_Encode, Unicode_AccentedRow, &TEncoding::Unicode, &AccentedRow);
BENCHMARK_CAPTURE(BM_Encode, Default_AsciiRow, &TEncoding::Default, &AsciiRow);
BENCHMARK_CAPTURE(BM_Encode, Default_AccentedRow, &TEncoding::Default, &AccentedRow);

} // namespace

BENCHMARK_MAIN();
