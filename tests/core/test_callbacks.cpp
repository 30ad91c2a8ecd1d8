// Callbacks that reach back into their writer: OnAppenderError releasing the last reference
// or logging each loss, an appender logging through the writer it serves, releasing it, or
// removing itself from inside WriteLog. None may crash, deadlock or wait out a time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/internal/LoggerThread.h"
#include "support/FakeTime.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::Gate;
using test::RecordingAppender;

/// A recording appender that runs a hook before each write.
class HookedAppender : public RecordingAppender {
public:
    std::function<void(const TLogItem&)> BeforeWrite;

    void WriteLog(const TLogItem& aLogItem) override {
        if (BeforeWrite) {
            BeforeWrite(aLogItem);
        }
        RecordingAppender::WriteLog(aLogItem);
    }
};

/// A stall time-out far longer than any test's bounded waits: a call that waits one out
/// fails the test instead of passing late.
constexpr std::chrono::milliseconds cNeverStall{60000};

std::vector<std::string> Numbered(const std::string& aPrefix, int aCount) {
    std::vector<std::string> rows;
    for (int i = 0; i < aCount; ++i) {
        rows.push_back(aPrefix + std::to_string(i));
    }
    return rows;
}

TEST(Callbacks, OnAppenderErrorMayReleaseTheLastReference) {
    test::ProcessSettings settings;
    settings.StallTimeout(std::chrono::milliseconds(300)).AppenderQueueSize(2);
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto witness = std::make_shared<RecordingAppender>();
    // The run outlives the writer and still reports to the handler, so the handler and what
    // it uses live as long as the process.
    struct State {
        std::shared_ptr<ILogWriter> Owned; // the only reference, handed to the handler
        std::atomic<bool> Handed{false};
        std::atomic<bool> Released{false};
    };
    static const auto state = std::make_shared<State>();
    static TQuillonEventsHandler handler;
    handler.OnAppenderError = [s = state](const std::string&, const TLogItem&, TLogErrorReason,
                                          TLogErrorAction&) {
        if (s->Released.exchange(true)) {
            return;
        }
        while (!s->Handed) {
            std::this_thread::yield();
        }
        s->Owned.reset(); // destroys the writer on its own logger thread
    };
    auto log = BuildLogWriter({stuck}, &handler);
    ASSERT_TRUE(Eventually([&] { return stuck->SetupCalls() == 1; }));
    DefaultQuillonAppenderQueueSize = 50000;
    log->AddAppender(witness);
    for (const std::string& row : Numbered("m", 20)) {
        log->Info(row, "T");
    }
    state->Owned = std::move(log);
    state->Handed = true;
    // The run goes on after the release: it dispatches what was queued and stops the
    // appenders, the stuck one left behind once it stalls.
    ASSERT_TRUE(Eventually([&] { return witness->TearDownCalls() == 1; }));
    EXPECT_TRUE(state->Released);
    EXPECT_EQ(witness->Messages(), Numbered("m", 20));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
}

// The writer is released from WriteLog, on a worker of its own: the release cannot wait for
// that worker, so it must not; the rows queued before it are still written by both.
TEST(Callbacks, WriteLogMayReleaseTheLastReference) {
    test::ProcessSettings settings;
    settings.StallTimeout(cNeverStall);
    auto witness = std::make_shared<RecordingAppender>();
    auto releasing = std::make_shared<HookedAppender>();
    std::shared_ptr<ILogWriter> owned;
    Gate handedOver;
    releasing->BeforeWrite = [&](const TLogItem& aItem) {
        if (aItem.LogMessage() == "m10") {
            handedOver.Pass();
            owned.reset();
        }
    };
    auto log = BuildLogWriter({releasing, witness});
    for (const std::string& row : Numbered("m", 1000)) {
        log->Info(row, "T");
    }
    owned = std::move(log);
    handedOver.Open();
    ASSERT_TRUE(Eventually([&] { return releasing->TearDownCalls() == 1; }))
        << "the release waited for the worker it was called on";
    ASSERT_TRUE(Eventually([&] { return witness->TearDownCalls() == 1; }));
    EXPECT_EQ(releasing->Messages(), Numbered("m", 1000));
    EXPECT_EQ(witness->Messages(), Numbered("m", 1000));
}

TEST(Callbacks, DelAppenderOfItselfFromWriteLogWritesWhatWasQueuedBeforeIt) {
    test::ProcessSettings settings;
    settings.StallTimeout(cNeverStall);
    Gate gate;
    auto witness = std::make_shared<RecordingAppender>();
    auto leaving = std::make_shared<HookedAppender>();
    leaving->WriteGate = &gate;
    ILogWriter* writer = nullptr;
    leaving->BeforeWrite = [&](const TLogItem& aItem) {
        if (aItem.LogMessage() == "m10") {
            writer->DelAppender(writer->GetAppenders(0));
        }
    };
    auto log = BuildLogWriter({leaving, witness});
    writer = log.get();
    for (const std::string& row : Numbered("m", 1000)) {
        log->Info(row, "T");
    }
    // Every row is in the leaving appender's queue before it removes itself.
    ASSERT_TRUE(Eventually([&] { return witness->WrittenItems().size() == 1000; }));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return leaving->TearDownCalls() == 1; }))
        << "the removal waited for the worker it was called on";
    EXPECT_EQ(leaving->Messages(), Numbered("m", 1000));
    EXPECT_EQ(log->AppendersCount(), 1);
    log->Info("after", "T");
    log.reset();
    EXPECT_EQ(leaving->WrittenItems().size(), 1000u) << "nothing reaches it after its removal";
    EXPECT_EQ(witness->Messages().back(), "after");
}

// Each row the appender writes makes it log one more through its own writer. With both
// queues tiny they fill at once; a caller on the writer's own worker must then be refused at
// once, never held and never raised to (the worker would take it for a failed write and pause
// the appender), and every row that did not get through must be reported.
TEST(Callbacks, AnAppenderLoggingThroughItsOwnWriterNeitherDeadlocksNorLosesUnseen) {
    test::ProcessSettings settings;
    settings.StallTimeout(cNeverStall).MainQueueSize(1024).AppenderQueueSize(16);
    constexpr int cRows = 20000;
    auto echoing = std::make_shared<HookedAppender>();
    ILogWriter* writer = nullptr;
    std::atomic<int> echoed{0};
    std::atomic<int> echoRaised{0};
    echoing->BeforeWrite = [&](const TLogItem& aItem) {
        if (aItem.LogTag() != "T") {
            return;
        }
        try {
            writer->Info("echo of " + aItem.LogMessage(), "E");
            ++echoed;
        } catch (const EQuillon&) {
            ++echoRaised;
        }
    };
    std::mutex lock;
    std::map<std::string, int> reported; // tag -> rows reported missing at the echoing appender
    TQuillonEventsHandler handler;
    handler.OnAppenderError = [&](const std::string&, const TLogItem& aItem, TLogErrorReason,
                                  TLogErrorAction&) {
        std::lock_guard<std::mutex> guard(lock);
        ++reported[aItem.LogTag()];
    };
    ::testing::internal::CaptureStderr();
    auto log = BuildLogWriter({echoing}, &handler);
    writer = log.get();
    for (int i = 0; i < cRows; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    log.reset();
    // Echoes that found the main queue full never reached it: counted on standard error.
    static const std::regex line(R"(quillon: (\d+) rows? did not reach any appender \()");
    const std::string errors = ::testing::internal::GetCapturedStderr();
    int dropped = 0;
    for (auto it = std::sregex_iterator(errors.begin(), errors.end(), line);
         it != std::sregex_iterator(); ++it) {
        dropped += std::stoi((*it)[1]);
    }
    int writtenT = 0;
    int writtenE = 0;
    for (const auto& item : echoing->WrittenItems()) {
        (item.Tag == "T" ? writtenT : writtenE)++;
    }
    EXPECT_EQ(writtenT + reported["T"], cRows) << "every row written or reported";
    EXPECT_EQ(reported["T"], 0) << "the appender never paused";
    EXPECT_EQ(echoRaised, 0);
    EXPECT_EQ(echoed, writtenT) << "every echo logged without a raise";
    EXPECT_EQ(writtenE + reported["E"] + dropped, echoed) << "every echo written or reported";
    std::printf("%d rows written, %d reported; %d echoes, %d written, %d dropped\n", writtenT,
                reported["T"], echoed.load(), writtenE, dropped);
}

// A handler that logs every loss into the writer: rows it logs itself and that an appender
// misses again are not handed back to it (counted on standard error instead), so it does not
// feed itself for ever.
TEST(Callbacks, AHandlerThatLogsEachLossDoesNotFeedItself) {
    test::ProcessSettings settings;
    settings.StallTimeout(std::chrono::milliseconds(300))
        .StuckAfter(std::chrono::milliseconds(100))
        .AppenderQueueSize(2);
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto witness = std::make_shared<RecordingAppender>();
    ILogWriter* writer = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> aboutOwnRows{0};
    TQuillonEventsHandler handler;
    handler.OnAppenderError = [&](const std::string& aClassName, const TLogItem& aItem,
                                  TLogErrorReason, TLogErrorAction&) {
        ++calls;
        if (aItem.LogTag() == "LOSS") {
            ++aboutOwnRows;
        }
        writer->Warn(aClassName + " missed " + aItem.LogMessage(), "LOSS");
    };
    auto log = BuildLogWriter({stuck}, &handler);
    writer = log.get();
    ASSERT_TRUE(Eventually([&] { return stuck->SetupCalls() == 1; }));
    DefaultQuillonAppenderQueueSize = 50000;
    log->AddAppender(witness);
    testing::internal::CaptureStderr();
    for (const std::string& row : Numbered("m", 100)) {
        log->Info(row, "T");
    }
    ASSERT_TRUE(Eventually([&] {
        const auto rows = witness->WrittenItems();
        return rows.size() == 100u + static_cast<std::size_t>(calls.load());
    }));
    log.reset();
    const std::string stderrText = testing::internal::GetCapturedStderr();
    gate.Open();
    EXPECT_EQ(aboutOwnRows.load(), 0);
    EXPECT_GE(calls.load(), 97) << "each row the stuck appender missed was reported";
    EXPECT_LE(calls.load(), 100);
    EXPECT_NE(stderrText.find("did not reach RecordingAppender"), std::string::npos) << stderrText;
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
}

TEST(Callbacks, AfterDelAppenderReturnsTheWriterHoldsNoReferenceToTheAppender) {
    auto steady = std::make_shared<RecordingAppender>();
    auto log = BuildLogWriter({steady});
    for (int round = 0; round < 20; ++round) {
        auto removed = std::make_shared<RecordingAppender>();
        log->AddAppender(removed);
        log->Info("r" + std::to_string(round), "T");
        ASSERT_TRUE(Eventually([&] { return removed->WrittenItems().size() == 1; }));
        log->DelAppender(removed);
        EXPECT_EQ(removed.use_count(), 1) << "round " << round;
    }
}

} // namespace
} // namespace quillon
