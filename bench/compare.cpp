// Quillon and spdlog side by side, on one machine and in one run.
//
// Every peer writes the same message ("log message <i> ThreadID: <tid>", tag BENCH) in the
// same row shape into its own file in a temporary folder, through a 50000-slot queue:
// - quillon: BuildLogWriter and one TQuillonFileAppender with the sample's row layout
//   (every row reaches the system before the next one, and the file's length is asked after
//   each row);
// - spdlog_flush: spdlog's async logger, blocking when its queue is full, a file sink and a
//   flush after every line (the nearest to the same promise);
// - spdlog_buffered: the same at spdlog's default buffering, for reference;
// - quillon_front: quillon with the front end's writer options (TWriterOptions::FrontEnd():
//   no yield before each enqueue, a full queue waits for room), beside the defaults;
// - quillon_logger: the front end's quillon::Logger and QUILLON_INFO("log message {} ThreadID:
//   {}") on a writer with the front end's options: a ring per calling thread, the arguments
//   formatted by the logger thread;
// - the caller limit (latency only): the processor's counter read and the same argument bytes
//   copied into a thread-local ring with a release store, and nothing else;
// - quillon_16tags, quillon_front_16tags: the same with 16 tags round robin, one file each
//   (end to end only);
// - the batched-write limit, in turn with the end-to-end runs: one thread that renders the
//   same rows with the same layout (the appender's renderer) into a 64 KB buffer and writes
//   it when full, with its CPU seconds per 1M rows.
//
// Measured for 1, 2, 4 and 8 caller threads: rows per second end to end (first call until the
// logger is released and every row is in the file, counted from the file), with the CPU
// seconds per 1M messages, the peak resident memory and the longest single log call of each
// run; the same with rotation (10,000 KB files, 10 backups: 1M rows rotate about 9 times),
// taking turns with the plain runs, and at 1 thread one write() per line taking its turn too;
// for 1 and 4 threads the latency of one log call in a paced run and in a burst that fills the
// queue; the heap that a burst of 50000 queued messages takes; and the limits (one write() per
// line, one writev() of 64 lines, one write() plus one fstat(), one write() plus one lseek()
// to the end, also with a second thread in the process, and the file appender alone with no
// queue in front of it). With --sections network (never by default): rows per second over TCP,
// TLS and RELP to a private rsyslog, see NetworkBench.h. The table comes first, then one
// "RESULT name value" line per figure.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include <fcntl.h>
#include <unistd.h>

#include "BenchTools.h"
#ifdef QUILLON_BENCH_NETWORK
#include "NetworkBench.h"
#endif
#include "quillon/core/Quillon.h"
#include "quillon/core/ThreadRing.h"
#include "quillon/core/WriterOptions.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Log.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/Format.h"

namespace {

using namespace quillon::bench;
namespace fs = std::filesystem;

constexpr std::string_view cRowLayout = "%0:s [TID %1:-8d][%2:-10s] %3:s [%4:s]";
constexpr std::string_view cNameLayout = "%0:s %1:2.2d BENCH";
constexpr std::string_view cMessage = "log message %d ThreadID: %d";
constexpr std::string_view cTag = "BENCH";
/// The tags of the 16-tag runs, round robin, and their files' name layout.
constexpr int cManyTags = 16;
constexpr std::string_view cManyTagsNameLayout = "%0:s %1:2.2d %2:s";
/// The batched-write limit writes its buffer once it holds this many bytes.
constexpr std::size_t cBatchedLimitBytes = std::size_t{64} * 1024;
/// The same row shape: two spaces after the stamp, padded thread id and level, CR LF.
constexpr const char* cSpdlogPattern = "%Y-%m-%d %H:%M:%S:%e  [TID %-8t][%-10l] %v [BENCH]";
constexpr std::size_t cQueueSlots = 50000;
/// Large enough that no run ever rotates (about 2 GB).
constexpr int cNeverRotateKB = 2000000;
/// The rotating runs: files of 10,000 KB and 10 backups, as the usage example has them.
constexpr int cRotateKB = 10000;
constexpr int cRotateBackups = 10;
/// Lines of one writev() in the batched write limit.
constexpr int cLinesPerWritev = 64;
/// Tries of each limit measurement; the best one counts.
constexpr int cLimitAttempts = 3;
/// The paced run pauses after this many calls.
constexpr std::uint64_t cPaceBatch = 16;

struct TOptions {
    std::uint64_t Messages = 1000000;
    std::uint64_t LatencyMessages = 100000;
    double PacedRate = 200000;
    std::uint64_t BurstMessages = 200000;
    std::uint64_t LimitLines = 200000;
    std::uint64_t NetworkMessages = 200000;
    std::vector<int> Threads{1, 2, 4, 8};  ///< end to end, with and without rotation
    std::vector<int> LatencyThreads{1, 4}; ///< paced and burst latency
    /// Runs of every peer at each thread count, end to end and with rotation; medians count.
    int Repeats = 3;
    /// At one thread runs are short and their ratios the most exposed to the machine's
    /// moments: more of them.
    int RepeatsOneThread = 5;
    /// Before releasing a logger that writes every line, wait until its file holds every row.
    bool WaitForRows = false;
    std::set<std::string> Peers;    ///< empty: all
    std::set<std::string> Sections; ///< empty: all

    bool WantsPeer(const std::string& aName) const { return Peers.empty() || Peers.count(aName); }
    bool WantsSection(const std::string& aName) const {
        return Sections.empty() || Sections.count(aName);
    }
};

// ---------------------------------------------------------------------------------------------
// The loggers under test

/// One logger under test.
class TPeer {
public:
    virtual ~TPeer() = default;
    /// One log call with the benchmark's message.
    virtual void Log(int aIndex, std::uint32_t aThreadId) = 0;
    /// Releases the logger; returns once every row is in its file.
    virtual void Close() = 0;
};

class TQuillonPeer final : public TPeer {
public:
    explicit TQuillonPeer(std::shared_ptr<quillon::ILogAppender> aAppender,
                          const quillon::TWriterOptions& aOptions = {}, int aTags = 1)
        : fWriter(quillon::BuildLogWriter({std::move(aAppender)}, aOptions)) {
        if (aTags == 1) {
            fTags.emplace_back(cTag);
        }
        for (int t = 0; aTags > 1 && t < aTags; ++t) {
            fTags.push_back("T" + std::to_string(t));
        }
    }

    void Log(int aIndex, std::uint32_t aThreadId) override {
        fWriter->Log(quillon::TLogType::Info, cMessage, {aIndex, static_cast<int>(aThreadId)},
                     fTags[static_cast<std::size_t>(aIndex) % fTags.size()]);
    }
    void Close() override { fWriter.reset(); }

private:
    std::shared_ptr<quillon::ILogWriter> fWriter;
    std::vector<std::string> fTags;
};

/// The front end's logger and macro on the front end's writer options.
class TLoggerPeer final : public TPeer {
public:
    explicit TLoggerPeer(std::shared_ptr<quillon::ILogAppender> aAppender)
        : fWriter(
              quillon::BuildLogWriter({std::move(aAppender)}, quillon::TWriterOptions::FrontEnd())),
          fLog(quillon::MakeLogger(fWriter, cTag)) {}

    void Log(int aIndex, std::uint32_t aThreadId) override {
        QUILLON_INFO(fLog, "log message {} ThreadID: {}", aIndex, aThreadId);
    }
    void Close() override {
        fLog = quillon::Logger();
        fWriter.reset();
    }

private:
    std::shared_ptr<quillon::ILogWriter> fWriter;
    quillon::Logger fLog;
};

/// The caller limit: what any ring per thread costs its caller at least. The counter read
/// and the row's argument bytes (two ints) with a record's header into a thread-local ring,
/// then a release store of the new end; nobody reads the ring, which wraps.
class TCallerLimitPeer final : public TPeer {
public:
    void Log(int aIndex, std::uint32_t aThreadId) override {
        thread_local TRing ring;
        const std::uint64_t write = ring.Write.load(std::memory_order_relaxed);
        std::byte* at = ring.Bytes + (write & (cBytes - 1));
        const std::uint64_t stamp = quillon::detail::RingStamp(true);
        std::memcpy(at, &stamp, sizeof stamp);
        std::memcpy(at + 8, &aIndex, sizeof aIndex);
        std::memcpy(at + 12, &aThreadId, sizeof aThreadId);
        ring.Write.store(write + 64, std::memory_order_release);
    }
    void Close() override {}

private:
    static constexpr std::size_t cBytes = std::size_t{1} << 17;
    struct TRing {
        alignas(64) std::byte Bytes[cBytes];
        std::atomic<std::uint64_t> Write{0};
    };
};

/// Renders rows as the file appender does, for the batched-write limit.
class TRowRenderer final : public quillon::TQuillonAppenderBase {
public:
    TRowRenderer() : TQuillonAppenderBase(std::string(cRowLayout)) {}
    using TQuillonAppenderBase::AppendLogRow;
    void WriteLog(const quillon::TLogItem&) override {}
    void TearDown() override {}
};

/// The limit as the callers meet it: every call one write() of a line rendered beforehand,
/// on the calling thread, into a file opened O_APPEND.
class TWriteLinePeer final : public TPeer {
public:
    TWriteLinePeer(const fs::path& aFile, std::string aLine)
        : fFd(::open(aFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666)),
          fLine(std::move(aLine)) {
        if (fFd.Get() < 0) {
            throw std::runtime_error("cannot open " + aFile.string());
        }
    }

    void Log(int, std::uint32_t) override {
        if (::write(fFd.Get(), fLine.data(), fLine.size()) != static_cast<ssize_t>(fLine.size())) {
            throw std::runtime_error("write failed");
        }
    }
    /// Every line is in the file once its write returned.
    void Close() override {}

private:
    TFd fFd;
    std::string fLine;
};

class TSpdlogPeer final : public TPeer {
public:
    TSpdlogPeer(spdlog::sink_ptr aSink, bool aFlushEveryLine)
        : fPool(std::make_shared<spdlog::details::thread_pool>(cQueueSlots, 1)) {
        aSink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            cSpdlogPattern, spdlog::pattern_time_type::local, "\r\n"));
        fLogger = std::make_shared<spdlog::async_logger>("bench", std::move(aSink), fPool,
                                                         spdlog::async_overflow_policy::block);
        fLogger->set_level(spdlog::level::trace);
        if (aFlushEveryLine) {
            fLogger->flush_on(spdlog::level::trace);
        }
    }

    void Log(int aIndex, std::uint32_t aThreadId) override {
        fLogger->info("log message {} ThreadID: {}", aIndex, aThreadId);
    }
    void Close() override {
        fLogger->flush();
        fLogger.reset();
        // The pool's worker writes what is queued before it ends; the last reference to the
        // sink goes with the last message, which closes the file.
        fPool.reset();
    }

private:
    std::shared_ptr<spdlog::details::thread_pool> fPool;
    std::shared_ptr<spdlog::async_logger> fLogger;
};

struct TPeerKind {
    std::string Name;
    std::string Label;
};

const std::vector<TPeerKind>& PeerKinds() {
    static const std::vector<TPeerKind> kinds = {
        {"quillon", "quillon (file appender)"},
        {"spdlog_flush", "spdlog async, flush every line"},
        {"spdlog_buffered", "spdlog async, default buffering"},
        {"quillon_front", "quillon, front end's options"},
        {"quillon_logger", "quillon::Logger, QUILLON_INFO"},
        {"quillon_16tags", "quillon, 16 tags"},
        {"quillon_front_16tags", "quillon, front end's, 16 tags"},
    };
    return kinds;
}

struct TFilePeer {
    std::unique_ptr<TPeer> Peer;
    fs::path File;
};

/// A peer writing into aFolder; with aRotate its files rotate at 10,000 KB into 10 backups.
TFilePeer MakeFilePeer(const std::string& aKind, const fs::path& aFolder, bool aRotate = false) {
    if (aKind.starts_with("quillon")) {
        const int tags = aKind.ends_with("_16tags") ? cManyTags : 1;
        auto appender = std::make_shared<quillon::TQuillonFileAppender>(
            aRotate ? cRotateBackups : 1, aRotate ? cRotateKB : cNeverRotateKB, aFolder.string(),
            quillon::TFileAppenderOptions{},
            std::string(tags == 1 ? cNameLayout : cManyTagsNameLayout), std::string(cRowLayout),
            &quillon::platform::TEncoding::UTF8());
        fs::path file = appender->GetLogFileName(tags == 1 ? cTag : "T0", 0);
        if (aKind == "quillon_logger") {
            return {std::make_unique<TLoggerPeer>(std::move(appender)), std::move(file)};
        }
        const quillon::TWriterOptions options = aKind.starts_with("quillon_front")
                                                    ? quillon::TWriterOptions::FrontEnd()
                                                    : quillon::TWriterOptions{};
        return {std::make_unique<TQuillonPeer>(std::move(appender), options, tags),
                std::move(file)};
    }
    fs::path file = aFolder / "spdlog.log";
    spdlog::sink_ptr sink;
    if (aRotate) {
        sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            file.string(), std::size_t{cRotateKB} * 1024, std::size_t{cRotateBackups});
    } else {
        sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), true);
    }
    return {std::make_unique<TSpdlogPeer>(std::move(sink), aKind == "spdlog_flush"),
            std::move(file)};
}

/// Holds back whoever waits on it until it is opened.
class TGate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock(fMutex);
        fOpened.wait(lock, [this] { return fOpen; });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(fMutex);
            fOpen = true;
        }
        fOpened.notify_all();
    }

private:
    std::mutex fMutex;
    std::condition_variable fOpened;
    bool fOpen = false;
};

/// An appender whose first row waits for the gate: everything after it stays queued.
class THeldAppender final : public quillon::TQuillonAppenderBase {
public:
    explicit THeldAppender(TGate& aGate)
        : TQuillonAppenderBase(std::string(cRowLayout)), fGate(aGate) {}
    void WriteLog(const quillon::TLogItem&) override { fGate.Wait(); }
    void TearDown() override {}

private:
    TGate& fGate;
};

/// The same for spdlog.
class THeldSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit THeldSink(TGate& aGate) : fGate(aGate) {}

protected:
    void sink_it_(const spdlog::details::log_msg&) override { fGate.Wait(); }
    void flush_() override {}

private:
    TGate& fGate;
};

// ---------------------------------------------------------------------------------------------
// Driving the callers

struct TDrive {
    int Threads = 1;
    std::uint64_t Messages = 0; ///< all threads together
    bool RecordLatency = false;
    double PacedRate = 0; ///< messages per second, all threads together; 0: no pauses
};

struct TDriveResult {
    TClock::time_point Start;
    double CallSeconds = 0;               ///< until the last call returned
    std::vector<std::uint32_t> Latencies; ///< ns, every call of every thread
    std::uint64_t LongestNs = 0;          ///< the longest single call of any thread
};

/// One caller's calls, with the pauses of a paced run.
void CallerLoop(TPeer& aPeer, const TDrive& aDrive, std::uint64_t aCount, TClock::duration aPeriod,
                TClock::time_point aNext, std::uint32_t aThreadId,
                std::vector<std::uint32_t>& aLatencies, TClock::duration& aLongest) {
    for (std::uint64_t i = 0; i < aCount; ++i) {
        if (aDrive.PacedRate > 0 && i % cPaceBatch == 0) {
            aNext += aPeriod;
            std::this_thread::sleep_until(aNext);
            // A late wake-up is not made up for with a burst.
            aNext = std::max(aNext, TClock::now() - aPeriod);
        }
        const TClock::time_point before = TClock::now();
        aPeer.Log(static_cast<int>(i), aThreadId);
        const TClock::duration took = TClock::now() - before;
        aLongest = std::max(aLongest, took);
        if (aDrive.RecordLatency) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
            aLatencies[i] = static_cast<std::uint32_t>(std::min<std::int64_t>(ns, UINT32_MAX));
        }
    }
}

/// Runs the callers, started together, and waits for them. The peer stays open. Raises what
/// a call raised.
TDriveResult Drive(TPeer& aPeer, const TDrive& aDrive) {
    const auto threads = static_cast<std::uint64_t>(aDrive.Threads);
    std::vector<std::vector<std::uint32_t>> latencies(threads);
    std::vector<TClock::duration> longest(threads, TClock::duration::zero());
    std::vector<std::exception_ptr> failures(threads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const auto period = std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(
        aDrive.PacedRate > 0 ? static_cast<double>(cPaceBatch * threads) / aDrive.PacedRate : 0));

    auto caller = [&](std::uint64_t aThread) {
        const std::uint64_t count =
            aDrive.Messages / threads + (aThread < aDrive.Messages % threads ? 1 : 0);
        std::vector<std::uint32_t>& mine = latencies[aThread];
        if (aDrive.RecordLatency) {
            mine.resize(count);
        }
        const std::uint32_t tid = quillon::platform::CurrentThreadId();
        ready.fetch_add(1);
        while (!go.load(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
        // The callers' pauses are spread over the period, not taken all at the same moment.
        const TClock::time_point first =
            TClock::now() + period * static_cast<long>(aThread) / static_cast<long>(threads);
        try {
            CallerLoop(aPeer, aDrive, count, period, first, tid, mine, longest[aThread]);
        } catch (...) {
            failures[aThread] = std::current_exception();
        }
    };

    std::vector<std::thread> pool;
    for (std::uint64_t t = 0; t < threads; ++t) {
        pool.emplace_back(caller, t);
    }
    while (ready.load() < aDrive.Threads) {
        std::this_thread::yield();
    }
    TDriveResult result;
    result.Start = TClock::now();
    go.store(true, std::memory_order_release);
    for (std::thread& thread : pool) {
        thread.join();
    }
    result.CallSeconds = SecondsSince(result.Start);
    for (const std::exception_ptr& failure : failures) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
    for (auto& part : latencies) {
        result.Latencies.insert(result.Latencies.end(), part.begin(), part.end());
    }
    for (const TClock::duration& took : longest) {
        result.LongestNs = std::max<std::uint64_t>(
            result.LongestNs, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
    }
    return result;
}

std::string FirstLine(const fs::path& aFile) {
    std::ifstream in(aFile, std::ios::binary);
    std::string line;
    std::getline(in, line);
    if (line.rfind("\xEF\xBB\xBF", 0) == 0) {
        line.erase(0, 3);
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

std::string Printf(const char* aFormat, auto... aArgs) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, aFormat, aArgs...);
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// The sections

class TComparison {
public:
    explicit TComparison(const TOptions& aOptions) : fOptions(aOptions) {}

    /// Runs every section asked for; false when a file missed rows.
    bool Run() {
        const TClock::time_point start = TClock::now();
        if (fOptions.WantsSection("limits")) {
            Limits();
        }
        if (fOptions.WantsSection("e2e") || fOptions.WantsSection("rotation")) {
            EndToEnd(fOptions.WantsSection("e2e"), fOptions.WantsSection("rotation"));
        }
        if (fOptions.WantsSection("paced")) {
            Latency("paced", fOptions.LatencyMessages, fOptions.PacedRate);
        }
        if (fOptions.WantsSection("burst")) {
            Latency("burst", fOptions.BurstMessages, 0);
        }
        if (fOptions.WantsSection("burst8")) {
            // The queue stays full most of the run: what a full queue costs one call, above
            // all the longest one (the wait-for-room callers' bound is 10 ms).
            Latency("burst", fOptions.BurstMessages, 0, {8});
        }
        if (fOptions.WantsSection("memory")) {
            Memory();
        }
#ifdef QUILLON_BENCH_NETWORK
        // Only when asked for: it starts an rsyslogd of its own.
        if (fOptions.Sections.count("network") != 0) {
            RunNetwork(fReport, fOptions.NetworkMessages);
        }
#endif
        Ratios();
        fReport.Result("rows_complete", fRowsOk ? 1 : 0);
        fReport.Result("wait_for_rows", fOptions.WaitForRows ? 1 : 0);
        fReport.Result("total_seconds", SecondsSince(start));
        fReport.PrintResults();
        return fRowsOk;
    }

private:
    void Limits() {
        fReport.Section("The system's limits: one line of a rendered row's size per call");
        const std::string line = LimitLine();
        const fs::path file = fTemp.Path() / "limits.log";
        // A limit is the best of a few tries: on a shared machine one try can be slowed down.
        auto best = [](auto aMeasure) {
            double result = 0;
            for (int attempt = 0; attempt < cLimitAttempts; ++attempt) {
                result = std::max(result, aMeasure());
            }
            return result;
        };
        auto writeLimit = [&](TLengthQuery aQuery, bool aSecondThread) {
            return best([&] {
                return MeasureWriteLimit(file, line, fOptions.LimitLines, aQuery, aSecondThread);
            });
        };
        fWriteLimit = writeLimit(TLengthQuery::None, false);
        fWritevLimit = best([&] {
            return MeasureWriteLimit(file, line, fOptions.LimitLines, TLengthQuery::None, false,
                                     cLinesPerWritev);
        });
        fWriteFstatLimit = writeLimit(TLengthQuery::Fstat, false);
        // Another length query that also sees other handles' bytes, for reference.
        const double lseekLimit = writeLimit(TLengthQuery::LseekEnd, false);
        fReport.Line(Printf("%-34s %12.0f lines/s   (%zu-byte lines, file opened O_APPEND)",
                            "write()", fWriteLimit, line.size()));
        fReport.Line(Printf("%-34s %12.0f lines/s", "writev() of 64 lines", fWritevLimit));
        fReport.Line(Printf("%-34s %12.0f lines/s", "write() + fstat()", fWriteFstatLimit));
        const double lseekMtLimit = writeLimit(TLengthQuery::LseekEnd, true);
        fReport.Line(Printf("%-34s %12.0f lines/s", "write() + lseek(0, SEEK_END)", lseekLimit));
        fReport.Line(Printf("%-34s %12.0f lines/s   (with a second thread in the process)",
                            "write() + lseek(0, SEEK_END)", lseekMtLimit));
        fReport.Result("limit_write_lines_per_s", fWriteLimit);
        fReport.Result("limit_writev64_lines_per_s", fWritevLimit);
        fReport.Result("limit_write_fstat_lines_per_s", fWriteFstatLimit);
        fReport.Result("limit_write_lseek_lines_per_s", lseekLimit);
        fReport.Result("limit_write_lseek_mt_lines_per_s", lseekMtLimit);
        fWriteLseekMtLimit = lseekMtLimit;
        fAppenderLimit = best([&] { return MeasureAppenderAlone(); });
        fReport.Line(Printf("%-34s %12.0f rows/s    (WriteLog on one thread, no queue, a second "
                            "thread in the process)",
                            "the file appender alone", fAppenderLimit));
        fReport.Result("limit_appender_alone_rows_per_s", fAppenderLimit);
    }

    /// A rendered row of the benchmark's size, as the limits write it.
    static std::string LimitLine() {
        return quillon::platform::Format(cRowLayout,
                                         {"2024-03-05 14:07:09:045 ", 1234567, "INFO",
                                          "log message 123456 ThreadID: 1234567", cTag}) +
               "\r\n";
    }

    /// What the appender's own work per row (render, encode, write, length query) allows,
    /// with nothing in front of it: the ceiling of any pipeline that feeds it.
    double MeasureAppenderAlone() {
        const fs::path folder = fTemp.SubFolder("appender_alone");
        quillon::TQuillonFileAppender appender(1, cNeverRotateKB, folder.string(),
                                               quillon::TFileAppenderOptions{},
                                               std::string(cNameLayout), std::string(cRowLayout),
                                               &quillon::platform::TEncoding::UTF8());
        appender.Setup();
        const auto tid = quillon::platform::CurrentThreadId();
        std::vector<std::unique_ptr<quillon::TLogItem>> items;
        items.reserve(fOptions.LimitLines);
        for (std::uint64_t i = 0; i < fOptions.LimitLines; ++i) {
            items.push_back(std::make_unique<quillon::TLogItem>(
                quillon::TLogType::Info,
                quillon::platform::Format(cMessage, {static_cast<int>(i), static_cast<int>(tid)}),
                std::string(cTag), quillon::platform::Now(), tid));
        }
        double seconds = 0;
        {
            const TSleepingThread secondThread;
            const TClock::time_point start = TClock::now();
            for (auto& item : items) {
                appender.WriteLog(*item);
                item.reset();
            }
            seconds = SecondsSince(start);
        }
        appender.TearDown();
        fs::remove_all(folder);
        return static_cast<double>(items.size()) / seconds;
    }

    /// The end-to-end runs, each peer at each thread count, and (with the rotation section)
    /// the same through rotating files (quillon and spdlog_flush only). A ratio between two
    /// runs is only as good as the moments they shared, and this machine's speed drifts over
    /// minutes: so at each thread count every peer, plain and rotating, takes its turn,
    /// Repeats times over (RepeatsOneThread at one thread), and at one thread one write() per
    /// line (as many lines as rows) takes its turn with them.
    void EndToEnd(bool aPlain, bool aRotate) {
        std::vector<std::string> plainLines;
        std::vector<std::string> rotatedLines;
        std::vector<std::string> samples;
        std::vector<double> limits;
        std::vector<TLimitFigures> batched;
        for (int threads : fOptions.Threads) {
            // A slow moment of the machine then falls on one repetition of every peer rather
            // than on all of one; the medians count (and the longest call of all of them).
            std::map<std::string, std::vector<TRunFigures>> plain;
            std::map<std::string, std::vector<TRunFigures>> rotated;
            const int repeats = threads == 1 ? fOptions.RepeatsOneThread : fOptions.Repeats;
            for (int repeat = 0; repeat < repeats; ++repeat) {
                if (aPlain && threads == 1) {
                    limits.push_back(WriteLimitInTurn(plainLines));
                }
                if (aPlain) {
                    batched.push_back(BatchedLimitInTurn());
                }
                for (const bool rotate : {false, true}) {
                    if (!(rotate ? aRotate : aPlain)) {
                        continue;
                    }
                    for (const TPeerKind& kind : PeerKinds()) {
                        const bool once = kind.Name == "spdlog_buffered"; // no target: one run
                        const bool plainOnly = once || kind.Name.ends_with("_16tags");
                        if (!fOptions.WantsPeer(kind.Name) || (rotate && plainOnly) ||
                            (once && repeat > 0)) {
                            continue;
                        }
                        (rotate ? rotated : plain)[kind.Name].push_back(RunOnce(
                            kind, threads, rotate, rotate ? rotatedLines : plainLines, samples));
                    }
                }
            }
            for (const auto& [name, runs] : plain) {
                Keep(name, threads, false, runs);
            }
            for (const auto& [name, runs] : rotated) {
                Keep(name, threads, true, runs);
            }
        }
        if (aPlain) {
            fReport.Section(Printf("End to end: %llu messages, first call until every row is in "
                                   "the file (rows counted from the file)",
                                   static_cast<unsigned long long>(fOptions.Messages)));
            PrintRuns(plainLines, false);
            if (!samples.empty()) {
                fReport.Line("first rows:");
                for (const std::string& sample : samples) {
                    fReport.Line(sample);
                }
            }
            fReport.Line(
                "(CPU s/1M: CPU seconds of every thread of the process per 1M messages; "
                "RSS: the process's resident memory before the run and at its highest during it)");
            if (!limits.empty()) {
                fWriteLimitInTurn = Median(limits);
                std::string all;
                for (double limit : limits) {
                    all += Printf(" %.0f", limit);
                }
                fReport.Line(Printf("one write() per line, in turn with the 1-thread runs and "
                                    "through the same callers' loop: median %.0f lines/s "
                                    "(runs:%s)",
                                    fWriteLimitInTurn, all.c_str()));
                fReport.Result("limit_write_in_turn_lines_per_s", fWriteLimitInTurn);
            }
            if (!batched.empty()) {
                std::vector<double> rates;
                std::vector<double> cpus;
                std::string all;
                for (const TLimitFigures& limit : batched) {
                    rates.push_back(limit.Rate);
                    cpus.push_back(limit.Cpu);
                    all += Printf(" %.0f", limit.Rate);
                }
                fBatchedLimit = Median(rates);
                fBatchedLimitCpu = Median(cpus);
                fReport.Line(Printf("the batched-write limit (one thread renders the rows into a "
                                    "64 KB buffer, one write() when full), in turn with every "
                                    "thread count's runs: median %.0f rows/s, %.2f CPU s/1M "
                                    "(runs:%s)",
                                    fBatchedLimit, fBatchedLimitCpu, all.c_str()));
                fReport.Result("limit_batched_rows_per_s", fBatchedLimit);
                fReport.Result("limit_batched_cpu_s_per_1m", fBatchedLimitCpu);
            }
        }
        if (aRotate) {
            fReport.Section(Printf("With rotation: %llu messages into files of %d KB with %d "
                                   "backups, first call until every row is written (rows "
                                   "counted from every file, markers not counted; in turn "
                                   "with the runs above)",
                                   static_cast<unsigned long long>(fOptions.Messages), cRotateKB,
                                   cRotateBackups));
            PrintRuns(rotatedLines, true);
        }
    }

    struct TLimitFigures {
        double Rate = 0;
        double Cpu = 0;
    };

    /// The batched-write limit: one thread formats each message, stamps it, renders its row
    /// with the benchmark's layout through the appender's own renderer into a buffer and
    /// writes the buffer once it holds 64 KB; as many rows as a run has.
    TLimitFigures BatchedLimitInTurn() {
        const fs::path file = fTemp.Path() / "limit-batched.log";
        TLimitFigures figures;
        {
            const TFd fd(
                ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666));
            if (fd.Get() < 0) {
                throw std::runtime_error("cannot open " + file.string());
            }
            TRowRenderer renderer;
            renderer.Setup();
            const auto tid = quillon::platform::CurrentThreadId();
            std::string buffer;
            buffer.reserve(cBatchedLimitBytes + 1024);
            const auto flush = [&] {
                if (::write(fd.Get(), buffer.data(), buffer.size()) !=
                    static_cast<ssize_t>(buffer.size())) {
                    throw std::runtime_error("write failed");
                }
                buffer.clear();
            };
            const double cpuBefore = ProcessCpuSeconds();
            const TClock::time_point start = TClock::now();
            for (std::uint64_t i = 0; i < fOptions.Messages; ++i) {
                const quillon::TLogItem item(
                    quillon::TLogType::Info,
                    quillon::platform::Format(cMessage,
                                              {static_cast<int>(i), static_cast<int>(tid)}),
                    std::string(cTag), quillon::platform::Now(), tid);
                renderer.AppendLogRow(item, buffer);
                buffer += "\r\n";
                if (buffer.size() >= cBatchedLimitBytes) {
                    flush();
                }
            }
            flush();
            const double seconds = SecondsSince(start);
            figures.Rate = static_cast<double>(fOptions.Messages) / seconds;
            figures.Cpu =
                (ProcessCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(fOptions.Messages);
        }
        fs::remove(file);
        return figures;
    }

    /// One write() per line through the callers' own loop (each call timed as a log call
    /// is), as many lines as a run has rows; its lines per second.
    double WriteLimitInTurn(std::vector<std::string>& aLines) {
        const fs::path file = fTemp.Path() / "limit-in-turn.log";
        double rate = 0;
        {
            TWriteLinePeer peer(file, LimitLine());
            const TDriveResult drive = Drive(peer, {1, fOptions.Messages, false, 0});
            rate = static_cast<double>(fOptions.Messages) / drive.CallSeconds;
            aLines.push_back(Printf("%-34s %7d %8.3f %11.0f %9.3f %8s %8s %13s %10.2f",
                                    "one write() per line (the limit)", 1, drive.CallSeconds, rate,
                                    drive.CallSeconds, "", "", "", double(drive.LongestNs) / 1e6));
        }
        fs::remove(file);
        return rate;
    }

    void PrintRuns(const std::vector<std::string>& aLines, bool aRotate) {
        if (fOptions.WaitForRows && !aRotate) {
            fReport.Line("(--wait-for-rows: quillon and spdlog_flush are released only once "
                         "their file holds every row)");
        }
        fReport.Line(Printf("%-34s %7s %8s %11s %9s %8s %8s %13s %10s%s", "peer", "threads",
                            "seconds", "rows/s", "calls s", "release", "CPU s/1M", "RSS, peak MB",
                            "longest ms", aRotate ? "  files" : ""));
        for (const std::string& line : aLines) {
            fReport.Line(line);
        }
    }

    void Latency(const std::string& aRun, std::uint64_t aMessages, double aRate,
                 const std::vector<int>& aThreads = {}) {
        if (aRate > 0) {
            fReport.Section(Printf("Caller latency of one log call, paced: %llu messages at %.0f "
                                   "messages/s in all (the queue never fills)",
                                   static_cast<unsigned long long>(aMessages), aRate));
        } else {
            fReport.Section(Printf("Caller latency of one log call, burst: %llu messages as fast "
                                   "as the callers go (the queue fills)",
                                   static_cast<unsigned long long>(aMessages)));
        }
        fReport.Line(Printf("%-34s %7s %10s %10s %10s %12s %10s", "peer", "threads", "p50 ns",
                            "p99 ns", "p99.9 ns", "max ns", "calls/s"));
        for (int threads : aThreads.empty() ? fOptions.LatencyThreads : aThreads) {
            for (const TPeerKind& kind : PeerKinds()) {
                if (!fOptions.WantsPeer(kind.Name) || kind.Name.ends_with("_16tags")) {
                    continue;
                }
                const fs::path folder = fTemp.SubFolder(kind.Name + "-" + aRun);
                TFilePeer peer = MakeFilePeer(kind.Name, folder);
                TDriveResult drive = Drive(*peer.Peer, {threads, aMessages, true, aRate});
                Finish(peer, kind, aMessages);
                const bool ok = CheckRows(CountLines(peer.File), aMessages);
                const TLatencySummary lat = Summarize(drive.Latencies);
                fReport.Line(
                    Printf("%-34s %7d %10llu %10llu %10llu %12llu %10.0f%s", kind.Label.c_str(),
                           threads, static_cast<unsigned long long>(lat.P50),
                           static_cast<unsigned long long>(lat.P99),
                           static_cast<unsigned long long>(lat.P999),
                           static_cast<unsigned long long>(lat.Max),
                           double(aMessages) / drive.CallSeconds, ok ? "" : "  ROWS MISSING"));
                const std::string suffix = Printf("%s_%dt_", aRun.c_str(), threads);
                fReport.Result("lat_" + suffix + "p50_ns_" + kind.Name, double(lat.P50));
                fReport.Result("lat_" + suffix + "p99_ns_" + kind.Name, double(lat.P99));
                fReport.Result("lat_" + suffix + "p999_ns_" + kind.Name, double(lat.P999));
                fReport.Result("lat_" + suffix + "max_ns_" + kind.Name, double(lat.Max));
                fP999[{aRun + std::to_string(threads), kind.Name}] = double(lat.P999);
                fP50[{aRun + std::to_string(threads), kind.Name}] = double(lat.P50);
                peer.Peer.reset();
                fs::remove_all(folder);
            }
            TCallerLimitPeer limit;
            TDriveResult limitDrive = Drive(limit, {threads, aMessages, true, aRate});
            const TLatencySummary lat = Summarize(limitDrive.Latencies);
            fReport.Line(Printf("%-34s %7d %10llu %10llu %10llu %12llu", "caller limit", threads,
                                static_cast<unsigned long long>(lat.P50),
                                static_cast<unsigned long long>(lat.P99),
                                static_cast<unsigned long long>(lat.P999),
                                static_cast<unsigned long long>(lat.Max)));
            const std::string suffix = Printf("%s_%dt_", aRun.c_str(), threads);
            fReport.Result("lat_" + suffix + "p50_ns_caller_limit", double(lat.P50));
            fReport.Result("lat_" + suffix + "p999_ns_caller_limit", double(lat.P999));
            fP999[{aRun + std::to_string(threads), "caller_limit"}] = double(lat.P999);
            fP50[{aRun + std::to_string(threads), "caller_limit"}] = double(lat.P50);
        }
    }

    void Memory() {
        const std::uint64_t burst = cQueueSlots;
        fReport.Section(Printf("Memory: a burst of %llu messages held queued (the output waits); "
                               "heap growth from before the logger was built",
                               static_cast<unsigned long long>(burst)));
        const std::uint32_t tid = quillon::platform::CurrentThreadId();
        double textBytes = 0;
        for (std::uint64_t i = 0; i < burst; ++i) {
            textBytes += double(Printf("log message %d ThreadID: %d", int(i), int(tid)).size());
        }
        textBytes /= double(burst);
        fReport.Line(
            Printf("%-34s %14s %14s %14s", "peer", "bytes/message", "beyond text", "peak beyond"));
        const std::pair<std::string, std::string> peers[] = {
            {"quillon", "quillon"},
            {"spdlog", "spdlog async (queue preallocated)"},
        };
        for (const auto& [name, label] : peers) {
            if (!fOptions.WantsPeer(name == "spdlog" ? "spdlog_flush" : name)) {
                continue;
            }
            TGate gate;
            const std::int64_t before = HeapInUse();
            std::unique_ptr<TPeer> peer;
            if (name == "quillon") {
                peer = std::make_unique<TQuillonPeer>(std::make_shared<THeldAppender>(gate));
            } else {
                peer = std::make_unique<TSpdlogPeer>(std::make_shared<THeldSink>(gate), false);
            }
            std::int64_t peak = before;
            for (std::uint64_t i = 0; i < burst; ++i) {
                peer->Log(static_cast<int>(i), tid);
                if (i % 1000 == 0) {
                    peak = std::max(peak, HeapInUse());
                }
            }
            const std::int64_t settled = SteadyHeap();
            peak = std::max(peak, settled);
            gate.Open();
            peer->Close();
            const double perMessage = double(settled - before) / double(burst);
            const double peakPerMessage = double(peak - before) / double(burst);
            fReport.Line(Printf("%-34s %14.1f %14.1f %14.1f", label.c_str(), perMessage,
                                perMessage - textBytes, peakPerMessage - textBytes));
            fReport.Result("mem_bytes_per_msg_" + name, perMessage - textBytes);
            fReport.Result("mem_peak_bytes_per_msg_" + name, peakPerMessage - textBytes);
        }
        fReport.Line(Printf("(message text: %.1f bytes on average; -1 means the C library "
                            "cannot tell the heap's size)",
                            textBytes));
        fReport.Result("mem_message_text_bytes", textBytes);
    }

    void Ratios() {
        fReport.Section("Ratios");
        auto ratio = [&](const std::string& aName, double aOver, double aUnder) {
            if (aOver > 0 && aUnder > 0) {
                fReport.Line(Printf("%-40s %8.3f", aName.c_str(), aOver / aUnder));
                fReport.Result(aName, aOver / aUnder);
            }
        };
        fReport.Line("(against spdlog at 4 and 8 threads the ratios measure spdlog's lock: its "
                     "callers convoy on the sink's mutex and the queue's)");
        for (int threads : fOptions.Threads) {
            for (const char* peer : {"quillon", "quillon_front", "quillon_logger", "quillon_16tags",
                                     "quillon_front_16tags"}) {
                ratio(Printf("e2e_%dt_%s_vs_batched_limit", threads, peer),
                      Find(fE2E, {threads, peer}), fBatchedLimit);
                ratio(Printf("cpu_%dt_%s_vs_batched_limit", threads, peer),
                      Find(fCpuPer1M, {threads, peer}), fBatchedLimitCpu);
            }
            ratio(Printf("e2e_%dt_spdlog_buffered_vs_batched_limit", threads),
                  Find(fE2E, {threads, "spdlog_buffered"}), fBatchedLimit);
        }
        for (int threads : fOptions.Threads) {
            const double quillon = Find(fE2E, {threads, "quillon"});
            ratio(Printf("e2e_%dt_ratio_vs_spdlog_flush", threads), quillon,
                  Find(fE2E, {threads, "spdlog_flush"}));
            ratio(Printf("e2e_%dt_ratio_vs_spdlog_buffered", threads), quillon,
                  Find(fE2E, {threads, "spdlog_buffered"}));
            ratio(Printf("e2e_%dt_vs_write_limit", threads), quillon, fWriteLimit);
            if (threads == 1) {
                ratio("e2e_1t_vs_write_limit_in_turn", quillon, fWriteLimitInTurn);
            }
            ratio(Printf("e2e_%dt_vs_writev64_limit", threads), quillon, fWritevLimit);
            ratio(Printf("e2e_%dt_vs_write_fstat_limit", threads), quillon, fWriteFstatLimit);
            ratio(Printf("e2e_%dt_vs_write_lseek_mt_limit", threads), quillon, fWriteLseekMtLimit);
            // A row costs us a write and a length query, spdlog a write: the most that any
            // pipeline of ours could reach against spdlog in this run.
            ratio(Printf("e2e_%dt_ceiling_vs_spdlog_flush", threads), fWriteLseekMtLimit,
                  Find(fE2E, {threads, "spdlog_flush"}));
        }
        ratio("ceiling_vs_write_limit", fWriteLseekMtLimit, fWriteLimit);
        for (int threads : fOptions.Threads) {
            const double front = Find(fE2E, {threads, "quillon_front"});
            ratio(Printf("e2e_%dt_front_vs_defaults", threads), front,
                  Find(fE2E, {threads, "quillon"}));
            ratio(Printf("e2e_%dt_front_vs_writev64_limit", threads), front, fWritevLimit);
            ratio(Printf("cpu_%dt_front_vs_defaults", threads),
                  Find(fCpuPer1M, {threads, "quillon_front"}),
                  Find(fCpuPer1M, {threads, "quillon"}));
        }
        for (int threads : fOptions.Threads) {
            ratio(Printf("e2e_%dt_vs_appender_alone", threads), Find(fE2E, {threads, "quillon"}),
                  fAppenderLimit);
            ratio(Printf("e2e_%dt_appender_alone_vs_spdlog_flush", threads), fAppenderLimit,
                  Find(fE2E, {threads, "spdlog_flush"}));
        }
        ratio("appender_alone_vs_write_limit", fAppenderLimit, fWriteLimit);
        for (int threads : fOptions.Threads) {
            // CPU per message: below 1 means Quillon spends less than the peer.
            ratio(Printf("cpu_%dt_ratio_vs_spdlog_flush", threads),
                  Find(fCpuPer1M, {threads, "quillon"}),
                  Find(fCpuPer1M, {threads, "spdlog_flush"}));
            for (const char* peer : {"quillon", "spdlog_flush"}) {
                ratio(Printf("rot_%dt_ratio_vs_no_rotation_%s", threads, peer),
                      Find(fRotated, {threads, peer}), Find(fE2E, {threads, peer}));
            }
            ratio(Printf("rot_%dt_ratio_vs_spdlog_flush", threads),
                  Find(fRotated, {threads, "quillon"}), Find(fRotated, {threads, "spdlog_flush"}));
        }
        for (const char* run : {"paced", "burst"}) {
            for (int threads : fOptions.LatencyThreads) {
                const std::string key = run + std::to_string(threads);
                ratio(Printf("lat_%s_%dt_p999_ratio_vs_spdlog_flush", run, threads),
                      Find(fP999, {key, "quillon"}), Find(fP999, {key, "spdlog_flush"}));
                // The front end's caller against the least a ring per thread costs.
                ratio(Printf("lat_%s_%dt_p50_logger_vs_caller_limit", run, threads),
                      Find(fP50, {key, "quillon_logger"}), Find(fP50, {key, "caller_limit"}));
                ratio(Printf("lat_%s_%dt_p999_logger_vs_caller_limit", run, threads),
                      Find(fP999, {key, "quillon_logger"}), Find(fP999, {key, "caller_limit"}));
            }
        }
    }

    /// What one end-to-end run of one peer gave.
    struct TRunFigures {
        double Rate = 0;
        double Cpu = 0;
        double PeakMB = 0;
        double BeforeMB = 0;
        double LongestMs = 0;
        double Files = 0;
    };

    TRunFigures RunOnce(const TPeerKind& aKind, int aThreads, bool aRotate,
                        std::vector<std::string>& aLines, std::vector<std::string>& aSamples) {
        const char* run = aRotate ? "rot" : "e2e";
        const fs::path folder = fTemp.SubFolder(aKind.Name + "-" + run);
        const bool peakKnown = ResetPeakResident();
        const std::int64_t residentBefore = ResidentBytes();
        const double cpuBefore = ProcessCpuSeconds();
        TFilePeer peer = MakeFilePeer(aKind.Name, folder, aRotate);
        const TDriveResult drive = Drive(*peer.Peer, {aThreads, fOptions.Messages, false, 0});
        const double release = aRotate ? Release(peer) : Finish(peer, aKind, fOptions.Messages);
        const double seconds = SecondsSince(drive.Start);
        TRunFigures figures;
        figures.Cpu =
            (ProcessCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(fOptions.Messages);
        figures.PeakMB = peakKnown ? double(PeakResidentBytes()) / (1024.0 * 1024.0) : -1;
        figures.BeforeMB = double(residentBefore) / (1024.0 * 1024.0);
        std::uint64_t files = 0;
        const std::uint64_t rows = CountRows(folder, &files);
        const bool ok = CheckRows(rows, fOptions.Messages);
        figures.Files = double(files);
        figures.Rate = static_cast<double>(rows) / seconds;
        figures.LongestMs = double(drive.LongestNs) / 1e6;
        const std::string filesColumn =
            aRotate ? Printf("  %5llu", static_cast<unsigned long long>(files)) : "";
        aLines.push_back(Printf("%-34s %7d %8.3f %11.0f %9.3f %8.3f %8.2f %6.0f,%6.0f %10.2f%s%s",
                                aKind.Label.c_str(), aThreads, seconds, figures.Rate,
                                drive.CallSeconds, release, figures.Cpu, figures.BeforeMB,
                                figures.PeakMB, figures.LongestMs, filesColumn.c_str(),
                                ok ? "" : "  ROWS MISSING"));
        const bool firstOfPeer = std::none_of(aSamples.begin(), aSamples.end(), [&](const auto& l) {
            return l.starts_with("  " + aKind.Name + " ");
        });
        if (!aRotate && aThreads == fOptions.Threads.front() && firstOfPeer) {
            aSamples.push_back(
                Printf("  %-16s %s", aKind.Name.c_str(), FirstLine(peer.File).c_str()));
        }
        peer.Peer.reset();
        fs::remove_all(folder);
        return figures;
    }

    /// Keeps the medians of a peer's runs at one thread count (the longest call: the
    /// longest of all of them, the peak memory: the highest).
    void Keep(const std::string& aPeer, int aThreads, bool aRotate,
              const std::vector<TRunFigures>& aRuns) {
        const auto median = [&](double TRunFigures::*aField) {
            std::vector<double> values;
            for (const TRunFigures& figures : aRuns) {
                values.push_back(figures.*aField);
            }
            return Median(std::move(values));
        };
        const auto highest = [&](double TRunFigures::*aField) {
            double value = aRuns.front().*aField;
            for (const TRunFigures& figures : aRuns) {
                value = std::max(value, figures.*aField);
            }
            return value;
        };
        const double rate = median(&TRunFigures::Rate);
        const double cpu = median(&TRunFigures::Cpu);
        const double longestMs = highest(&TRunFigures::LongestMs);
        (aRotate ? fRotated : fE2E)[{aThreads, aPeer}] = rate;
        (aRotate ? fRotatedLongestMs : fE2ELongestMs)[{aThreads, aPeer}] = longestMs;
        if (!aRotate) {
            fCpuPer1M[{aThreads, aPeer}] = cpu;
        }
        const std::string name = Printf("%s_%dt_", aRotate ? "rot" : "e2e", aThreads);
        fReport.Result(name + "rows_per_s_" + aPeer, rate);
        fReport.Result(name + "cpu_s_per_1m_" + aPeer, cpu);
        fReport.Result(name + "peak_rss_mb_" + aPeer, highest(&TRunFigures::PeakMB));
        fReport.Result(name + "rss_before_mb_" + aPeer, median(&TRunFigures::BeforeMB));
        fReport.Result(name + "longest_call_ms_" + aPeer, longestMs);
        fReport.Result(name + "runs_" + aPeer, double(aRuns.size()));
        if (aRotate) {
            fReport.Result(name + "files_" + aPeer, highest(&TRunFigures::Files));
        }
    }

    /// The heap's size once it has stopped moving (the logger threads have settled).
    static std::int64_t SteadyHeap() {
        std::int64_t last = HeapInUse();
        for (int i = 0; i < 100; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::int64_t now = HeapInUse();
            if (now == last) {
                break;
            }
            last = now;
        }
        return last;
    }

    /// Releases a peer once its rows are written; with --wait-for-rows, a peer that writes
    /// every line is first given time to write them all.
    /// Returns the seconds that the release itself took.
    double Finish(TFilePeer& aPeer, const TPeerKind& aKind, std::uint64_t aRows) const {
        if (fOptions.WaitForRows && aKind.Name != "spdlog_buffered") {
            WaitForLines(aPeer.File, aRows, std::chrono::seconds(10));
        }
        const TClock::time_point start = TClock::now();
        aPeer.Peer->Close();
        return SecondsSince(start);
    }

    /// Releases a peer; returns the seconds that the release took.
    static double Release(TFilePeer& aPeer) {
        const TClock::time_point start = TClock::now();
        aPeer.Peer->Close();
        return SecondsSince(start);
    }

    bool CheckRows(std::uint64_t aRows, std::uint64_t aExpected) {
        if (aRows != aExpected) {
            fRowsOk = false;
            std::fprintf(stderr, "rows in the file: %llu, expected %llu\n",
                         static_cast<unsigned long long>(aRows),
                         static_cast<unsigned long long>(aExpected));
            return false;
        }
        return true;
    }

    template <class Key>
    static double Find(const std::map<Key, double>& aMap, const Key& aKey) {
        const auto found = aMap.find(aKey);
        return found == aMap.end() ? 0 : found->second;
    }

    const TOptions& fOptions;
    TTempFolder fTemp;
    TReport fReport;
    double fWriteLimit = 0;
    double fWriteLimitInTurn = 0;
    double fWritevLimit = 0;
    double fWriteFstatLimit = 0;
    double fWriteLseekMtLimit = 0;
    double fAppenderLimit = 0;
    double fBatchedLimit = 0;
    double fBatchedLimitCpu = 0;
    std::map<std::pair<int, std::string>, double> fE2E;
    std::map<std::pair<int, std::string>, double> fRotated;
    std::map<std::pair<int, std::string>, double> fE2ELongestMs;
    std::map<std::pair<int, std::string>, double> fRotatedLongestMs;
    std::map<std::pair<int, std::string>, double> fCpuPer1M;
    std::map<std::pair<std::string, std::string>, double> fP999;
    std::map<std::pair<std::string, std::string>, double> fP50;
    bool fRowsOk = true;
};

// ---------------------------------------------------------------------------------------------
// Command line

constexpr const char* cUsage = R"(usage: compare [options]
  --messages N          messages of each end-to-end run (default 1000000)
  --latency-messages N  messages of each paced latency run (default 100000)
  --paced-rate R        messages per second of the paced run, all threads (default 200000)
  --burst-messages N    messages of each burst latency run (default 200000)
  --limit-lines N       lines of each system limit measurement (default 200000)
  --threads A,B         caller thread counts end to end and with rotation (default 1,2,4,8)
  --repeats N           runs of every peer at each thread count, in turn; medians count (default 3)
  --repeats-one-thread N  the same at 1 thread (default 5)
  --latency-threads A,B caller thread counts of the latency runs (default 1,4)
  --peers A,B           quillon, quillon_front, quillon_logger, quillon_16tags,
                        quillon_front_16tags,
                        spdlog_flush, spdlog_buffered (default all)
  --sections A,B        limits, e2e, rotation, paced, burst, burst8, memory (default all;
                        burst8: the burst at 8 threads), network (only when named: TCP,
                        TLS and RELP windows to a private rsyslog)
  --network-messages N  messages of each network run (default 200000)
  --wait-for-rows       before releasing quillon or spdlog_flush, wait until the file holds
                        every row (the figures then do not depend on what the release writes)
)";

std::vector<std::string> SplitList(const std::string& aText) {
    std::vector<std::string> parts;
    std::stringstream in(aText);
    std::string part;
    while (std::getline(in, part, ',')) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

bool ParseOptions(int argc, char** argv, TOptions& aOptions) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--wait-for-rows") {
            aOptions.WaitForRows = true;
            continue;
        }
        if (arg == "--help" || arg == "-h" || i + 1 >= argc) {
            return false;
        }
        const std::string value = argv[++i];
        auto number = [&]() { return std::strtoull(value.c_str(), nullptr, 10); };
        if (arg == "--messages") {
            aOptions.Messages = number();
        } else if (arg == "--latency-messages") {
            aOptions.LatencyMessages = number();
        } else if (arg == "--paced-rate") {
            aOptions.PacedRate = std::strtod(value.c_str(), nullptr);
        } else if (arg == "--burst-messages") {
            aOptions.BurstMessages = number();
        } else if (arg == "--network-messages") {
            aOptions.NetworkMessages = number();
        } else if (arg == "--limit-lines") {
            aOptions.LimitLines = number();
        } else if (arg == "--threads") {
            aOptions.Threads.clear();
            for (const std::string& part : SplitList(value)) {
                aOptions.Threads.push_back(std::max(1, std::atoi(part.c_str())));
            }
        } else if (arg == "--repeats") {
            aOptions.Repeats = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--repeats-one-thread") {
            aOptions.RepeatsOneThread = std::max(1, std::atoi(value.c_str()));
        } else if (arg == "--latency-threads") {
            aOptions.LatencyThreads.clear();
            for (const std::string& part : SplitList(value)) {
                aOptions.LatencyThreads.push_back(std::max(1, std::atoi(part.c_str())));
            }
        } else if (arg == "--peers") {
            const auto parts = SplitList(value);
            aOptions.Peers = {parts.begin(), parts.end()};
        } else if (arg == "--sections") {
            const auto parts = SplitList(value);
            aOptions.Sections = {parts.begin(), parts.end()};
        } else {
            return false;
        }
    }
    return aOptions.Messages > 0 && aOptions.LatencyMessages > 0 && aOptions.BurstMessages > 0 &&
           aOptions.LimitLines > 0 && !aOptions.Threads.empty();
}

} // namespace

int main(int argc, char** argv) {
    TOptions options;
    if (!ParseOptions(argc, argv, options)) {
        std::fputs(cUsage, stderr);
        return 2;
    }
    try {
        TComparison comparison(options);
        return comparison.Run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "compare: %s\n", e.what());
        return 1;
    }
}
