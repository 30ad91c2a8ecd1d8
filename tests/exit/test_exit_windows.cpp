// The end of a process on Windows: a child (exit_child) logs numbered rows from four threads
// and ends by a return from main, exit, a console control event or a crash; what it logged
// must be in its file, and it must end with the exit code it would have had without the
// library. (The POSIX-only ends, fork, signals sent by kill and alternate stacks, are in
// test_exit.cpp.)

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ProcessSupport.h"

namespace quillon::test {
namespace {

constexpr int cThreads = 4;
constexpr int cRows = 2500;
constexpr DWORD cControlCExit = 0xC000013AUL;
constexpr DWORD cAccessViolation = 0xC0000005UL;

struct TRun {
    DWORD Code = 0;
    std::string Describe;
    std::string Out;
    std::string Err;
};

/// Runs exit_child in aMode with its output in aFolder/stdout and aFolder/stderr.
TRun RunChild(const std::string& aMode, const TempDir& aFolder, int aRows = cRows) {
    ChildProcess child({QUILLON_EXIT_CHILD, aMode, aFolder.Path(), std::to_string(aRows)},
                       {aFolder / "stdout", aFolder / "stderr"});
    const std::optional<DWORD> code = child.Wait(60s);
    TRun run;
    run.Code = code.value_or(0xFFFFFFFFUL);
    run.Describe = code ? ChildProcess::DescribeExitCode(*code) : "running";
    run.Out = ReadFile(aFolder / "stdout");
    run.Err = ReadFile(aFolder / "stderr");
    return run;
}

/// What the file holds: the row numbers of each thread, rows seen twice, other lines.
struct TRows {
    std::map<int, std::set<int>> Seen;
    int Duplicates = 0;
    std::vector<std::string> Others;

    /// Empty when each of aThreads threads has rows 0 .. aRows-1; otherwise what is missing.
    std::string Missing(int aRows = cRows, int aThreads = cThreads) const {
        std::string text;
        for (int t = 0; t < aThreads; ++t) {
            const auto found = Seen.find(t);
            const std::size_t have = found == Seen.end() ? 0 : found->second.size();
            if (have != static_cast<std::size_t>(aRows)) {
                text += "thread " + std::to_string(t) + ": " + std::to_string(have) + " of " +
                        std::to_string(aRows) + "; ";
            }
        }
        return text;
    }
};

TRows ReadRows(const TempDir& aFolder) {
    static const std::regex row(R"(T(\d+) R(\d+) \[ROWS\]$)");
    TRows rows;
    const std::string text = ReadFile(aFolder / "rows.00.log");
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find("\r\n", start);
        std::string line = text.substr(start, end == std::string::npos ? end : end - start);
        if (end == std::string::npos) {
            line += "<no line end>";
            end = text.size();
        }
        start = end + 2;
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

// ---------------------------------------------------------------------------------------------
// Clean ends and console control events: every row, and the program's own exit code.

struct TEnd {
    const char* Mode;
    DWORD Code;
};

class ExitTable : public ::testing::TestWithParam<TEnd> {};

TEST_P(ExitTable, EveryRowIsInTheFileAndTheExitCodeIsTheProgramsOwn) {
    const TEnd& end = GetParam();
    TempDir folder;
    const TRun run = RunChild(end.Mode, folder);
    EXPECT_EQ(run.Describe, ChildProcess::DescribeExitCode(end.Code)) << run.Err;
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(), "") << end.Mode;
    EXPECT_EQ(rows.Duplicates, 0);
    EXPECT_TRUE(rows.Others.empty()) << rows.Others.front();
    EXPECT_EQ(run.Err, "");
}

// The console events come through detail::DeliverConsoleControl, as the system would send
// them: Wine delivers none to a program without a terminal (ConsoleEvents.ARealCtrlBreak...).
INSTANTIATE_TEST_SUITE_P(Ends, ExitTable,
                         ::testing::Values(TEnd{"static", 0}, TEnd{"exit", 3},
                                           TEnd{"exit_thread", 4}, TEnd{"ctrl_c", cControlCExit},
                                           TEnd{"ctrl_break", cControlCExit},
                                           TEnd{"close", cControlCExit}),
                         [](const auto& info) { return std::string(info.param.Mode); });

TEST(ConsoleEvents, AProgramsOwnSigintHandlerRunsAfterTheRowsAreWrittenAndTheWriterStaysUsable) {
    TempDir folder;
    const TRun run = RunChild("ctrl_c_program", folder);
    EXPECT_EQ(run.Describe, "exit 5") << run.Err;
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(), "");
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find("after the program's handler"), std::string::npos);
}

TEST(ConsoleEvents, ARealCtrlBreakDrainsAndEndsTheProcessAsAnUnhandledOneWould) {
    TempDir folder;
    ChildProcess child({QUILLON_EXIT_CHILD, "ctrl_break_real", folder.Path(), "100"},
                       {folder / "stdout", folder / "stderr"});
    ASSERT_TRUE(WaitFor([&] { return ReadFile(folder / "stdout").starts_with("ready"); }));
    if (!child.SendControl(CTRL_BREAK_EVENT)) {
        child.Kill();
        GTEST_SKIP() << "no console control event can be sent here (Wine delivers none to a "
                        "program without a terminal); the handler's path is tested through "
                        "DeliverConsoleControl";
    }
    const std::optional<DWORD> code = child.Wait(30s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(ChildProcess::DescribeExitCode(*code), ChildProcess::DescribeExitCode(cControlCExit));
    EXPECT_EQ(ReadRows(folder).Missing(100), "");
}

TEST(ConsoleEvents, WithoutTheHandlersNothingAboutTheEndChanges) {
    TempDir folder;
    const TRun run = RunChild("dispositions", folder, 100);
    EXPECT_EQ(run.Describe, "exit 0") << run.Out;
}

// ---------------------------------------------------------------------------------------------
// Crashes: every row plus the fatal row, and the exit code the crash has without the library.

struct TCrash {
    const char* Mode;
    const char* Plain; ///< the same crash without the handlers
    const char* Row;
};

/// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class CrashTable : public ::testing::TestWithParam<TCrash> {};

TEST_P(CrashTable, EveryRowAndTheFatalRowAreInTheFileAndTheExitCodeIsUnchanged) {
    const TCrash& crash = GetParam();
    if (std::string(crash.Mode).starts_with("overflow") && UnderWine()) {
        GTEST_SKIP() << "Wine gives no filter a stack overflow: the plain program hangs (main "
                        "thread), or the thread ends silently and the program goes on";
    }
    TempDir plainFolder;
    const TRun plain = RunChild(crash.Plain, plainFolder, 10);
    TempDir folder;
    const TRun run = RunChild(crash.Mode, folder);
    EXPECT_EQ(run.Describe, plain.Describe);
    const TRows rows = ReadRows(folder);
    ASSERT_EQ(rows.Missing(), "") << crash.Mode;
    EXPECT_EQ(rows.Duplicates, 0);
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find(std::string("[ERROR     ] ") + crash.Row + " [QUILLON]"),
              std::string::npos)
        << rows.Others[0];
    std::printf("[ exit    ] %-12s %d logged, 0 lost, fatal row written, %s\n", crash.Mode,
                cThreads * cRows, run.Describe.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Crashes, CrashTable,
    ::testing::Values(TCrash{"av", "av_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"av_thread", "av_thread_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"overflow", "overflow_plain", "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"overflow_thread", "overflow_thread_plain",
                             "Fatal signal 11 (SIGSEGV)"},
                      TCrash{"abort", "abort_plain", "Fatal signal 6 (SIGABRT)"},
                      TCrash{"terminate", "terminate_plain", "Fatal signal 6 (SIGABRT)"}),
    [](const auto& info) { return std::string(info.param.Mode); });

TEST(Crashes, AnAccessViolationEndsWithItsExceptionCode) {
    TempDir folder;
    EXPECT_EQ(RunChild("av", folder, 10).Code, cAccessViolation);
}

TEST(Crashes, AProgramsOwnSigsegvHandlerRunsAfterTheRowsAreWritten) {
    TempDir folder;
    const TRun run = RunChild("chain_av", folder);
    EXPECT_EQ(run.Describe, "exit 9");
    const TRows rows = ReadRows(folder);
    EXPECT_EQ(rows.Missing(), "");
    ASSERT_EQ(rows.Others.size(), 1U);
    EXPECT_NE(rows.Others[0].find("Fatal signal 11 (SIGSEGV)"), std::string::npos);
}

TEST(Crashes, TheFatalRowIsWrittenExactlyOnceBesideAFullMainQueue) {
    TempDir plainFolder;
    const TRun plain = RunChild("fatal_abort_plain", plainFolder, 0);
    for (int run = 0; run < 3; ++run) {
        TempDir folder;
        const TRun child = RunChild("fatal_abort", folder, 0);
        EXPECT_EQ(child.Describe, plain.Describe) << "run " << run;
        const TRows rows = ReadRows(folder);
        int fatal = 0;
        for (const std::string& line : rows.Others) {
            fatal +=
                line.find("[ERROR     ] Fatal signal 6 (SIGABRT) [QUILLON]") != std::string::npos
                    ? 1
                    : 0;
        }
        EXPECT_EQ(fatal, 1) << "run " << run;
        EXPECT_EQ(rows.Duplicates, 0);
    }
}

// ---------------------------------------------------------------------------------------------
// A row logged after the exit drain (by a static's destructor, an atexit handler registered
// before the writer): reported in one line, never raised, and the exit code stays the
// program's.

TEST(LateRows, ARowAfterTheExitDrainIsReportedAndTheExitCodeIsTheProgramsOwn) {
    for (const char* mode : {"late_static", "late_atexit"}) {
        TempDir folder;
        const TRun run = RunChild(mode, folder, 1000);
        EXPECT_EQ(run.Describe, "exit 3") << mode;
        EXPECT_EQ(ReadRows(folder).Missing(1000, 8), "") << mode;
        // Standard error is in text mode, as the C runtime opens it: its lines end in CR LF.
        EXPECT_EQ(run.Err, "quillon: 1 row logged after the exit drain was not written\r\n")
            << mode;
    }
}

TEST(LateRows, ThreadsLoggingThroughTheExitKeepTheirFirstRowsAndReportTheRest) {
    const std::string line = "quillon: 1 row logged after the exit drain was not written\r\n";
    for (const char* mode : {"late_exit", "late_return"}) {
        TempDir folder;
        const TRun run = RunChild(mode, folder, 0);
        EXPECT_EQ(run.Describe, "exit 3") << mode;
        // Every line of standard error is the late-row line.
        std::string rest = run.Err;
        int reported = 0;
        while (rest.starts_with(line)) {
            rest.erase(0, line.size());
            ++reported;
        }
        EXPECT_EQ(rest, "") << mode;
        // Each thread's rows in the file are the first ones it logged, without a gap.
        const TRows rows = ReadRows(folder);
        EXPECT_EQ(rows.Duplicates, 0);
        EXPECT_TRUE(rows.Others.empty()) << rows.Others.front();
        std::size_t written = 0;
        for (const auto& [thread, seen] : rows.Seen) {
            EXPECT_EQ(static_cast<std::size_t>(*seen.rbegin()) + 1, seen.size())
                << mode << " thread " << thread;
            written += seen.size();
        }
        std::printf("[ exit    ] %-12s %zu rows written, %d late rows reported, %s\n", mode,
                    written, reported, run.Describe.c_str());
    }
}

} // namespace
} // namespace quillon::test
