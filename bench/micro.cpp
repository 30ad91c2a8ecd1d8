// Micro-benchmarks of the pieces that every row goes through on an appender's worker: the
// row layout, the whole row, the time stamp text and the encoders.

#include <benchmark/benchmark.h>

#ifdef QUILLON_BENCH_SPDLOG
// Its macros keep every level (spdlog compiles out Debug by default), as ours do.
#define SPDLOG_ACTIVE_LEVEL SPDLOG_LEVEL_TRACE
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "DiscardAppender.h"
#include "quillon/core/Quillon.h"
#include "quillon/core/WriterOptions.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Log.h"
#include "quillon/platform/Process.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/Format.h"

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

constexpr std::string_view cPattern = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";

/// A row of spdlog's default pattern through PatternRow, into a reused buffer; aMessage 1
/// holds a line break (escaped).
void BM_PatternRow_WholeRow(benchmark::State& state) {
    const quillon::TOnAppenderLogRow render = quillon::PatternRow(cPattern);
    const std::string message =
        state.range(0) == 0 ? std::string(cMessage) : "log message 123456\nThreadID: 1234567";
    const quillon::TLogItem item(quillon::TLogType::Info, message, std::string(cTag), cMoment,
                                 cThreadId, 3600, 1'709'644'029'045'123'456);
    std::string row;
    for (auto _ : state) {
        row.clear();
        render(item, row);
        benchmark::DoNotOptimize(row.data());
    }
}
BENCHMARK(BM_PatternRow_WholeRow)->Arg(0)->Arg(1);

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

/// The same message through fmt, as the front end formats it (into a reused buffer, as the
/// writer's spare items are).
void BM_FmtFormat_Message(benchmark::State& state) {
    int i = 0;
    std::string text;
    for (auto _ : state) {
        text.clear();
        fmt::format_to(std::back_inserter(text), "log message {} ThreadID: {}", ++i, cThreadId);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FmtFormat_Message);

/// fmt into its stack buffer, then copied into the reused text: what the front end does.
void BM_FmtMemoryBuffer_Message(benchmark::State& state) {
    int i = 0;
    std::string text;
    for (auto _ : state) {
        fmt::memory_buffer buffer;
        fmt::format_to(std::back_inserter(buffer), "log message {} ThreadID: {}", ++i, cThreadId);
        text.assign(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FmtMemoryBuffer_Message);

/// The same with the format compiled by fmt, as the QUILLON_* macros format it.
void BM_FmtCompiled_Message(benchmark::State& state) {
    int i = 0;
    std::string text;
    for (auto _ : state) {
        fmt::memory_buffer buffer;
        quillon::detail::FormatCompiled(buffer, FMT_COMPILE("log message {} ThreadID: {}"), ++i,
                                        cThreadId);
        text.assign(buffer.data(), buffer.size());
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FmtCompiled_Message);

/// The old form into a reused buffer (what the writer does with a spare item).
void BM_FormatTo_Message_ReusedBuffer(benchmark::State& state) {
    int i = 0;
    std::string text;
    for (auto _ : state) {
        text.clear();
        const TVarRec args[] = {++i, int(cThreadId)};
        quillon::platform::FormatTo(text, "log message %d ThreadID: %d", args);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_FormatTo_Message_ReusedBuffer);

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

/// The file appender's own work per row in batches as its worker hands them over (rows
/// rendered, encoded and written one file at a time, the length and link count of each file
/// asked once a batch), with tags round robin, one file each (the argument: how many). The
/// items are made once and were last touched by this thread: what reaching items written on
/// other threads costs is left out. Bounded in iterations, as every row goes into a file.
void BM_FileAppender_WriteLogs(benchmark::State& state) {
    constexpr std::size_t cRows = 1024;
    const auto tags = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("quillon-micro-" + std::to_string(quillon::platform::CurrentProcessId()));
    std::filesystem::remove_all(folder);
    {
        quillon::TQuillonFileAppender appender(1, 2000000, folder.string(), {}, "%0:s %1:2.2d %2:s",
                                               std::string(cRowLayout),
                                               &quillon::platform::TEncoding::UTF8());
        appender.Setup();
        std::vector<std::unique_ptr<quillon::TLogItem>> items;
        std::vector<const quillon::TLogItem*> rows;
        for (std::size_t i = 0; i < cRows; ++i) {
            // Stamps 0.3 us apart, as at 3M rows/s.
            items.push_back(std::make_unique<quillon::TLogItem>(
                quillon::TLogType::Info,
                "log message " + std::to_string(100000 + i) + " ThreadID: 1234567",
                "T" + std::to_string(i % tags),
                cMoment + static_cast<double>(i) * 0.0003 * cOneMillisecond, cThreadId));
            rows.push_back(items.back().get());
        }
        for (auto _ : state) {
            std::size_t written = 0;
            for (std::size_t done = 0; done < rows.size(); done += written) {
                appender.WriteLogs(std::span(rows).subspan(done), written);
            }
        }
        appender.TearDown();
    }
    std::filesystem::remove_all(folder);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cRows));
}
BENCHMARK(BM_FileAppender_WriteLogs)->Arg(1)->Arg(16)->Iterations(500);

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

/// The caller's side with the front end's writer options, old and {fmt} interface, into an
/// appender that discards (so that items are recycled as with a real one).
void BM_FrontEndOptions_Caller(benchmark::State& state) {
    std::shared_ptr<quillon::ILogWriter> writer =
        quillon::BuildLogWriter({std::make_shared<quillon::bench::TDiscardAppender>()},
                                quillon::TWriterOptions::FrontEnd());
    int i = 0;
    for (auto _ : state) {
        writer->Log(quillon::TLogType::Info, "log message %d ThreadID: %d", {++i, int(cThreadId)},
                    cTag);
    }
    writer.reset();
}
BENCHMARK(BM_FrontEndOptions_Caller)->UseRealTime();

void BM_FrontEndOptions_Logger_Caller(benchmark::State& state) {
    std::shared_ptr<quillon::ILogWriter> writer =
        quillon::BuildLogWriter({std::make_shared<quillon::bench::TDiscardAppender>()},
                                quillon::TWriterOptions::FrontEnd());
    quillon::Logger log = quillon::MakeLogger(writer, cTag);
    int i = 0;
    for (auto _ : state) {
        log.info("log message {} ThreadID: {}", ++i, cThreadId);
    }
    writer.reset();
}
BENCHMARK(BM_FrontEndOptions_Logger_Caller)->UseRealTime();

// ---------------------------------------------------------------------------------------------
// The {fmt} front end beside the old interface and spdlog: the caller's side of one call.

int gEvaluated = 0;
int Evaluated() {
    return ++gEvaluated;
}

/// A switched-off Debug row through the macro: one relaxed load, arguments not evaluated.
void BM_Front_DebugOff_Macro(benchmark::State& state) {
    // Made by thread 0 before the threads start their loops together.
    static std::shared_ptr<quillon::ILogWriter> writer;
    static quillon::Logger log;
    if (state.thread_index() == 0) {
        writer = quillon::BuildLogWriter({}, nullptr, quillon::TLogType::Info);
        if (state.range(0) != 0) { // tag levels set: other tags have levels of their own
            writer->SetTagLogLevel("NET", quillon::TLogType::Debug);
            writer->SetTagLogLevel("DB", quillon::TLogType::Error);
        }
        log = quillon::MakeLogger(writer, cTag);
        gEvaluated = 0;
    }
    for (auto _ : state) {
        QUILLON_DEBUG(log, "log message {} ThreadID: {}", Evaluated(), cThreadId);
    }
    if (state.thread_index() == 0) {
        state.counters["evaluated"] = gEvaluated;
    }
}
BENCHMARK(BM_Front_DebugOff_Macro)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

/// The same row through the old interface (formats before the filter).
void BM_Old_DebugOff(benchmark::State& state) {
    static std::shared_ptr<quillon::ILogWriter> writer;
    if (state.thread_index() == 0) {
        writer = quillon::BuildLogWriter({}, nullptr, quillon::TLogType::Info);
        if (state.range(0) != 0) {
            writer->SetTagLogLevel("NET", quillon::TLogType::Debug);
            writer->SetTagLogLevel("DB", quillon::TLogType::Error);
        }
    }
    int i = 0;
    for (auto _ : state) {
        writer->Debug("log message %d ThreadID: %d", {++i, int(cThreadId)}, cTag);
    }
}
BENCHMARK(BM_Old_DebugOff)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

/// A dropped row of the old interface without parameters: the filter alone, where tag levels
/// used to take a shared lock and a map search.
void BM_Old_DebugOff_Plain(benchmark::State& state) {
    static std::shared_ptr<quillon::ILogWriter> writer;
    if (state.thread_index() == 0) {
        writer = quillon::BuildLogWriter({}, nullptr, quillon::TLogType::Info);
        if (state.range(0) != 0) {
            writer->SetTagLogLevel("NET", quillon::TLogType::Debug);
            writer->SetTagLogLevel("DB", quillon::TLogType::Error);
        }
    }
    for (auto _ : state) {
        writer->Debug(cMessage, cTag);
    }
}
BENCHMARK(BM_Old_DebugOff_Plain)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

/// An enabled Info row, caller side, into a writer without appenders (as BM_WriterLog_Caller).
void BM_Front_Info_Caller(benchmark::State& state) {
    std::shared_ptr<quillon::ILogWriter> writer = quillon::BuildLogWriter({});
    quillon::Logger log = quillon::MakeLogger(writer, cTag);
    int i = 0;
    for (auto _ : state) {
        log.info("log message {} ThreadID: {}", ++i, cThreadId);
    }
    writer.reset();
}
BENCHMARK(BM_Front_Info_Caller)->UseRealTime();

/// The same through the macro, with the source location.
void BM_Front_Info_Macro_Caller(benchmark::State& state) {
    std::shared_ptr<quillon::ILogWriter> writer = quillon::BuildLogWriter({});
    quillon::Logger log = quillon::MakeLogger(writer, cTag);
    int i = 0;
    for (auto _ : state) {
        QUILLON_INFO(log, "log message {} ThreadID: {}", ++i, cThreadId);
    }
    writer.reset();
}
BENCHMARK(BM_Front_Info_Macro_Caller)->UseRealTime();

#ifdef QUILLON_BENCH_SPDLOG
/// spdlog's switched-off debug row through its macro.
void BM_Spdlog_DebugOff_Macro(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        logger = std::make_shared<spdlog::logger>("bench",
                                                  std::make_shared<spdlog::sinks::null_sink_mt>());
        logger->set_level(spdlog::level::info);
    }
    for (auto _ : state) {
        SPDLOG_LOGGER_DEBUG(logger, "log message {} ThreadID: {}", Evaluated(), cThreadId);
    }
}
BENCHMARK(BM_Spdlog_DebugOff_Macro)->Threads(1)->Threads(4);

/// spdlog's enabled info row, caller side, through an async logger over a null sink.
void BM_Spdlog_Info_Caller(benchmark::State& state) {
    spdlog::init_thread_pool(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>(
        "bench", std::make_shared<spdlog::sinks::null_sink_mt>(), spdlog::thread_pool(),
        spdlog::async_overflow_policy::block);
    int i = 0;
    for (auto _ : state) {
        logger->info("log message {} ThreadID: {}", ++i, cThreadId);
    }
    logger.reset();
    spdlog::shutdown();
}
BENCHMARK(BM_Spdlog_Info_Caller)->UseRealTime();

/// The same pattern through spdlog's formatter, as its sinks render a row.
void BM_Spdlog_PatternFormatter_WholeRow(benchmark::State& state) {
    spdlog::pattern_formatter formatter{std::string(cPattern), spdlog::pattern_time_type::local,
                                        ""};
    const spdlog::details::log_msg message(spdlog::source_loc{}, cTag, spdlog::level::info,
                                           cMessage);
    spdlog::memory_buf_t row;
    for (auto _ : state) {
        row.clear();
        formatter.format(message, row);
        benchmark::DoNotOptimize(row.data());
    }
}
BENCHMARK(BM_Spdlog_PatternFormatter_WholeRow);
#endif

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
