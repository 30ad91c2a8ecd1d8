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
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/FileTestSupport.h"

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

/// Starts exit_child; the caller waits for it.
pid_t Spawn(const std::vector<std::string>& aArguments) {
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
        for (int t = 0; t < cThreads; ++t) {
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

std::vector<std::int64_t> All(int aRows = cRows) {
    return std::vector<std::int64_t>(cThreads, aRows);
}

// ---------------------------------------------------------------------------------------------
// Clean ends and termination signals: every row, and the status the program would have had.

struct TEnd {
    const char* Mode;
    bool Exited; ///< exit status, or else terminating signal
    int Value;
};

class ExitTable : public ::testing::TestWithParam<TEnd> {};

TEST_P(ExitTable, EveryRowIsInTheFileAndTheStatusIsTheProgramsOwn) {
    const TEnd& end = GetParam();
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
                         ::testing::Values(TEnd{"static", true, 0}, TEnd{"exit", true, 3},
                                           TEnd{"quick_exit", true, 4},
                                           TEnd{"raise_term", false, SIGTERM},
                                           TEnd{"raise_int", false, SIGINT}),
                         [](const auto& info) { return std::string(info.param.Mode); });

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
        const TChild child = Wait(pid);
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
};

class CrashTable : public ::testing::TestWithParam<TCrash> {};

TEST_P(CrashTable, EveryRowAndTheFatalRowAreInTheFileAndTheEndIsUnchanged) {
    const TCrash& crash = GetParam();
    TempFolder plainFolder;
    const TChild plain = RunChild(crash.Plain, plainFolder.Path(), 10);
    TempFolder folder;
    const TChild child = RunChild(crash.Mode, folder.Path());
    EXPECT_EQ(child.Describe(), plain.Describe());
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(All()), "") << crash.Mode;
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
    ::testing::Values(TCrash{"segv", "segv_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"segv_thread", "segv_thread_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"overflow", "overflow_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"abort", "abort_plain", "Fatal signal 6 (SIGABRT)"}),
    [](const auto& info) { return std::string(info.param.Mode); });

TEST(Crashes, AProgramsOwnCrashHandlerRunsAfterTheRowsAreWritten) {
    TempFolder folder;
    const TChild child = RunChild("chain_segv", folder.Path());
    EXPECT_TRUE(WIFEXITED(child.Status) && WEXITSTATUS(child.Status) == 9) << child.Describe();
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(All()), "");
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find("Fatal signal 11 (SIGSEGV)"), std::string::npos);
}

} // namespace
} // namespace quillon::test
