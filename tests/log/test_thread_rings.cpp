// Writers with a ring per calling thread: the order of rows across threads, full rings,
// threads that come and go, and rows formatted by the logger thread against rows formatted
// on the caller.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/internal/LogWriter.h"
#include "quillon/log/Log.h"
#include "quillon/testing/MemoryAppender.h"
#include "support/FakeTime.h"
#include "support/TestSupport.h"

namespace {

/// A value type that may be formatted later: marked with quillon::defer_format.
struct Money {
    long long Cents;
    const char* Currency; // a literal
};

/// The same formatter, but not marked: formatted on the caller.
struct Celsius {
    double Degrees;
};

/// A formatter that refuses the value 13, as a user's formatter may raise.
struct Unlucky {
    int Value;
};

enum class Colour { Red = 1, Green = 2 };

} // namespace

template <>
struct quillon::defer_format<Money> : std::true_type {};
template <>
struct quillon::defer_format<Unlucky> : std::true_type {};

template <>
struct fmt::formatter<Money> {
    constexpr auto parse(fmt::format_parse_context& aContext) { return aContext.begin(); }
    auto format(const Money& aMoney, fmt::format_context& aContext) const {
        return fmt::format_to(aContext.out(), "{}.{:02} {}", aMoney.Cents / 100, aMoney.Cents % 100,
                              aMoney.Currency);
    }
};

template <>
struct fmt::formatter<Celsius> : fmt::formatter<double> {
    auto format(const Celsius& aValue, fmt::format_context& aContext) const {
        return fmt::formatter<double>::format(aValue.Degrees, aContext);
    }
};

template <>
struct fmt::formatter<Unlucky> {
    constexpr auto parse(fmt::format_parse_context& aContext) { return aContext.begin(); }
    auto format(const Unlucky& aValue, fmt::format_context& aContext) const {
        if (aValue.Value == 13) {
            throw fmt::format_error("unlucky value");
        }
        return fmt::format_to(aContext.out(), "{}", aValue.Value);
    }
};

template <>
struct fmt::formatter<Colour> : fmt::formatter<int> {
    auto format(Colour aColour, fmt::format_context& aContext) const {
        return fmt::formatter<int>::format(static_cast<int>(aColour), aContext);
    }
};

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::Gate;
using test::RecordingAppender;

/// The front end's options with rings of aRingBytes.
TWriterOptions RingOptions(std::size_t aRingBytes = TWriterOptions::cFrontEndRingBytes) {
    TWriterOptions options = TWriterOptions::FrontEnd();
    options.ThreadRingBytes = aRingBytes;
    return options;
}

std::size_t RingCount(const std::shared_ptr<ILogWriter>& aWriter) {
    return dynamic_cast<TCustomLogWriter&>(*aWriter).RingCount();
}

// ---------------------------------------------------------------------------------------------
// Order

// Four threads hand a token round; each logs at every hand-over it makes, each by another
// path (a deferred row, a row formatted on the caller, a row with a field, the old
// interface's text). The calls follow each other, so the file shows the hand-overs in order.
TEST(ThreadRings, HandOversBetweenThreadsAreWrittenInTheirOrderWhateverPathEachRowTakes) {
    auto appender = std::make_shared<RecordingAppender>();
    auto writer = BuildLogWriter({appender}, RingOptions());
    const Logger log = MakeLogger(writer, "HAND");
    constexpr int cThreads = 4;
    constexpr int cHandOvers = 4000;
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            for (;;) {
                int now = turn.load(std::memory_order_acquire);
                while (now < cHandOvers && now % cThreads != t) {
                    std::this_thread::yield();
                    now = turn.load(std::memory_order_acquire);
                }
                if (now >= cHandOvers) {
                    return;
                }
                switch (t) {
                case 0:
                    log.info("hand {}", now);
                    break;
                case 1:
                    log.info("hand {}", Celsius{static_cast<double>(now)});
                    break;
                case 2:
                    log.info("hand {}", now, Field("by", t));
                    break;
                default:
                    writer->Info("hand " + std::to_string(now), "HAND");
                    break;
                }
                turn.store(now + 1, std::memory_order_release);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writer->Flush(std::chrono::seconds(10)); // covers every ring
    const std::vector<std::string> rows = appender->Messages();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(cHandOvers));
    for (int i = 0; i < cHandOvers; ++i) {
        ASSERT_EQ(rows[i], "hand " + std::to_string(i)) << "row " << i;
    }
}

// Rows from a ring carry the clock's nanoseconds, in the same millisecond as their stamp.
TEST(ThreadRings, RowsCarryTheNanosecondsOfTheirStamp) {
    auto sink = std::make_shared<testing::TMemoryAppender>();
    auto writer = BuildLogWriter({sink}, RingOptions());
    const Logger log = MakeLogger(writer, "NS");
    const auto before = std::chrono::system_clock::now().time_since_epoch();
    for (int i = 0; i < 50; ++i) {
        log.info("row {}", i);
    }
    const auto after = std::chrono::system_clock::now().time_since_epoch();
    writer->Flush();
    const std::vector<TLogItem> items = sink->Items();
    ASSERT_EQ(items.size(), 50u);
    bool subMillisecond = false;
    for (const TLogItem& item : items) {
        const std::int64_t nanos = item.UnixNanos();
        EXPECT_GE(nanos,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(before).count() - 2'000'000);
        EXPECT_LE(nanos,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(after).count() + 2'000'000);
        const double dayPart =
            item.TimeStamp() - static_cast<double>(static_cast<std::int64_t>(item.TimeStamp()));
        const auto stampMs = static_cast<std::int64_t>(dayPart * 86'400'000.0 + 0.5) % 1000;
        EXPECT_EQ((nanos / 1'000'000) % 1000, stampMs);
        subMillisecond = subMillisecond || nanos % 1'000'000 != 0;
    }
    EXPECT_TRUE(subMillisecond);
}

// A thread that logged once and then waits, alive, does not hold back the rows of another
// thread that goes on: they reach the appender without a flush.
TEST(ThreadRings, AThreadThatStopsLoggingHoldsNobodyBack) {
    auto appender = std::make_shared<RecordingAppender>();
    auto writer = BuildLogWriter({appender}, RingOptions());
    const Logger log = MakeLogger(writer, "T");
    Gate idle;
    std::thread quiet([&] {
        log.info("quiet {}", 0);
        idle.Pass();
    });
    idle.AwaitWaiter();
    std::thread busy([&] {
        for (int i = 0; i < 500; ++i) {
            log.info("busy {}", i);
        }
    });
    busy.join();
    EXPECT_TRUE(appender->WaitUntil([&] { return appender->Messages().size() == 501; }));
    const std::vector<std::string> rows = appender->Messages();
    EXPECT_EQ(rows.front(), "quiet 0");
    EXPECT_EQ(rows.back(), "busy 499");
    idle.Open();
    quiet.join();
}

// ---------------------------------------------------------------------------------------------
// Full rings: eight threads beside a stuck appender

struct TFullRing {
    TFullQueuePolicy Policy;
    const char* Name;
};

class FullRingTable : public ::testing::TestWithParam<TFullRing> {};

TEST_P(FullRingTable, EightThreadsBesideAStuckAppenderLoseNoRowUnreported) {
    const TFullQueuePolicy policy = GetParam().Policy;
    test::ProcessSettings settings;
    settings.AppenderQueueSize(16).StuckAfter(60s);
    auto appender = std::make_shared<RecordingAppender>();
    Gate gate;
    appender->WriteGate = &gate;
    TWriterOptions options = RingOptions(4096);
    options.FullQueue = policy;
    options.RoomWaitLimit = 300ms;
    auto writer = BuildLogWriter({appender}, options);
    Logger log = MakeLogger(writer, "T");
    constexpr int cThreads = 8;
    constexpr int cRows = 3000; // more than a ring, the logger thread's hands and the queue
    std::vector<int> attempted(cThreads, 0);
    std::atomic<int> timedOut{0};
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < cRows; ++i) {
                // A front-end call never raises: a row whose wait for room runs out is
                // dropped and counted. A thread stops at its first such wait.
                const auto before = std::chrono::steady_clock::now();
                log.info("T{} R{}", t, i);
                attempted[t] = i + 1;
                if (policy != TFullQueuePolicy::Drop &&
                    std::chrono::steady_clock::now() - before >= 300ms) {
                    timedOut.fetch_add(1);
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto held = std::chrono::steady_clock::now() - start;
    gate.Open();
    log = Logger(); // the last reference: the release writes what is queued
    writer.reset();
    const std::string errors = ::testing::internal::GetCapturedStderr();

    // Rows of each thread: in order, and for the waiting policies exactly those accepted.
    std::map<std::uint32_t, std::vector<std::string>> byThread;
    for (const auto& row : appender->WrittenItems()) {
        byThread[row.ThreadID].push_back(row.Message);
    }
    std::size_t written = 0;
    for (const auto& [id, rows] : byThread) {
        int last = -1;
        const std::string prefix = rows.front().substr(0, rows.front().find(' '));
        for (const std::string& row : rows) {
            EXPECT_EQ(row.substr(0, prefix.size()), prefix);
            const int number = std::stoi(row.substr(row.find('R') + 1));
            EXPECT_GT(number, last) << row;
            last = number;
        }
        written += rows.size();
    }
    std::size_t total = 0;
    for (int n : attempted) {
        total += static_cast<std::size_t>(n);
    }
    ASSERT_LT(written, total) << "nothing was dropped";
    // The loss lines (one a second at most) count every dropped row: what was not written.
    std::size_t lost = 0;
    for (std::size_t at = errors.find("quillon: "); at != std::string::npos;
         at = errors.find("quillon: ", at + 1)) {
        lost += std::stoul(errors.substr(at + 9));
    }
    EXPECT_EQ(lost, total - written) << errors;
    if (policy != TFullQueuePolicy::Drop) {
        EXPECT_EQ(timedOut.load(), cThreads);
        EXPECT_GE(held, 300ms);
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, FullRingTable,
                         ::testing::Values(TFullRing{TFullQueuePolicy::WaitForRoom, "WaitForRoom"},
                                           TFullRing{TFullQueuePolicy::BackOff, "BackOff"},
                                           TFullRing{TFullQueuePolicy::Drop, "Drop"}),
                         [](const auto& info) { return std::string(info.param.Name); });

// A thread waiting for room in a full ring is let go as soon as the logger thread frees room:
// the stuck appender is released after a moment and every row of the thread arrives, well
// within the wait's bound.
TEST(ThreadRings, AWaitingThreadGoesOnAsSoonAsRoomIsMade) {
    test::ProcessSettings settings;
    settings.AppenderQueueSize(16).StuckAfter(60s);
    auto appender = std::make_shared<RecordingAppender>();
    Gate gate;
    appender->WriteGate = &gate;
    TWriterOptions options = RingOptions(4096);
    options.RoomWaitLimit = 60s;
    auto writer = BuildLogWriter({appender}, options);
    const Logger log = MakeLogger(writer, "T");
    std::atomic<bool> done{false};
    std::thread caller([&] {
        for (int i = 0; i < 3000; ++i) {
            log.info("R{}", i);
        }
        done.store(true);
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(done.load()) << "the ring and the queues hold fewer rows than that";
    const auto released = std::chrono::steady_clock::now();
    gate.Open();
    caller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
    writer->Flush(std::chrono::seconds(10));
    EXPECT_EQ(appender->Messages().size(), 3000U);
}

// A flush covers every ring, also when they hold more rows than the logger thread takes in one
// round: here the appender is held while four threads fill their rings.
TEST(ThreadRings, AFlushCoversEveryRowOfEveryRingEvenPastOneRound) {
    test::ProcessSettings settings;
    settings.AppenderQueueSize(16).StuckAfter(60s);
    auto appender = std::make_shared<RecordingAppender>();
    Gate gate;
    appender->WriteGate = &gate;
    auto writer = BuildLogWriter({appender}, RingOptions());
    const Logger log = MakeLogger(writer, "T");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 1000; ++i) {
                log.info("T{} R{}", t, i);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::thread opener([&gate] {
        std::this_thread::sleep_for(50ms);
        gate.Open();
    });
    writer->Flush(std::chrono::seconds(20));
    EXPECT_EQ(appender->Messages().size(), 4000U);
    opener.join();
}

// Appenders added between rows: the round that merges a row may have looked at the list of
// appenders before the addition and at the ring after the row. The row still reaches every
// appender added before it was logged, and a flush that returns has it written.
TEST(ThreadRings, ARowLoggedRightAfterAnAppenderIsAddedReachesItBeforeTheFlushReturns) {
    auto writer = BuildLogWriter({}, RingOptions());
    const Logger log = MakeLogger(writer, "T");
    int missed = 0;
    int rows = 0;
    const auto until = std::chrono::steady_clock::now() + 1s;
    // In batches, so that additions and rows follow each other faster than the rounds.
    while (rows < 2000 && std::chrono::steady_clock::now() < until) {
        std::vector<std::shared_ptr<RecordingAppender>> added;
        for (int i = 0; i < 20; ++i, ++rows) {
            added.push_back(std::make_shared<RecordingAppender>());
            writer->AddAppender(added.back());
            log.info("row {}", rows);
        }
        ASSERT_NO_THROW(writer->Flush(10s));
        const int first = rows - static_cast<int>(added.size());
        for (std::size_t i = 0; i < added.size(); ++i) {
            // Every row logged after the appender was added (rows still unmerged at its
            // addition may come along too).
            const std::vector<std::string> messages = added[i]->Messages();
            for (int row = first + static_cast<int>(i); row < rows; ++row) {
                if (std::count(messages.begin(), messages.end(), fmt::format("row {}", row)) != 1) {
                    ++missed;
                }
            }
            writer->DelAppender(added[i]);
        }
    }
    EXPECT_EQ(missed, 0) << "of " << rows << " rows";
}

// Threads that log flat out do not hold a flush: the rounds that finish it stop at the
// rows from before it, and it returns with every one of those written.
TEST(ThreadRings, AFlushReturnsWhileAnotherThreadLogsWithoutPause) {
    struct CountingAppender : RecordingAppender {
        void WriteLog(const TLogItem&) override { Rows.fetch_add(1, std::memory_order_relaxed); }
        std::atomic<std::int64_t> Rows{0};
    };
    auto appender = std::make_shared<CountingAppender>();
    auto writer = BuildLogWriter({appender}, RingOptions());
    const Logger log = MakeLogger(writer, "T");
    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> logged{0};
    std::vector<std::thread> busy;
    for (int t = 0; t < 4; ++t) {
        busy.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                log.info("busy {}", 1);
                logged.fetch_add(1, std::memory_order_release);
            }
        });
    }
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(20ms);
        const std::int64_t before = logged.load(std::memory_order_acquire);
        ASSERT_NO_THROW(writer->Flush(30s)) << "flush " << i;
        EXPECT_GE(appender->Rows.load(), before) << "flush " << i;
    }
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
}

// Every kind of record one after the other through the smallest ring, lap after lap: rows
// of fixed-size arguments (written inline), strings of every length, rate-limited rows (a
// skipped count in the payload), rows of the old interface (text) and rows with a field
// (an item). Each comes out whole and in order, whatever the path before it left of the lap.
TEST(ThreadRings, RecordsOfEveryKindLapTheSmallestRingWholeAndInOrder) {
    auto appender = std::make_shared<RecordingAppender>();
    auto writer = BuildLogWriter({appender}, RingOptions(4096));
    const Logger log = MakeLogger(writer, "LAP");
    constexpr int cRows = 6000;
    std::vector<std::string> expected;
    for (int i = 0; i < cRows; ++i) {
        const std::string text(static_cast<std::size_t>(i % 300), static_cast<char>('a' + i % 26));
        switch (i % 5) {
        case 0:
            QUILLON_INFO(log, "{} inline {} {}", i, i * 3, 0.5);
            expected.push_back(fmt::format("{} inline {} {}", i, i * 3, 0.5));
            break;
        case 1:
            log.info("{} string {}", i, text);
            expected.push_back(fmt::format("{} string {}", i, text));
            break;
        case 2:
            QUILLON_INFO_EVERY_N(log, 2, "{} limited", i);
            // Its site passes every other call: the 1st, 3rd, ... (i = 2, 12, 22, ...)
            if ((i / 5) % 2 == 0) {
                expected.push_back(fmt::format("{} limited", i) + (i == 2 ? "" : " [1 skipped]"));
            }
            break;
        case 3:
            writer->Info(std::to_string(i) + " text " + text, "LAP");
            expected.push_back(std::to_string(i) + " text " + text);
            break;
        default:
            log.info("{} field", i, Field("n", i));
            expected.push_back(fmt::format("{} field", i));
            break;
        }
    }
    writer->Flush(std::chrono::seconds(20));
    EXPECT_EQ(appender->Messages(), expected);
}

// ---------------------------------------------------------------------------------------------
// Threads that come and go

TEST(ThreadRings, ThreadsThatLogAndEndLoseNoRowAndLeaveNoRingBehind) {
    auto appender = std::make_shared<RecordingAppender>();
    auto writer = BuildLogWriter({appender}, RingOptions());
    const Logger log = MakeLogger(writer, "T");
    constexpr int cRounds = 50;
    constexpr int cThreads = 8;
    for (int round = 0; round < cRounds; ++round) {
        std::vector<std::thread> threads;
        for (int t = 0; t < cThreads; ++t) {
            // Each thread ends with rows still in its ring.
            threads.emplace_back([&log, round, t] {
                for (int i = 0; i < 100; ++i) {
                    log.info("{} {} {}", round, t, i);
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // Memory stays bounded: the ring of an ended thread goes once its rows are taken,
        // which the flush waits for.
        writer->Flush(std::chrono::seconds(10));
        EXPECT_EQ(RingCount(writer), 0U) << "round " << round;
    }
    writer.reset();
    EXPECT_EQ(appender->Messages().size(), static_cast<std::size_t>(cRounds * cThreads * 100));
}

// ---------------------------------------------------------------------------------------------
// Formatting on the logger thread gives the bytes of formatting on the caller

struct TCall {
    const char* Name;
    std::function<void(const Logger&)> Log;
};

TEST(DeferredFormatting, GivesTheSameTextAsFormattingOnTheCaller) {
    const std::string text = "a string";
    const char chars[] = "chars";
    const char* cString = "c string";
    const std::vector<TCall> calls = {
        {"ints", [](const Logger& l) { l.info("{} {} {} {}", -1, 2U, -3LL, 4ULL); }},
        {"small ints",
         [](const Logger& l) {
             l.info("{} {} {} {}", static_cast<signed char>(-5), static_cast<unsigned char>(6),
                    static_cast<short>(-7), static_cast<std::uint16_t>(8));
         }},
        {"widths", [](const Logger& l) { l.info("[{:>6}] [{:<6}] [{:^7}] [{:06}]", 1, 2, 3, -4); }},
        {"bases", [](const Logger& l) { l.info("{:x} {:#X} {:#o} {:#b}", 255, 255, 8, 5); }},
        {"floats",
         [](const Logger& l) {
             l.info("{} {:.3f} {:e} {:g} {:>10.2f}", 0.1, 3.14159, 1e-7F, 1e300, 2.5L);
         }},
        {"dynamic width", [](const Logger& l) { l.info("[{:>{}}] [{:.{}f}]", 7, 5, 1.23456, 2); }},
        {"positions", [](const Logger& l) { l.info("{1} {0} {1}", "a", "b"); }},
        {"bool and char", [](const Logger& l) { l.info("{} {} {:d}", true, 'x', 'y'); }},
        {"strings",
         [&](const Logger& l) {
             l.info("{} {} {} {} [{}]", text, std::string_view(text).substr(2), chars, cString,
                    std::string());
         }},
        {"string fields", [&](const Logger& l) { l.info("[{:>10}] [{:.3}]", text, cString); }},
        {"pointers",
         [](const Logger& l) {
             l.info("{} {}", static_cast<const void*>(nullptr), reinterpret_cast<void*>(0x1234));
         }},
        {"enum", [](const Logger& l) { l.info("colour {}", Colour::Green); }},
        {"deferred type",
         [](const Logger& l) {
             l.info("cost {}", Money{1234, "EUR"});
         }},
        {"caller type", [](const Logger& l) { l.info("at {:.1f}", Celsius{21.55}); }},
        {"a field", [](const Logger& l) { l.info("with {}", 1, Field("key", 2)); }},
        {"no arguments", [](const Logger& l) { l.info("plain {{braces}}"); }},
        {"long text", [](const Logger& l) { l.info("{}", std::string(10000, 'z')); }},
        {"macro", [](const Logger& l) { QUILLON_INFO(l, "m {} {:.2f} {}", 1, 2.0, "three"); }},
        // Formats of "{}" only over integers and strings are written without fmt's buffer.
        {"macro, plain integers",
         [](const Logger& l) {
             QUILLON_INFO(l, "{}{} {} {} {} {}", INT64_MIN, INT64_MAX, UINT64_MAX, -0, 7U,
                          static_cast<short>(-32768));
         }},
        {"macro, plain strings and escapes",
         [&](const Logger& l) {
             QUILLON_INFO(l, "{{{}}} }}{}{{ {} {}", text, std::string_view(), cString, "");
         }},
        {"macro, plain with no arguments", [](const Logger& l) { QUILLON_INFO(l, "{{}}"); }},
        {"macro, not plain: a char, a bool, a width",
         [](const Logger& l) { QUILLON_INFO(l, "{} {} {:3}", 'c', false, 4); }},
        {"skipped rows",
         [](const Logger& l) {
             static constexpr TSourceLocation site{"file.cpp", 1, "f"};
             l.log_compiled(TLogType::Info, site, 3, FMT_COMPILE("after {}"), "skips");
         }},
        {"runtime format", [](const Logger& l) { l.info(fmt::runtime("rt {} {}"), 1, "x"); }},
    };
    std::map<bool, std::vector<TLogItem>> results;
    for (const bool rings : {false, true}) {
        auto sink = std::make_shared<quillon::testing::TMemoryAppender>();
        auto writer =
            BuildLogWriter({sink}, RingOptions(rings ? TWriterOptions::cFrontEndRingBytes : 0));
        const Logger log = MakeLogger(writer, "FMT");
        for (const TCall& call : calls) {
            call.Log(log);
        }
        writer->Flush(std::chrono::seconds(10));
        results[rings] = sink->Items();
    }
    ASSERT_EQ(results[true].size(), results[false].size());
    for (std::size_t i = 0; i < results[true].size(); ++i) {
        const TLogItem& deferred = results[true][i];
        const TLogItem& caller = results[false][i];
        EXPECT_EQ(deferred.LogMessage(), caller.LogMessage()) << "row " << i;
        EXPECT_EQ(deferred.LogTag(), caller.LogTag());
        EXPECT_EQ(deferred.Fields().size(), caller.Fields().size());
        EXPECT_EQ(deferred.Source() == nullptr, caller.Source() == nullptr);
    }
    EXPECT_EQ(results[false].front().LogMessage(), "-1 2 -3 4");
    const auto plain =
        std::find_if(results[true].begin(), results[true].end(), [](const auto& aItem) {
            return aItem.LogMessage().starts_with("-9223372036854775808");
        });
    ASSERT_NE(plain, results[true].end());
    EXPECT_EQ(plain->LogMessage(),
              "-92233720368547758089223372036854775807 18446744073709551615 0 7 -32768");
}

// A formatter that raises on the logger thread costs its row its text, never the row or the
// rows after it.
TEST(DeferredFormatting, AFormatterThatRaisesOnTheLoggerThreadLeavesTheRowWithTheErrorNoted) {
    auto sink = std::make_shared<quillon::testing::TMemoryAppender>();
    auto writer = BuildLogWriter({sink}, RingOptions());
    const Logger log = MakeLogger(writer, "FMT");
    log.info("value {}", Unlucky{12});
    log.info("value {}", Unlucky{13});
    log.info("value {}", Unlucky{14});
    writer->Flush(std::chrono::seconds(10));
    const std::vector<std::string> rows = sink->Messages();
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], "value 12");
    EXPECT_NE(rows[1].find("[format error: unlucky value]"), std::string::npos) << rows[1];
    EXPECT_EQ(rows[2], "value 14");
}

} // namespace
} // namespace quillon
