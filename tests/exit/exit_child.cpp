// A program that logs numbered rows from four threads into rows.00.log in a folder, then
// ends in the way its first argument names. test_exit runs it and reads the file.
//
//   exit_child MODE FOLDER ROWS_PER_THREAD [PROGRESS_FILE]
//
// Rows read "T<thread> R<row>". In mode kill_term the threads log until the process is
// killed, storing how many rows each has logged in PROGRESS_FILE (four 64-bit counters).
// The late_* modes log from eight threads without end and store, per thread, the rows
// begun and the rows returned (sixteen counters) in PROGRESS_FILE; the fork_* modes fork
// children while eight threads log and print what became of them.
// With QUILLON_TEST_RINGS in the environment the writers take the callers' rows through a
// ring per thread (the front end's options) and LogRows logs through a quillon::Logger.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/Termination.h"
#include "quillon/core/WriterOptions.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/log/Logger.h"

using namespace quillon;

namespace {

constexpr int cThreads = 4;
constexpr int cManyThreads = 8;

std::string gFolder;
int gRows = 0;
std::shared_ptr<ILogWriter>* gLeaked = nullptr; // reachable: not a leak to LSan
std::atomic<bool> gProgramHandlerRan{false};

std::shared_ptr<ILogAppender> BuildFileAppender(const std::string& aFolder = gFolder) {
    return std::make_shared<TQuillonFileAppender>(
        0, 1000000, aFolder, TFileAppenderOptions{}, "rows.%1:2.2d.log",
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8());
}

bool Rings() {
    static const bool rings = std::getenv("QUILLON_TEST_RINGS") != nullptr;
    return rings;
}

std::shared_ptr<ILogWriter> BuildWriter(std::vector<std::shared_ptr<ILogAppender>> aAppenders) {
    if (Rings()) {
        return BuildLogWriter(std::move(aAppenders), TWriterOptions::FrontEnd());
    }
    return BuildLogWriter(std::move(aAppenders));
}

std::shared_ptr<ILogWriter> Build(const std::string& aFolder = gFolder) {
    return BuildWriter({BuildFileAppender(aFolder)});
}

void LogRows(ILogWriter& aLog, int aRows, std::atomic<std::int64_t>* aProgress = nullptr,
             int aThreads = cThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < aThreads; ++t) {
        threads.emplace_back([&aLog, aRows, aProgress, t] {
            // Not owning: the writer outlives the threads.
            const Logger logger = MakeLogger(
                std::shared_ptr<ILogWriter>(std::shared_ptr<ILogWriter>(), &aLog), "ROWS");
            for (int r = 0; r < aRows; ++r) {
                if (Rings()) {
                    logger.info("T{} R{}", t, r);
                } else {
                    aLog.Info("T%d R%d", {t, r}, "ROWS");
                }
                if (aProgress != nullptr) {
                    aProgress[t].store(r + 1);
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

std::atomic<std::int64_t>* MapProgress(const char* aPath) {
    const int fd = ::open(aPath, O_RDWR);
    if (fd < 0) {
        std::perror("open progress");
        std::exit(90);
    }
    void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (memory == MAP_FAILED) {
        std::perror("mmap progress");
        std::exit(91);
    }
    return static_cast<std::atomic<std::int64_t>*>(memory);
}

// ---------------------------------------------------------------------------------------------
// Rows logged after the exit drain

/// A static whose destructor logs, made before the writer: it runs after the exit drain.
struct TLogsAtDestruction {
    ~TLogsAtDestruction() {
        if (gLeaked != nullptr) {
            (*gLeaked)->Info("shutting down", "LATE");
        }
    }
};

void LogAtExit() {
    if (gLeaked != nullptr) {
        (*gLeaked)->Info("shutting down", "LATE");
    }
}

/// Eight threads that log without end (or, without the library, only count), storing rows
/// begun at aProgress[2t] and rows returned at aProgress[2t+1]; returns once each has
/// returned aAtLeast rows (with aBegun: begun them).
void StartEndlessLoggers(ILogWriter* aLog, std::atomic<std::int64_t>* aProgress,
                         std::int64_t aAtLeast, bool aBegun = false,
                         std::chrono::microseconds aPause = {}) {
    for (int t = 0; t < cManyThreads; ++t) {
        std::thread([aLog, aProgress, t, aPause] {
            for (int r = 0;; ++r) {
                aProgress[2 * t].store(r + 1);
                if (aLog != nullptr) {
                    aLog->Info("T%d R%d", {t, r}, "ROWS");
                }
                aProgress[2 * t + 1].store(r + 1);
                if (aPause.count() > 0) {
                    std::this_thread::sleep_for(aPause);
                }
            }
        }).detach();
    }
    for (int t = 0; t < cManyThreads; ++t) {
        while (aProgress[2 * t + (aBegun ? 0 : 1)].load() < aAtLeast) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Forks while threads log

/// Forks 20 children while eight threads log; each child does aChild and ends with the
/// status it returns (the parent's way out of main: a return, as main's own). Prints
/// "children N hung H wrong W" and returns 0 when every child ended in time with status 7.
int ForkWhileLogging(ILogWriter& aLog, const std::function<int()>& aChild) {
    constexpr int cChildren = 20;
    // Detached threads and statics: a child returning from main must find nothing to join.
    static std::atomic<bool> stop{false};
    static std::atomic<int> stopped{0};
    static std::array<std::atomic<int>, cManyThreads> rows{};
    for (int t = 0; t < cManyThreads; ++t) {
        std::thread([&aLog, t] {
            for (int r = 0; !stop.load(); ++r) {
                aLog.Info("T%d R%d", {t, r}, "ROWS");
                rows[static_cast<std::size_t>(t)].store(r + 1);
            }
            stopped.fetch_add(1);
        }).detach();
    }
    int hung = 0;
    int wrong = 0;
    for (int c = 0; c < cChildren; ++c) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            return -aChild(); // main returns it; the parent's threads are not here
        }
        int status = 0;
        // A hung child never ends; the bound only has to outlast a child that builds its own
        // writer and drains it on a loaded machine.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        pid_t done = 0;
        while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (done == 0) {
            ++hung;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break; // one is enough to tell, and the run stays short
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 7) {
            ++wrong;
        }
    }
    stop.store(true);
    while (stopped.load() < cManyThreads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::printf("children %d hung %d wrong %d rows", cChildren, hung, wrong);
    for (const auto& r : rows) {
        std::printf(" %d", r.load());
    }
    std::printf("\n");
    return hung + wrong == 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------------------------
// Appenders for the full-queue modes

/// Logs an echo through its own writer for every row it writes (a network appender
/// reporting a reconnect would), and counts what it saw.
class TEchoAppender : public TQuillonAppenderBase {
public:
    TEchoAppender() : TQuillonAppenderBase("") {}
    void WriteLog(const TLogItem& aLogItem) override {
        if (aLogItem.LogTag() == "ECHO") {
            Echoed.fetch_add(1);
            return;
        }
        Originals.fetch_add(1);
        if (Writer != nullptr) {
            Writer->Info("echo", "ECHO");
            Sent.fetch_add(1);
        }
    }
    void TearDown() override {}
    ILogWriter* Writer = nullptr;
    std::atomic<int> Originals{0};
    std::atomic<int> Sent{0};
    std::atomic<int> Echoed{0};
};

/// Takes a millisecond a row, or (stuck) never returns from its first one.
class TSlowAppender : public TQuillonAppenderBase {
public:
    explicit TSlowAppender(bool aStuck) : TQuillonAppenderBase(""), FStuck(aStuck) {}
    void WriteLog(const TLogItem& /*aLogItem*/) override {
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (FStuck);
    }
    void TearDown() override {}

private:
    bool FStuck;
};

std::atomic<bool> gAfterLogged{false};
std::atomic<bool> gExiting{false};

/// How TExitingAppender's process ends.
enum class TEnding {
    Exit,      ///< exit(3) from its WriteLog at the row "FATAL"
    QuickExit, ///< quick_exit(4) there
    Handler,   ///< its first WriteLog holds it until OnAppenderError exits (ExitAtRefusedFatal)
};

/// Ends the program from inside its WriteLog at the row "FATAL", once the rows after it
/// have been logged; or stays in its first row until the process is ending, so that its
/// queue fills and its refused rows go to OnAppenderError.
class TExitingAppender : public TQuillonAppenderBase {
public:
    explicit TExitingAppender(TEnding aEnding) : TQuillonAppenderBase(""), FEnding(aEnding) {}
    void WriteLog(const TLogItem& aLogItem) override {
        if (FEnding == TEnding::Handler) {
            while (!gExiting.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return;
        }
        if (aLogItem.LogMessage() != "FATAL") {
            return;
        }
        while (!gAfterLogged.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (FEnding == TEnding::QuickExit) {
            std::quick_exit(4);
        }
        std::exit(3);
    }
    void TearDown() override {}

private:
    TEnding FEnding;
};

/// OnAppenderError that ends the program with exit(3) when it is told of the refused row
/// "FATAL", once the rows after it have been logged.
void ExitAtRefusedFatal(const std::string& /*aAppender*/, const TLogItem& aLogItem,
                        TLogErrorReason /*aReason*/, TLogErrorAction& /*aAction*/) {
    if (aLogItem.LogMessage() != "FATAL") {
        return;
    }
    while (!gAfterLogged.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gExiting.store(true);
    std::exit(3);
}

/// A file appender that takes 20 us a row: it still has rows to write when the process ends.
class TSlowFileAppender : public TQuillonFileAppender {
public:
    using TQuillonFileAppender::TQuillonFileAppender;
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override {
        std::this_thread::sleep_for(std::chrono::microseconds(20) * aLogItems.size());
        return TQuillonFileAppender::WriteLogs(aLogItems, aWritten);
    }
};

std::string Dispositions() {
    std::string text;
    for (int signal :
         {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        struct sigaction action {};
        ::sigaction(signal, nullptr, &action);
        char line[96];
        std::snprintf(line, sizeof line, "%d:%p:%x ", signal,
                      reinterpret_cast<void*>(action.sa_handler), // NOLINT
                      static_cast<unsigned>(action.sa_flags));
        text += line;
    }
    return text;
}

void ProgramTermHandler(int) {
    gProgramHandlerRan.store(true);
}

void ProgramSegvHandler(int) {
    ::_exit(9);
}

// A real fault, not UBSan's report of the null store that it would catch first.
[[noreturn]] __attribute__((no_sanitize("undefined"))) void NullWrite() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

// Recursion without end: the fault comes when the stack is used up, so the handler can only
// run on a stack of its own.
std::atomic<bool> gDeeper{true}; // never cleared; the compiler cannot know that

int Overflow(int aDepth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(aDepth);
    return (gDeeper.load() ? Overflow(aDepth + 1) : 0) + frame[0];
}

/// Runs out of stack in its WriteLog, on its worker thread, at the last row of thread 0.
class TOverflowAppender : public TQuillonAppenderBase {
public:
    TOverflowAppender() : TQuillonAppenderBase("") {}
    void WriteLog(const TLogItem& aLogItem) override {
        if (aLogItem.LogMessage() == "T0 R" + std::to_string(gRows - 1)) {
            Overflow(0);
        }
    }
    void TearDown() override {}
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: exit_child MODE FOLDER ROWS [PROGRESS]\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    gFolder = argv[2];
    gRows = std::atoi(argv[3]);

    if (mode == "late_stuck") {
        // Eight threads log a row a millisecond through an exit() beside a stuck appender:
        // the exit waits its stall time-out (2 s here) for it, while the file appender
        // writes what they log meanwhile. Each thread's returned rows at the exit() call go
        // to aProgress[16 + t].
        if (argc < 5) {
            return 2;
        }
        std::atomic<std::int64_t>* progress = MapProgress(argv[4]);
        TLoggerThread::TAppenderAdapter::StallTimeoutMs.store(2000);
        gLeaked = new std::shared_ptr<ILogWriter>(
            BuildWriter({std::make_shared<TSlowAppender>(true), BuildFileAppender()}));
        StartEndlessLoggers(gLeaked->get(), progress, gRows, false, std::chrono::milliseconds(1));
        for (int t = 0; t < cManyThreads; ++t) {
            progress[2 * cManyThreads + t].store(progress[2 * t + 1].load());
        }
        std::exit(3);
    }
    if (mode.starts_with("late_")) {
        // late_exit, late_return, late_static, late_atexit, each also as *_plain (no library)
        const bool withLibrary = !mode.ends_with("_plain");
        if (mode.starts_with("late_static")) {
            static TLogsAtDestruction logsAtDestruction; // made before the writer
        }
        if (mode.starts_with("late_atexit")) {
            std::atexit(&LogAtExit); // registered before the writer
        }
        if (argc < 5) {
            return 2;
        }
        std::atomic<std::int64_t>* progress = MapProgress(argv[4]);
        if (withLibrary) {
            gLeaked = new std::shared_ptr<ILogWriter>(Build());
        }
        if (mode.starts_with("late_static") || mode.starts_with("late_atexit")) {
            if (withLibrary) {
                LogRows(**gLeaked, gRows, nullptr, cManyThreads);
            }
            std::exit(3);
        }
        StartEndlessLoggers(withLibrary ? gLeaked->get() : nullptr, progress, gRows);
        if (mode.starts_with("late_return")) {
            return 3;
        }
        std::exit(3);
    }
    if (mode.starts_with("fork_")) {
        // fork_log, fork_exit, fork_return: the child logs through the inherited writer,
        // exits without logging, or returns from main; fork_fresh: it builds its own writer.
        static std::shared_ptr<ILogWriter> log = Build();
        // fork_ops: threads of the parent keep taking the writer's locks (the appender list's,
        // the levels', the tag table's) while it forks; the child calls every operation.
        static std::atomic<bool> stopOps{false};
        static std::atomic<int> opsStopped{0};
        constexpr int cOpThreads = 4;
        if (mode == "fork_ops") {
            log->SetTagLogLevel("HOT", TLogType::Error);
            for (int t = 0; t < cOpThreads; ++t) {
                std::thread([t] {
                    for (int i = 0; !stopOps.load(); ++i) {
                        switch (t) {
                        case 0:
                            (void)log->GetAppendersClassNames();
                            (void)log->AppendersCount();
                            break;
                        case 1:
                            log->SetTagLogLevel("HOT",
                                                i % 2 == 0 ? TLogType::Error : TLogType::Warning);
                            break;
                        case 2:
                            log->GetAppenders(0)->SetLogLevel(TLogType::Debug);
                            log->SetLogLevel(TLogType::Debug);
                            break;
                        default:
                            log->Debug("never admitted", "HOT"); // the tag's own level
                            break;
                        }
                    }
                    opsStopped.fetch_add(1);
                }).detach();
            }
        }
        const int result = ForkWhileLogging(*log, [&]() -> int {
            if (mode == "fork_ops") {
                if (log->GetAppendersClassNames().size() != 1 || log->AppendersCount() != 1 ||
                    !log->GetAppenders(0)) {
                    return 8;
                }
                log->SetTagLogLevel("HOT", TLogType::Debug);
                log->SetTagLogLevel("NEW", TLogType::Error);
                log->SetLogLevel(TLogType::Info);
                log->Error("a row of a tag with its own level", "HOT");
                log->Flush();
            } else if (mode == "fork_log") {
                for (int r = 0; r < 1000; ++r) {
                    log->Info("C R%d", {r}, "CHILD");
                }
                log->Flush();
            } else if (mode == "fork_exit") {
                std::exit(7);
            } else if (mode == "fork_fresh") {
                const std::string ownFolder = gFolder + "/child" + std::to_string(::getpid());
                ::mkdir(ownFolder.c_str(), 0700);
                auto own = Build(ownFolder);
                for (int r = 0; r < 1000; ++r) {
                    own->Info("T0 R%d", {r}, "ROWS");
                }
            }
            return 7;
        });
        if (result >= 0) {
            stopOps.store(true);
            while (mode == "fork_ops" && opsStopped.load() < cOpThreads) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return result < 0 ? -result : result;
    }
    if (mode == "echo") {
        DefaultQuillonMainQueueSize.store(64);
        auto echo = std::make_shared<TEchoAppender>();
        auto log = BuildLogWriter({echo});
        echo->Writer = log.get();
        for (int r = 0; r < gRows; ++r) {
            log->Info("R%d", {r}, "ROWS");
        }
        log->Flush(std::chrono::seconds(10));
        echo->Writer = nullptr;
        log.reset(); // writes the loss line
        std::printf("originals %d sent %d echoed %d\n", echo->Originals.load(), echo->Sent.load(),
                    echo->Echoed.load());
        return 0;
    }
    if (mode.starts_with("fatal_")) {
        // fatal_terminate, fatal_abort, fatal_stuck, fatal_slow (and *_plain): eight threads
        // keep a small main queue full, beside a stuck or a slow appender for the last two,
        // when the main thread ends the process.
        const bool withLibrary = !mode.ends_with("_plain");
        DefaultQuillonMainQueueSize.store(1000);
        DefaultQuillonAppenderQueueSize.store(100);
        if (withLibrary) {
            TTerminationOptions options;
            options.FatalSignalWait = std::chrono::milliseconds(2500);
            InstallTerminationHandlers(options);
            std::vector<std::shared_ptr<ILogAppender>> appenders{BuildFileAppender()};
            if (mode.starts_with("fatal_stuck") || mode.starts_with("fatal_slow")) {
                appenders.push_back(std::make_shared<TSlowAppender>(mode == "fatal_stuck"));
            }
            gLeaked = new std::shared_ptr<ILogWriter>(BuildWriter(appenders));
            // Static: the detached loggers go on writing it after this block has ended.
            static std::atomic<std::int64_t> progress[2 * cManyThreads] = {};
            // Begun, not returned: beside the slow appender the queue takes a row a
            // millisecond, and one thread's first row can lose the race for every freed slot
            // through the back-off's growing pauses (up to its 361 s bound).
            StartEndlessLoggers(gLeaked->get(), progress, 1, true);
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
        if (mode.starts_with("fatal_terminate")) {
            std::terminate();
        }
        std::abort();
    }
    if (mode == "exit_in_appender" || mode == "quick_exit_in_appender" ||
        mode == "exit_in_handler") {
        // An appender ends the program on a fatal row while the slow file appender beside it
        // still has rows to write; 100 rows logged after the fatal one wait in its own queue.
        // exit_in_handler: the appender holds its first row, its full queue refuses the rest,
        // and OnAppenderError ends the program when told of the fatal one.
        static TQuillonEventsHandler handlers;
        TEnding ending = TEnding::Exit;
        if (mode == "quick_exit_in_appender") {
            ending = TEnding::QuickExit;
        } else if (mode == "exit_in_handler") {
            ending = TEnding::Handler;
            handlers.OnAppenderError = &ExitAtRefusedFatal;
            DefaultQuillonAppenderQueueSize.store(1000);
        }
        std::vector<std::shared_ptr<ILogAppender>> appenders{
            std::make_shared<TExitingAppender>(ending),
            std::make_shared<TSlowFileAppender>(0, 1000000, gFolder, TFileAppenderOptions{},
                                                "rows.%1:2.2d.log", std::string(DEFAULT_LOG_FORMAT),
                                                &platform::TEncoding::UTF8())};
        TWriterOptions options = Rings() ? TWriterOptions::FrontEnd() : TWriterOptions{};
        options.EventsHandler = &handlers;
        gLeaked = new std::shared_ptr<ILogWriter>(BuildLogWriter(appenders, options));
        LogRows(**gLeaked, gRows);
        (*gLeaked)->Error("FATAL", "END");
        for (int r = 0; r < 100; ++r) {
            (*gLeaked)->Info("AFTER R%d", {r}, "END");
        }
        gAfterLogged.store(true);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (mode == "static") {
        static std::shared_ptr<ILogWriter> log = Build();
        LogRows(*log, gRows);
        return 0;
    }
    if (mode == "exit" || mode == "quick_exit") {
        gLeaked = new std::shared_ptr<ILogWriter>(Build());
        LogRows(**gLeaked, gRows);
        if (mode == "exit") {
            std::exit(3);
        }
        std::quick_exit(4);
    }
    if (mode == "dispositions") {
        const std::string before = Dispositions();
        {
            auto log = Build();
            LogRows(*log, gRows);
        }
        const std::string after = Dispositions();
        std::printf("%s\n%s\n", before.c_str(), after.c_str());
        return before == after ? 0 : 1;
    }
    if (mode == "chain_term") {
        struct sigaction action {};
        action.sa_handler = &ProgramTermHandler;
        ::sigaction(SIGTERM, &action, nullptr);
    }
    if (mode == "chain_segv") {
        struct sigaction action {};
        action.sa_handler = &ProgramSegvHandler;
        ::sigaction(SIGSEGV, &action, nullptr);
    }
    const bool plain = mode.ends_with("_plain");
    if (!plain) {
        InstallTerminationHandlers();
    }
    if (mode.starts_with("segv_in_handler")) {
        // OnAppenderError, told of the first row refused by the appender beside the file
        // appender (which holds its first row for good), crashes on the logger thread once
        // every row has been logged.
        static TQuillonEventsHandler handlers;
        handlers.OnAppenderError = [](const std::string&, const TLogItem&, TLogErrorReason,
                                      TLogErrorAction&) {
            while (!gAfterLogged.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            NullWrite();
        };
        DefaultQuillonAppenderQueueSize.store(16);
        TWriterOptions options = Rings() ? TWriterOptions::FrontEnd() : TWriterOptions{};
        if (Rings()) {
            options.ThreadRingBytes = std::size_t{1} << 22; // every row fits while it waits
        }
        options.EventsHandler = &handlers;
        auto writer = BuildLogWriter(
            {std::make_shared<TExitingAppender>(TEnding::Handler), BuildFileAppender()}, options);
        LogRows(*writer, gRows);
        gAfterLogged.store(true);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (mode.starts_with("overflow_appender")) {
        // An appender's worker runs out of stack: the library's own threads handle a crash
        // on a stack of their own too.
        auto writer = BuildLogWriter({std::make_shared<TOverflowAppender>(), BuildFileAppender()});
        LogRows(*writer, gRows);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    auto log = Build();
    if (mode == "kill_term") {
        if (argc < 5) {
            return 2;
        }
        std::atomic<std::int64_t>* progress = MapProgress(argv[4]);
        LogRows(*log, 1 << 30, progress);
        return 99;
    }
    LogRows(*log, gRows);
    if (mode == "raise_term" || mode == "term_plain") {
        std::raise(SIGTERM);
    } else if (mode == "raise_int") {
        std::raise(SIGINT);
    } else if (mode == "segv" || mode == "segv_plain" || mode == "chain_segv") {
        NullWrite();
    } else if (mode == "overflow" || mode == "overflow_plain") {
        return Overflow(0);
    } else if (mode == "overflow_thread" || mode == "overflow_thread_plain") {
        // Eight threads log; the first one, once all have, runs out of stack.
        std::atomic<int> finished{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < cManyThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int r = 0; r < gRows; ++r) {
                    log->Info("T%d R%d", {t + cThreads, r}, "ROWS");
                }
                finished.fetch_add(1);
                if (t == 0) {
                    while (finished.load() < cManyThreads) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    Overflow(0);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
    } else if (mode == "overflow_silent" || mode == "overflow_silent_plain") {
        // A thread of the program's that never logs runs out of stack.
        std::thread([] { Overflow(0); }).join();
    } else if (mode == "segv_thread" || mode == "segv_thread_plain") {
        // On a thread of the program's, which has no alternate signal stack.
        std::thread([] { NullWrite(); }).join();
    } else if (mode == "abort" || mode == "abort_plain") {
        std::abort();
    } else if (mode == "chain_term") {
        std::raise(SIGTERM);
        while (!gProgramHandlerRan.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        log->Info("after the program's handler", "ROWS");
        return 5;
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return 0;
}
