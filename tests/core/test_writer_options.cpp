// TWriterOptions: the yield before each enqueue and what callers meet at a full main queue,
// on the real clock: a stuck appender fills its queue and the main queue while 8 threads log.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/WriterOptions.h"
#include "quillon/platform/Clock.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::RecordingAppender;

constexpr int cThreads = 8;
constexpr int cPerThread = 200; // each thread alone logs more than both queues hold

std::string RowText(int aThread, int aRow) {
    return std::to_string(aThread) + ":" + std::to_string(aRow);
}

/// A writer whose one appender is held in WriteLog until Release: its queue (16 rows) and
/// then the main queue (64 rows) fill, and the logger thread keeps waiting for room with
/// what it took (the worker never counts as stuck): at most 145 rows get in. Records the sleeps of
/// every thread at their real length, and the rows the handler is told about.
class StuckAppenderRun {
public:
    /// Without aHandler the losses go to standard error.
    explicit StuckAppenderRun(TWriterOptions aOptions, bool aHandler = true) {
        fSettings.MainQueueSize(64).AppenderQueueSize(16).StuckAfter(60s);
        fTime.RunSleepsAtFraction(1);
        fTime.OnSleep([this](std::uint32_t aMs) {
            std::lock_guard<std::mutex> lock(fLock);
            fSleeps[std::this_thread::get_id()].push_back(aMs);
        });
        Appender->WriteGate = &fGate;
        fHandler.OnAppenderError = [this](const std::string& aClass, const TLogItem& aItem,
                                          TLogErrorReason aReason, TLogErrorAction&) {
            std::lock_guard<std::mutex> lock(fLock);
            Lost.push_back({aClass, aItem.LogMessage(), aReason});
        };
        aOptions.EventsHandler = aHandler ? &fHandler : nullptr;
        Log = BuildLogWriter({Appender}, aOptions);
    }
    ~StuckAppenderRun() { fGate.Open(); }
    StuckAppenderRun(const StuckAppenderRun&) = delete;
    StuckAppenderRun& operator=(const StuckAppenderRun&) = delete;

    /// Starts cThreads callers, each logging cPerThread rows; a thread stops at its first
    /// EQuillon. Returns once the worker is held in WriteLog.
    void StartCallers() {
        for (int t = 0; t < cThreads; ++t) {
            fCallers.emplace_back([this, t] {
                {
                    std::lock_guard<std::mutex> lock(fLock);
                    fCallerIds.insert(std::this_thread::get_id());
                }
                for (int i = 0; i < cPerThread; ++i) {
                    try {
                        Log->Info(RowText(t, i), "T");
                    } catch (const EQuillon& e) {
                        std::lock_guard<std::mutex> lock(fLock);
                        Raised.push_back(e.what());
                        Accepted[t] = i;
                        break;
                    }
                    std::lock_guard<std::mutex> lock(fLock);
                    Accepted[t] = i + 1;
                }
                Finished.fetch_add(1);
            });
        }
        fGate.AwaitWaiter();
    }
    void Release() { fGate.Open(); }
    void JoinCallers() {
        for (auto& caller : fCallers) {
            caller.join();
        }
        fCallers.clear();
    }
    /// The sleeps that the callers' threads asked for, of aMinMs or more.
    std::vector<std::uint32_t> CallerSleeps(std::uint32_t aMinMs) const {
        std::lock_guard<std::mutex> lock(fLock);
        std::vector<std::uint32_t> found;
        for (const auto& [id, sleeps] : fSleeps) {
            if (fCallerIds.count(id) != 0) {
                for (std::uint32_t ms : sleeps) {
                    if (ms >= aMinMs) {
                        found.push_back(ms);
                    }
                }
            }
        }
        return found;
    }

    struct TLost {
        std::string ClassName;
        std::string Message;
        TLogErrorReason Reason;
    };
    std::shared_ptr<RecordingAppender> Appender = std::make_shared<RecordingAppender>();
    std::shared_ptr<ILogWriter> Log;
    std::atomic<int> Finished{0};
    // Under fLock while callers run.
    std::vector<TLost> Lost;
    std::vector<std::string> Raised;
    std::map<int, int> Accepted; ///< rows each thread got queued

private:
    test::ProcessSettings fSettings;
    test::FakeTime fTime;
    Gate fGate;
    TQuillonEventsHandler fHandler;
    mutable std::mutex fLock;
    std::map<std::thread::id, std::vector<std::uint32_t>> fSleeps;
    std::set<std::thread::id> fCallerIds;
    std::vector<std::thread> fCallers;
};

/// Checks that aWritten holds each thread's rows in order, and returns them by thread.
std::map<int, std::vector<int>> RowsByThread(const std::vector<std::string>& aWritten) {
    std::map<int, std::vector<int>> rows;
    for (const std::string& text : aWritten) {
        const auto colon = text.find(':');
        rows[std::stoi(text.substr(0, colon))].push_back(std::stoi(text.substr(colon + 1)));
    }
    for (const auto& [thread, numbers] : rows) {
        EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << "thread " << thread;
    }
    return rows;
}

// The two policies that hold the callers lose nothing; only the back-off sleeps in steps.
TEST(WriterOptions, BackOffAndWaitForRoomHoldEightCallersUntilTheStuckAppenderMovesAgain) {
    for (const TFullQueuePolicy policy :
         {TFullQueuePolicy::BackOff, TFullQueuePolicy::WaitForRoom}) {
        SCOPED_TRACE(static_cast<int>(policy));
        TWriterOptions options;
        options.FullQueue = policy;
        StuckAppenderRun run(options);
        run.StartCallers();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(run.Finished.load(), 0) << "no caller gets all its rows past two full queues";
        run.Release();
        run.JoinCallers();
        run.Log.reset();
        EXPECT_TRUE(run.Raised.empty());
        EXPECT_TRUE(run.Lost.empty());
        const auto rows = RowsByThread(run.Appender->Messages());
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(cThreads));
        for (const auto& [thread, numbers] : rows) {
            EXPECT_EQ(numbers.size(), static_cast<std::size_t>(cPerThread)) << thread;
        }
        if (policy == TFullQueuePolicy::BackOff) {
            EXPECT_FALSE(run.CallerSleeps(10).empty()) << "the callers backed off";
        } else {
            EXPECT_EQ(run.CallerSleeps(1), std::vector<std::uint32_t>{})
                << "the callers were woken, not sleeping in steps";
        }
    }
}

TEST(WriterOptions, DropReturnsAtOnceAndReportsEveryDroppedRow) {
    TWriterOptions options;
    options.FullQueue = TFullQueuePolicy::Drop;
    StuckAppenderRun run(options);
    run.StartCallers();
    run.JoinCallers(); // while the appender is still held: nobody waited
    run.Release();
    run.Log.reset();
    EXPECT_TRUE(run.Raised.empty());
    const std::vector<std::string> written = run.Appender->Messages();
    RowsByThread(written);
    std::multiset<std::string> seen(written.begin(), written.end());
    for (const auto& lost : run.Lost) {
        EXPECT_EQ(lost.Reason, TLogErrorReason::MainQueueFull);
        EXPECT_EQ(lost.ClassName, "TLogWriter");
        seen.insert(lost.Message);
    }
    // At most the main queue twice (once more in the logger thread's hands), the appender's
    // queue and the row in WriteLog went through.
    EXPECT_GE(run.Lost.size(), static_cast<std::size_t>(cThreads * cPerThread - 2 * 64 - 16 - 1));
    std::multiset<std::string> all;
    for (int t = 0; t < cThreads; ++t) {
        for (int i = 0; i < cPerThread; ++i) {
            all.insert(RowText(t, i));
        }
    }
    EXPECT_EQ(seen, all) << "every row was either written or reported, once";
}

TEST(WriterOptions, WithoutAHandlerEveryDroppedRowIsCountedOnStandardError) {
    TWriterOptions options;
    options.FullQueue = TFullQueuePolicy::Drop;
    StuckAppenderRun run(options, /*aHandler=*/false);
    testing::internal::CaptureStderr();
    run.StartCallers();
    run.JoinCallers();
    run.Release();
    run.Log.reset();
    const std::string text = testing::internal::GetCapturedStderr();
    // "quillon: N rows did not reach TLogWriter (N dropped, main queue full)", a line a second
    std::size_t counted = 0;
    const std::string marker = " did not reach TLogWriter (";
    for (std::size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + 1)) {
        const std::size_t open = at + marker.size();
        counted += std::stoul(text.substr(open));
        EXPECT_EQ(text.compare(text.find(' ', open), 26, " dropped, main queue full)"), 0) << text;
    }
    EXPECT_GT(counted, 0u) << text;
    EXPECT_EQ(counted + run.Appender->Messages().size(),
              static_cast<std::size_t>(cThreads * cPerThread))
        << text;
}

TEST(WriterOptions, WaitForRoomRaisesAtItsBoundAndKeepsWhatWasQueued) {
    TWriterOptions options = TWriterOptions::FrontEnd();
    options.RoomWaitLimit = 300ms;
    options.ThreadRingBytes = 0; // the main queue's bound; the rings' own: test_thread_rings
    StuckAppenderRun run(options);
    const auto start = std::chrono::steady_clock::now();
    run.StartCallers();
    run.JoinCallers(); // each thread stops at its first refusal
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    ASSERT_EQ(run.Raised.size(), static_cast<std::size_t>(cThreads));
    for (const std::string& message : run.Raised) {
        EXPECT_EQ(message.rfind("Main logs queue is full.", 0), 0u) << message;
    }
    run.Release();
    run.Log.reset();
    EXPECT_TRUE(run.Lost.empty());
    const auto rows = RowsByThread(run.Appender->Messages());
    std::size_t written = 0;
    for (int t = 0; t < cThreads; ++t) {
        const int accepted = run.Accepted[t];
        const auto it = rows.find(t);
        const std::size_t got = it == rows.end() ? 0 : it->second.size();
        EXPECT_EQ(got, static_cast<std::size_t>(accepted)) << "thread " << t;
        written += got;
    }
    EXPECT_GT(written, 64u) << "the queues were full when the callers gave up";
}

// The yield costs time, never rows: both settings write the same rows, and only the one
// with the yield asks for one per row.
TEST(WriterOptions, TheYieldChangesNothingInTheRows) {
    std::vector<std::vector<RecordingAppender::Written>> results;
    for (const bool yield : {true, false}) {
        for (const TFullQueuePolicy policy :
             {TFullQueuePolicy::BackOff, TFullQueuePolicy::WaitForRoom, TFullQueuePolicy::Drop}) {
            SCOPED_TRACE(std::to_string(yield) + "/" + std::to_string(static_cast<int>(policy)));
            test::FakeTime time;
            std::atomic<int> yields{0};
            const auto caller = std::this_thread::get_id();
            time.OnSleep([&](std::uint32_t aMs) {
                if (aMs == 0 && std::this_thread::get_id() == caller) {
                    yields.fetch_add(1);
                }
            });
            auto appender = std::make_shared<RecordingAppender>();
            TWriterOptions options;
            options.LogLevel = TLogType::Info;
            options.YieldBeforeEnqueue = yield;
            options.FullQueue = policy;
            auto log = BuildLogWriter({appender}, options);
            for (int i = 0; i < 300; ++i) {
                log->Log(static_cast<TLogType>(i % 4), "row %d", {i}, i % 3 == 0 ? "A" : "B");
            }
            log.reset();
            EXPECT_EQ(yields.load(), yield ? 225 : 0) << "one yield per queued row";
            auto items = appender->WrittenItems();
            for (auto& item : items) {
                item.ThreadID = 0;
            }
            results.push_back(std::move(items));
        }
    }
    ASSERT_EQ(results.front().size(), 225u);
    for (const auto& result : results) {
        ASSERT_EQ(result.size(), results.front().size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(result[i].Type, results.front()[i].Type);
            EXPECT_EQ(result[i].Message, results.front()[i].Message);
            EXPECT_EQ(result[i].Tag, results.front()[i].Tag);
        }
    }
}

TEST(WriterOptions, WithTheFrontEndsIdlePollARowAfterAnyIdleSpellIsWrittenWithoutFurtherRows) {
    // The logger thread waits 500 ms at most without a wake-up: a row that missed its
    // wake-up would take about that long, a row taken by a poll or a wake-up a few ms.
    const std::vector<std::chrono::microseconds> spells{0us,    80us,   1500us, 1990us,
                                                        2050us, 3000us, 12ms,   40ms};
    constexpr int cCallers = 4;
    auto appender = std::make_shared<RecordingAppender>();
    auto log = BuildLogWriter({appender}, TWriterOptions::FrontEnd());
    std::atomic<std::size_t> written{0};
    std::vector<std::thread> callers;
    std::mutex slowLock;
    std::vector<std::string> slow;
    for (int c = 0; c < cCallers; ++c) {
        callers.emplace_back([&, c] {
            for (std::size_t s = 0; s < spells.size(); ++s) {
                std::this_thread::sleep_for(
                    spells[(s + static_cast<std::size_t>(c) * 3) % spells.size()]);
                const auto before = std::chrono::steady_clock::now();
                const std::string text = RowText(c, static_cast<int>(s));
                log->Info(text, "IDLE");
                const bool arrived = appender->WaitUntil([&] {
                    for (const auto& row : appender->WrittenItems()) {
                        if (row.Message == text) {
                            return true;
                        }
                    }
                    return false;
                });
                if (!arrived || std::chrono::steady_clock::now() - before > 250ms) {
                    const std::lock_guard<std::mutex> lock(slowLock);
                    slow.push_back(text);
                }
                written.fetch_add(1);
            }
        });
    }
    for (auto& caller : callers) {
        caller.join();
    }
    log.reset();
    EXPECT_EQ(appender->WrittenItems().size(), cCallers * spells.size());
    EXPECT_TRUE(slow.empty()) << slow.size() << " rows waited for a time-out, first " << slow[0];
}

TEST(WriterOptions, CachedStampsAreTheClocksOwnMillisecondOnEveryThread) {
    // Long enough for the counter's rate to be measured (10 ms) and for many millisecond
    // boundaries to pass on each thread.
    std::vector<std::thread> threads;
    std::atomic<int> outside{0};
    std::atomic<long> calls{0};
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            const auto until = std::chrono::steady_clock::now() + 60ms;
            while (std::chrono::steady_clock::now() < until) {
                std::int32_t offsetBefore = 0;
                std::int32_t offset = 0;
                const TDateTime before = platform::RealNow(offsetBefore);
                const TDateTime stamp = platform::CachedNow(offset);
                const TDateTime after = platform::RealNow();
                if (stamp < before || stamp > after || offset != offsetBefore) {
                    outside.fetch_add(1);
                }
                calls.fetch_add(1);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_GT(calls.load(), 1000);
    EXPECT_EQ(outside.load(), 0) << "stamps outside the clock's reads around them";

    test::FakeTime time; // a replaced time is read through on every call
    std::int32_t offset = 0;
    EXPECT_EQ(platform::CachedNow(offset), platform::Now());
    EXPECT_EQ(offset, platform::cUnknownUtcOffset);
}

} // namespace
} // namespace quillon
