// Appenders that misbehave next to a file appender: one stuck in WriteLog, one that raises
// from every operation, and an error handler that raises. The file appender must receive
// every row, and releasing the writer must return.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "quillon/runtime/Encoding.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::FakeTime;
using test::Gate;
using test::LoggedRows;
using test::ReadLines;
using test::RecordingAppender;
using test::TempFolder;

/// A writer whose first appender gets a queue of its own size, and a file appender (with an
/// ordinary queue) that witnesses what every caller logged.
class AppenderFault : public testing::Test {
protected:
    void Build(std::shared_ptr<ILogAppender> aMisbehaving, std::uint32_t aQueueSize) {
        bool started = false;
        {
            test::ProcessSettings queueSize;
            queueSize.AppenderQueueSize(aQueueSize);
            fLog = BuildLogWriter({aMisbehaving}, &fHandler);
            // The first appender's queue is made when the logger thread starts; wait for it.
            started = Eventually([&] { return fLog->AppendersCount() == 1 && Started(); });
        }
        ASSERT_TRUE(started);
        fLog->AddAppender(fWitness);
    }
    /// Whether the first appender's worker has begun; set by each test.
    std::function<bool()> Started = [] { return true; };

    std::vector<std::string> WitnessRows() const { return ReadLines(fTemp / "T.log"); }

    test::ProcessSettings fSettings; // what a test changes comes back at its end
    FakeTime fSleeps;                // back-offs and pauses cost no time
    TempFolder fTemp;
    std::shared_ptr<TQuillonFileAppender> fWitness =
        std::make_shared<TQuillonFileAppender>(10, 100000, fTemp.Path(), TFileAppenderOptions{},
                                               "%2:s.log", "%3:s", &platform::TEncoding::UTF8());
    std::atomic<int> fHandlerCalls{0};
    std::string fRefusedBy; // written on the logger thread, read after the release
    TQuillonEventsHandler fHandler;
    std::shared_ptr<ILogWriter> fLog;
    LoggedRows fRows;
};

TEST_F(AppenderFault, AnAppenderStuckInWriteLogHoldsUpNeitherTheOtherAppenderNorTheRelease) {
    fSettings.StallTimeout(std::chrono::milliseconds(300));
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    std::atomic<int> discarded{0};
    fHandler.OnAppenderError = [&](const std::string& aClassName, const TLogItem&,
                                   TLogErrorReason aReason, TLogErrorAction&) {
        fRefusedBy = aClassName;
        if (aReason == TLogErrorReason::DiscardedAtRelease) {
            ++discarded;
            return;
        }
        EXPECT_EQ(aReason, TLogErrorReason::QueueFull);
        ++fHandlerCalls;
    };
    Started = [&] { return stuck->SetupCalls() == 1; };
    Build(stuck, 16);
    constexpr int cRows = 2000;
    for (int n = 0; n < cRows; ++n) {
        fRows.Info(*fLog, "T", "row " + std::to_string(n));
    }
    // Every row reaches the file while the stuck appender still holds its first one.
    ASSERT_TRUE(Eventually([&] {
        const auto rows = WitnessRows();
        return !rows.empty() && rows.back() == "row 1999";
    }));
    EXPECT_EQ(stuck->WriteCalls(), 0);
    // The stuck one holds one row and its queue 16 more; the others were refused.
    const int accepted = cRows - fHandlerCalls.load();
    EXPECT_TRUE(accepted == 16 || accepted == 17) << accepted;

    const auto start = std::chrono::steady_clock::now();
    fLog.reset(); // leaves the stuck worker behind once it has made no progress for 300 ms
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("release with a stuck appender took %.2f s\n", took.count());

    EXPECT_EQ(fRefusedBy, "RecordingAppender");
    EXPECT_EQ(discarded.load(), 16) << "what its queue held is reported at the release";
    EXPECT_EQ(WitnessRows(), fRows.Of("T"));
    EXPECT_EQ(stuck->TearDownCalls(), 0) << "still stuck";
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }))
        << "once free, the worker ends on its own";
    EXPECT_EQ(stuck->Messages(), std::vector<std::string>{"row 0"})
        << "its queue was discarded with the adapter";
}

// The same on a fake clock that moves only with the pauses: the stuck appender costs the
// logger thread one wait for room of StuckAfterMs (50 waits of 10 ms), not one per row.
TEST_F(AppenderFault, OnAFakeClockAStuckAppenderCostsTheLoggerThreadOneWaitNotOnePerRow) {
    FakeTime time(FakeTime::Clock::Fake);
    fSettings.StallTimeout(std::chrono::milliseconds(300));
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    Started = [&] { return stuck->SetupCalls() == 1; };
    Build(stuck, 16);
    // The worker is in its first WriteLog before the rest comes: a worker that first moves
    // in the middle of the burst would rightly start the watch over.
    fRows.Info(*fLog, "T", "row 0");
    gate.AwaitWaiter();
    for (int n = 1; n < 2000; ++n) {
        fRows.Info(*fLog, "T", "row " + std::to_string(n));
    }
    ASSERT_TRUE(Eventually([&] {
        const auto rows = WitnessRows();
        return !rows.empty() && rows.back() == "row 1999";
    }));
    const std::size_t waits = time.Count(10);
    const std::size_t once = TLoggerThread::TAppenderAdapter::StuckAfterMs.load() / 10;
    EXPECT_GE(waits, once);
    EXPECT_LE(waits, once + 10) << "the logger thread waited on the stuck queue again and again";
    fLog.reset();
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
}

// A release can begin before the logger thread has built its adapters. Their queues must not
// back off then either, or a stuck appender with a full queue holds the release for the whole
// back-off, 361 s for every refused copy. Holding the appender list's monitor keeps the logger
// thread before that step while the release begins.
TEST_F(AppenderFault, AReleaseBeforeTheAdaptersExistStillCutsTheBackOffShort) {
    fSettings.StallTimeout(std::chrono::milliseconds(300)).AppenderQueueSize(2);
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto appenders = std::make_shared<TLoggerThread::TAppenderList>();
    appenders->Items.push_back(stuck);
    auto thread = std::make_unique<TLoggerThread>(appenders);
    {
        std::lock_guard<std::recursive_mutex> lock(appenders->Monitor);
        thread->Start();
        for (int n = 0; n < 20; ++n) {
            auto item = std::make_unique<TLogItem>(TLogType::Info, "row", "T");
            ASSERT_TRUE(thread->LogWriterQueue().Enqueue(item));
        }
        thread->BeginShutdown(); // the release begins
    }
    thread.reset();
    gate.Open();
    EXPECT_EQ(fSleeps.Count(68590), 0u) << "refused copies went through the whole back-off";
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
}

/// Raises from every operation. The operations that answer something raise on every other
/// call and answer otherwise, so that items reach its queue and the restart cycle is
/// reached; Setup can be made to work, so that WriteLog is reached too.
class ThrowingAppender : public ILogAppender {
public:
    explicit ThrowingAppender(bool aSetupWorks) : fSetupWorks(aSetupWorks) {}

    void Setup() override {
        ++SetupCalls;
        if (!fSetupWorks) {
            throw std::runtime_error("Setup");
        }
    }
    void WriteLog(const TLogItem&) override {
        ++WriteCalls;
        throw std::runtime_error("WriteLog");
    }
    void TearDown() override {
        ++TearDownCalls;
        throw std::runtime_error("TearDown");
    }
    void SetLogLevel(TLogType) override { throw std::runtime_error("SetLogLevel"); }
    TLogType GetLogLevel() const override {
        if (++LevelCalls % 2 == 1) {
            throw std::runtime_error("GetLogLevel");
        }
        return TLogType::Debug;
    }
    void TryToRestart(bool&) override {
        ++RestartCalls;
        throw std::runtime_error("TryToRestart");
    }
    void SetLastErrorTimeStamp(TDateTime) override {
        ++SetErrorCalls;
        throw std::runtime_error("SetLastErrorTimeStamp");
    }
    TDateTime GetLastErrorTimeStamp() const override {
        if (++GetErrorCalls % 2 == 1) {
            throw std::runtime_error("GetLastErrorTimeStamp");
        }
        return 0;
    }

    std::atomic<int> SetupCalls{0}, WriteCalls{0}, TearDownCalls{0}, RestartCalls{0},
        SetErrorCalls{0};
    mutable std::atomic<int> LevelCalls{0}, GetErrorCalls{0};

private:
    bool fSetupWorks;
};

class RaisingEverywhere : public AppenderFault, public testing::WithParamInterface<bool> {};

TEST_P(RaisingEverywhere, AnAppenderAndAHandlerThatRaiseCostNobodyElseARow) {
    const bool setupWorks = GetParam();
    auto throwing = std::make_shared<ThrowingAppender>(setupWorks);
    fHandler.OnAppenderError = [&](const std::string&, const TLogItem&, TLogErrorReason,
                                   TLogErrorAction&) {
        ++fHandlerCalls;
        throw std::runtime_error("OnAppenderError");
    };
    Started = [&] { return throwing->SetupCalls >= 1; };
    Build(throwing, 8);
    EXPECT_THROW(throwing->SetLogLevel(TLogType::Info), std::runtime_error);
    for (int n = 0; n < 200; ++n) {
        fRows.Info(*fLog, "T", "row " + std::to_string(n));
    }
    ASSERT_TRUE(Eventually([&] { return throwing->RestartCalls >= 1; }))
        << "the worker reaches the restart cycle through the errors";
    fLog.reset();

    EXPECT_EQ(WitnessRows(), fRows.Of("T"));
    EXPECT_GE(throwing->LevelCalls.load(), 200);
    EXPECT_GE(fHandlerCalls.load(), 1) << "its queue filled up";
    EXPECT_EQ(throwing->TearDownCalls.load(), 1);
    if (setupWorks) {
        EXPECT_EQ(throwing->SetupCalls.load(), 1);
        EXPECT_EQ(throwing->WriteCalls.load(), 1) << "paused after its first failed write";
        EXPECT_GE(throwing->SetErrorCalls.load(), 1);
    } else {
        EXPECT_EQ(throwing->SetupCalls.load(), 11);
        EXPECT_EQ(throwing->WriteCalls.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Setup, RaisingEverywhere, testing::Values(false, true),
                         [](const auto& aInfo) {
                             return aInfo.param ? "SetupWorks" : "SetupRaises";
                         });

} // namespace
} // namespace quillon
