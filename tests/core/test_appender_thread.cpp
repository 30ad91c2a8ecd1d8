#include <gtest/gtest.h>

#include "quillon/core/internal/LoggerThread.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::FakeTime;
using test::RecordingAppender;

/// A worker over a recording appender and its own queue, as an adapter builds it.
class WorkerFixture : public ::testing::Test {
protected:
    void StartWorker() {
        fThread = std::make_shared<TAppenderThread>(fAppender, fQueue);
        fThread->Start(fThread);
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
    std::shared_ptr<RecordingAppender> fAppender = std::make_shared<RecordingAppender>();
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

TEST_F(WorkerFixture, RestartThatRaisesIsRetriedOnEveryPassWithoutAPause) {
    fAppender->FailWriteAt = {1};
    fAppender->RestartAnswer = -1;
    fAppender->AgedErrors = true;
    Push(2);
    StartWorker();
    ASSERT_TRUE(Eventually([&] { return fAppender->RestartCalls() >= 50; }));
    EXPECT_EQ(fSleeps.Count(500), 1u) << "only the pause before the first attempt";
    EXPECT_TRUE(fThread->Failing());
    StopWorker(); // a terminate request ends the restart loop too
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

} // namespace
} // namespace quillon
