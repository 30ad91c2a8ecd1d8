// Instructions per logging call, counted by callgrind: exact, so stable from run to run.
//
//   valgrind --tool=callgrind --toggle-collect='*Measured*' bench/callcost [KIND] [FOLDER]
//
// Each kind logs "log message {} ThreadID: {}" with two ints into one file appender: 20,000
// rows, a flush, then 5,000 measured rows, each through one call of a function whose name
// holds "Measured" (never inlined), so that callgrind counts the calls alone. Kinds:
//   macro   QUILLON_INFO on a writer with TWriterOptions::FrontEnd() (the default)
//   method  log.info(...) on the same writer
//   limit   the caller limit: the counter read and the same argument bytes copied into a
//           thread-local ring with a release store, nothing else
//   old     ILogWriter::Info("log message %d ThreadID: %d", {i, tid}) on BuildLogWriter
//           without options
// The program prints the calls made; callgrind_annotate --inclusive=yes prints their cost.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "quillon/core/ThreadRing.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Log.h"
#include "quillon/runtime/Encoding.h"

// Kept whole and apart: no inlining, no clones, no folding of the identical warm and measured
// bodies into one function (which would leave callgrind nothing to toggle on).
#if defined(__clang__)
#define QUILLON_BENCH_APART [[gnu::noinline]]
#else
#define QUILLON_BENCH_APART [[gnu::noipa]]
#endif

namespace {

constexpr int cWarm = 20000;
constexpr int cMeasured = 5000;

/// The caller limit's ring: a record header's worth of bytes and the two ints, then a
/// release store of the new end, as a ring push at its least.
struct TLimitRing {
    alignas(64) std::byte Bytes[1 << 16];
    std::atomic<std::uint64_t> Write{0};
};
thread_local TLimitRing tLimit;

QUILLON_BENCH_APART void LimitPush(int aFirst, int aSecond) {
    TLimitRing& ring = tLimit;
    const std::uint64_t write = ring.Write.load(std::memory_order_relaxed);
    std::byte* at = ring.Bytes + (write & ((1 << 16) - 1));
    const std::uint64_t stamp = quillon::detail::RingStamp(true);
    std::memcpy(at, &stamp, sizeof stamp);
    std::memcpy(at + 8, &aFirst, sizeof aFirst);
    std::memcpy(at + 12, &aSecond, sizeof aSecond);
    ring.Write.store(write + 64, std::memory_order_release);
}

QUILLON_BENCH_APART void WarmMacro(const quillon::Logger& aLog, int aI, int aT) {
    QUILLON_INFO(aLog, "log message {} ThreadID: {}", aI, aT);
}
QUILLON_BENCH_APART void MeasuredMacro(const quillon::Logger& aLog, int aI, int aT) {
    QUILLON_INFO(aLog, "log message {} ThreadID: {}", aI, aT);
}
QUILLON_BENCH_APART void WarmMethod(const quillon::Logger& aLog, int aI, int aT) {
    aLog.info("log message {} ThreadID: {}", aI, aT);
}
QUILLON_BENCH_APART void MeasuredMethod(const quillon::Logger& aLog, int aI, int aT) {
    aLog.info("log message {} ThreadID: {}", aI, aT);
}
QUILLON_BENCH_APART void WarmOld(quillon::ILogWriter& aLog, int aI, int aT) {
    aLog.Info("log message %d ThreadID: %d", {aI, aT}, "BENCH");
}
QUILLON_BENCH_APART void MeasuredOld(quillon::ILogWriter& aLog, int aI, int aT) {
    aLog.Info("log message %d ThreadID: %d", {aI, aT}, "BENCH");
}
QUILLON_BENCH_APART void MeasuredLimit(int aI, int aT) {
    LimitPush(aI, aT);
}

} // namespace

int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "macro";
    const std::filesystem::path folder =
        argc > 2 ? std::filesystem::path(argv[2])
                 : std::filesystem::temp_directory_path() / "quillon-callcost";
    std::filesystem::create_directories(folder);
    const int tid = 7;
    if (kind == "limit") {
        for (int i = 0; i < cWarm; ++i) {
            LimitPush(i, tid);
        }
        for (int i = 0; i < cMeasured; ++i) {
            MeasuredLimit(i, tid);
        }
        std::printf("limit: %d measured calls\n", cMeasured);
        return 0;
    }
    auto appender = std::make_shared<quillon::TQuillonFileAppender>(
        0, 1000000, folder.string(), quillon::TFileAppenderOptions{}, "callcost.%1:2.2d.log",
        std::string(quillon::DEFAULT_LOG_FORMAT), &quillon::platform::TEncoding::UTF8());
    if (kind == "old") {
        auto writer = quillon::BuildLogWriter({appender});
        for (int i = 0; i < cWarm; ++i) {
            WarmOld(*writer, i, tid);
        }
        writer->Flush(std::chrono::seconds(60));
        for (int i = 0; i < cMeasured; ++i) {
            MeasuredOld(*writer, i, tid);
        }
        writer->Flush(std::chrono::seconds(60));
    } else {
        auto writer = quillon::BuildLogWriter({appender}, quillon::TWriterOptions::FrontEnd());
        const quillon::Logger log = quillon::MakeLogger(writer, "BENCH");
        const bool macro = kind == "macro";
        for (int i = 0; i < cWarm; ++i) {
            macro ? WarmMacro(log, i, tid) : WarmMethod(log, i, tid);
        }
        writer->Flush(std::chrono::seconds(60));
        for (int i = 0; i < cMeasured; ++i) {
            macro ? MeasuredMacro(log, i, tid) : MeasuredMethod(log, i, tid);
        }
        writer->Flush(std::chrono::seconds(60));
    }
    std::printf("%.*s: %d measured calls\n", static_cast<int>(kind.size()), kind.data(), cMeasured);
    std::filesystem::remove_all(folder);
    return 0;
}
