// The sample without a window: the writer's lifetime, the button actions, and the built
// program pressing buttons end to end.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sample/QuillonConfig.h"
#include "sample/SampleActions.h"
#include "sample/SampleTestSupport.h"
#include "support/TestSupport.h"

namespace quillon::test {
namespace {

using namespace quillon::sample;

/// A run folder, and no process-wide writer left behind whatever the test did.
class SampleConfig : public ::testing::Test {
protected:
    // Runs before the folder member is destroyed, so the writer is gone before the log files are
    // removed. It also runs after tests that have finalized already, so finalizing twice must do
    // no harm. The writer goes first, which ends button 5 threads that are still logging.
    void TearDown() override {
        FinalizeQuillonConfig();
        WaitForButton5Threads();
    }
    // Built with the fixture, before the test body: the log name is relative, so the current
    // directory must be in place before the writer is initialized.
    SampleRunFolder fFolder;
};

TEST_F(SampleConfig, WriterExistsOnlyBetweenInitializationAndFinalization) {
    EXPECT_EQ(Log(), nullptr);
    InitializeQuillonConfig();
    EXPECT_NE(Log(), nullptr);
    // A second initialization is refused and leaves the first writer in use, as the checks below
    // show.
    EXPECT_THROW(InitializeQuillonConfig(), std::logic_error);
    // The name mixes separators: "..\../", then the program name, "00" and 17 digits.
    EXPECT_TRUE(
        std::regex_match(CurrentLogFileName(), std::regex(R"(\.\.\\\.\./test_sample 00 \d{17})")))
        << CurrentLogFileName();

    Button1Click();
    FinalizeQuillonConfig();
    EXPECT_EQ(Log(), nullptr);
    EXPECT_EQ(CurrentLogFileName(), "");
    Button2Click(); // no writer: nothing happens
    FinalizeQuillonConfig();

    // Two levels above the current directory, named by this program and the stamp.
    const auto file = fFolder.OnlyFile();
    EXPECT_TRUE(std::regex_match(file.filename().string(), std::regex(R"(test_sample 00 \d{17})")));
    // One press of button 1 makes two rows, one for each tag. Exactly these two also prove that
    // the press of button 2 after the finalization wrote nothing.
    ExpectRowsOfPresses(ReadSampleRows(file), {1});
}

TEST_F(SampleConfig, FinalizationWaitsForReferencesHeldByOtherThreads) {
    InitializeQuillonConfig();
    std::shared_ptr<ILogWriter> held = Log();
    std::atomic<bool> finalized{false};
    // Finalization blocks until the last reference is dropped. On this thread, which holds one, it
    // would never return.
    std::thread finalizer([&] {
        FinalizeQuillonConfig();
        finalized = true;
    });

    // Waits until the writer has been handed back, so that the row below is surely logged after
    // that moment.
    ASSERT_TRUE(Eventually([] { return Log() == nullptr; }));
    held->Info("logged after the writer was handed back", "LATE");
    // The row reaches its file through both of the writer's threads while the finalizer
    // waits: it has had every chance to return early by then.
    ASSERT_TRUE(Eventually([&] { return fFolder.RowsIfAny().size() == 1; }));
    EXPECT_FALSE(finalized);

    // Must come before the join: the finalizer waits for this reference, and the join waits for
    // the finalizer.
    held.reset();
    finalizer.join();
    EXPECT_TRUE(finalized);
    // The finalization released the writer, which wrote the late row.
    const auto rows = ReadSampleRows(fFolder.OnlyFile());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Tag, "LATE");
}

TEST_F(SampleConfig, ThreadsOfButton5EndQuietlyWhenTheWriterIsReleasedUnderThem) {
    InitializeQuillonConfig();
    Button5Click();
    Button5Click();
    // Finalized before waiting for the threads, so that the writer can be taken away while they
    // are still logging. Waiting first would let all eight finish their rows.
    FinalizeQuillonConfig();
    WaitForButton5Threads();
    EXPECT_EQ(RunningButton5Threads(), 0);

    // Whatever made it is whole and in order per thread.
    std::map<std::uint32_t, std::size_t> perThread;
    const char* const cycle[] = {"DEBUG", "INFO", "WARNING", "ERROR"};
    for (const SampleRow& row : fFolder.RowsIfAny()) {
        ASSERT_EQ(row.Tag, "MULTITHREADING");
        // The count of a new thread starts at 0 and goes up with each row, so its fifth row has
        // index 4 and must be DEBUG again. A missing or swapped row would break the cycle.
        EXPECT_EQ(row.Level, cycle[perThread[row.ThreadID]++ % 4]);
    }
    for (const auto& [threadID, count] : perThread) {
        // Only an upper limit can be checked: a thread may be cut off after any row, or before its
        // first.
        EXPECT_LE(count, 800u) << threadID;
    }
}

TEST(SampleButtonList, AcceptsSingleDigitsOneToSixBetweenCommas) {
    EXPECT_EQ(ParseButtonList("1,2,5,6"), (std::vector<int>{1, 2, 5, 6}));
    EXPECT_EQ(ParseButtonList("5,5"), (std::vector<int>{5, 5}));
    EXPECT_EQ(ParseButtonList("3"), (std::vector<int>{3}));
    // A rejected list gives no value at all, not the part that was readable: "1,,2" does not
    // become 1 and 2.
    for (const char* bad : {"", "0", "7", "12", "1,,2", ",1", "1,", "1;2", "1 ,2", "a", "-1"}) {
        EXPECT_EQ(ParseButtonList(bad), std::nullopt) << "'" << bad << "'";
    }
    // PressButton checks the range itself and does not rely on the parser.
    EXPECT_THROW(PressButton(7), std::out_of_range);
}

// --- The built program ---

struct ProgramRun {
    // The program's exit code, or -1 when the shell that ran it did not exit normally.
    int ExitCode;
    std::string Out;
    std::string Err;
};

// Makes one shell word of any text. Nothing can be escaped inside single quotes, so a quote in the
// text closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'. An empty
// text becomes '' and still arrives as an argument.
std::string Quoted(const std::string& aText) {
    std::string quoted = "'";
    for (char c : aText) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

std::string ReadText(const std::filesystem::path& aFile) {
    std::ifstream in(aFile, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Runs quillon-sample in the current directory; aEnvPrefix goes before it (e.g. "env -u X").
ProgramRun RunSample(const std::vector<std::string>& aArgs, const std::string& aEnvPrefix = "") {
    // Kept outside the run folder, whose files the tests count. The process id keeps test programs
    // running at the same time apart.
    const auto outputs = std::filesystem::temp_directory_path() /
                         ("quillon_sample_run_" + std::to_string(::getpid()));
    // The prefix stays unquoted, since the shell has to split it into a command and its options.
    std::string command = aEnvPrefix + " " + Quoted(QUILLON_SAMPLE_EXE);
    for (const auto& arg : aArgs) {
        command += " " + Quoted(arg);
    }
    command += " >" + Quoted(outputs.string() + ".out") + " 2>" + Quoted(outputs.string() + ".err");
    // Returns when the program has ended, so both output files are complete when they are read.
    // The status is in the form of wait(), hence the macros: it is not the exit code itself.
    const int status = std::system(command.c_str());
    ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   ReadText(outputs.string() + ".out"), ReadText(outputs.string() + ".err")};
    std::filesystem::remove(outputs.string() + ".out");
    std::filesystem::remove(outputs.string() + ".err");
    return run;
}

// The same presses twice: the text goes to the program, the numbers give the expected rows. The
// two must agree.
struct PressCase {
    const char* List;
    std::vector<int> Presses;
};

// Names the case in test listings instead of its raw bytes.
void PrintTo(const PressCase& aCase, std::ostream* aOut) {
    *aOut << "--press " << aCase.List;
}

class SampleProgramPresses : public ::testing::TestWithParam<PressCase> {};

TEST_P(SampleProgramPresses, WritesOneFileTwoLevelsUpAndPrintsItsPath) {
    // Has to exist before the program is started, which inherits the current directory and logs
    // relative to it.
    SampleRunFolder folder;
    const ProgramRun run = RunSample({"--press", GetParam().List});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;

    const auto file = folder.OnlyFile();
    EXPECT_TRUE(
        std::regex_match(file.filename().string(), std::regex(R"(quillon-sample 00 \d{17})")))
        << file;
    // The run folder's root is a canonical path, so the program must print the full resolved path
    // and not the relative one it logs to.
    EXPECT_EQ(run.Out, file.string() + "\n");
    ExpectRowsOfPresses(ReadSampleRows(file), GetParam().Presses);
}

// The first list gives 2008 rows of the window thread and 3200 of four others; "5,5" gives eight
// threads and no window rows; "6,1" checks that the press order is kept.
INSTANTIATE_TEST_SUITE_P(Lists, SampleProgramPresses,
                         ::testing::Values(PressCase{"1,2,3,4,5,6", {1, 2, 3, 4, 5, 6}},
                                           PressCase{"5,5", {5, 5}}, PressCase{"6,1", {6, 1}}),
                         [](const ::testing::TestParamInfo<PressCase>& aInfo) {
                             std::string name = std::string("Press_") + aInfo.param.List;
                             // Test names may hold only letters, digits and underscores, so "5,5"
                             // becomes Press_5_5.
                             std::replace(name.begin(), name.end(), ',', '_');
                             return name;
                         });

TEST(SampleProgram, RefusesBadArgumentsWithItsUsage) {
    const std::vector<std::vector<std::string>> bad = {
        {"--press"}, {"--press", ""}, {"--press", "1,,2"}, {"--press", "7"}, {"--press", "1", "2"},
        {"--bogus"}, {"1,2"}};
    for (const auto& args : bad) {
        SampleRunFolder folder;
        const ProgramRun run = RunSample(args);
        EXPECT_EQ(run.ExitCode, 2) << args.size();
        EXPECT_NE(run.Err.find("Usage: quillon-sample"), std::string::npos) << run.Err;
        // Bad arguments must be refused before a log file is made.
        EXPECT_TRUE(folder.Files().empty());
    }
}

TEST(SampleProgram, HelpPrintsTheUsage) {
    const ProgramRun run = RunSample({"--help"});
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_NE(run.Out.find("--press LIST"), std::string::npos) << run.Out;
}

TEST(SampleProgram, WithoutDisplayAndWithoutPressExplainsHowToRunHeadless) {
    SampleRunFolder folder;
    // The variables are removed for the program alone. With a display, or a Qt platform that needs
    // none, it could start its window and not return.
    const ProgramRun run = RunSample({}, "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM");
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("--press"), std::string::npos) << run.Err;
    EXPECT_TRUE(folder.Files().empty());
}

} // namespace
} // namespace quillon::test
