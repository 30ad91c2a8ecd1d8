// The Windows twin of exit_child: a program that logs numbered rows ("T<thread> R<row>",
// tag ROWS) from four threads into rows.00.log in a folder, then ends in the way its first
// argument names. test_exit_windows runs it and reads the file.
//
//   exit_child MODE FOLDER ROWS_PER_THREAD
//
// The rows go through an appender of this program that writes each one as a CR LF line, so
// that these tests do not depend on the file appender's own Windows side.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/Termination.h"
#include "quillon/core/lifetime/windows/ConsoleControl.h"

#include <windows.h>

using namespace quillon;

namespace {

constexpr int cThreads = 4;
constexpr int cManyThreads = 8;

std::string gFolder;
int gRows = 0;
std::shared_ptr<ILogWriter>* gLeaked = nullptr;
std::atomic<bool> gProgramHandlerRan{false};

/// Each row a CR LF line at the end of FOLDER/rows.00.log, written at once.
class TRowFileAppender : public TQuillonAppenderBase {
public:
    explicit TRowFileAppender(std::string aPath)
        : TQuillonAppenderBase(std::string(DEFAULT_LOG_FORMAT)), FPath(std::move(aPath)) {}
    void Setup() override {
        TQuillonAppenderBase::Setup();
        if (FFile == INVALID_HANDLE_VALUE) {
            FFile = ::CreateFileA(FPath.c_str(), FILE_APPEND_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (FFile == INVALID_HANDLE_VALUE) {
            throw EQuillon("cannot open " + FPath);
        }
    }
    void WriteLog(const TLogItem& aLogItem) override {
        const std::string row = FormatLog(aLogItem) + "\r\n";
        DWORD written = 0;
        if (!::WriteFile(FFile, row.data(), static_cast<DWORD>(row.size()), &written, nullptr) ||
            written != row.size()) {
            throw EQuillon("cannot write " + FPath);
        }
    }
    void TearDown() override {
        if (FFile != INVALID_HANDLE_VALUE) {
            ::CloseHandle(FFile);
            FFile = INVALID_HANDLE_VALUE;
        }
    }

private:
    std::string FPath;
    HANDLE FFile = INVALID_HANDLE_VALUE;
};

std::shared_ptr<ILogWriter> Build() {
    return BuildLogWriter({std::make_shared<TRowFileAppender>(gFolder + "\\rows.00.log")});
}

void LogRows(ILogWriter& aLog, int aRows, int aThreads = cThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < aThreads; ++t) {
        threads.emplace_back([&aLog, aRows, t] {
            for (int r = 0; r < aRows; ++r) {
                aLog.Info("T%d R%d", {t, r}, "ROWS");
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

/// Eight threads that log without end; returns once each has logged a row.
void StartEndlessLoggers(ILogWriter* aLog) {
    static std::atomic<int> started{0};
    for (int t = 0; t < cManyThreads; ++t) {
        std::thread([aLog, t] {
            for (int r = 0;; ++r) {
                aLog->Info("T%d R%d", {t, r}, "ROWS");
                if (r == 0) {
                    started.fetch_add(1);
                }
            }
        }).detach();
    }
    while (started.load() < cManyThreads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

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

void ProgramInterruptHandler(int /*aSignal*/) {
    gProgramHandlerRan.store(true);
}

/// The crash filter and SIGABRT handler that are in place now, and the same again.
std::string Dispositions() {
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = ::SetUnhandledExceptionFilter(nullptr);
    ::SetUnhandledExceptionFilter(filter);
    const auto abort = std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGABRT, abort);
    char text[64];
    std::snprintf(text, sizeof text, "%p %p", reinterpret_cast<void*>(filter),
                  reinterpret_cast<void*>(abort));
    return text;
}

[[noreturn]] void NullWrite() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
    std::abort();
}

void ProgramSegvHandler(int /*aSignal*/) {
    std::_Exit(9);
}

// Recursion without end: the fault comes when the stack is used up, so the filter has only
// what the thread kept for it.
std::atomic<bool> gDeeper{true}; // never cleared; the compiler cannot know that

int Overflow(int aDepth) {
    volatile char frame[1024];
    frame[0] = static_cast<char>(aDepth);
    return (gDeeper.load() ? Overflow(aDepth + 1) : 0) + frame[0];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: exit_child MODE FOLDER ROWS\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    gFolder = argv[2];
    gRows = std::atoi(argv[3]);
    const bool plain = mode.ends_with("_plain");

    if (mode == "static") {
        static std::shared_ptr<ILogWriter> log = Build();
        LogRows(*log, gRows);
        return 0;
    }
    if (mode == "exit" || mode == "exit_thread") {
        gLeaked = new std::shared_ptr<ILogWriter>(Build());
        LogRows(**gLeaked, gRows);
        if (mode == "exit") {
            std::exit(3);
        }
        // Another thread ends the process while the main one waits.
        std::thread([] { std::exit(4); }).detach();
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (mode == "late_exit" || mode == "late_return") {
        // Eight threads log on through the end of the process.
        gLeaked = new std::shared_ptr<ILogWriter>(Build());
        StartEndlessLoggers(gLeaked->get());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (mode == "late_return") {
            return 3;
        }
        std::exit(3);
    }
    if (mode == "late_static" || mode == "late_atexit") {
        if (mode == "late_static") {
            static TLogsAtDestruction logsAtDestruction; // made before the writer
        } else {
            std::atexit(&LogAtExit); // registered before the writer
        }
        gLeaked = new std::shared_ptr<ILogWriter>(Build());
        LogRows(**gLeaked, gRows, cManyThreads);
        std::exit(3);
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
    if (mode.starts_with("fatal_abort")) {
        // Eight threads keep a small main queue full when the process aborts.
        DefaultQuillonMainQueueSize.store(1000);
        DefaultQuillonAppenderQueueSize.store(100);
        if (!plain) {
            TTerminationOptions options;
            options.FatalSignalWait = std::chrono::milliseconds(2500);
            InstallTerminationHandlers(options);
            gLeaked = new std::shared_ptr<ILogWriter>(Build());
            StartEndlessLoggers(gLeaked->get());
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        std::abort();
    }
    if (mode == "ctrl_c_program") {
        std::signal(SIGINT, &ProgramInterruptHandler);
    }
    if (mode == "chain_av") {
        // The C runtime's own filter turns the fault into SIGSEGV for this handler.
        std::signal(SIGSEGV, &ProgramSegvHandler);
    }
    if (!plain) {
        InstallTerminationHandlers();
    }
    auto log = Build();
    LogRows(*log, gRows);
    if (mode == "ctrl_c") {
        detail::DeliverConsoleControl(CTRL_C_EVENT);
    } else if (mode == "ctrl_break") {
        detail::DeliverConsoleControl(CTRL_BREAK_EVENT);
    } else if (mode == "close") {
        detail::DeliverConsoleControl(CTRL_CLOSE_EVENT);
    } else if (mode == "ctrl_break_real") {
        // Tells the test it may send the event, then waits for it.
        std::printf("ready\n");
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(30));
        return 6;
    } else if (mode == "ctrl_c_program") {
        detail::DeliverConsoleControl(CTRL_C_EVENT);
        if (!gProgramHandlerRan.load()) {
            return 7;
        }
        log->Info("after the program's handler", "ROWS");
        return 5;
    } else if (mode == "av" || mode == "av_plain" || mode == "chain_av") {
        NullWrite();
    } else if (mode == "overflow" || mode == "overflow_plain") {
        return Overflow(0);
    } else if (mode == "overflow_thread" || mode == "overflow_thread_plain") {
        // A thread that logged runs out of stack.
        std::thread([&] {
            log->Info("T%d R%d", {cThreads, 0}, "ROWS");
            Overflow(0);
        }).join();
    } else if (mode == "av_thread" || mode == "av_thread_plain") {
        std::thread([] { NullWrite(); }).join();
    } else if (mode == "abort" || mode == "abort_plain") {
        std::abort();
    } else if (mode == "terminate" || mode == "terminate_plain") {
        std::terminate();
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return 0;
}
