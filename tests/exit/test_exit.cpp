// The end of a process: a child (exit_child) logs numbered rows from four threads and ends by
// a return from main, exit, quick_exit, a termination signal or a crash; what it logged must
// be in its file, and it must end as it would have without the library.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/core/Quillon.h"
#include "quillon/core/Termination.h"
#include "support/FileTestSupport.h"

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define QUILLON_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUILLON_TEST_TSAN 1
#endif
#endif
namespace quillon::test {
namespace {

constexpr int cThreads = 4;
constexpr int cRows = 2500;

struct TChild {
    int Status = 0;
    std::string Describe() const {
        if (WIFEXITED(Status)) {
            return "exit " + std::to_string(WEXITSTATUS(Status));
        }
        if (WIFSIGNALED(Status)) {
            return std::string("signal ") + std::to_string(WTERMSIG(Status)) + " (" +
                   ::strsignal(WTERMSIG(Status)) + ")";
        }
        return "status " + std::to_string(Status);
    }
};

/// Which way the child's rows go: the one main queue, or a ring per thread (the front end's
/// options, rows logged through a quillon::Logger). The tables run on both.
enum class TPath { MainQueue, Rings };
TPath gPath = TPath::MainQueue; ///< what the next Spawn asks for

/// The tables' parameter: a row of the table and the path.
template <class T>
using TOnPath = std::tuple<T, TPath>;

/// A table's test name: the row's and the path's.
std::string PathName(const char* aMode, TPath aPath) {
    return std::string(aMode) + (aPath == TPath::Rings ? "_rings" : "");
}

/// Starts exit_child; the caller waits for it. With aOutput, its standard output and error
/// go to aOutput/stdout and aOutput/stderr.
pid_t Spawn(const std::vector<std::string>& aArguments, const std::string& aOutput = {}) {
    std::vector<std::string> arguments = aArguments;
    arguments.insert(arguments.begin(), QUILLON_EXIT_CHILD);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The crash modes dump no core (the signal is the same with or without one).
        const rlimit noCore{0, 0};
        ::setrlimit(RLIMIT_CORE, &noCore);
        if (!aOutput.empty()) {
            const int out =
                ::open((aOutput + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int err =
                ::open((aOutput + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(err, STDERR_FILENO);
        }
        if (gPath == TPath::Rings) {
            ::setenv("QUILLON_TEST_RINGS", "1", 1);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

TChild Wait(pid_t aPid) {
    TChild child;
    while (::waitpid(aPid, &child.Status, 0) < 0 && errno == EINTR) {
    }
    return child;
}

/// Wait after a SIGTERM sent to aPid. ThreadSanitizer's runtime holds an asynchronous
/// signal back until the thread it reached calls into the runtime again, and now and then one
/// never reaches the program's handler (seen under load: the child logging on, its drain
/// thread never woken, a second SIGTERM drained and ended it); under it the signal is sent
/// again every 10 s. Elsewhere the one signal must do.
TChild WaitAfterSigterm(pid_t aPid) {
#ifdef QUILLON_TEST_TSAN
    TChild child;
    for (;;) {
        for (int i = 0; i < 1000; ++i) {
            const pid_t got = ::waitpid(aPid, &child.Status, WNOHANG);
            if (got == aPid || (got < 0 && errno != EINTR)) {
                return child;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(aPid, SIGTERM);
    }
#else
    return Wait(aPid);
#endif
}

TChild RunChild(const std::string& aMode, const std::string& aFolder, int aRows = cRows) {
    return Wait(Spawn({aMode, aFolder, std::to_string(aRows)}));
}

/// What the file holds: the row numbers of each thread, rows seen twice, other lines.
struct TRows {
    std::map<int, std::set<int>> Seen;
    int Duplicates = 0;
    std::vector<std::string> Others;

    /// Empty when thread t has rows 0 .. aCount[t]-1; otherwise what is missing.
    std::string Missing(const std::vector<std::int64_t>& aCount) const {
        std::string text;
        for (int t = 0; t < static_cast<int>(aCount.size()); ++t) {
            const auto found = Seen.find(t);
            std::int64_t lost = 0;
            for (std::int64_t r = 0; r < aCount[t]; ++r) {
                if (found == Seen.end() || found->second.count(static_cast<int>(r)) == 0) {
                    ++lost;
                }
            }
            if (lost > 0) {
                text += "thread " + std::to_string(t) + ": " + std::to_string(lost) + " of " +
                        std::to_string(aCount[t]) + " lost; ";
            }
        }
        return text;
    }
};

TRows ReadRows(const TempFolder& aFolder) {
    static const std::regex row(R"(T(\d+) R(\d+) \[ROWS\]$)");
    TRows rows;
    for (const std::string& line : ReadLines(aFolder / "rows.00.log")) {
        std::smatch match;
        if (std::regex_search(line, match, row)) {
            if (!rows.Seen[std::stoi(match[1])].insert(std::stoi(match[2])).second) {
                ++rows.Duplicates;
            }
        } else {
            rows.Others.push_back(line);
        }
    }
    return rows;
}

std::vector<std::int64_t> All(int aRows = cRows, int aThreads = cThreads) {
    return std::vector<std::int64_t>(static_cast<std::size_t>(aThreads), aRows);
}

/// The lines of aFolder/aName (the child's stdout or stderr).
std::vector<std::string> Output(const TempFolder& aFolder, const char* aName) {
    const std::string text = ReadBytes(aFolder / aName);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end;
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

/// How many of aLines contain aText.
int CountContaining(const std::vector<std::string>& aLines, const std::string& aText) {
    int count = 0;
    for (const std::string& line : aLines) {
        count += line.find(aText) != std::string::npos ? 1 : 0;
    }
    return count;
}

/// A file of 4096 zero bytes that the child maps to store its progress, mapped here too.
class TProgress {
public:
    explicit TProgress(const TempFolder& aFolder) : FPath(aFolder / "progress") {
        const int fd = ::open(FPath.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd >= 0 && ::ftruncate(fd, 4096) == 0) {
            FMemory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ~TProgress() {
        if (FMemory != MAP_FAILED) {
            ::munmap(FMemory, 4096);
        }
    }
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;
    const std::string& Path() const { return FPath; }
    std::int64_t operator[](std::size_t aIndex) const {
        return static_cast<std::atomic<std::int64_t>*>(FMemory)[aIndex].load();
    }

private:
    std::string FPath;
    void* FMemory = MAP_FAILED;
};

// ---------------------------------------------------------------------------------------------
// Clean ends and termination signals: every row, and the status the program would have had.

struct TEnd {
    const char* Mode;
    bool Exited; ///< exit status, or else terminating signal
    int Value;
};

class ExitTable : public ::testing::TestWithParam<TOnPath<TEnd>> {
protected:
    void TearDown() override { gPath = TPath::MainQueue; }
};

TEST_P(ExitTable, EveryRowIsInTheFileAndTheStatusIsTheProgramsOwn) {
    const TEnd& end = std::get<0>(GetParam());
    gPath = std::get<1>(GetParam());
    TempFolder folder;
    const TChild child = RunChild(end.Mode, folder.Path());
    if (end.Exited) {
        EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == end.Value)
            << child.Describe();
    } else {
        EXPECT_TRUE(WIFSIGNALED(child.Status) && WTERMSIG(child.Status) == end.Value)
            << child.Describe();
    }
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(All()), "") << end.Mode;
    EXPECT_EQ(rows.Duplicates, 0);
    EXPECT_TRUE(rows.Others.empty()) << rows.Others.front();
    std::printf("[ exit    ] %-12s %d logged, 0 lost, %s\n", end.Mode, cThreads * cRows,
                child.Describe().c_str());
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitTable,
                         ::testing::Combine(::testing::Values(TEnd{"static", true, 0},
                                                              TEnd{"exit", true, 3},
                                                              TEnd{"quick_exit", true, 4},
                                                              TEnd{"raise_term", false, SIGTERM},
                                                              TEnd{"raise_int", false, SIGINT}),
                                            ::testing::Values(TPath::MainQueue, TPath::Rings)),
                         [](const auto& info) {
                             return PathName(std::get<0>(info.param).Mode, std::get<1>(info.param));
                         });

// exit() or quick_exit() from inside an appender's WriteLog, or exit() from OnAppenderError
// told of a row that appender's full queue refused: the slow file appender beside it writes
// every row queued before, and the rows left for the exiting appender are reported, not
// dropped in silence.
class ExitInAppenderTable : public ::testing::TestWithParam<TOnPath<TEnd>> {
protected:
    void TearDown() override { gPath = TPath::MainQueue; }
};

TEST_P(ExitInAppenderTable, TheOtherAppendersWriteEveryRowAndTheCallersQueueIsReported) {
    const TEnd& end = std::get<0>(GetParam());
    gPath = std::get<1>(GetParam());
    TempFolder folder;
    const TChild child =
        Wait(Spawn({end.Mode, folder.Path(), std::to_string(cRows)}, folder.Path()));
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == end.Value)
        << child.Describe();
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(All()), "") << end.Mode;
    EXPECT_EQ(rows.Duplicates, 0);
    ASSERT_EQ(rows.Others.size(), 101U); // the fatal row and the rows after it
    EXPECT_NE(rows.Others.front().find("FATAL"), std::string::npos) << rows.Others.front();
    EXPECT_NE(rows.Others.back().find("AFTER R99"), std::string::npos) << rows.Others.back();
    const std::vector<std::string> errors = Output(folder, "stderr");
    EXPECT_EQ(CountContaining(errors, "quillon: 100 rows did not reach TExitingAppender (100 "
                                      "discarded at release)"),
              1)
        << (errors.empty() ? std::string("no report") : errors.front());
}

INSTANTIATE_TEST_SUITE_P(Ends, ExitInAppenderTable,
                         ::testing::Combine(::testing::Values(TEnd{"exit_in_appender", true, 3},
                                                              TEnd{"quick_exit_in_appender", true,
                                                                   4},
                                                              TEnd{"exit_in_handler", true, 3}),
                                            ::testing::Values(TPath::MainQueue, TPath::Rings)),
                         [](const auto& info) {
                             return PathName(std::get<0>(info.param).Mode, std::get<1>(info.param));
                         });

TEST(Signals, AProgramsOwnTerminationHandlerRunsAfterTheRowsAreWrittenAndTheWriterStaysUsable) {
    TempFolder folder;
    const TChild child = RunChild("chain_term", folder.Path());
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 5) << child.Describe();
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(All()), "");
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find("after the program's handler"), std::string::npos);
}

TEST(Signals, WithoutTheHandlersNothingAboutSignalsChanges) {
    TempFolder folder;
    const TChild dispositions = RunChild("dispositions", folder.Path(), 100);
    EXPECT_TRUE(WIFEXITED(dispositions.Status) && WEXITSTATUS(dispositions.Status) == 0)
        << dispositions.Describe();
    const TChild term = RunChild("term_plain", folder.Path(), 100);
    EXPECT_TRUE(WIFSIGNALED(term.Status) && WTERMSIG(term.Status) == SIGTERM) << term.Describe();
}

/// SIGTERM from outside while four threads log: every row whose Log had returned before the
/// signal was sent is in the file.
TEST(Signals, ASigtermAtARandomMomentKeepsEveryRowLoggedBeforeIt) {
    constexpr int cRuns = 50;
    std::mt19937 random(std::random_device{}());
    std::int64_t logged = 0;
    for (int run = 0; run < cRuns; ++run) {
        TempFolder folder;
        const std::string progressPath = folder / "progress";
        {
            const int fd = ::open(progressPath.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, 4096), 0);
            ::close(fd);
        }
        const int fd = ::open(progressPath.c_str(), O_RDWR);
        void* memory = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(memory, MAP_FAILED);
        auto* progress = static_cast<std::atomic<std::int64_t>*>(memory);

        const pid_t pid = Spawn({"kill_term", folder.Path(), "0", progressPath});
        // Wait until every thread logs, then a little more, at random.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool started = false;
        while (!started && std::chrono::steady_clock::now() < bound) {
            started = true;
            for (int t = 0; t < cThreads; ++t) {
                started = started && progress[t].load() > 0;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        std::vector<std::int64_t> before(cThreads);
        for (int t = 0; t < cThreads; ++t) {
            before[t] = progress[t].load();
        }
        ::kill(pid, SIGTERM);
        const TChild child = WaitAfterSigterm(pid);
        ::munmap(memory, 4096);
        ASSERT_TRUE(started) << "the child never logged";
        EXPECT_TRUE(WIFSIGNALED(child.Status) && WTERMSIG(child.Status) == SIGTERM)
            << "run " << run << ": " << child.Describe();
        const TRows rows = ReadRows(folder);
        ASSERT_EQ(rows.Missing(before), "") << "run " << run;
        EXPECT_EQ(rows.Duplicates, 0);
        for (int t = 0; t < cThreads; ++t) {
            logged += before[t];
        }
    }
    std::printf("[ exit    ] %d SIGTERMs at random moments: %lld rows logged before them, 0 lost\n",
                cRuns, static_cast<long long>(logged));
}

// ---------------------------------------------------------------------------------------------
// Crashes: every row plus the fatal-signal row, and the end the crash would have had anyway
// (under a sanitizer, the sanitizer's own).

struct TCrash {
    const char* Mode;
    const char* Plain; ///< the same crash without the handlers
    const char* Row;
    int Threads = cThreads; ///< threads whose rows are in the file
    bool UnderTsan = true;  ///< whether the plain run ends alike under ThreadSanitizer
};

class CrashTable : public ::testing::TestWithParam<TOnPath<TCrash>> {
protected:
    void TearDown() override { gPath = TPath::MainQueue; }
};

TEST_P(CrashTable, EveryRowAndTheFatalRowAreInTheFileAndTheEndIsUnchanged) {
    const TCrash& crash = std::get<0>(GetParam());
#ifdef QUILLON_TEST_TSAN
    if (!crash.UnderTsan) {
        // Without the alternate stack that the handlers give the thread, the sanitizer cannot
        // report the overflow and the plain run ends otherwise (SIGSEGV, not its report).
        GTEST_SKIP() << "ThreadSanitizer ends the plain run of this crash differently";
    }
#endif
    TempFolder plainFolder;
    const TChild plain = RunChild(crash.Plain, plainFolder.Path(), 10);
    TempFolder folder;
    gPath = std::get<1>(GetParam());
    const TChild child = RunChild(crash.Mode, folder.Path());
    EXPECT_EQ(child.Describe(), plain.Describe());
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(All(cRows, crash.Threads)), "") << crash.Mode;
    EXPECT_EQ(rows.Duplicates, 0);
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find(std::string("[ERROR     ] ") + crash.Row + " [QUILLON]"),
              std::string::npos)
        << rows.Others[0];
    std::printf("[ exit    ] %-12s %d logged, 0 lost, fatal row written, %s\n", crash.Mode,
                cThreads * cRows, child.Describe().c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashTable,
    ::testing::Combine(
        ::testing::Values(TCrash{"segv", "segv_plain", "Fatal signal 11 (SIGSEGV)"},
                          TCrash{"segv_thread", "segv_thread_plain", "Fatal signal 11 (SIGSEGV)"},
                          TCrash{"overflow", "overflow_plain", "Fatal signal 11 (SIGSEGV)"},
                          // The thread logged its rows, so it has a stack for the handler.
                          TCrash{"overflow_thread", "overflow_thread_plain",
                                 "Fatal signal 11 (SIGSEGV)", cThreads + 8, false},
                          // A thread started after the handlers that never logs.
                          TCrash{"overflow_silent", "overflow_silent_plain",
                                 "Fatal signal 11 (SIGSEGV)", cThreads, false},
                          // Inside OnAppenderError, on the logger thread.
                          TCrash{"segv_in_handler", "segv_in_handler_plain",
                                 "Fatal signal 11 (SIGSEGV)"},
                          // Inside an appender's WriteLog, on the library's worker thread.
                          TCrash{"overflow_appender", "overflow_appender_plain",
                                 "Fatal signal 11 (SIGSEGV)", cThreads, false},
                          TCrash{"abort", "abort_plain", "Fatal signal 6 (SIGABRT)"}),
        ::testing::Values(TPath::MainQueue, TPath::Rings)),
    [](const auto& info) {
        return PathName(std::get<0>(info.param).Mode, std::get<1>(info.param));
    });

TEST(Crashes, AProgramsOwnCrashHandlerRunsAfterTheRowsAreWritten) {
    TempFolder folder;
    const TChild child = RunChild("chain_segv", folder.Path());
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 9) << child.Describe();
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(All()), "");
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find("Fatal signal 11 (SIGSEGV)"), std::string::npos);
}

// Alternate stacks of the logging threads, seen from inside (the handlers stay installed in
// this test's own process).
TEST(Crashes, EveryThreadGetsAnAlternateStackOnceTheHandlersAreInstalledAndKeepsItsOwn) {
    auto log = BuildLogWriter({});
    const auto stackOf = [&](bool aOwnFirst) {
        stack_t seen{};
        std::thread([&] {
            std::vector<char> own(std::size_t{128} * 1024);
            if (aOwnFirst) {
                stack_t stack{};
                stack.ss_sp = own.data();
                stack.ss_size = own.size();
                ::sigaltstack(&stack, nullptr);
            }
            log->Info("row", "T");
            ::sigaltstack(nullptr, &seen);
            if (aOwnFirst) {
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                ::sigaltstack(&off, nullptr);
            }
        }).join();
        return seen;
    };
#ifndef QUILLON_TEST_ASAN // which gives every thread a stack of its own
    EXPECT_NE(stackOf(false).ss_flags & SS_DISABLE, 0) << "nothing without the handlers";
#endif
    InstallTerminationHandlers();
    stack_t quiet{};
    std::thread([&] { ::sigaltstack(nullptr, &quiet); }).join();
    EXPECT_EQ(quiet.ss_flags & SS_DISABLE, 0) << "a thread started since, that never logs";
    const stack_t given = stackOf(false);
    EXPECT_EQ(given.ss_flags & SS_DISABLE, 0);
#ifndef QUILLON_TEST_ASAN // whose own stack is smaller, and kept
    EXPECT_GE(given.ss_size, std::size_t{64} * 1024);
#endif
    const stack_t kept = stackOf(true);
    EXPECT_EQ(kept.ss_size, std::size_t{128} * 1024) << "the thread's own stack stays";
}

// ---------------------------------------------------------------------------------------------
// Rows logged after the exit drain: eight threads log on while the process exits; their late
// rows are reported one line each, never raised, and the status stays the program's.

constexpr int cMany = 8;
const std::string cLateLine = "quillon: 1 row logged after the exit drain was not written";

struct TLate {
    const char* Mode;
    const char* Plain;
    bool Endless; ///< the threads log on through the exit (otherwise one late row is logged)
};

class LateRowTable : public ::testing::TestWithParam<TLate> {};

TEST_P(LateRowTable, LateRowsAreReportedAndTheExitStatusIsTheProgramsOwn) {
    const TLate& late = GetParam();
    TempFolder plainFolder;
    TProgress plainProgress(plainFolder);
    const TChild plain = Wait(
        Spawn({late.Plain, plainFolder.Path(), "1000", plainProgress.Path()}, plainFolder.Path()));
    ASSERT_TRUE(WIFEXITED(plain.Status)) << plain.Describe();
    std::int64_t written = 0;
    int reported = 0;
    for (int run = 0; run < 5; ++run) {
        TempFolder folder;
        TProgress progress(folder);
        const TChild child =
            Wait(Spawn({late.Mode, folder.Path(), "1000", progress.Path()}, folder.Path()));
        EXPECT_EQ(child.Describe(), plain.Describe()) << "run " << run;
        const TRows rows = ReadRows(folder);
        const std::vector<std::string> errors = Output(folder, "stderr");
        const int lines = CountContaining(errors, cLateLine);
        EXPECT_EQ(static_cast<std::size_t>(lines), errors.size()) << errors.front();
        EXPECT_EQ(rows.Duplicates, 0);
        if (!late.Endless) {
            EXPECT_EQ(rows.Missing(All(1000, cMany)), "");
            EXPECT_EQ(lines, 1) << "the row logged while exiting";
            continue;
        }
        // Each thread's rows in the file are the first ones it logged; those it logged after
        // them are the reported ones (a row begun may have been cut off by the end).
        std::int64_t begun = 0;
        std::int64_t returned = 0;
        std::vector<std::int64_t> kept(cMany, 0);
        for (int t = 0; t < cMany; ++t) {
            const auto found = rows.Seen.find(t);
            kept[static_cast<std::size_t>(t)] =
                found == rows.Seen.end() ? 0 : static_cast<std::int64_t>(found->second.size());
            begun += progress[2 * static_cast<std::size_t>(t)] - kept[static_cast<std::size_t>(t)];
            returned +=
                progress[2 * static_cast<std::size_t>(t) + 1] - kept[static_cast<std::size_t>(t)];
            written += kept[static_cast<std::size_t>(t)];
        }
        EXPECT_EQ(rows.Missing(kept), "") << "run " << run;
        EXPECT_LE(returned, lines) << "run " << run;
        EXPECT_GE(begun, lines) << "run " << run;
        reported += lines;
    }
    std::printf("[ exit    ] %-12s 5 runs: %lld rows written, %d late rows reported, %s\n",
                late.Mode, static_cast<long long>(written), reported, plain.Describe().c_str());
}

INSTANTIATE_TEST_SUITE_P(Late, LateRowTable,
                         ::testing::Values(TLate{"late_exit", "late_exit_plain", true},
                                           TLate{"late_return", "late_return_plain", true},
                                           TLate{"late_static", "late_static_plain", false},
                                           TLate{"late_atexit", "late_atexit_plain", false}),
                         [](const auto& info) { return std::string(info.param.Mode); });

// Eight threads log on through an exit() that waits for a stuck appender beside the file
// appender: what they log during the wait is written (each thread's rows in the file are the
// first it logged, more than it had when exit() was called), what comes after the appenders
// finished is reported one line a row, and the wait stays bounded by the stall time-out.
TEST(LateRows, RowsLoggedWhileTheExitWaitsForAStuckAppenderReachTheRunningOnes) {
    TempFolder folder;
    TProgress progress(folder);
    const auto start = std::chrono::steady_clock::now();
    const TChild child =
        Wait(Spawn({"late_stuck", folder.Path(), "100", progress.Path()}, folder.Path()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 3) << child.Describe();
    EXPECT_LT(took, std::chrono::seconds(30)) << "bounded by the child's 2 s stall time-out";
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Duplicates, 0);
    std::vector<std::int64_t> kept(cMany, 0);
    std::int64_t begun = 0;
    std::int64_t returned = 0;
    std::int64_t during = 0;
    for (std::size_t t = 0; t < cMany; ++t) {
        const auto found = rows.Seen.find(static_cast<int>(t));
        kept[t] = found == rows.Seen.end() ? 0 : static_cast<std::int64_t>(found->second.size());
        const std::int64_t atExit = progress[2 * cMany + t];
        EXPECT_GT(kept[t], atExit) << "thread " << t << ": nothing logged during the wait";
        during += kept[t] - atExit;
        begun += progress[2 * t] - kept[t];
        returned += progress[2 * t + 1] - kept[t];
    }
    EXPECT_EQ(rows.Missing(kept), "");
    int late = 0;
    for (const std::string& line : Output(folder, "stderr")) {
        if (line.find(cLateLine) != std::string::npos) {
            ++late;
        } else if (!line.empty()) {
            EXPECT_NE(line.find("did not reach TSlowAppender"), std::string::npos) << line;
        }
    }
    EXPECT_LE(returned, late);
    EXPECT_GE(begun, late);
    std::printf("[ exit    ] late_stuck: %lld rows written during the wait, %d late rows "
                "reported\n",
                static_cast<long long>(during), late);
}

// ---------------------------------------------------------------------------------------------
// Forks while eight threads log: twenty children, none may hang, and the parent's file holds
// exactly the parent's rows. fork_ops: every writer operation in the child, while threads of
// the parent hold each of the writer's locks again and again.

class ForkTable : public ::testing::TestWithParam<TOnPath<const char*>> {
protected:
    void TearDown() override { gPath = TPath::MainQueue; }
};

TEST_P(ForkTable, ChildrenEndInTimeAndLeaveTheParentsFileAlone) {
    const std::string mode = std::get<0>(GetParam());
    gPath = std::get<1>(GetParam());
#ifdef QUILLON_TEST_ASAN
    // This sanitizer's allocator is not safe after a fork: a child that allocates or checks
    // for leaks waits for ever for an allocator lock that a thread of the parent held.
    GTEST_SKIP() << "AddressSanitizer's allocator hangs in a child of a multithreaded fork";
#endif
#ifdef QUILLON_TEST_TSAN
    if (mode == "fork_fresh") {
        GTEST_SKIP() << "ThreadSanitizer ends a child of a multithreaded fork that starts threads";
    }
    if (mode == "fork_ops") {
        // Twelve threads taking the writer's locks without pause: under the sanitizer a child
        // gets past its fork only seconds later, beyond the run's bound for a hung child.
        GTEST_SKIP() << "ThreadSanitizer makes a child of this fork slower than the hang bound";
    }
#endif
    TempFolder folder;
    const TChild parent = Wait(Spawn({mode, folder.Path(), "0"}, folder.Path()));
    EXPECT_TRUE(WIFEXITED(parent.Status) && WEXITSTATUS(parent.Status) == 0) << parent.Describe();
    const std::vector<std::string> out = Output(folder, "stdout");
    ASSERT_EQ(out.size(), 1U);
    EXPECT_EQ(out[0].rfind("children 20 hung 0 wrong 0 rows ", 0), 0U) << out[0];
    std::istringstream numbers(out[0].substr(out[0].find("rows ") + 5));
    std::vector<std::int64_t> logged;
    for (std::int64_t n = 0; numbers >> n;) {
        logged.push_back(n);
    }
    ASSERT_EQ(logged.size(), static_cast<std::size_t>(cMany));
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(logged), "");
    EXPECT_EQ(rows.Duplicates, 0);
    EXPECT_TRUE(rows.Others.empty()) << rows.Others.front(); // no row of a child
    const std::vector<std::string> errors = Output(folder, "stderr");
    if (mode == "fork_log") {
        // Each child says once that it does not write, and gives the count at its exit.
        EXPECT_EQ(CountContaining(errors, "the log writers it inherited do not write here"), 20);
        EXPECT_EQ(CountContaining(errors, "quillon: 1000 rows logged through a log writer "
                                          "inherited by fork were not written"),
                  20);
        EXPECT_EQ(errors.size(), 40U);
    } else if (mode == "fork_ops") {
        // No operation hung on a lock a parent's thread held; the one row is counted.
        EXPECT_EQ(CountContaining(errors, "the log writers it inherited do not write here"), 20);
        EXPECT_EQ(CountContaining(errors, "quillon: 1 row logged through a log writer "
                                          "inherited by fork was not written"),
                  20);
        EXPECT_EQ(errors.size(), 40U);
    } else {
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    if (mode == "fork_fresh") {
        // A writer built in the child works there.
        int children = 0;
        for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
            if (entry.is_directory()) {
                ++children;
                EXPECT_EQ(ReadLines(entry.path() / "rows.00.log").size(), 1000U);
            }
        }
        EXPECT_EQ(children, 20);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forks, ForkTable,
    ::testing::Combine(::testing::Values("fork_log", "fork_exit", "fork_return", "fork_fresh",
                                         "fork_ops"),
                       ::testing::Values(TPath::MainQueue, TPath::Rings)),
    [](const auto& info) { return PathName(std::get<0>(info.param), std::get<1>(info.param)); });

// ---------------------------------------------------------------------------------------------
// An appender that logs through its own writer while the small main queue is full: its echoes
// that do not fit are counted, and the appender is never paused for them.

TEST(FullQueue, AnAppenderLoggingIntoAFullMainQueueIsNeverPausedAndItsDroppedRowsAreReported) {
    TempFolder folder;
    const TChild child = Wait(Spawn({"echo", folder.Path(), "20000"}, folder.Path()));
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 0) << child.Describe();
    const std::vector<std::string> out = Output(folder, "stdout");
    ASSERT_EQ(out.size(), 1U);
    int originals = 0;
    int sent = 0;
    int echoed = 0;
    ASSERT_EQ(
        std::sscanf(out[0].c_str(), "originals %d sent %d echoed %d", &originals, &sent, &echoed),
        3)
        << out[0];
    EXPECT_EQ(originals, 20000);
    EXPECT_EQ(sent, 20000);
    static const std::regex loss(R"(^quillon: (\d+) rows? did not reach any appender \(.*\)$)");
    int lost = 0;
    for (const std::string& line : Output(folder, "stderr")) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, loss)) << line;
        lost += std::stoi(match[1]);
    }
    EXPECT_EQ(echoed + lost, sent);
    std::printf("[ exit    ] echoing appender: 20000 rows written, %d echoes written, %d counted\n",
                echoed, lost);
}

// ---------------------------------------------------------------------------------------------
// The fatal row while eight threads keep the main queue full: once in every run.

struct TFatal {
    const char* Mode;
    const char* Plain;
    int Runs;
};

class FatalRowTable : public ::testing::TestWithParam<TFatal> {};

TEST_P(FatalRowTable, TheFatalRowIsWrittenExactlyOnceBesideAFullMainQueue) {
    const TFatal& fatal = GetParam();
    TempFolder plainFolder;
    const TChild plain = Wait(Spawn({fatal.Plain, plainFolder.Path(), "0"}, plainFolder.Path()));
    for (int run = 0; run < fatal.Runs; ++run) {
        TempFolder folder;
        const TChild child = Wait(Spawn({fatal.Mode, folder.Path(), "0"}, folder.Path()));
        EXPECT_EQ(child.Describe(), plain.Describe()) << "run " << run;
        const TRows rows = ReadRows(folder);
        EXPECT_EQ(CountContaining(rows.Others, "[ERROR     ] Fatal signal 6 (SIGABRT) [QUILLON]"),
                  1)
            << "run " << run;
        EXPECT_EQ(rows.Duplicates, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Fatal, FatalRowTable,
                         ::testing::Values(TFatal{"fatal_terminate", "fatal_terminate_plain", 5},
                                           TFatal{"fatal_abort", "fatal_abort_plain", 5},
                                           TFatal{"fatal_stuck", "fatal_stuck_plain", 2},
                                           TFatal{"fatal_slow", "fatal_slow_plain", 3}),
                         [](const auto& info) { return std::string(info.param.Mode); });

} // namespace
} // namespace quillon::test
