// Flush, the drain at the end of the process seen from inside, and levels per tag (in code
// and from QUILLON_LEVEL).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/core/internal/TagLevels.h"
#include "quillon/core/lifetime/WriterRegistry.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/DateTime.h"
#include "support/TestSupport.h"

// The Windows build has the file appender once its sources are part of it.
#if !defined(_WIN32) || defined(QUILLON_TEST_FILE_APPENDER)
#define QUILLON_TEST_FLUSH_FILES 1
#include "quillon/fileappender/FileAppender.h"
#include "support/FileTestSupport.h"
#endif

namespace quillon::test {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

/// Shortens the stall time-out for one test.
class StallTimeout {
public:
    // The limit is a static value shared by the whole process, so exchange sets the new one and
    // hands back the old one for the destructor to restore. Declare the object before the writer:
    // locals die in reverse order, so the writer is then still destroyed under the short limit.
    explicit StallTimeout(std::uint32_t aMs)
        : fPrevious(TLoggerThread::TAppenderAdapter::StallTimeoutMs.exchange(aMs)) {}
    ~StallTimeout() { TLoggerThread::TAppenderAdapter::StallTimeoutMs.store(fPrevious); }
    // A copy would restore the old value a second time, possibly while the first object is still
    // meant to be in force.
    StallTimeout(const StallTimeout&) = delete;
    StallTimeout& operator=(const StallTimeout&) = delete;

private:
    std::uint32_t fPrevious;
};

// Turns an EQuillon into its text so that matchers can look at it. Another exception type passes
// through and fails the test, and a call that raises nothing gives a text that none of the
// expected messages match.
std::string Raised(const std::function<void()>& aCall) {
    try {
        aCall();
    } catch (const EQuillon& e) {
        return e.what();
    }
    return "nothing raised";
}

// ---------------------------------------------------------------------------------------------
// Flush

#ifdef QUILLON_TEST_FLUSH_FILES
TEST(Flush, RowsLoggedBeforeItAreInTheFileWhenItReturnsFromEightThreads) {
    // Each thread logs 5 * 200 = 1000 rows, so both appenders receive 8000 in total.
    constexpr int cThreads = 8;
    constexpr int cRounds = 5;
    constexpr int cRows = 200;
    TempFolder folder;
    auto file = std::make_shared<TQuillonFileAppender>(
        0, 1000000, folder.Path(), TFileAppenderOptions{}, "rows.%1:2.2d.log",
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8());
    // With a second appender, Flush may return only when both have the rows; the check below looks
    // at each of them separately.
    auto slow = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({file, slow});
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            // For thread 3 this is "] T3 R": the bracket that ends the field before the message,
            // then the start of the message. It picks out this thread's rows among those of the
            // other seven, which keep logging while the file is read.
            const std::string own = "] T" + std::to_string(t) + " R";
            for (int round = 0; round < cRounds; ++round) {
                for (int r = 0; r < cRows; ++r) {
                    // Numbers run on across rounds: round 2, r 5 gives row 405, so a row number
                    // occurs once per thread.
                    log->Info("T%d R%d", {t, round * cRows + r}, "ROWS");
                }
                log->Flush();
                int found = 0;
                for (const auto& line : ReadLines(folder / "rows.00.log")) {
                    // A line counts only with its closing tag, so a row that is only partly in the
                    // file is not taken for a written one.
                    found +=
                        line.find(own) != std::string::npos && line.ends_with(" [ROWS]") ? 1 : 0;
                }
                // The recording appender keeps the bare message, without the file's layout, so
                // here the match is on the start of the text.
                const auto mine = [&] {
                    int n = 0;
                    for (const auto& m : slow->Messages()) {
                        n += m.starts_with("T" + std::to_string(t) + " ") ? 1 : 0;
                    }
                    return n;
                };
                // The counts are cumulative: after the second round (round 1) both must be exactly
                // 400. Fewer means Flush returned too early, more means a row was written twice.
                // Failures are added up in an atomic and checked once after the join.
                if (found != (round + 1) * cRows || mine() != (round + 1) * cRows) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
#endif

TEST(Flush, AStuckAppenderMakesItRaiseAfterItsTimeOutAndTheWriterStaysUsable) {
    StallTimeout stall(300);
    // Declared before the appender and the writer, so it is destroyed after them and a worker
    // still inside it does not touch a dead object.
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto healthy = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({healthy, stuck});
    log->Info("one", "T");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THAT(Raised([&] { log->Flush(milliseconds(300)); }),
                HasSubstr("Flush timed out after 300 ms: RecordingAppender has not written"));
    // A lower bound: the error must come from waiting the full time, not from giving up early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
    EXPECT_EQ(healthy->Messages(), std::vector<std::string>{"one"});
    gate.Open();
    log->Info("two", "T");
    log->Flush(milliseconds(20000));
    // The timed-out Flush discarded nothing: "one", held at the gate, is still written once it
    // opens, and ahead of "two".
    EXPECT_EQ(stuck->Messages(), (std::vector<std::string>{"one", "two"}));
}

TEST(Flush, AFailedWriteMakesItRaiseAndAPausedAppenderTimesItOut) {
    auto failing = std::make_shared<RecordingAppender>();
    // The second write fails, so "one" and its Flush succeed and "two" is the row that breaks the
    // appender.
    failing->FailWriteAt = {2};
    std::shared_ptr<ILogWriter> log = BuildLogWriter({failing});
    log->Info("one", "T");
    log->Flush();
    log->Info("two", "T");
    // At once when the flush saw the failure happen, after its time-out when the appender
    // was already paused by it.
    EXPECT_THAT(Raised([&] { log->Flush(milliseconds(300)); }),
                ::testing::AnyOf(HasSubstr("Flush: RecordingAppender failed to write a row"),
                                 HasSubstr("RecordingAppender is paused after a failed write")));
    // By now the failure lies in the past, so unlike the Flush before it this one has a single
    // possible message: the appender is paused.
    log->Info("three", "T");
    EXPECT_THAT(Raised([&] { log->Flush(milliseconds(200)); }),
                HasSubstr("RecordingAppender is paused after a failed write"));
}

/// Flushes its writer from inside WriteLog.
class FlushingAppender : public RecordingAppender {
public:
    // Weak, because the writer already holds the appender through a shared_ptr; a strong pointer
    // back would form a cycle and neither would be destroyed.
    std::weak_ptr<ILogWriter> Writer;
    std::string Raised;
    // Runs on one of the writer's threads. The row is recorded first, then the error of the nested
    // Flush is kept as text instead of leaving WriteLog, where it would look like a failed write.
    void WriteLog(const TLogItem& aLogItem) override {
        RecordingAppender::WriteLog(aLogItem);
        if (auto writer = Writer.lock()) {
            try {
                writer->Flush(std::chrono::seconds(20));
            } catch (const EQuillon& e) {
                Raised = e.what();
            }
        }
    }
};

TEST(Flush, FromInsideAnAppenderRaisesAtOnceInsteadOfWaitingForItself) {
    auto appender = std::make_shared<FlushingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
    // Must be set before the first row is logged, since WriteLog reads it from another thread.
    appender->Writer = log;
    const auto start = std::chrono::steady_clock::now();
    log->Info("x", "T");
    log->Flush(std::chrono::seconds(20));
    // Separates the two outcomes: a nested Flush that waited for itself would use up its 20
    // seconds, while one that raises at once stays far below 10.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(appender->Raised, "Flush: called from one of the writer's own threads");
}

TEST(Flush, AWriterWithoutAppendersOrAfterARemovalFlushesAtOnce) {
    std::shared_ptr<ILogWriter> empty = BuildLogWriter({});
    empty->Info("x", "T");
    empty->Flush();
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    std::shared_ptr<ILogWriter> log = BuildLogWriter({stuck});
    log->Info("x", "T");
    gate.AwaitWaiter();
    // The removal gets its own thread because it may have to wait for the write held at the gate,
    // which this thread opens. The short sleep lets DelAppender begin while that write is still
    // stuck.
    std::thread remover([&] { log->DelAppender(stuck); });
    std::this_thread::sleep_for(milliseconds(50));
    gate.Open();
    remover.join();
    log->Flush(milliseconds(20000));
}

// ---------------------------------------------------------------------------------------------
// The drain at the end of the process, called here directly.

// One rule after either drain: a late row is reported, never raised; the draining thread goes
// on at once, any other thread pauses (at most a second) for the end of the process.
class DrainTable : public ::testing::TestWithParam<TDrainCause> {};

TEST_P(DrainTable, WritesAndTearsDownOnceAndLaterRowsAreReportedNotRaised) {
    auto appender = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
    for (int i = 0; i < 1000; ++i) {
        log->Info("row", "T");
    }
    TWriterRegistry::Instance().DrainAll(GetParam());
    // No Flush comes before this, so the drain itself must have waited for the 1000 queued rows.
    EXPECT_EQ(appender->WriteCalls(), 1000);
    EXPECT_EQ(appender->TearDownCalls(), 1);
    // This thread ran the drain, as the exiting thread would: nothing waits.
    const std::uint64_t late = TWriterRegistry::Instance().LateRows();
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(log->Info("late", "T"));
    EXPECT_NO_THROW(log->Flush());
    EXPECT_LT(std::chrono::steady_clock::now() - start, TWriterRegistry::cLateRowPause);
    // Another thread: reported, not raised, and paused no longer than the pause.
    bool raised = false;
    std::chrono::steady_clock::duration took{};
    // The thread is joined in the same statement, so the plain variables it writes can be read
    // afterwards. It catches everything because an exception leaving a thread's function would end
    // the process through std::terminate.
    std::thread([&] {
        const auto begun = std::chrono::steady_clock::now();
        try {
            log->Info("late from another thread", "T");
        } catch (...) {
            raised = true;
        }
        took = std::chrono::steady_clock::now() - begun;
    }).join();
    EXPECT_FALSE(raised);
    EXPECT_LT(took, TWriterRegistry::cLateRowPause + std::chrono::seconds(2));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "quillon: 1 row logged after the exit drain was not written\n"
              "quillon: 1 row logged after the exit drain was not written\n");
    // The counter belongs to the process-wide registry and keeps its value from one table case to
    // the next, so the difference is compared: one late row from each of the two threads.
    EXPECT_EQ(TWriterRegistry::Instance().LateRows(), late + 2);
    // After the drain, adding an appender and destroying the writer must both be harmless, and the
    // first appender must not be torn down or written to again.
    log->AddAppender(std::make_shared<RecordingAppender>());
    log.reset();
    EXPECT_EQ(appender->TearDownCalls(), 1);
    EXPECT_EQ(appender->WriteCalls(), 1000);
}

INSTANTIATE_TEST_SUITE_P(Drain, DrainTable,
                         ::testing::Values(TDrainCause::Exit, TDrainCause::Signal),
                         [](const auto& aInfo) {
                             return aInfo.param == TDrainCause::Exit ? "Exit" : "Signal";
                         });

/// Holds the logger thread at its first level test (the first row's dispatch) until the
/// gate opens.
class LevelGatedAppender : public RecordingAppender {
public:
    explicit LevelGatedAppender(Gate& aGate) : fGate(aGate) {}
    TLogType GetLogLevel() const override {
        // exchange returns true to the first caller alone, so one level test waits at the gate and
        // later ones go straight on. The flag is mutable because GetLogLevel is const.
        if (fFirst.exchange(false)) {
            fGate.Pass();
        }
        return RecordingAppender::GetLogLevel();
    }

private:
    Gate& fGate;
    mutable std::atomic<bool> fFirst{true};
};

// The fatal row goes past the main queue: written before the rows that wait there, once.
TEST(FatalRow, GoesBeforeTheRowsWaitingInTheMainQueueAndIsWrittenOnce) {
    Gate gate;
    auto appender = std::make_shared<LevelGatedAppender>(gate);
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
    log->Info("first", "T");
    gate.AwaitWaiter(); // the logger thread holds "first"; the rows below wait in the queue
    for (int i = 0; i < 1000; ++i) {
        log->Info("queued", "T");
    }
    bool flushed = false;
    // A separate thread, because the call waits for rows to be written while the logger thread is
    // held, and it is this thread that opens the gate. Called here directly, it would run into its
    // 20 second deadline.
    std::thread crash([&] {
        flushed = TWriterRegistry::Instance().WriteFatalRows(
            SIGSEGV, platform::Now(), platform::CurrentThreadId(),
            std::chrono::steady_clock::now() + std::chrono::seconds(20));
    });
    std::this_thread::sleep_for(milliseconds(200)); // the row is handed over meanwhile
    gate.Open();
    crash.join();
    EXPECT_TRUE(flushed);
    const std::vector<std::string> messages = appender->Messages();
    // One "first", 1000 "queued" and the fatal row.
    ASSERT_EQ(messages.size(), 1002U);
    const auto fatal = std::find(messages.begin(), messages.end(), "Fatal signal 11 (SIGSEGV)");
    ASSERT_NE(fatal, messages.end());
    // Index 0 or 1 is accepted: "first" had already left the queue and may be written on either
    // side of the fatal row, but no "queued" row may precede it.
    EXPECT_LE(fatal - messages.begin(), 1) << "behind the rows of the main queue";
    EXPECT_EQ(std::count(messages.begin(), messages.end(), *fatal), 1);
}

TEST(Drain, IsBoundedByTheStallTimeOutWhenAnAppenderIsStuck) {
    StallTimeout stall(300);
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto healthy = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({stuck, healthy});
    log->Info("one", "T");
    log->Info("two", "T");
    gate.AwaitWaiter();
    const auto start = std::chrono::steady_clock::now();
    TWriterRegistry::Instance().DrainAll(TDrainCause::Exit);
    // Far more than the 300 ms limit to allow for a slow machine, yet finite: the gate is still
    // closed here, so a drain without a limit would hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(healthy->Messages(), (std::vector<std::string>{"one", "two"}));
    gate.Open();
    // The drain left the stuck worker behind: the gate must outlive its way out of it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stuck->WriteCalls() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    log.reset();
}

// ---------------------------------------------------------------------------------------------
// Levels per tag

TEST(TagLevels, ATagLevelAdmitsRowsBelowTheWritersLevelAndChangesWhileOthersLog) {
    auto appender = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> log = BuildLogWriter({appender}, nullptr, TLogType::Warning);
    // NET at Debug goes below the writer's Warning, DB at Error goes above it and drops "db
    // warning", and OTHER follows the writer. Tags are case-sensitive: "net" has no level of its
    // own, so its debug row is dropped.
    log->SetTagLogLevel("NET", TLogType::Debug);
    log->SetTagLogLevel("DB", TLogType::Error);
    log->Debug("net debug", "NET");
    log->Debug("other debug", "OTHER");
    log->Warn("db warning", "DB");
    log->Warn("other warning", "OTHER");
    log->Debug("case differs", "net");
    log->Error("db error", "DB");

    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; !stop.load(); ++i) {
            // Levels change for T0 to T49 while rows use T0 to T59, so the loggers look up tags
            // that are being changed as well as tags that have no level.
            log->SetTagLogLevel("T" + std::to_string(i % 50), TLogType(i % 4));
        }
    });
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                log->Debug("x", "T" + std::to_string((t * 7 + i) % 60));
            }
        });
    }
    for (auto& thread : loggers) {
        thread.join();
    }
    // Set after the loggers are joined, so levels keep changing for as long as rows are logged.
    stop = true;
    changer.join();
    log->Flush(milliseconds(20000));
    const auto messages = appender->Messages();
    // Only the first three rows are compared. They were logged before the threads started and so
    // come first; how many "x" rows follow depends on timing.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
              (std::vector<std::string>{"net debug", "other warning", "db error"}));
}

// One setting: the text parsed, the normalised description of what was accepted, and the number of
// complaints. A bad entry is skipped and the rest still counts: "info,NET=loud" gives "info" and
// one problem, "," is two empty entries, and in "info,error" the later level wins but is reported.
struct TSpecCase {
    const char* Value;
    const char* Understood;
    std::size_t Problems;
};

class LevelSettingTable : public ::testing::TestWithParam<TSpecCase> {};

TEST_P(LevelSettingTable, IsUnderstoodAsFarAsItCanBe) {
    const TSpecCase& c = GetParam();
    const TLevelSetting setting = ParseLevelSetting(c.Value);
    EXPECT_EQ(DescribeLevelSetting(setting), c.Understood) << c.Value;
    EXPECT_EQ(setting.Problems.size(), c.Problems) << c.Value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LevelSettingTable,
    ::testing::Values(TSpecCase{"info", "info", 0}, TSpecCase{"DEBUG", "debug", 0},
                      TSpecCase{"warn", "warning", 0},
                      TSpecCase{"warning,NET=debug,DB=error", "warning, NET=debug, DB=error", 0},
                      TSpecCase{" error , NET = info ", "error, NET=info", 0},
                      TSpecCase{"NET=debug", "NET=debug", 0}, TSpecCase{"a b=info", "a b=info", 0},
                      TSpecCase{"loud", "nothing", 1}, TSpecCase{"info,NET=loud", "info", 1},
                      TSpecCase{"=debug", "nothing", 1},
                      TSpecCase{"info,,DB=error", "info, DB=error", 1},
                      TSpecCase{"info,error", "error", 1}, TSpecCase{",", "nothing", 2},
                      TSpecCase{"NET==debug", "nothing", 1}, TSpecCase{"\xff\xfe", "nothing", 1},
                      TSpecCase{"info,", "info", 1}, TSpecCase{"trace", "trace", 0},
                      TSpecCase{"Critical,NET=err", "critical, NET=error", 0},
                      TSpecCase{"off,DB=trace", "off, DB=trace", 0}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

#ifdef _WIN32
void SetLevelVariable(const char* aValue) {
    ::_putenv_s("QUILLON_LEVEL", aValue);
}
void UnsetLevelVariable() {
    ::_putenv_s("QUILLON_LEVEL", ""); // an empty value removes it
}
#else
void SetLevelVariable(const char* aValue) {
    ::setenv("QUILLON_LEVEL", aValue, 1);
}
void UnsetLevelVariable() {
    ::unsetenv("QUILLON_LEVEL");
}
#endif

/// Sets QUILLON_LEVEL for one test.
class Environment {
public:
    explicit Environment(const char* aValue) { SetLevelVariable(aValue); }
    // Removes the variable instead of restoring an earlier value, so the tests that follow run
    // without one.
    ~Environment() { UnsetLevelVariable(); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;
};

// Returns which of five fixed rows get through. The variable is set before the writer is built and
// stays set until after it is destroyed. Leaving the inner block destroys the writer, which writes
// what is still queued, so no Flush is needed before the messages are read.
std::vector<std::string> Passed(const char* aValue, TLogType aExplicit) {
    Environment environment(aValue);
    auto appender = std::make_shared<RecordingAppender>();
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender}, nullptr, aExplicit);
        log->Debug("debug", "A");
        log->Info("info", "A");
        log->Debug("net debug", "NET");
        log->Warn("db warning", "DB");
        log->Error("db error", "DB");
    }
    return appender->Messages();
}

TEST(QuillonLevel, TheVariableWinsOverTheLevelInCodeAndSetsTagLevels) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Passed("", TLogType::Info), (V{"info", "db warning", "db error"}));
    EXPECT_EQ(Passed("debug", TLogType::Error),
              (V{"debug", "info", "net debug", "db warning", "db error"}));
    EXPECT_EQ(Passed("error", TLogType::Debug), (V{"db error"}));
    // The general level Warning drops "debug" and "info", NET=debug lets "net debug" through, and
    // DB=error drops "db warning".
    EXPECT_EQ(Passed("warning,NET=debug,DB=error", TLogType::Debug), (V{"net debug", "db error"}));
    // With tag entries alone the level in code stays in force for other tags, so Error still drops
    // "db warning".
    EXPECT_EQ(Passed("NET=debug", TLogType::Error), (V{"net debug", "db error"}));
}

TEST(QuillonLevel, AMalformedValueIsReportedOnceWithWhatWasUnderstoodAndNeverRaises) {
    // A value of its own each time, since each value is reported only once per process.
    static int run = 0;
    const std::string tag = "X" + std::to_string(++run);
    const std::string value = "info,NET=loud," + tag + "=error,";
    ::testing::internal::CaptureStderr();
    const auto passed = Passed(value.c_str(), TLogType::Error);
    // The same value again: the report compared below must hold one line, not two.
    Passed(value.c_str(), TLogType::Error);
    const std::string report = ::testing::internal::GetCapturedStderr();
    // The rejected NET entry leaves that tag at the general level info, which drops "net debug";
    // that info also replaces the Error given in code.
    EXPECT_EQ(passed, (std::vector<std::string>{"info", "db warning", "db error"}));
    EXPECT_EQ(report, "quillon: QUILLON_LEVEL=\"" + value +
                          "\": unknown level \"loud\" in \"NET=loud\"; an empty entry; "
                          "understood: info, " +
                          tag + "=error\n");
}

} // namespace
} // namespace quillon::test
