/*
 * Tests the logging front end from the call to the stored row: formatting, call sites and fields,
 * level tests, rate limits, the backtrace and tag levels. Most tests build a writer over an
 * in-memory appender, log through a Logger, a macro or the writer's older methods, and compare
 * what the appender holds. Rows may still be queued when a log call returns, so the writer is
 * flushed before the appender is read. A few tests put their own appender or writer in place of
 * the library's, to pin down how the logger treats types it does not know.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/log/Log.h"
#include "quillon/testing/MemoryAppender.h"
#include "support/FakeTime.h"

namespace {

struct Point {
    int X;
    int Y;
};

/// A type whose formatter raises.
struct Unprintable {};

} // namespace

// Stands outside namespace quillon because a specialisation of an fmt template has to be declared
// in a namespace that encloses fmt.
template <>
struct fmt::formatter<Unprintable> {
    // Consumes nothing, so only a bare "{}" fits this type; any presentation after the colon is a
    // format error.
    constexpr auto parse(fmt::format_parse_context& aContext) { return aContext.begin(); }
    auto format(const Unprintable&, fmt::format_context& aContext) const {
        // The return below is never reached, but it gives auto its type: without it the function
        // would return void, which is no output iterator.
        throw std::runtime_error("cannot print this");
        return aContext.out();
    }
};

template <>
struct fmt::formatter<Point> {
    constexpr auto parse(fmt::format_parse_context& aContext) { return aContext.begin(); }
    auto format(const Point& aPoint, fmt::format_context& aContext) const {
        return fmt::format_to(aContext.out(), "({}, {})", aPoint.X, aPoint.Y);
    }
};

namespace quillon {
namespace {

using testing::FieldValue;
using testing::TMemoryAppender;

/// A writer over one in-memory appender, the way a user's test builds one.
struct Fixture {
    // aLevel is the writer's level only; the appender keeps its own default, and a row has to pass
    // both.
    explicit Fixture(TLogType aLevel = TLogType::Debug)
        : Sink(std::make_shared<TMemoryAppender>()),
          Writer(BuildLogWriter({Sink}, nullptr, aLevel)) {}

    // Flushes first, so that the rows logged before the call are in the appender when its items
    // are read.
    std::vector<TLogItem> Written() {
        Writer->Flush();
        return Sink->Items();
    }

    // Has to stay declared before Writer: members are initialised in declaration order, and
    // Writer's initialiser uses Sink.
    std::shared_ptr<TMemoryAppender> Sink;
    std::shared_ptr<ILogWriter> Writer;
};

TEST(Logger, FormatsWithFmtAndCustomTypes) {
    Fixture f;
    Logger net = MakeLogger(f.Writer, "NET");
    Logger copy = net; // copies share the writer and tag
    net.info("{} items in {}", 42, "cache");
    copy.warn("at {} {:>5.1f}", Point{1, 2}, 3.14159);
    net.debug("no arguments");
    const auto items = f.Written();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].LogMessage(), "42 items in cache");
    EXPECT_EQ(items[0].LogTag(), "NET");
    EXPECT_EQ(items[0].LogType(), TLogType::Info);
    // Of the three spaces one comes from the format and two from padding "3.1" to a width of 5.
    EXPECT_EQ(items[1].LogMessage(), "at (1, 2)   3.1");
    EXPECT_EQ(items[1].LogType(), TLogType::Warning);
    EXPECT_EQ(items[2].LogMessage(), "no arguments");
    EXPECT_EQ(items[0].Source(), nullptr) << "only the macros know the call site";
    EXPECT_EQ(copy.tag(), "NET");
}

TEST(Logger, FormatErrorsAtRunTimeWriteTheRowWithTheErrorNoted) {
    Fixture f;
    Logger log = MakeLogger(f.Writer, "T");
    const std::string bad = "{:d}";
    // fmt::runtime takes the format past the compile-time check, which would refuse this one. The
    // log call must not throw; the row carries the raw format and the error instead of the
    // formatted text.
    log.info(fmt::runtime(bad), "text");
    log.info(fmt::runtime("{} {}"), 1);
    QUILLON_WARN(log, "at {}", Unprintable{}); // a formatter that raises, through a macro
    // A correct run-time format, here from a temporary string, comes out as usual after the
    // failures before it.
    log.info(fmt::runtime(std::string("{}+{}")), 1, 2);
    const auto items = f.Written();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_TRUE(items[0].LogMessage().starts_with("{:d} [format error: ")) << items[0].LogMessage();
    EXPECT_EQ(items[1].LogMessage(), "{} {} [format error: argument not found]");
    EXPECT_EQ(items[2].LogMessage(), "at {} [format error: cannot print this]");
    EXPECT_EQ(items[2].LogType(), TLogType::Warning);
    ASSERT_NE(items[2].Source(), nullptr) << "the call site is kept";
    EXPECT_EQ(items[3].LogMessage(), "1+2");
}

TEST(Logger, MacrosCarrySourceLocationAndFields) {
    Fixture f;
    Logger log = MakeLogger(f.Writer, "SHOP");
    // Must stay directly above the macro call: a line put between them would shift the expected
    // number.
    const int line = __LINE__ + 1;
    QUILLON_INFO(log, "order {} paid", 42, Field("order", 42), Field("who", "ann \"x\""),
                 Field("ok", true), Field("eur", 9.5));
    QUILLON_ERROR(log, "plain");
    const auto items = f.Written();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].LogMessage(), "order 42 paid");
    ASSERT_NE(items[0].Source(), nullptr);
    // A call over several lines: g++ names its first line, clang++ its last.
    EXPECT_GE(items[0].Source()->Line, static_cast<std::uint32_t>(line));
    EXPECT_LE(items[0].Source()->Line, static_cast<std::uint32_t>(line + 1));
    EXPECT_NE(std::string(items[0].Source()->File).find("test_logger.cpp"), std::string::npos);
    // TEST puts its body into a member function named TestBody, and that is the name the macro
    // picks up.
    EXPECT_STREQ(items[0].Source()->Function, "TestBody");
    ASSERT_EQ(items[0].Fields().size(), 4u);
    EXPECT_EQ(items[0].Fields()[0].Kind, TLogField::TKind::Number);
    // The value is held as it was given, with its quotes unescaped.
    EXPECT_EQ(FieldValue(items[0], "who"), "ann \"x\"");
    EXPECT_EQ(items[0].Fields()[1].Kind, TLogField::TKind::Text);
    EXPECT_EQ(FieldValue(items[0], "ok"), "true");
    EXPECT_EQ(items[0].Fields()[2].Kind, TLogField::TKind::Bool);
    EXPECT_EQ(FieldValue(items[0], "eur"), "9.5");
    EXPECT_FALSE(FieldValue(items[0], "none"));
    ASSERT_NE(items[1].Source(), nullptr);
    EXPECT_TRUE(items[1].Fields().empty());
    // A copy of the item shares its extras.
    const std::unique_ptr<TLogItem> clone = items[0].Clone();
    // Equal addresses, not just equal contents, show that the fields were not copied.
    EXPECT_EQ(clone->Fields().data(), items[0].Fields().data());
    EXPECT_EQ(clone->Source()->Line, items[0].Source()->Line);
}

int gEvaluated = 0;
// Returns the running count, so the text of a written row also tells how often the arguments were
// evaluated.
int Expensive() {
    return ++gEvaluated;
}

TEST(Logger, LevelTestCountsWriterTagAndAppendersAndSkipsArguments) {
    Fixture f(TLogType::Info);
    Logger log = MakeLogger(f.Writer, "NET");
    Logger db = MakeLogger(f.Writer, "DB");
    // The counter is global; the reset lets the test be repeated within one process.
    gEvaluated = 0;
    QUILLON_DEBUG(log, "{}", Expensive());
    EXPECT_EQ(gEvaluated, 0) << "a dropped row's arguments are not evaluated";
    EXPECT_FALSE(log.should_log(TLogType::Debug));
    EXPECT_TRUE(log.should_log(TLogType::Info));

    f.Writer->SetTagLogLevel("NET", TLogType::Debug); // the tag's own level wins
    EXPECT_TRUE(log.should_log(TLogType::Debug));
    EXPECT_FALSE(db.should_log(TLogType::Debug));
    QUILLON_DEBUG(log, "{}", Expensive());
    EXPECT_EQ(gEvaluated, 1);

    // The appender's level counts as well: NET stands at Debug, yet Info is refused because the
    // only appender starts at Warning.
    f.Sink->SetLogLevel(TLogType::Warning); // no appender wants Info any more
    EXPECT_FALSE(log.should_log(TLogType::Info));
    EXPECT_TRUE(log.should_log(TLogType::Warning));
    // Opens the appender again, so that the checks below depend on the writer and tag levels
    // alone.
    f.Sink->SetLogLevel(TLogType::Debug);

    // The join completes the change before the checks, so they need no waiting.
    std::thread([&] { f.Writer->SetLogLevel(TLogType::Error); }).join();
    EXPECT_EQ(f.Writer->GetLogLevel(), TLogType::Error);
    EXPECT_FALSE(db.should_log(TLogType::Warning)) << "a change from another thread is seen";
    EXPECT_TRUE(log.should_log(TLogType::Debug)) << "NET keeps its own level";
    // The old interface follows the writer's new level too.
    f.Writer->Warn("old dropped", "DB");
    f.Writer->Error("old kept", "DB");
    const auto messages = [&] {
        f.Writer->Flush();
        return f.Sink->Messages();
    }();
    // "1" is the Debug row written once NET had its own level. DB has none, so the writer's Error
    // applies to it and the old Warn call is dropped.
    EXPECT_EQ(messages, (std::vector<std::string>{"1", "old kept"}));
}

TEST(Logger, AppenderAddedOrRemovedChangesTheLevelTest) {
    auto quiet = std::make_shared<TMemoryAppender>();
    quiet->SetLogLevel(TLogType::Error);
    auto writer = BuildLogWriter({quiet});
    Logger log = MakeLogger(writer, "T");
    EXPECT_FALSE(log.should_log(TLogType::Info));
    auto chatty = std::make_shared<TMemoryAppender>();
    // The new appender keeps its default level. One appender that takes Debug is enough for the
    // test to pass, although the other still wants Error only.
    writer->AddAppender(chatty);
    EXPECT_TRUE(log.should_log(TLogType::Debug));
    writer->DelAppender(chatty);
    EXPECT_FALSE(log.should_log(TLogType::Warning));
    chatty->SetLogLevel(TLogType::Debug); // no longer this writer's: no effect
    EXPECT_FALSE(log.should_log(TLogType::Warning));
}

/// An appender that is not a TQuillonAppenderBase: its level may change unannounced.
class PlainAppender : public ILogAppender {
public:
    void Setup() override {}
    void WriteLog(const TLogItem&) override {}
    void TearDown() override {}
    void SetLogLevel(TLogType aLevel) override { fLevel = aLevel; }
    TLogType GetLogLevel() const override { return fLevel; }
    void TryToRestart(bool& Restarted) override { Restarted = true; }
    void SetLastErrorTimeStamp(TDateTime) override {}
    TDateTime GetLastErrorTimeStamp() const override { return 0; }

private:
    // Atomic because the level may be set on one thread and read on another. It starts at Error,
    // so a lower level that passes shows that this value was not relied on.
    std::atomic<TLogType> fLevel{TLogType::Error};
};

TEST(Logger, AnAppenderThatCannotAnnounceItsLevelCountsAsTakingEveryLevel) {
    auto plain = std::make_shared<PlainAppender>();
    // The writer is opened down to Trace, as its own level would otherwise refuse the row whatever
    // the appender counts as.
    auto writer = BuildLogWriter({plain}, nullptr, TLogType::Trace);
    EXPECT_TRUE(MakeLogger(writer, "T").should_log(TLogType::Trace));
}

TEST(Logger, TraceAndCriticalRowsPassWhereTheLevelsLetThem) {
    Fixture f(TLogType::Trace);
    Logger log = MakeLogger(f.Writer, "T");
    log.trace("dropped: the appender takes Debug and above");
    f.Sink->SetLogLevel(TLogType::Trace);
    log.trace("t{}", 1);
    QUILLON_TRACE(log, "t{}", 2);
    log.critical("c{}", 1);
    QUILLON_CRITICAL(log, "c{}", 2);
    // Rows accepted before the switch still arrive: c1 and c2 are expected below although nothing
    // was flushed yet.
    f.Writer->SetLogLevel(TLogType::Off);
    EXPECT_FALSE(log.should_log(TLogType::Critical)) << "Off lets no row through";
    log.critical("dropped: the writer is off");
    std::vector<std::string> rows;
    for (const TLogItem& item : f.Written()) {
        rows.push_back(std::string(item.LogTypeAsString()) + " " + item.LogMessage());
    }
    EXPECT_EQ(rows,
              (std::vector<std::string>{"TRACE t1", "TRACE t2", "CRITICAL c1", "CRITICAL c2"}));
}

/// A writer of the user's own: the logger hands it formatted messages.
class ForwardingWriter : public ILogWriter {
public:
    std::vector<std::string> Rows;
    std::vector<std::string> GetAppendersClassNames() const override { return {}; }
    std::shared_ptr<ILogAppender> GetAppenders(int) const override { return nullptr; }
    void AddAppender(std::shared_ptr<ILogAppender>) override {}
    void DelAppender(const std::shared_ptr<ILogAppender>&) override {}
    int AppendersCount() const override { return 0; }
    // The only log method here that records, so a row handed over by another one would be missing
    // from Rows. The type is kept as its number: a warning tagged OWN reads "2 OWN ...".
    void Log(TLogType aType, std::string_view aMessage, std::string_view aTag) override {
        Rows.push_back(std::to_string(static_cast<int>(aType)) + " " + std::string(aTag) + " " +
                       std::string(aMessage));
    }
    void Debug(std::string_view, std::string_view) override {}
    void Debug(std::string_view, TParams, std::string_view) override {}
    void DebugFmt(std::string_view, TParams, std::string_view) override {}
    void Info(std::string_view, std::string_view) override {}
    void Info(std::string_view, TParams, std::string_view) override {}
    void InfoFmt(std::string_view, TParams, std::string_view) override {}
    void Warn(std::string_view, std::string_view) override {}
    void Warn(std::string_view, TParams, std::string_view) override {}
    void WarnFmt(std::string_view, TParams, std::string_view) override {}
    void Error(std::string_view, std::string_view) override {}
    void Error(std::string_view, TParams, std::string_view) override {}
    void ErrorFmt(std::string_view, TParams, std::string_view) override {}
    void Log(TLogType, std::string_view, TParams, std::string_view) override {}
    void LogFmt(TLogType, std::string_view, TParams, std::string_view) override {}
    void Flush(std::chrono::milliseconds) override {}
    void SetTagLogLevel(std::string_view, TLogType) override {}
    void SetLogLevel(TLogType) override {}
    // Low enough for the rows that the test below logs.
    TLogType GetLogLevel() const override { return TLogType::Debug; }
};

TEST(Logger, OverAnotherWriterHandsOverTheMessage) {
    auto writer = std::make_shared<ForwardingWriter>();
    Logger log = MakeLogger(writer, "OWN");
    // The field does not reach the row, since Log has no parameter for it; the message is
    // unaffected.
    QUILLON_WARN(log, "{} + {}", 1, 2, Field("dropped", true));
    QUILLON_INFO_EVERY_N(log, 1, "again");
    log.error(fmt::runtime("{:d}"), "x");
    // Read without a flush: the logger has to call Log before its own call returns.
    EXPECT_EQ(writer->Rows,
              (std::vector<std::string>{"2 OWN 1 + 2", "1 OWN again",
                                        "3 OWN {:d} [format error: invalid type specifier]"}));
}

TEST(Logger, FindsTheDoorOfEveryWriterTheLibraryBuiltAndOfNoOther) {
    // More writers than one block of door slots holds; then half of them released, so that
    // their slots are taken again by the next ones.
    std::vector<std::shared_ptr<ILogWriter>> writers;
    for (int i = 0; i < 70; ++i) {
        writers.push_back(BuildLogWriter({}));
    }
    // Releases the 35 oldest writers and keeps the 35 newest; the next loop brings the number back
    // to 70, with reused slots beside ones held throughout.
    writers.erase(writers.begin(), writers.begin() + 35);
    for (int i = 0; i < 35; ++i) {
        writers.push_back(BuildLogWriter({}));
    }
    for (const auto& writer : writers) {
        ASSERT_NE(RowSinkOf(*writer), nullptr);
        // The cast gives the true answer to compare with: a slot still pointing to a released
        // writer would differ from it.
        EXPECT_EQ(RowSinkOf(*writer), dynamic_cast<IRowSink*>(writer.get()));
    }
    ForwardingWriter own;
    EXPECT_EQ(RowSinkOf(own), nullptr);
    SubmitFault(own, TFaultReport{TFaultKind::Notice, {}, "nowhere to go", 1}); // no effect
    EXPECT_TRUE(own.Rows.empty());
}

TEST(Logger, DefaultLoggerWritesNothing) {
    // Has no writer, so the level test fails even for Error and the calls below return without
    // effect.
    Logger none;
    EXPECT_FALSE(none.should_log(TLogType::Error));
    none.error("nowhere {}", 1);
    QUILLON_ERROR(none, "nowhere");
    EXPECT_EQ(none.tag(), "");
    // A null writer is refused here instead of yielding a silent logger like the one above.
    EXPECT_THROW(MakeLogger(nullptr, "T"), std::invalid_argument);
}

TEST(RateLimit, EveryNWritesFirstOfEachRunAndSaysHowManyWereSkipped) {
    Fixture f;
    Logger log = MakeLogger(f.Writer, "T");
    for (int i = 0; i < 7; ++i) {
        // Of the calls 0 to 6, numbers 0, 3 and 6 pass. Row 3 reports calls 1 and 2 as skipped,
        // row 6 reports 4 and 5, and row 0 has nothing to report.
        QUILLON_INFO_EVERY_N(log, 3, "row {}", i);
        QUILLON_DEBUG_EVERY_N(log, 1, "each {}", i); // a site of its own
    }
    std::vector<std::string> limited;
    // The comma operator runs the flush before the messages are read. The rows of both sites are
    // mixed, hence the filter on "row".
    for (const auto& message : (f.Writer->Flush(), f.Sink->Messages())) {
        if (message.rfind("row", 0) == 0) {
            limited.push_back(message);
        }
    }
    EXPECT_EQ(limited,
              (std::vector<std::string>{"row 0", "row 3 [2 skipped]", "row 6 [2 skipped]"}));
    // Three limited rows plus all seven of the other site, whose run length of 1 skips nothing.
    EXPECT_EQ(f.Sink->Count(), 10u);
}

TEST(RateLimit, EveryPeriodOnTheLibraryClock) {
    // Replaces the library clock, so that time moves only through Advance and the limits can be
    // met to the millisecond.
    test::FakeTime time(test::FakeTime::Clock::Fake);
    detail::TEvery site;
    // Starts at a value that Pass has to overwrite; otherwise the 0 expected below could be a
    // leftover.
    std::uint64_t skipped = 99;
    EXPECT_TRUE(site.Pass(std::chrono::seconds(1), skipped));
    EXPECT_EQ(skipped, 0u);
    EXPECT_FALSE(site.Pass(std::chrono::seconds(1), skipped));
    EXPECT_FALSE(site.Pass(std::chrono::seconds(1), skipped));
    time.Advance(std::chrono::milliseconds(999));
    EXPECT_FALSE(site.Pass(std::chrono::seconds(1), skipped));
    // Reaches exactly one second after the first pass, so the end of the period counts as passed.
    // The refusal at 999 ms did not restart the period.
    time.Advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(site.Pass(std::chrono::seconds(1), skipped));
    // Two refusals at the start and one at 999 ms.
    EXPECT_EQ(skipped, 3u);
}

TEST(RateLimit, EveryPeriodThroughTheMacro) {
    Fixture f;
    Logger log = MakeLogger(f.Writer, "T");
    // The loop ends long before the hour does, so only the first call passes; the four skipped
    // ones go unmentioned, as no later row carries their number.
    for (int i = 0; i < 5; ++i) {
        QUILLON_WARN_EVERY(log, std::chrono::hours(1), "burst {}", i);
    }
    EXPECT_EQ((f.Writer->Flush(), f.Sink->Messages()), (std::vector<std::string>{"burst 0"}));
}

TEST(Backtrace, RingIsWrittenInOrderBeforeAnError) {
    Fixture f(TLogType::Info);
    // The ring holds three rows. Steps 0 to 4 are below the writer's Info level and go into it, so
    // steps 0 and 1 are pushed out by 3 and 4.
    Logger log = MakeLogger(f.Writer, "BT", TLoggerOptions{.Backtrace = 3});
    for (int i = 0; i < 5; ++i) {
        QUILLON_DEBUG(log, "step {}", i);
    }
    log.info("visible");
    QUILLON_ERROR(log, "failed", Field("code", 7));
    log.debug("after");
    const auto items = f.Written();
    std::vector<std::string> messages;
    for (const auto& item : items) {
        messages.push_back(item.LogMessage());
    }
    // "visible" comes first because it was written at once, while the steps waited for the error.
    EXPECT_EQ(messages,
              (std::vector<std::string>{"visible", "[backtrace] step 2", "[backtrace] step 3",
                                        "[backtrace] step 4", "failed"}));
    // The kept rows retain their own type and call site, and are written although the writer's
    // level is Info.
    EXPECT_EQ(items[1].LogType(), TLogType::Debug);
    ASSERT_NE(items[1].Source(), nullptr);
    EXPECT_EQ(FieldValue(items[4], "code"), "7");
    // "after" is missing from the five rows above: it came after the error and stays in the ring
    // until asked for.
    log.dump_backtrace();
    EXPECT_EQ((f.Writer->Flush(), f.Sink->Messages().back()), "[backtrace] after");
}

TEST(TagLevels, OldInterfaceFollowsChangesAcrossMoreWritersThanAThreadCaches) {
    std::vector<Fixture> writers(6);
    const auto logWarnings = [&] {
        for (auto& f : writers) {
            f.Writer->Warn("w", "T");
        }
    };
    // In the first round the even writers drop the warning and the odd ones take it.
    for (std::size_t i = 0; i < writers.size(); ++i) {
        writers[i].Writer->SetTagLogLevel("T", i % 2 == 0 ? TLogType::Error : TLogType::Debug);
    }
    logWarnings();
    // The levels change on another thread, so the logging thread has to notice by itself that what
    // it remembers is out of date. In the second round all writers take the warning.
    std::thread([&] {
        for (auto& f : writers) {
            f.Writer->SetTagLogLevel("T", TLogType::Warning);
        }
    }).join();
    logWarnings();
    for (std::size_t i = 0; i < writers.size(); ++i) {
        writers[i].Writer->Flush();
        // Even writers took only the second round, odd ones both.
        EXPECT_EQ(writers[i].Sink->Count(), i % 2 == 0 ? 1u : 2u) << "writer " << i;
    }
}

TEST(TagLevels, ChangedWhileEightThreadsLog) {
    Fixture f(TLogType::Warning);
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Logger log = MakeLogger(f.Writer, t % 2 == 0 ? "EVEN" : "ODD");
            for (int i = 0; !stop.load(); ++i) {
                // Counts a thread as started once it has 100 rounds behind it, so the level
                // changes below meet eight threads that are already logging.
                if (i == 100) {
                    started.fetch_add(1);
                }
                if (log.should_log(TLogType::Debug)) {
                    written.fetch_add(1);
                }
                QUILLON_DEBUG(log, "{} {}", t, i);
                f.Writer->Debug("old", t % 2 == 0 ? "EVEN" : "ODD");
                // Gives up the processor after a while, so that the thread changing the levels
                // gets its turn.
                if (i > 2000) {
                    std::this_thread::yield();
                }
            }
        });
    }
    while (started.load() < 8) {
        std::this_thread::yield();
    }
    for (int round = 0; round < 2000; ++round) {
        // Over four rounds EVEN goes to Debug, ODD to Debug, EVEN to Error, ODD to Error. The
        // writer's own level never drops to Debug, so Debug rows pass through a tag level alone.
        f.Writer->SetTagLogLevel(round % 2 == 0 ? "EVEN" : "ODD",
                                 round % 4 < 2 ? TLogType::Debug : TLogType::Error);
        // Seven further tags, OTHER0 to OTHER6, make the set of tag levels grow and change while
        // the threads look up theirs.
        f.Writer->SetTagLogLevel("OTHER" + std::to_string(round % 7), TLogType::Info);
        f.Writer->SetLogLevel(round % 3 == 0 ? TLogType::Info : TLogType::Warning);
    }
    // Set while the threads are still running; the check below must hold without stopping them
    // first.
    f.Writer->SetTagLogLevel("EVEN", TLogType::Error);
    f.Writer->SetTagLogLevel("ODD", TLogType::Error);
    f.Writer->Flush();
    // Every thread sees the final levels: nothing below Error passes any more.
    Logger even = MakeLogger(f.Writer, "EVEN");
    EXPECT_FALSE(even.should_log(TLogType::Warning));
    stop = true;
    // Joined before the sink is emptied: a thread still running could add a row after the Clear.
    for (auto& thread : threads) {
        thread.join();
    }
    // Rows the threads queued before they stopped must land before the sink is emptied.
    f.Writer->Flush();
    f.Sink->Clear();
    // Tries both tags through the macro and the old interface; Debug and Warning are both below
    // Error, so the sink has to stay empty.
    for (int t = 0; t < 2; ++t) {
        Logger log = MakeLogger(f.Writer, t == 0 ? "EVEN" : "ODD");
        QUILLON_DEBUG(log, "late");
        f.Writer->Warn("late old", t == 0 ? "EVEN" : "ODD");
    }
    EXPECT_EQ((f.Writer->Flush(), f.Sink->Count()), 0u);
    // Keeps the test from passing idly: at least once a thread must have seen Debug open.
    EXPECT_GT(written.load(), 0);
}

} // namespace
} // namespace quillon
