/*
 * Runs a log writer end to end against appenders that record what reaches them, and checks
 * filtering, formatting, full queues, appender changes at run time and release. A logged item goes
 * from the caller into a main queue; a logger thread copies it into a separate queue for each
 * appender entry, and a worker takes it from there to the appender. Results therefore count only
 * after log.reset() has returned or once Eventually has seen the expected state. Gates hold a
 * worker inside a write so that its queue fills predictably. Gates, handlers and settings are
 * declared before the writer that uses them, so they outlive it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "quillon/core/internal/LogWriter.h"
#include "quillon/platform/Process.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::FakeTime;
using test::Gate;
using test::RecordingAppender;

std::shared_ptr<RecordingAppender> MakeAppender(TLogType aLevel = TLogType::Debug) {
    auto appender = std::make_shared<RecordingAppender>();
    appender->SetLogLevel(aLevel);
    return appender;
}

/// The queue sizes a test builds its writer with; everything is restored at the end.
struct QueueSizes : test::ProcessSettings {
    // Create this before the writer: a queue takes its size when it is built. Several tests rely
    // on that and change AppenderQueueSize later, so that only appenders added afterwards get the
    // new size.
    QueueSizes(std::uint32_t aMain, std::uint32_t aAppender) {
        MainQueueSize(aMain);
        AppenderQueueSize(aAppender);
    }
};

void LogEachLevel(ILogWriter& aLog) {
    aLog.Debug("d", "T");
    aLog.Info("i", "T");
    aLog.Warn("w", "T");
    aLog.Error("e", "T");
}

TEST(LogWriter, WriterLevelAndAppenderLevelsFilter) {
    auto all = MakeAppender();
    auto errorsOnly = MakeAppender(TLogType::Error);
    // The writer lets everything through here, so only the appender's own level can explain what
    // errorsOnly misses.
    auto log = BuildLogWriter({all, errorsOnly}, nullptr, TLogType::Debug);
    LogEachLevel(*log);
    log->Log(TLogType::Warning, "w2", "T");
    // Releasing the writer drains its queues. Before this returns, the recorded lists may still be
    // incomplete.
    log.reset();
    EXPECT_EQ(all->Messages(), (std::vector<std::string>{"d", "i", "w", "e", "w2"}));
    EXPECT_EQ(errorsOnly->Messages(), (std::vector<std::string>{"e"}));

    auto appender = MakeAppender();
    // Now the roles are swapped: the appender accepts Debug, so "d" and "i" are stopped by the
    // writer's level.
    log = BuildLogWriter({appender}, nullptr, TLogType::Warning);
    LogEachLevel(*log);
    log.reset();
    EXPECT_EQ(appender->Messages(), (std::vector<std::string>{"w", "e"}));
    EXPECT_EQ(appender->SetupCalls(), 1);
    EXPECT_EQ(appender->TearDownCalls(), 1);
}

TEST(LogWriter, ItemsCarryTheCallersThreadAndTheFormattedMessage) {
    auto appender = MakeAppender();
    auto log = BuildLogWriter({appender});
    log->Debug("%d items in %s", {42, "cache"}, "T");
    // The placeholders pick arguments by index, so %1 yields "b" and %0 yields "a", giving "b-a".
    log->InfoFmt("%1:s-%0:s", {"a", "b"}, "T");
    // Precision 3 turns 7 into "007", width 5 then adds two leading spaces; %-4s pads "x" on the
    // right to four characters.
    log->LogFmt(TLogType::Error, "%5.3d|%-4s|", {7, "x"}, "T");
    std::uint32_t otherThread = 0;
    std::thread([&] {
        log->Warn("from elsewhere", "T");
        otherThread = platform::CurrentThreadId();
    }).join();
    // The other thread was joined first, so its item is the fourth in the queue and otherThread
    // can be read without a lock.
    log.reset();
    auto items = appender->WrittenItems();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].Message, "42 items in cache");
    EXPECT_EQ(items[1].Message, "b-a");
    EXPECT_EQ(items[2].Message, "  007|x   |");
    EXPECT_EQ(items[0].ThreadID, platform::CurrentThreadId());
    EXPECT_EQ(items[3].ThreadID, otherThread);
    EXPECT_NE(otherThread, platform::CurrentThreadId());
}

TEST(LogWriter, BadFormatRaisesOnTheCallerEvenWhenTheLevelIsFilteredAndQueuesNothing) {
    auto appender = MakeAppender();
    auto log = BuildLogWriter({appender}, nullptr, TLogType::Error);
    // Debug is below the writer's level, yet the missing second argument still throws. Formatting
    // errors thus show up whatever level is configured.
    EXPECT_THROW(log->Debug("%d and %d", {1}, "T"), platform::EConvertError);
    EXPECT_THROW(log->Error("%d", {"text"}, "T"), platform::EConvertError);
    log.reset();
    EXPECT_TRUE(appender->WrittenItems().empty());
}

TEST(LogWriter, WriterWithoutAppendersTakesEverything) {
    auto log = BuildLogWriter({});
    for (int i = 0; i < 1000; ++i) {
        log->Info("x", "T");
    }
    EXPECT_EQ(log->AppendersCount(), 0);
    EXPECT_TRUE(log->GetAppendersClassNames().empty());
    EXPECT_THROW(log->GetAppenders(0), std::out_of_range);
}

TEST(LogWriter, FullMainQueueRaisesAfterTheBackOff) {
    FakeTime sleeps;
    // A main queue of size 0 has no room for even the first item, so a single Info call takes the
    // queue-full path.
    QueueSizes sizes(0, 50000);
    auto log = BuildLogWriter({MakeAppender()}, nullptr, TLogType::Info);
    try {
        log->Info("lost", "T");
        FAIL() << "expected EQuillon";
    } catch (const EQuillon& e) {
        EXPECT_STREQ(e.what(), "Main logs queue is full. Hints: Are there appenders? Are these "
                               "appenders fast enough considering the log item production?");
    }
    EXPECT_EQ(sleeps.Count(68590), 1u);
    log->Debug("also lost", "T"); // the level filter still works without touching the queue
}

TEST(LogWriter, AppenderIndexAndClassNames) {
    auto a = MakeAppender();
    auto b = MakeAppender();
    // Entries are counted by position, not by object: the same appender at 0 and 2 makes three
    // entries, with valid indexes 0 to 2.
    auto log = BuildLogWriter({a, b, a});
    EXPECT_EQ(log->AppendersCount(), 3);
    EXPECT_EQ(log->GetAppenders(1), b);
    EXPECT_THROW(log->GetAppenders(-1), std::out_of_range);
    EXPECT_THROW(log->GetAppenders(3), std::out_of_range);
    EXPECT_EQ(
        log->GetAppendersClassNames(),
        (std::vector<std::string>{"RecordingAppender", "RecordingAppender", "RecordingAppender"}));
    log->Info("x", "T");
    log.reset();
    EXPECT_EQ(a->WrittenItems().size(), 2u) << "an appender given twice gets two copies";
    // TearDown runs once per entry, so an appender registered twice has to cope with a second
    // call.
    EXPECT_EQ(a->TearDownCalls(), 2);
}

TEST(LogWriter, AddAndDelAppenderOnARunningWriter) {
    auto first = MakeAppender();
    auto log = BuildLogWriter({first});
    log->Info("before", "T");
    // "before" must be dispatched before the second appender is added. If it were still in the
    // main queue, the new appender could receive it too.
    ASSERT_TRUE(Eventually([&] { return first->WrittenItems().size() == 1; }));

    auto added = MakeAppender();
    log->AddAppender(added);
    EXPECT_EQ(log->AppendersCount(), 2);
    EXPECT_EQ(log->GetAppenders(1), added);
    log->Info("after", "T");
    ASSERT_TRUE(Eventually([&] { return added->WrittenItems().size() == 1; }));
    EXPECT_EQ(added->Messages(), std::vector<std::string>{"after"});

    // Appenders are matched by identity; another object of the same class does not count as
    // registered.
    log->DelAppender(MakeAppender()); // not registered: nothing changes
    EXPECT_EQ(log->AppendersCount(), 2);

    log->DelAppender(first);
    EXPECT_EQ(first->TearDownCalls(), 1) << "DelAppender returns after TearDown";
    EXPECT_EQ(log->AppendersCount(), 1);
    EXPECT_EQ(log->GetAppenders(0), added);
    log->Info("last", "T");
    log.reset();
    EXPECT_EQ(first->Messages(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(added->Messages(), (std::vector<std::string>{"after", "last"}));
}

TEST(LogWriter, DelAppenderRemovesEveryEntryAndWritesWhatWasQueuedFirst) {
    Gate gate;
    auto twice = MakeAppender();
    // Both entries of this appender share the gate, so both workers are held at their first write.
    twice->WriteGate = &gate;
    auto other = MakeAppender();
    auto log = BuildLogWriter({twice, other, twice});
    for (int i = 0; i < 50; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    // Once the ungated appender has all 50, the logger thread has reached the last message while
    // both gated workers are still held.
    ASSERT_TRUE(Eventually([&] { return other->WrittenItems().size() == 50; }));
    // DelAppender waits for the held workers, so the gate has to be opened from another thread.
    // The delay lets DelAppender start waiting first.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.Open();
    });
    log->DelAppender(twice);
    release.join();
    EXPECT_EQ(log->AppendersCount(), 1);
    EXPECT_EQ(twice->TearDownCalls(), 2);
    EXPECT_EQ(twice->WrittenItems().size(), 100u) << "both entries wrote their queues";
}

TEST(LogWriter, ReleaseRightAfterABurstFromEightThreadsLosesNothing) {
    auto a = MakeAppender();
    auto b = MakeAppender();
    auto log = BuildLogWriter({a, b});
    constexpr int cThreads = 8;
    constexpr int cPerThread = 12500;
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        // The loop variable t is copied because it changes while the threads run; what is captured
        // by reference outlives them, as they are joined below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < cPerThread; ++i) {
                log->Info(std::to_string(t) + ":" + std::to_string(i), "T");
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Nothing waits between the last Info and this release, so whatever is still queued has to be
    // written by the release itself.
    log.reset();
    for (const auto& appender : {a, b}) {
        auto items = appender->WrittenItems();
        ASSERT_EQ(items.size(), static_cast<std::size_t>(cThreads * cPerThread));
        // Holds the next number expected from each thread, starting at 0. If "3:5" were lost,
        // "3:6" would arrive while 5 is expected; a repeated message fails the same way.
        std::map<std::uint32_t, int> next;
        std::map<int, std::uint32_t> threadOf;
        for (const auto& item : items) {
            const auto colon = item.Message.find(':');
            const int t = std::stoi(item.Message.substr(0, colon));
            const int i = std::stoi(item.Message.substr(colon + 1));
            EXPECT_EQ(i, next[item.ThreadID]++) << "per-thread order, each message once";
            threadOf.emplace(t, item.ThreadID);
        }
        EXPECT_EQ(threadOf.size(), static_cast<std::size_t>(cThreads));
        EXPECT_EQ(appender->TearDownCalls(), 1);
        EXPECT_EQ(appender->WrittenAtTearDown(), items.size()) << "TearDown after the last write";
    }
}

TEST(LogWriter, ReleaseDiscardsOnlyTheQueueOfAFailingAppender) {
    auto failing = MakeAppender();
    failing->FailWriteAt = {1};
    auto healthy = MakeAppender();
    auto log = BuildLogWriter({failing, healthy});
    log->Info("first", "T");
    // The failed attempt counts as a write call but records no item. Waiting for it means the next
    // 100 messages meet an appender that has already failed.
    ASSERT_TRUE(Eventually([&] { return failing->WriteCalls() == 1; }));
    for (int i = 0; i < 100; ++i) {
        log->Info("x", "T");
    }
    log.reset();
    // The healthy appender gets the first message plus the 100 later ones, regardless of its
    // neighbour.
    EXPECT_EQ(healthy->WrittenItems().size(), 101u);
    EXPECT_TRUE(failing->WrittenItems().empty());
    EXPECT_EQ(failing->TearDownCalls(), 1);
}

TEST(LogWriter, FullAppenderQueueRaisesTheErrorEventAndDiscardOlderDropsTheOldest) {
    FakeTime sleeps;
    QueueSizes sizes(50000, 2);
    Gate gate;
    auto slow = MakeAppender();
    slow->WriteGate = &gate;
    auto fast = MakeAppender();
    struct Call {
        std::string ClassName;
        std::string Message;
        TLogErrorReason Reason;
        TLogErrorAction Initial;
    };
    std::vector<Call> calls;
    TQuillonEventsHandler handler;
    // The action is passed by reference: it arrives holding the default, which is recorded first,
    // and the value left in it decides what happens. The calls vector needs no lock because it is
    // read only after the writer is released.
    handler.OnAppenderError = [&](const std::string& aClass, const TLogItem& aItem,
                                  TLogErrorReason aReason, TLogErrorAction& aAction) {
        calls.push_back({aClass, aItem.LogMessage(), aReason, aAction});
        aAction = TLogErrorAction::DiscardOlder;
    };
    auto log = BuildLogWriter({slow}, &handler);
    // Without this wait, the larger size set next could also apply to the slow appender's queue,
    // and nothing would overflow.
    ASSERT_TRUE(Eventually([&] { return slow->SetupCalls() == 1; })); // its queue exists
    sizes.AppenderQueueSize(50000); // the bystander gets a roomy queue
    log->AddAppender(fast);
    log->Info("m1", "T");
    // Had m1 still been in the queue, it would take one of the two places and a different message
    // would be refused first.
    gate.AwaitWaiter(); // the worker holds m1; the queue takes two more
    for (int i = 2; i <= 6; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    // The fast appender comes after the slow one in the list, so its having m6 shows that the slow
    // one's overflows are already handled.
    ASSERT_TRUE(Eventually([&] { return fast->WrittenItems().size() == 6; }));
    gate.Open();
    log.reset();
    // m4 refused, m2 dropped; m5 taken; m6 refused, m3 dropped.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].ClassName, "RecordingAppender");
    EXPECT_EQ(calls[0].Message, "m4");
    EXPECT_EQ(calls[0].Reason, TLogErrorReason::QueueFull);
    EXPECT_EQ(calls[0].Initial, TLogErrorAction::SkipNewest);
    EXPECT_EQ(calls[1].Message, "m6");
    // DiscardOlder frees a place but does not retry the refused item, so each overflow costs two
    // messages. The queue goes from m2, m3 to m3, then m3, m5, and ends with m5 alone.
    EXPECT_EQ(slow->Messages(), (std::vector<std::string>{"m1", "m5"}));
    EXPECT_EQ(fast->WrittenItems().size(), 6u) << "other appenders are not affected";
}

TEST(LogWriter, ExceptionsWhileDispatchingCostOnlyThatAppenderThatItem) {
    FakeTime sleeps;
    QueueSizes sizes(50000, 1);
    auto throwingLevel = MakeAppender();
    throwingLevel->ThrowFromLevel = true;
    Gate gate;
    auto full = MakeAppender();
    full->WriteGate = &gate;
    auto healthy = MakeAppender();
    TQuillonEventsHandler handler;
    // Throws from inside the error callback, so the dispatching code has to survive a failing
    // handler as well as a full queue.
    handler.OnAppenderError = [](const std::string&, const TLogItem&, TLogErrorReason,
                                 TLogErrorAction&) { throw std::runtime_error("handler"); };
    auto log = BuildLogWriter({full}, &handler);
    ASSERT_TRUE(Eventually([&] { return full->SetupCalls() == 1; })); // its queue exists
    sizes.AppenderQueueSize(50000); // only `full` has the tiny queue
    log->AddAppender(throwingLevel);
    log->AddAppender(healthy);
    for (int i = 0; i < 5; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    ASSERT_TRUE(Eventually([&] { return healthy->WrittenItems().size() == 5; }));
    // All five messages have passed this appender by now, since it stands before the healthy one.
    // Only "later" can get through.
    throwingLevel->ThrowFromLevel = false;
    log->Info("later", "T");
    ASSERT_TRUE(Eventually([&] { return throwingLevel->WrittenItems().size() == 1; }));
    gate.Open();
    log.reset();
    EXPECT_EQ(healthy->WrittenItems().size(), 6u);
    EXPECT_EQ(throwingLevel->Messages(), std::vector<std::string>{"later"});
    // Only the first message is certain. How many of the others find a place in a queue of one
    // depends on timing.
    EXPECT_EQ(full->Messages().front(), "m0");
}

TEST(LogWriter, OnAFakeClockTheReleaseLeavesAStuckWorkerBehindAfterTheStallTimeOut) {
    QueueSizes sizes(50000, 2);
    FakeTime time(FakeTime::Clock::Fake);
    Gate gate;
    // Lets the held worker go even if an ASSERT ends the test early. It is destroyed after the
    // writer but before the gate, so no worker is left waiting on a destroyed gate. Opening twice
    // has to be harmless, as the test also opens it itself.
    struct OpenAtExit {
        Gate& Held;
        ~OpenAtExit() { Held.Open(); }
    } openAtExit{gate};
    auto stuck = MakeAppender();
    stuck->WriteGate = &gate;
    auto log = BuildLogWriter({stuck});
    log->Info("m0", "T");
    gate.AwaitWaiter(); // the stuck appender's adapter exists, with its queue of 2
    sizes.AppenderQueueSize(50000);
    auto healthy = MakeAppender();
    log->AddAppender(healthy);
    for (int i = 1; i < 20; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    // m0 was dispatched before this appender was added, so it sees m1 to m19, which is 19
    // messages.
    ASSERT_TRUE(Eventually([&] { return healthy->WrittenItems().size() == 19; }));
    const auto releasedAt = time.Elapsed();
    std::atomic<bool> released{false};
    // The release waits on the fake clock, which moves only when this thread advances it, so it
    // needs a thread of its own.
    std::thread releaser([&] {
        log.reset();
        released = true;
    });
    // Each poll moves the clock on by 100 ms, so reaching 10000 ms takes about 100 polls and
    // little real time.
    const bool returned = Eventually([&] {
        time.Advance(std::chrono::milliseconds(100));
        return released.load();
    });
    // Opening and joining come before the assertion: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable would end the process.
    gate.Open();
    releaser.join();
    ASSERT_TRUE(returned);
    EXPECT_GE(time.Elapsed() - releasedAt, std::chrono::milliseconds(10000))
        << "the release waited out the whole stall time-out, on the fake clock";
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
    // m1 and m2 were waiting in the queue of 2 and are discarded, although the worker itself
    // finishes m0 and tears down.
    EXPECT_EQ(stuck->Messages(), std::vector<std::string>{"m0"});
}

TEST(LogWriter, ReleaseReturnsWhileAnAppenderIsStuckWithAFullQueue) {
    QueueSizes sizes(50000, 2);
    sizes.StallTimeout(std::chrono::milliseconds(300));
    Gate gate;
    auto stuck = MakeAppender();
    stuck->WriteGate = &gate;
    auto healthy = MakeAppender();
    auto log = BuildLogWriter({stuck, healthy});
    for (int i = 0; i < 20; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    // The logger thread is now backing off (real sleeps) on the stuck appender's full queue;
    // releasing must cut that short and leave the stuck worker behind.
    log.reset();
    // Messages not yet dispatched when the release began still reach the healthy appender, so all
    // 20 arrive.
    EXPECT_EQ(healthy->WrittenItems().size(), 20u);
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
    EXPECT_EQ(stuck->Messages(), std::vector<std::string>{"m0"});
}

// DelAppender stops the adapter on the caller's thread while the logger thread still offers
// it a copy, and both ask whether its worker is stuck: the stall state has one owner, and this
// interleaving is what ThreadSanitizer checks. With a queue of 2 and the worker held in
// WriteLog, the logger thread is waiting for room when DelAppender comes.
TEST(LoggerThread, DelAppenderWhileTheLoggerThreadWaitsForRoomInThatAppendersQueue) {
    test::ProcessSettings settings;
    // The logger thread keeps waiting for room for as long as the test needs.
    settings.AppenderQueueSize(2)
        .StallTimeout(std::chrono::milliseconds(300))
        .StuckAfter(std::chrono::seconds(60));
    Gate gate;
    struct OpenAtExit {
        Gate& Held;
        ~OpenAtExit() { Held.Open(); }
    } openAtExit{gate};
    auto stuck = MakeAppender();
    stuck->WriteGate = &gate;
    // The list is shared with the logger thread, which lets the test see below that DelAppender
    // removed the entry.
    auto appenders = std::make_shared<TLoggerThread::TAppenderList>();
    appenders->Items.push_back(stuck);
    auto thread = std::make_unique<TLoggerThread>(appenders);
    thread->Start();
    for (int n = 0; n < 20; ++n) {
        auto item = std::make_unique<TLogItem>(TLogType::Info, "m" + std::to_string(n), "T");
        ASSERT_TRUE(thread->LogWriterQueue().Enqueue(item));
    }
    gate.AwaitWaiter();
    // m0 is in WriteLog, m1 and m2 fill the queue, the logger thread waits for room for m3.
    const auto adapters = thread->Adapters();
    ASSERT_TRUE(adapters && adapters->size() == 1);
    // RoomWanted shows that the logger thread is really waiting. Without this check, DelAppender
    // could run before the two threads overlap.
    ASSERT_TRUE(Eventually([&] { return adapters->front()->Queue().RoomWanted(); }));
    thread->DelAppender(stuck); // leaves the stuck worker behind after the stall time-out
    EXPECT_TRUE(appenders->Items.empty());
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return stuck->TearDownCalls() == 1; }));
    EXPECT_EQ(stuck->Messages(), std::vector<std::string>{"m0"})
        << "what its queue held went with the adapter";
    thread.reset();
}

TEST(LogWriter, AddAndDelAppenderWhileOtherThreadsLog) {
    auto steady = MakeAppender();
    auto log = BuildLogWriter({steady});
    // Ensures that the additions below meet a logger thread that is already running; the second
    // loop covers the start-up case.
    ASSERT_TRUE(Eventually([&] { return steady->SetupCalls() == 1; })); // the run has begun
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&] {
            while (!stop) {
                log->Info("x", "T");
            }
        });
    }
    for (int round = 0; round < 20; ++round) {
        auto transient = MakeAppender();
        log->AddAppender(transient);
        // Added twice on purpose, so one DelAppender call has to remove and tear down two entries
        // while items keep arriving.
        log->AddAppender(transient);
        std::this_thread::yield();
        log->DelAppender(transient);
        EXPECT_EQ(transient->TearDownCalls(), 2) << "both entries torn down";
        EXPECT_EQ(log->AppendersCount(), 1);
    }
    stop = true;
    for (auto& t : loggers) {
        t.join();
    }
    // Right after BuildLogWriter, before its logger thread has built its adapters.
    for (int round = 0; round < 20; ++round) {
        auto fresh = MakeAppender();
        auto early = MakeAppender();
        auto writer = BuildLogWriter({fresh});
        // No wait comes before this call, so it may land before or after the logger thread builds
        // its first adapters. Either way the appender must be set up exactly once.
        writer->AddAppender(early);
        writer->Info("one", "T");
        writer.reset();
        EXPECT_EQ(early->SetupCalls(), 1) << "neither lost nor doubled";
        EXPECT_EQ(early->WrittenItems().size(), 1u);
    }
}

} // namespace
} // namespace quillon
