// A program that logs numbered rows from four threads into rows.00.log in a folder, then
// ends in the way its first argument names. test_exit runs it and reads the file.
//
//   exit_child MODE FOLDER ROWS_PER_THREAD [PROGRESS_FILE]
//
// Rows read "T<thread> R<row>". In mode kill_term the threads log until the process is
// killed, storing how many rows each has logged in PROGRESS_FILE (four 64-bit counters).

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/Termination.h"
#include "quillon/fileappender/FileAppender.h"

using namespace quillon;

namespace {

constexpr int cThreads = 4;

std::string gFolder;
int gRows = 0;
std::shared_ptr<ILogWriter>* gLeaked = nullptr; // reachable: not a leak to LSan
std::atomic<bool> gProgramHandlerRan{false};

std::shared_ptr<ILogWriter> Build() {
    auto appender = std::make_shared<TQuillonFileAppender>(
        0, 1000000, gFolder, TFileAppenderOptions{}, "rows.%1:2.2d.log",
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8());
    return BuildLogWriter({appender});
}

void LogRows(ILogWriter& aLog, int aRows, std::atomic<std::int64_t>* aProgress = nullptr) {
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&aLog, aRows, aProgress, t] {
            for (int r = 0; r < aRows; ++r) {
                aLog.Info("T%d R%d", {t, r}, "ROWS");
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

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: exit_child MODE FOLDER ROWS [PROGRESS]\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    gFolder = argv[2];
    gRows = std::atoi(argv[3]);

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
