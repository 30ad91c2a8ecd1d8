#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <thread>

#include "quillon/core/internal/LoggerThread.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::FakeTime;
using test::RecordingAppender;

/// A recording appender that can also reject rows, and whose last-error setter can raise.
class RejectingAppender : public RecordingAppender {
public:
    std::vector<int> RejectWriteAt; ///< 1-based WriteLog calls that reject their row
    bool SetterRaises = false;

    void WriteLog(const TLogItem& aLogItem) override {
        const int call = ++fCalls;
        if (std::find(RejectWriteAt.begin(), RejectWriteAt.end(), call) != RejectWriteAt.end()) {
            throw ELogRowRejected("cannot write this one");
        }
        RecordingAppender::WriteLog(aLogItem);
    }
    void SetLastErrorTimeStamp(TDateTime Value) override {
        RecordingAppender::SetLastErrorTimeStamp(Value);
        if (SetterRaises) {
            throw std::runtime_error("setter failed");
        }
    }

private:
    std::atomic<int> fCalls{0};
};

/// A worker over a recording appender and its own queue, as an adapter builds it.
class WorkerFixture : public ::testing::Test {
protected:
    void StartWorker() {
        fThread = std::make_shared<TAppenderThread>(
            fAppender, fQueue, nullptr,
            [this](std::unique_ptr<TLogItem> aItem, TLogErrorReason aReason) {
                std::lock_guard<std::mutex> lock(fLostLock);
                fLost.push_back(aItem->LogMessage() + (aReason == TLogErrorReason::RowRejected
                                                           ? " rejected"
                                                           : " at release"));
            });
        fThread->Start(fThread);
    }
    std::vector<std::string> Lost() {
        std::lock_guard<std::mutex> lock(fLostLock);
        return fLost;
    }
    void Push(int aCount, int aFrom = 1) {
        for (int i = aFrom; i < aFrom + aCount; ++i) {
            auto item = std::make_unique<TLogItem>(TLogType::Info, "m" + std::to_string(i), "T");
            ASSERT_TRUE(fQueue->Enqueue(item));
        }
    }
    void StopWorker() {
        if (fThread) {
            fThread->TerminateAndWait();
        }
    }
    void TearDown() override { StopWorker(); }

    FakeTime fSleeps;
    std::shared_ptr<RejectingAppender> fAppender = std::make_shared<RejectingAppender>();
    std::mutex fLostLock;
    std::vector<std::string> fLost;
    std::shared_ptr<TAppenderQueue> fQueue = std::make_shared<TAppenderQueue>(1000, 10);
    std::shared_ptr<TAppenderThread> fThread;
};

TEST_F(WorkerFixture, SetupThatAlwaysRaisesIsTriedElevenTimesWithTenPausesAndStillTornDown) {
    fAppender->SetupFailures = -1;
    Push(3);
    StartWorker();
    ASSERT_TRUE(
        Eventually([&] { return fAppender->SetupCalls() == 11 && fSleeps.Count(500) > 0; }));
    EXPECT_EQ(fSleeps.Count(1000), 10u);
    EXPECT_EQ(fAppender->WriteCalls(), 0);
    EXPECT_EQ(fQueue->QueueSize(), 3u);
    StopWorker();
    EXPECT_EQ(fAppender->SetupCalls(), 11);
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
    EXPECT_EQ(fAppender->WriteCalls(), 0);
}

TEST_F(WorkerFixture, SetupFailingTwiceThenWritesEveryQueuedItemInOrder) {
    fAppender->SetupFailures = 2;
    Push(5);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 5; }));
    EXPECT_EQ(fAppender->SetupCalls(), 3);
    EXPECT_EQ(fSleeps.Count(1000), 2u);
    EXPECT_EQ(fAppender->Messages(), (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
}

TEST_F(WorkerFixture, AfterTheLastSetupFailureARestartWithNoRecordedErrorComesAfterOnePause) {
    fAppender->SetupFailures = 11;
    fAppender->RestartAnswer = 1;
    Push(2);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 2; }));
    EXPECT_EQ(fAppender->RestartCalls(), 1);
    EXPECT_EQ(fSleeps.Count(500), 1u) << "last-error time 0.0 is far enough in the past";
    EXPECT_FALSE(fThread->Failing());
}

TEST_F(WorkerFixture, FailedWriteLosesTheItemPausesAndResumesAfterASuccessfulRestart) {
    fAppender->FailWriteAt = {2};
    fAppender->RestartAnswer = 1;
    fAppender->AgedErrors = true;
    Push(4);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 3; }));
    EXPECT_EQ(fAppender->Messages(), (std::vector<std::string>{"m1", "m3", "m4"}));
    EXPECT_EQ(fAppender->RestartCalls(), 1);
    EXPECT_TRUE(fAppender->RestartAlwaysSawFalse());
    const auto history = fAppender->LastErrorHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_GT(history[0], 40000.0) << "the failure time is now";
    EXPECT_EQ(history[1], 0.0) << "a successful restart clears it";
    EXPECT_FALSE(fThread->Failing());
}

TEST_F(WorkerFixture, RestartIsOnlyOfferedFiveWholeSecondsAfterTheFailure) {
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = 1;
    Push(2);
    StartWorker();
    // Every pause is recorded, not slept, so the worker keeps checking the real clock: with a
    // fresh failure time it must not restart before 5 s have really passed.
    ASSERT_TRUE(Eventually([&] { return fSleeps.Count(500) >= 20; }));
    EXPECT_EQ(fAppender->RestartCalls(), 0);
    EXPECT_TRUE(fThread->Failing());
}

TEST_F(WorkerFixture, OnAFakeClockTheRestartComesWithThePauseThatCompletesFiveSeconds) {
    FakeTime time(FakeTime::Clock::Fake); // the clock moves only by the worker's pauses
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = 1;
    Push(2);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 1; }));
    EXPECT_EQ(fAppender->RestartCalls(), 1);
    EXPECT_EQ(time.Count(500), 10u) << "ten pauses of 500 ms make the five seconds";
    const auto history = fAppender->LastErrorHistory();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1], 0.0);
}

TEST_F(WorkerFixture, RestartAnsweringFalseKeepsTheAppenderFailingWithAPauseBeforeEachAttempt) {
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = 0;
    fAppender->AgedErrors = true;
    Push(5);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->RestartCalls() >= 3; }));
    EXPECT_TRUE(fThread->Failing());
    EXPECT_EQ(fAppender->WriteCalls(), 1);
    EXPECT_GE(fSleeps.Count(500), 3u);
    StopWorker();
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
    EXPECT_EQ(fQueue->QueueSize(), 4u)
        << "a failing worker leaves its queue on a terminate request";
}

// A restart attempt that raises, or an appender that cannot record the failure time, must
// not turn the restart cycle into a loop without a pause.
struct RestartFault {
    const char* Name;
    int RestartAnswer;
    bool SetterRaises;
};

class RestartFaults : public WorkerFixture, public testing::WithParamInterface<RestartFault> {};

TEST_P(RestartFaults, EveryRestartAttemptComesAfterAPause) {
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = GetParam().RestartAnswer;
    fAppender->AgedErrors = true;
    fAppender->SetterRaises = GetParam().SetterRaises;
    Push(2);
    StartWorker();
    // Pauses are recorded, not slept: a loop that skips them shows as attempts piling up.
    ASSERT_TRUE(Eventually([&] { return fSleeps.Count(500) >= 30; }));
    const int attempts = fAppender->RestartCalls();
    EXPECT_LE(static_cast<std::size_t>(attempts), fSleeps.Count(500));
    if (GetParam().SetterRaises) {
        EXPECT_EQ(attempts, 0) << "the worker's own failure time holds off the first attempt";
    } else {
        EXPECT_GE(attempts, 3);
    }
    EXPECT_TRUE(fThread->Failing());
    StopWorker();
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Worker, RestartFaults,
                         testing::Values(RestartFault{"RestartRaises", -1, false},
                                         RestartFault{"SetterRaisesRestartRefuses", 0, true},
                                         RestartFault{"SetterAndRestartRaise", -1, true}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

TEST_F(WorkerFixture, ARejectedRowIsHandedOverAndTheAppenderGoesOnAFailedOneAlsoPauses) {
    fAppender->RejectWriteAt = {2};
    fAppender->FailWriteAt = {3}; // counted among the calls that were not rejected: m4
    fAppender->RestartAnswer = 1;
    fAppender->AgedErrors = true;
    Push(5);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 3; }));
    EXPECT_EQ(fAppender->Messages(), (std::vector<std::string>{"m1", "m3", "m5"}));
    EXPECT_EQ(Lost(), (std::vector<std::string>{"m2 rejected", "m4 rejected"}));
    EXPECT_EQ(fAppender->RestartCalls(), 1) << "only the failed write paused the appender";
    EXPECT_EQ(fSleeps.Count(500), 1u);
}

/// A rejecting appender that writes batches: each WriteLogs call writes its rows one by one
/// as WriteLog would, and records how many rows it was handed.
class BatchingAppender : public RejectingAppender {
public:
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override {
        if (!aLogItems.empty()) {
            std::lock_guard<std::mutex> lock(fBatchLock);
            fBatches.push_back(aLogItems.size());
        }
        for (aWritten = 0; aWritten < aLogItems.size(); ++aWritten) {
            WriteLog(*aLogItems[aWritten]);
        }
        return true;
    }
    std::vector<std::size_t> Batches() {
        std::lock_guard<std::mutex> lock(fBatchLock);
        return fBatches;
    }

private:
    std::mutex fBatchLock;
    std::vector<std::size_t> fBatches;
};

TEST_F(WorkerFixture, InABatchARejectedRowCostsItselfAndAFailedOneKeepsTheRowsBehindIt) {
    auto batching = std::make_shared<BatchingAppender>();
    batching->RejectWriteAt = {2};
    batching->FailWriteAt = {3}; // counted among the calls that were not rejected: m4
    batching->RestartAnswer = 1;
    batching->AgedErrors = true;
    fAppender = batching;
    Push(5);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 3; }));
    EXPECT_EQ(fAppender->Messages(), (std::vector<std::string>{"m1", "m3", "m5"}))
        << "the same rows as one row at a time";
    EXPECT_EQ(Lost(), (std::vector<std::string>{"m2 rejected", "m4 rejected"}));
    EXPECT_EQ(fAppender->RestartCalls(), 1) << "only the failed write paused the appender";
    // Everything queued in one call; after the rejected row the rest; after the failure and
    // the restart the row that was behind the failed one.
    EXPECT_EQ(batching->Batches(), (std::vector<std::size_t>{5, 3, 1}));
    EXPECT_EQ(fQueue->QueueSize(), 0u);
}

// A stop while the appender is paused, with rows queued: one more restart attempt, at once;
// the rows are written when it works and handed over when it does not.
class StopWhilePaused : public WorkerFixture, public testing::WithParamInterface<bool> {};

TEST_P(StopWhilePaused, GivesOneMoreRestartAttempt) {
    const bool restartWorks = GetParam();
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = restartWorks ? 1 : 0;
    Push(5);
    StartWorker();
    // The failure is fresh: the regular attempt is five real seconds away.
    ASSERT_TRUE(Eventually([&] { return fThread->Failing() && fSleeps.Count(500) >= 1; }));
    fThread->HandOverLeftOver(TLogErrorReason::DiscardedAtRelease);
    StopWorker();
    EXPECT_EQ(fAppender->RestartCalls(), 1);
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
    if (restartWorks) {
        EXPECT_EQ(fAppender->Messages(), (std::vector<std::string>{"m2", "m3", "m4", "m5"}));
        EXPECT_EQ(Lost(), std::vector<std::string>{"m1 rejected"});
    } else {
        EXPECT_TRUE(fAppender->Messages().empty());
        EXPECT_EQ(Lost(), (std::vector<std::string>{"m1 rejected", "m2 at release", "m3 at release",
                                                    "m4 at release", "m5 at release"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Worker, StopWhilePaused, testing::Bool(), [](const auto& aInfo) {
    return aInfo.param ? "RestartWorks" : "RestartFails";
});

TEST_F(WorkerFixture, AnIdleWorkerSleepsUntilAnItemOrTheStopComes) {
    fQueue = std::make_shared<TAppenderQueue>(1000, TAppenderQueue::cPopTimeoutMs);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->SetupCalls() == 1; }));
    ASSERT_TRUE(
        Eventually([&] { return fThread->Status() == TAppenderThread::TAppenderStatus::Running; }));
    const std::uint64_t idle = fThread->Progress();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LE(fThread->Progress(), idle + 1) << "the loop turns only when woken";
    Push(1);
    ASSERT_TRUE(Eventually([&] { return fAppender->WrittenItems().size() == 1; }));
    fThread->Terminate(); // wakes the sleeping worker
    fThread->WaitFor();
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
}

TEST_F(WorkerFixture, TerminateRequestWhileRunningWritesTheWholeQueueFirst) {
    test::Gate gate;
    fAppender->WriteGate = &gate;
    Push(100);
    StartWorker();
    gate.AwaitWaiter();
    fThread->Terminate();
    gate.Open();
    fThread->WaitFor();
    EXPECT_EQ(fAppender->WrittenItems().size(), 100u);
    EXPECT_EQ(fAppender->WrittenAtTearDown(), 100u);
    EXPECT_EQ(fAppender->TearDownCalls(), 1);
}

TEST(AppenderAdapter, EnqueueLogCountsRefusalsAndResetsOnAcceptance) {
    FakeTime sleeps;
    test::ProcessSettings settings;
    settings.AppenderQueueSize(1);
    auto appender = std::make_shared<RecordingAppender>();
    test::Gate gate;
    appender->WriteGate = &gate;
    {
        TLoggerThread::TAppenderAdapter adapter(appender);
        TLogItem item(TLogType::Info, "x", "T");
        ASSERT_TRUE(adapter.EnqueueLog(item));
        gate.AwaitWaiter(); // the worker holds the first copy
        ASSERT_TRUE(adapter.EnqueueLog(item));
        EXPECT_FALSE(adapter.EnqueueLog(item));
        EXPECT_FALSE(adapter.EnqueueLog(item));
        EXPECT_EQ(adapter.FailsCount(), 2u);
        EXPECT_EQ(item.LogMessage(), "x") << "the caller's item is untouched";
        adapter.Queue().Dequeue();
        EXPECT_TRUE(adapter.EnqueueLog(item));
        EXPECT_EQ(adapter.FailsCount(), 0u);
        gate.Open();
    }
    EXPECT_EQ(appender->TearDownCalls(), 1);
    EXPECT_EQ(appender->WrittenItems().size(), 2u);
}

/// Writes a batch row by row, each row a slow step of one call, and tells its worker after
/// each.
class SlowBatchAppender : public RecordingAppender {
public:
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override {
        for (aWritten = 0; aWritten < aLogItems.size(); ++aWritten) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            WriteLog(*aLogItems[aWritten]);
            TAppenderThread::NoteProgress();
        }
        return true;
    }
};

// Real clock: one call of 30 slow rows lasts about twice the stall time-out. A worker that
// counts its steps inside the call is slow, not stuck, and its release keeps every row
// (without the steps the time-out cuts the call's rows off).
TEST(AppenderAdapter, AReleaseWaitsForAWorkerThatNotesItsStepsInsideOneLongCall) {
    test::ProcessSettings settings;
    settings.StallTimeout(std::chrono::milliseconds(200));
    auto appender = std::make_shared<SlowBatchAppender>();
    test::Gate gate;
    {
        TLoggerThread::TAppenderAdapter adapter(appender);
        // The rows are queued while the worker holds the first, so that they make one batch.
        appender->WriteGate = &gate;
        TLogItem first(TLogType::Info, "first", "T");
        ASSERT_TRUE(adapter.EnqueueLog(first));
        gate.AwaitWaiter();
        for (int i = 0; i < 30; ++i) {
            TLogItem item(TLogType::Info, "row", "T");
            ASSERT_TRUE(adapter.EnqueueLog(item));
        }
        appender->WriteGate = nullptr;
        gate.Open();
    }
    EXPECT_EQ(appender->WrittenItems().size(), 31u) << "the release waited for them";
}

} // namespace
} // namespace quillon
