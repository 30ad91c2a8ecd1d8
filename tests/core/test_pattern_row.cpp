// Row patterns: every flag against the row it must give, widths, UTC, sub-millisecond stamps,
// and the reasons a bad pattern is refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "quillon/platform/Process.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/testing/MemoryAppender.h"

using namespace std::literals;

namespace quillon {
namespace {

// 2027-01-05 14:07:09.045123456 at +01:00, i.e. 13:07:09 UTC, a Tuesday.
constexpr std::int64_t cUnixNanos = 1'799'154'429'045'123'456;
const TSourceLocation cSite{"src/net/Client.cpp", 42, "Connect"};

// aNanos moves only the clock reading: the encoded stamp stays at 14:07:09.045 with a 3600 s
// offset. A test that varies aNanos therefore sees the change only in what a pattern takes from
// the nanoseconds, and 0 stands for an item without them.
TLogItem Item(TLogType aType = TLogType::Info, std::string aMessage = "connected",
              std::string aTag = "NET", std::int64_t aNanos = cUnixNanos) {
    TLogItem item(aType, std::move(aMessage), std::move(aTag),
                  platform::EncodeDateTime(2027, 1, 5, 14, 7, 9, 45), 4711, 3600, aNanos);
    item.SetExtras(TLogItemExtrasRef(cSite));
    return item;
}

// Builds a fresh callback for one row, so nothing a pattern keeps between rows can carry over.
// Tests about that kept state hold on to one callback instead of calling this.
std::string Render(std::string_view aPattern, const TLogItem& aItem,
                   const TPatternOptions& aOptions = {}) {
    const TOnAppenderLogRow row = PatternRow(aPattern, aOptions);
    std::string text;
    row(aItem, text);
    return text;
}

struct TFlagCase {
    const char* Pattern;
    const char* Row;
};

TEST(PatternRow, FlagsRenderAsSpdlogDoes) {
    // A bare width pads on the left, '-' pads on the right and '=' centres, with the odd space
    // going to the right: "info" in 9 leaves 5 spaces, split 2 and 3. A width alone does not
    // shorten, so %3v keeps "connected" whole, while '!' cuts it to "con".
    const TFlagCase cases[] = {
        {"%Y-%m-%d %H:%M:%S.%e", "2027-01-05 14:07:09.045"},
        {"%f|%F", "045123|045123456"},
        {"%z", "+01:00"},
        {"%E", "1799154429"},
        {"%l %L", "info I"},
        {"%n: %v", "NET: connected"},
        {"%t", "4711"},
        {"%a %A %b %h %B", "Tue Tuesday Jan Jan January"},
        {"%c", "Tue Jan 05 14:07:09 2027"},
        {"%C %D %x", "27 01/05/27 01/05/27"},
        {"%I %p|%r|%R|%T|%X", "02 PM|02:07:09 PM|14:07|14:07:09|14:07:09"},
        {"%@ %s %g %# %!", "src/net/Client.cpp:42 Client.cpp src/net/Client.cpp 42 Connect"},
        {"100%% %v", "100% connected"},
        {"%+", "[2027-01-05 14:07:09.045] [NET] [info] connected"},
        {"", ""},
        {"plain text", "plain text"},
        // Widths count characters, not bytes.
        {"[%8l]", "[    info]"},
        {"[%-8l]", "[info    ]"},
        {"[%=8l]", "[  info  ]"},
        {"[%=9l]", "[  info   ]"},
        {"[%3!v]", "[con]"},
        {"[%-3!l]", "[inf]"},
        {"[%3v]", "[connected]"},
    };
    const TLogItem item = Item();
    for (const TFlagCase& flagCase : cases) {
        EXPECT_EQ(Render(flagCase.Pattern, item), flagCase.Row) << flagCase.Pattern;
    }
    // The process id is known only at run time, so it cannot stand in the table.
    EXPECT_EQ(Render("%P", item), std::to_string(platform::CurrentProcessId()));
    // "äöüßx" cut to 4 keeps "äöüß", which is 8 bytes in UTF-8, and the 3-byte "€" gets 4 spaces
    // to fill 5. Counting bytes would cut after "äö" and add only 2 spaces.
    EXPECT_EQ(Render("[%4!v|%-5n]", Item(TLogType::Info, "äöüßx", "€")), "[äöüß|€    ]");
}

TEST(PatternRow, LevelNamesAndLetters) {
    const std::pair<TLogType, const char*> levels[] = {
        {TLogType::Trace, "trace T"}, {TLogType::Debug, "debug D"},
        {TLogType::Info, "info I"},   {TLogType::Warning, "warning W"},
        {TLogType::Error, "error E"}, {TLogType::Critical, "critical C"}};
    for (const auto& [type, row] : levels) {
        EXPECT_EQ(Render("%l %L", Item(type)), row);
    }
}

TEST(PatternRow, UtcShowsTheSameMomentInUtc) {
    const TPatternOptions utc{.Utc = true};
    // %E gives the same number as in local time, since seconds since the epoch do not depend on
    // the zone.
    EXPECT_EQ(Render("%Y-%m-%d %H:%M:%S.%F %z %E", Item(), utc),
              "2027-01-05 13:07:09.045123456 +00:00 1799154429");
    // Without the clock's nanoseconds the offset the stamp was made with gives UTC.
    EXPECT_EQ(Render("%H:%M:%S.%f", Item(TLogType::Info, "m", "T", 0), utc), "13:07:09.045000");
    // Across midnight into the day before.
    TLogItem early(TLogType::Info, "m", "T", platform::EncodeDateTime(2027, 1, 1, 0, 30, 0, 0), 1,
                   3600);
    // 00:30 less the 3600 s offset is 23:30 of the day before, so year, month, day and weekday all
    // have to change along with the hour.
    EXPECT_EQ(Render("%Y-%m-%d %H:%M %a", early, utc), "2026-12-31 23:30 Thu");
}

TEST(PatternRow, StampsWithoutNanosecondsShowTheirMilliseconds) {
    // With neither an offset nor nanoseconds given, the fraction can come only from the stamp's 45
    // ms, and the finer digits are filled with zeros.
    const TLogItem own(TLogType::Info, "m", "T", platform::EncodeDateTime(2027, 1, 5, 14, 7, 9, 45),
                       1);
    EXPECT_EQ(Render("%S.%e %f %F", own), "09.045 045000 045000000");
}

TEST(PatternRow, RowsOfAWriterCarryTheClocksNanoseconds) {
    auto memory = std::make_shared<testing::TMemoryAppender>();
    {
        // The inner scope lets go of the writer before the items are read below.
        auto log = BuildLogWriter({memory});
        for (int i = 0; i < 50; ++i) {
            log->Info("row", "T");
        }
    }
    bool subMillisecond = false;
    for (const TLogItem& item : memory->Items()) {
        const std::string row = Render("%e|%F", item);
        // Three digits, the bar and nine digits make 13. The substr positions below rely on this
        // length, hence ASSERT.
        ASSERT_EQ(row.size(), 13U) << row;
        // The milliseconds and the nanoseconds are of one reading of the clock.
        EXPECT_EQ(row.substr(0, 3), row.substr(4, 3)) << row;
        // The last six digits are the part below a millisecond. One reading may fall on a whole
        // millisecond by chance, so a single row out of the 50 with other digits is enough.
        subMillisecond = subMillisecond || row.substr(7) != "000000";
    }
    // Also fails when no item arrived, because the loop above then never ran.
    EXPECT_TRUE(subMillisecond);
}

TEST(PatternRow, OneCallbackFollowsTheSecondsOfItsRows) {
    // The texts of a second are kept between rows: each new second must show.
    const TOnAppenderLogRow row = PatternRow("%Y-%m-%d %H:%M:%S.%e %l %a", {.Utc = true});
    // The order matters: a step within the second, a step to the next one, then a jump back a
    // whole day (86,400 s) to the same time of day, which a check of hours, minutes and seconds
    // alone would miss, and finally a return to a second shown before.
    const std::pair<std::int64_t, const char*> rows[] = {
        {cUnixNanos, "2027-01-05 13:07:09.045 info Tue"},
        {cUnixNanos + 100'000'000, "2027-01-05 13:07:09.145 info Tue"},
        {cUnixNanos + 1'000'000'000, "2027-01-05 13:07:10.045 info Tue"},
        {cUnixNanos - 86'400'000'000'000, "2027-01-04 13:07:09.045 info Mon"},
        {cUnixNanos, "2027-01-05 13:07:09.045 info Tue"},
    };
    for (const auto& [nanos, expected] : rows) {
        std::string text;
        row(Item(TLogType::Info, "m", "T", nanos), text);
        EXPECT_EQ(text, expected);
    }
}

TEST(PatternRow, TimeSincePreviousRowOfThisOutput) {
    // The three flags show the same gap in milliseconds, microseconds and nanoseconds. The first
    // row has no predecessor and gives 0 for each.
    const TOnAppenderLogRow row = PatternRow("%o %i %u");
    std::string text;
    row(Item(), text);
    EXPECT_EQ(text, "0 0 0");
    text.clear();
    // 2,345,678 ns are cut, not rounded: 2345.678 µs shows as 2345.
    row(Item(TLogType::Info, "m", "T", cUnixNanos + 2'345'678), text);
    EXPECT_EQ(text, "2 2345 2345678");
}

TEST(PatternRow, FieldsAndTheirLineBreaks) {
    TLogItem item = Item();
    item.SetExtras(TLogItemExtrasRef(&cSite, {{"user", "bob", TLogField::TKind::Text},
                                              {"note", "a\nb", TLogField::TKind::Text}}));
    // The expected text is a raw string: the line break inside the value must come out as a
    // backslash and an n, so that the row stays on one line. That value is also quoted, while the
    // plain "bob" is not.
    EXPECT_EQ(Render("%v %&", item), R"(connected user=bob note="a\nb")");
    // Without fields %& adds nothing, not even a space, so the two bars meet.
    EXPECT_EQ(Render("%v|%&|", Item()), "connected||");
}

// Reason is only the part after "Bad row pattern: ", which the test puts in front.
struct TBadPattern {
    const char* Pattern;
    const char* Reason;
};

TEST(PatternRow, BadPatternsAreRefusedWithTheirReason) {
    // Positions count from 0 and point at the '%' of the flag at fault: in "%^%l%$ %^%v%$" the
    // second range opens at 7. For a range left open, that is the opening %^ and not the end of
    // the pattern.
    const TBadPattern cases[] = {
        {"%v %q", "unknown flag %q at position 3"},
        {"%v %", "a lone '%' at the end at position 3"},
        {"%-8", "a width without its flag at position 0"},
        {"%65v", "a width must be 1..64 at position 0"},
        {"%0v", "a width must be 1..64 at position 0"},
        {"%-v", "a width must be 1..64 at position 0"},
        {"%8^%v%$", "%^ takes no width at position 0"},
        {"%v%$", "%$ without %^ before it at position 2"},
        {"%^%v", "%^ without %$ after it at position 0"},
        {"%^%^%v%$", "a second %^ before %$ at position 2"},
        {"%^%l%$ %^%v%$", "a second colour range at position 7"},
        {"%^%+%$", "%+ holds a colour range and cannot join another at position 2"},
        {"%8+", "%+ takes no width at position 0"},
        {"%ä", "unknown flag %ä at position 0"},
    };
    for (const TBadPattern& bad : cases) {
        try {
            (void)PatternRow(bad.Pattern);
            // Reached only if the pattern was accepted without an exception.
            ADD_FAILURE() << bad.Pattern << " was taken";
        } catch (const platform::EArgumentException& error) {
            EXPECT_EQ(error.what(), "Bad row pattern: "s + bad.Reason) << bad.Pattern;
        }
    }
    // The byte 0xFF cannot occur in UTF-8. Only the type of the exception is checked here, not its
    // text.
    EXPECT_THROW((void)PatternRow("%v \xff"), platform::EArgumentException);
}

TEST(PatternRow, IsKnownByItsCallback) {
    const TOnAppenderLogRow row = PatternRow("%v");
    const TOnAppenderLogRow copy = row;
    // A copy must still be recognized, while a hand-written callback of the same signature and an
    // empty one must not.
    EXPECT_TRUE(IsPatternRow(copy));
    EXPECT_FALSE(IsPatternRow(TOnAppenderLogRow([](const TLogItem&, std::string&) {})));
    EXPECT_FALSE(IsPatternRow({}));
}

} // namespace
} // namespace quillon
