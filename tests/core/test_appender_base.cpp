/*
 * Checks how the appender base turns a log item into a row and how a change of level reaches its
 * watchers. Most tests build a small subclass with a layout, call Setup, and compare FormatLog
 * with exact text; Setup comes first because without it the time stamp has no date format. Time
 * stamps are also compared with the platform's own date formatting over many moments. The last
 * test uses a memory appender and counts what each watcher is told.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LevelWatch.h"
#include "quillon/testing/MemoryAppender.h"

namespace quillon {
namespace {

/// The base with the two abstract operations filled in, rendering only.
class RowAppender : public TQuillonAppenderBase {
public:
    using TQuillonAppenderBase::TimeStampText;
    using TQuillonAppenderBase::TQuillonAppenderBase;
    // Nothing is written: the tests call FormatLog themselves and look at the row it returns.
    void WriteLog(const TLogItem&) override {}
    void TearDown() override {}
};

// The day is always 5 March; only the year and the time of day vary.
TDateTime At(int aHour, int aMinute, int aSecond, int aMs, int aYear = 2024) {
    return platform::EncodeDateTime(aYear, 3, 5, aHour, aMinute, aSecond, aMs);
}

TEST(AppenderBase, DefaultLayoutRendersTheReferenceRowsByteForByte) {
    RowAppender appender{std::string(DEFAULT_LOG_FORMAT)};
    appender.Setup();
    struct Case {
        TLogItem Item;
        std::string Row;
    };
    // The id is padded to 8 and the level to 10 characters, but a longer id such as 123456789 is
    // not cut. Ids print as signed 32-bit numbers, so 0x80000000 gives -2147483648. The stamp
    // itself ends with a space unless the time is exactly midnight, which is why only the second
    // row has a single space before [TID.
    const Case cases[] = {
        {TLogItem(TLogType::Warning, "Disk almost full", "STORAGE", At(14, 7, 9, 45), 5148),
         "2024-03-05 14:07:09:045  [TID 5148    ][WARNING   ] Disk almost full [STORAGE]"},
        {TLogItem(TLogType::Debug, "This is debug message Nr. 7", "", At(0, 0, 0, 0), 12),
         "2024-03-05 00:00:00:000 [TID 12      ][DEBUG     ] This is debug message Nr. 7 []"},
        {TLogItem(TLogType::Info, "i", "T", At(0, 0, 0, 1), 123456789),
         "2024-03-05 00:00:00:001  [TID 123456789][INFO      ] i [T]"},
        {TLogItem(TLogType::Error, "e", "T", At(23, 59, 59, 999, 999), 0x80000000u),
         "0999-03-05 23:59:59:999  [TID -2147483648][ERROR     ] e [T]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appender.FormatLog(c.Item), c.Row);
    }
    // The sum is 25 for the stamp and its two spaces, 14 for the id, 12 for the level, and 27 for
    // the message and tag with their spaces.
    EXPECT_EQ(appender.FormatLog(cases[0].Item).size(), 78u);
}

TEST(AppenderBase, LayoutArgumentsAndTheirErrors) {
    // The id has all 32 bits set, so the three integer conversions give visibly different texts:
    // 4294967295, -1 and FFFFFFFF.
    TLogItem item(TLogType::Info, std::string(5000, 'x'), "T", At(14, 7, 9, 45), 4294967295u);
    struct Case {
        const char* Layout;
        const char* Row; // nullptr: raises EConvertError
    };
    // Argument 0 is the stamp, 1 the id, 2 the level, 3 the message and 4 the tag, so %5 is past
    // the end. A precision cuts a text: INFO with .3 becomes INF.
    const Case cases[] = {
        {"%1:u %1:d %1:x", "4294967295 -1 FFFFFFFF"},
        {"", ""},
        {"[%4:s] 50%% %2:.3s", "[T] 50% INF"},
        {"%4:s %1:", "T "}, // a specifier without a letter ends the row
        {"%4:s %", "T "},   // a lone percent sign at the end is dropped
        {"%1:s", nullptr},  // text conversion on the thread id
        {"%2:d", nullptr},  // integer conversion on a text
        {"%5:s", nullptr},  // past the last argument
        {"%4:q", nullptr},  // unknown letter
    };
    for (const auto& c : cases) {
        RowAppender appender(c.Layout);
        appender.Setup();
        if (c.Row) {
            EXPECT_EQ(appender.FormatLog(item), c.Row) << c.Layout;
        } else {
            EXPECT_THROW(appender.FormatLog(item), platform::EConvertError) << c.Layout;
        }
    }
    RowAppender whole("%3:s");
    whole.Setup();
    EXPECT_EQ(whole.FormatLog(item).size(), 5000u) << "long messages are rendered whole";
}

TEST(AppenderBase, RowsBeforeSetupHaveAnEmptyStampAndInvalidLevelsRaise) {
    RowAppender appender("<%0:s>");
    // Setup is left out on purpose. The date part is empty then, and only the space that comes
    // before a time other than midnight remains; at midnight even that is gone.
    EXPECT_EQ(appender.FormatLog(TLogItem(TLogType::Info, "", "", At(14, 7, 9, 45), 1)), "< >");
    EXPECT_EQ(appender.FormatLog(TLogItem(TLogType::Info, "", "", At(0, 0, 0, 0), 1)), "<>");
    EXPECT_EQ(appender.TimeStampText(At(0, 0, 0, 0)), "");
    RowAppender levels("%2:s");
    // Off is a threshold and not the level of a row, so rendering it raises.
    EXPECT_THROW(levels.FormatLog(TLogItem(TLogType::Off, "", "", 0, 1)), EQuillon);
}

TEST(AppenderBase, TimeStampsOfOneSecondRenderAsTheFullPatternDoes) {
    RowAppender appender("");
    appender.Setup();
    const TFormatSettings settings = GetDefaultFormatSettings();
    // Moments around second, day and year boundaries, sub-millisecond rounding included, and
    // back and forth in time so that the once-a-second text is renewed both ways.
    std::vector<TDateTime> moments;
    for (TDateTime base : {At(0, 0, 0, 0), At(23, 59, 59, 999), At(12, 0, 0, 0, 1),
                           platform::EncodeDateTime(2025, 1, 1, 0, 0, 0, 0)}) {
        // Offsets in milliseconds: 0.4999 and 0.5 lie on either side of a rounding step, and 999.6
        // is nearer to the next full second than to 999, so rounding can carry into the second,
        // the day or the year.
        for (double ms : {-1.5, -1.0, -0.5, -0.4999, 0.0, 0.4999, 0.5, 1.0, 999.4, 999.6}) {
            // A TDateTime counts days, and a day has 86400000 milliseconds.
            moments.push_back(base + ms / 86400000.0);
        }
    }
    // The seed is fixed, so each run checks the same moments and a failure can be repeated. The
    // unsigned product simply wraps at 64 bits.
    std::uint64_t seed = 42;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        // The upper 53 bits divided by 2^53 give a fraction from 0 up to but not including 1,
        // which a double holds exactly. Times 80000 days that spreads the moments over about 219
        // years, in no order.
        moments.push_back(static_cast<double>(seed >> 11) / static_cast<double>(1ULL << 53) *
                          80000.0);
    }
    for (TDateTime moment : moments) {
        std::string expected;
        platform::DateTimeToString(expected, "", moment, settings);
        // Seventeen digits are enough to get the very same double back from a failure message.
        ASSERT_EQ(appender.TimeStampText(moment), expected) << std::setprecision(17) << moment;
    }
}

TEST(AppenderBase, RowCallbackReplacesTheLayout) {
    // Argument 9 does not exist, so rendering this layout would raise; a row that comes back
    // proves that the callback ran instead.
    RowAppender appender("%9:d never used");
    appender.Setup();
    TLogItem item(TLogType::Info, "msg", "T", At(1, 2, 3, 4), 1);
    appender.OnLogRow = [](const TLogItem& aItem, std::string& aRow) {
        EXPECT_TRUE(aRow.empty());
        aRow = "custom " + aItem.LogMessage();
    };
    EXPECT_EQ(appender.FormatLog(item), "custom msg");
    // A callback that leaves the row alone gives an empty row, with no return to the layout.
    appender.OnLogRow = [](const TLogItem&, std::string&) {};
    EXPECT_EQ(appender.FormatLog(item), "");
    appender.OnLogRow = [](const TLogItem&, std::string&) { throw std::logic_error("cb"); };
    EXPECT_THROW(appender.FormatLog(item), std::logic_error);
}

TEST(AppenderBase, StateDefaultsAndTheBaseNeverRestarts) {
    RowAppender appender("");
    EXPECT_EQ(appender.GetLogLevel(), TLogType::Debug);
    EXPECT_EQ(appender.GetLastErrorTimeStamp(), 0.0);
    appender.SetLogLevel(TLogType::Error);
    appender.SetLastErrorTimeStamp(123.5);
    EXPECT_EQ(appender.GetLogLevel(), TLogType::Error);
    EXPECT_EQ(appender.GetLastErrorTimeStamp(), 123.5);
    // It starts as true so that the check fails if the base leaves the flag untouched.
    bool restarted = true;
    appender.TryToRestart(restarted);
    EXPECT_FALSE(restarted);
    const TFormatSettings settings = GetDefaultFormatSettings();
    EXPECT_EQ(settings.DateSeparator, '-');
    EXPECT_EQ(settings.TimeSeparator, ':');
    // The short date format already holds the whole time, and the long time format is empty. That
    // is where the trailing space of a stamp comes from: the separator is written with no time
    // text after it.
    EXPECT_EQ(settings.ShortDateFormat, "YYYY-MM-DD HH:NN:SS:ZZZ");
    EXPECT_EQ(settings.ShortTimeFormat, "HH:NN:SS");
    EXPECT_TRUE(settings.LongTimeFormat.empty());
}

/// Counts the level changes it is told of.
class CountingWatcher : public ILevelWatcher {
public:
    int Told = 0;
    void AppenderLevelChanged() override { ++Told; }
};

TEST(AppenderBase, ALevelChangeTellsEveryLiveWatcherOnceAndSkipsThoseGoneOrRemoved) {
    testing::TMemoryAppender appender;
    TAppenderLevelWatch* watch = TAppenderLevelWatch::Of(appender);
    ASSERT_NE(watch, nullptr);
    auto first = std::make_shared<CountingWatcher>();
    auto second = std::make_shared<CountingWatcher>();
    auto gone = std::make_shared<CountingWatcher>();
    watch->Add(first);
    watch->Add(second);
    watch->Add(gone);
    // This drops the test's only reference while the entry is still registered, so the next change
    // has to pass over it.
    gone.reset();
    appender.SetLogLevel(TLogType::Warning);
    EXPECT_EQ(first->Told, 1);
    EXPECT_EQ(second->Told, 1);
    // Removal goes by the object's address. The other watcher must still hear of the next change.
    watch->Remove(first.get());
    appender.SetLogLevel(TLogType::Error);
    EXPECT_EQ(first->Told, 1) << "removed: told no more";
    EXPECT_EQ(second->Told, 2);

    /// An appender of the program's own, not built on the base: nothing tells its changes.
    class Plain : public ILogAppender {
    public:
        void Setup() override {}
        void WriteLog(const TLogItem&) override {}
        void TearDown() override {}
        void SetLogLevel(TLogType) override {}
        TLogType GetLogLevel() const override { return TLogType::Debug; }
        void TryToRestart(bool& Restarted) override { Restarted = true; }
        void SetLastErrorTimeStamp(TDateTime) override {}
        TDateTime GetLastErrorTimeStamp() const override { return 0; }
    } plain;
    // An appender that is not built on the base has no watch, so callers must expect null here or
    // ask Watchable first.
    EXPECT_EQ(TAppenderLevelWatch::Of(plain), nullptr);
    EXPECT_FALSE(TAppenderLevelWatch::Watchable(plain));
    EXPECT_TRUE(TAppenderLevelWatch::Watchable(appender));
}

} // namespace
} // namespace quillon
