/*
 * Checks date-time formatting, encoding and splitting against known texts and numbers, with the
 * full pattern renderer as the reference for the faster row stamp. A moment is a double counting
 * days from 1899-12-30, with the time of day as its fraction. Two settings builders feed the
 * pattern tests; the stamp tests start from one of them and pass a second and a prefix from call
 * to call, so the order of the moments is part of what they exercise. The last tests read the real
 * clock and, in a child process, the locale.
 */
#include "quillon/runtime/DateTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/platform/Calendar.h"
#include "quillon/runtime/DateTimeText.h"

namespace quillon::platform {
namespace {

// One millisecond in days: 24 * 60 * 60 * 1000 = 86'400'000 of them make 1.0. Sub-millisecond
// offsets such as 0.4 * cMSec are built from it to reach the rounding edges.
constexpr double cMSec = 1.0 / 86'400'000;

// The appender's settings plus names and a long date pattern.
TFormatSettings FullSettings() {
    TFormatSettings settings;
    settings.DateSeparator = '-';
    settings.TimeSeparator = ':';
    // This date pattern carries the time as well, and LongTimeFormat stays unset. The empty
    // pattern therefore gives this text, then a space, then nothing, which is where the trailing
    // space in the expected stamps comes from.
    settings.ShortDateFormat = "YYYY-MM-DD HH:NN:SS:ZZZ";
    settings.LongDateFormat = "dddd d mmmm yyyy";
    settings.ShortTimeFormat = "HH:NN:SS";
    settings.TimeAMString = "AM";
    settings.TimePMString = "PM";
    // Names are indexed from zero, January and Sunday first, so index 2 is March and Tuesday. Only
    // these are filled because the cases that print names use 2024-03-05, a Tuesday; a case on
    // another date needs its own names here.
    settings.ShortMonthNames[2] = "Mar";
    settings.LongMonthNames[2] = "March";
    settings.ShortDayNames[2] = "Tue";
    settings.LongDayNames[2] = "Tuesday";
    return settings;
}

// Patterns that name patterns that name patterns.
TFormatSettings NestingSettings() {
    TFormatSettings settings;
    // Nesting goes one level deep. Rendering "ddddd" expands this pattern, but the "ddddd" and "t"
    // inside it yield nothing, leaving "05" and two spaces. For "c" another space and
    // LongTimeFormat's "07" follow, giving "05   07".
    settings.ShortDateFormat = "dd ddddd t";
    settings.ShortTimeFormat = "hh";
    settings.LongTimeFormat = "nn";
    return settings;
}

// Settings is a borrowed pointer, so the settings objects must outlive the table that refers to
// them.
struct TPatternCase {
    const char* Pattern;
    TDateTime Moment;
    const TFormatSettings* Settings;
    std::string Expected;
};

TEST(DateTimeToStringTest, FollowsThePatternRules) {
    const TFormatSettings full = FullSettings();
    const TFormatSettings nesting = NestingSettings();
    // Default settings have no separators, names or patterns, so '/' and ':' in a pattern print
    // nothing: "dd/mm:yy" becomes "050324".
    const TFormatSettings empty;
    // Month, day, minute and second are single digits here, so padded and unpadded runs give
    // different texts: "h:n:s.z" is 14:7:9.45 while "hhh:nnn:sss.zzzz" is 14:07:09.045.
    const TDateTime afternoon = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    const TDateTime midnight = EncodeDateTime(2024, 3, 5, 0, 0, 0, 0);

    // An M run means minutes only if the nearest letter run before it is an H run. In "hh:nn mm"
    // the N run comes between, so mm is the month, 03; a bare x also breaks the link, while quoted
    // text does not, so "hh 'q' mm" ends in 07. A 12-hour marker changes hours that stand before
    // it: "hh am/pm" gives 02, not 14. Markers spelled with a slash keep the pattern's own letter
    // case, while "ampm" takes the settings' strings.
    const std::vector<TPatternCase> cases = {
        // time stamp text: a trailing space except at exact midnight
        {"", afternoon, &full, "2024-03-05 14:07:09:045 "},
        {"c", afternoon, &full, "2024-03-05 14:07:09:045 "},
        {"", midnight, &full, "2024-03-05 00:00:00:000"},
        {"", midnight + cMSec, &full, "2024-03-05 00:00:00:001 "},
        {"", afternoon, &empty, " "},
        {"", midnight, &empty, ""},
        {"dd/mm:yy", afternoon, &empty, "050324"},
        {"mmm|mmmm|ddd", afternoon, &empty, "||"},
        // digits and runs
        {"yyyymmddhhnnsszzz", afternoon, &full, "20240305140709045"},
        {"YYYYMMDDHHNNSSZZZ", midnight, &full, "20240305000000000"},
        {"y|yy|yyy|yyyyy", afternoon, &full, "24|24|2024|2024"},
        {"yyYY", afternoon, &full, "2424"},
        {"m/d/yy", afternoon, &full, "3-5-24"},
        {"h:n:s.z", afternoon, &full, "14:7:9.45"},
        {"hhh:nnn:sss.zzzz", afternoon, &full, "14:07:09.045"},
        // M right after an H run (the nearest letter run) means minutes
        {"hh:mm", afternoon, &full, "14:07"},
        {"mm hh", afternoon, &full, "03 14"},
        {"hh:nn mm", afternoon, &full, "14:07 03"},
        {"hh x mm", afternoon, &full, "14 x 03"},
        {"hh 'q' mm", afternoon, &full, "14 q 07"},
        // quotes and other characters
        {"'yyyy' \"mm\" 'it''s'", afternoon, &full, "yyyy mm its"},
        {"dd 'open", afternoon, &full, "05 open"},
        {"yyyy.mm.dd-w 1 \xC3\xA9", afternoon, &full, "2024.03.05-w 1 \xC3\xA9"},
        // names and nested patterns
        {"mmm mmmm ddd dddd", afternoon, &full, "Mar March Tue Tuesday"},
        {"ddddd", afternoon, &full, "2024-03-05 14:07:09:045"},
        {"dddddd", afternoon, &full, "Tuesday 5 March 2024"},
        {"t|tt", afternoon, &full, "14:07:09|"},
        {"ddddd", afternoon, &nesting, "05  "},
        {"c", afternoon, &nesting, "05   07"},
        {"t", afternoon, &nesting, "14"},
        // 12-hour clock markers
        {"h:nn AM/PM", afternoon, &full, "2:07 PM"},
        {"hh am/pm", afternoon, &full, "02 pm"},
        {"h a/p", afternoon, &full, "2 p"},
        {"h ampm", afternoon, &full, "2 PM"},
        {"h AM/PM", midnight, &full, "12 AM"},
        {"hh 'am/pm'", afternoon, &full, "14 am/pm"},
        {"hh aaa|aaaa|a", afternoon, &full, "14 Tue|Tuesday|a"},
        {"gg ee eeee", afternoon, &full, " 24 2024"},
        // years below 1000 keep four digits
        {"yyyy-mm-dd", EncodeDateTime(999, 12, 31, 0, 0, 0, 0), &full, "0999-12-31"},
        {"", EncodeDateTime(1, 1, 1, 0, 0, 0, 1), &full, "0001-01-01 00:00:00:001 "},
        {"", EncodeDateTime(9999, 12, 31, 23, 59, 59, 999), &full, "9999-12-31 23:59:59:999 "},
        // rounding to the nearest millisecond happens before the split
        {"", midnight + 86'399'999.4 * cMSec, &full, "2024-03-05 23:59:59:999 "},
        {"", midnight + 86'399'999.6 * cMSec, &full, "2024-03-06 00:00:00:000"},
        {"zzz", afternoon + 0.6 * cMSec, &full, "046"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the pattern is
    // printed to tell them apart.
    for (const TPatternCase& c : cases) {
        EXPECT_EQ(FormatDateTime(c.Pattern, c.Moment, *c.Settings), c.Expected)
            << "pattern: " << c.Pattern;
    }
}

// The result starts out non-empty, so an implementation that appended to it would fail.
TEST(DateTimeToStringTest, ReplacesTheResult) {
    std::string result = "previous text";
    DateTimeToString(result, "", EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), FullSettings());
    EXPECT_EQ(result, "2024-03-05 14:07:09:045 ");
}

TEST(DateTimeToStringTest, RendersLongPatternsWhole) {
    const std::string letters(200, 'x');
    const std::string quoted(300, 'q');
    // The unquoted x run is no pattern letter and is copied through, even directly after "yyyy".
    // With 200 and 300 character pieces the output passes 700 characters, so a short fixed buffer
    // or a cut nested "ddddd" at the end would show.
    const std::string pattern = letters + "'" + quoted + "' yyyy" + letters + "ddddd";
    EXPECT_EQ(FormatDateTime(pattern, EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), FullSettings()),
              letters + quoted + " 2024" + letters + "2024-03-05 14:07:09:045");
}

// Parts follow the order year to millisecond, then DayOfWeek counted from 1 for Sunday, so
// 1899-12-30, a Saturday, has 7.
struct TKnownDate {
    TDateTimeParts Parts;
    TDateTime Value;
};

// The once-a-second row stamp is the empty pattern's text for any settings it takes, and the
// full path for the ones it does not: rounding into the next second, day or year, exact
// midnight and moments before 1899-12-30 included.
TEST(RowStampTextTest, IsWhatTheEmptyPatternRenders) {
    std::vector<TFormatSettings> settings(4, FullSettings());
    settings[1].ShortDateFormat = "dd.mm.yy hh:nn:ss.zzz"; // lower case: the full path
    settings[2].ShortDateFormat = "DD/MM/YYYY HH:NN:SSZZZ";
    settings[2].DateSeparator = '.';
    settings[3].LongTimeFormat = "HH"; // a time part: the full path
    std::vector<TDateTime> moments;
    // The bases are the last millisecond of a year, an exact midnight, day zero, a moment before
    // day zero, and noon on 9999-12-31.
    for (const TDateTime base : {EncodeDateTime(2024, 12, 31, 23, 59, 59, 999),
                                 EncodeDateTime(2024, 3, 5, 0, 0, 0, 0), 0.0, -1.25, 2958465.5}) {
        // The offsets sit on both sides of the half-millisecond edge. From 23:59:59.999 on
        // 2024-12-31, adding 0.4999 keeps the second, while adding 1.0 gives midnight of
        // 2025-01-01.
        for (const double ms : {-1.0, -0.5, -0.4999, 0.0, 0.4999, 0.5, 0.9, 1.0, 1000.0}) {
            moments.push_back(base + ms * cMSec);
        }
    }
    for (const TFormatSettings& each : settings) {
        // This pair lives across the moments so that each call meets what the previous one left,
        // even when the next moment is earlier. It starts anew for each settings object because a
        // prefix rendered for one layout would be wrong for another.
        std::int64_t second = -1;
        std::string prefix;
        for (const TDateTime moment : moments) {
            std::string expected;
            DateTimeToString(expected, "", moment, each);
            // Old content shows that the stamp replaces the text instead of adding to it.
            std::string text = "old";
            RowStampText(text, moment, each, second, prefix);
            ASSERT_EQ(text, expected) << each.ShortDateFormat << " at " << moment;
        }
    }
}

// The moments a stamp text is kept for (its millisecond) all render that very text: at the
// rounding edges of a millisecond, into the next second, minute, day and year, at exact
// midnight, a step back (a clock set back an hour), the first and last cached days, and
// none for moments and settings that take the full path.
TEST(RowStampTextTest, TheRangeOfATextHoldsOnlyMomentsOfThatText) {
    const TFormatSettings settings = FullSettings();
    std::vector<TDateTime> moments;
    for (const TDateTime base :
         {EncodeDateTime(2024, 12, 31, 23, 59, 59, 999), EncodeDateTime(2024, 3, 5, 14, 59, 59, 0),
          EncodeDateTime(2024, 3, 5, 0, 0, 0, 0), 0.0, 2958465.0 + 86'399'999 * cMSec}) {
        for (const double ms : {-1.0, -0.5, -0.3, 0.0, 0.2, 0.5, 0.7, 1.0, 1.5, 1000.0}) {
            TDateTime moment = base + ms * cMSec;
            moments.push_back(moment);
            for (int ulps = 0; ulps < 3; ++ulps) { // the representable moments around it
                // The step updates moment itself, so these are three successive doubles above the
                // offset moment, where a range bound that is off by one representable value would
                // show.
                moments.push_back(moment = std::nextafter(moment, 1e9));
            }
        }
        moments.push_back(base - 3600'000 * cMSec); // back an hour
    }
    std::int64_t second = -1;
    std::string prefix;
    for (const TDateTime moment : moments) {
        std::string text;
        TStampRange range;
        RowStampText(text, moment, settings, second, prefix, range);
        std::string expected;
        DateTimeToString(expected, "", moment, settings);
        ASSERT_EQ(text, expected) << moment;
        // Only days 0 to 2'958'465 must yield a range holding their own moment. Some moments built
        // above fall outside, such as day zero less an hour.
        if (moment >= 0.0 && moment < 2958466.0) {
            EXPECT_TRUE(range.Contains(moment)) << moment;
        }
        // Both ends, the middle and the nearest doubles just outside the ends are tried. Contains
        // decides which of them count, so the check holds whether an end is included or not, and
        // an empty range adds no probes.
        const TDateTime probes[] = {range.From, range.Until, (range.From + range.Until) / 2,
                                    std::nextafter(range.From, -1e9),
                                    std::nextafter(range.Until, 1e9)};
        for (const TDateTime probe : probes) {
            if (range.Contains(probe)) {
                DateTimeToString(expected, "", probe, settings);
                EXPECT_EQ(expected, text) << probe << " in the range of " << moment;
            }
        }
        // Comparing with the whole list catches a range that reaches into a neighbouring
        // millisecond or a different day. These checks would accept a range that is too narrow,
        // which is why the width is measured separately below.
        for (const TDateTime other : moments) {
            if (range.Contains(other)) {
                DateTimeToString(expected, "", other, settings);
                ASSERT_EQ(expected, text) << other << " in the range of " << moment;
            }
        }
    }
    // Within a millisecond the range is the millisecond, up to the arithmetic's error.
    std::string text;
    TStampRange range;
    const TDateTime mid = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    RowStampText(text, mid, settings, second, prefix, range);
    // Near day 45'356 adjacent doubles are about 0.0006 ms apart, so the bounds can't lie exactly
    // one millisecond apart. The tolerance of 0.001 ms leaves room for little more than one such
    // step.
    EXPECT_GT(range.Until - range.From, 0.999 * cMSec);
    EXPECT_LT(range.Until - range.From, 1.001 * cMSec);
    // The full path keeps nothing.
    for (const TDateTime moment : {-1.25, 2958466.5}) {
        // An empty range is one whose From lies above its Until. The range still holds the
        // millisecond of mid when the loop starts, so the first call has to overwrite it.
        RowStampText(text, moment, settings, second, prefix, range);
        EXPECT_GT(range.From, range.Until) << moment;
    }
    TFormatSettings lower = settings;
    // The moment is one that was given a range above; the lower-case pattern alone sends it down
    // the full path.
    lower.ShortDateFormat = "dd.mm.yy hh:nn:ss.zzz";
    RowStampText(text, mid, lower, second, prefix, range);
    EXPECT_GT(range.From, range.Until);
}

TEST(CalendarTest, SplitsRoundsAndMeasuresAsThePatternsDo) {
    EXPECT_EQ(SplitDateTime(1.0 - 0.4 * cMSec).Day, 1) << "rounding reaches midnight";
    EXPECT_EQ(SplitDateTime(1.0 - 0.4 * cMSec).MSecs, 0);
    // Before day zero the fraction still counts forward from midnight: -1.25 is day -1 plus a
    // quarter day, 06:00 on 1899-12-29, and not 18:00 the day before.
    EXPECT_EQ(SplitDateTime(-1.25).Day, -1);
    EXPECT_EQ(SplitDateTime(-1.25).MSecs, 6 * 3'600'000);
    EXPECT_EQ(SplitDateTime(std::nan("")).Day, 0);
    // The result is a distance without sign: here the later moment comes first, in the next check
    // the earlier one, and both are positive.
    EXPECT_EQ(MillisecondsBetween(EncodeDateTime(2025, 1, 1, 0, 0, 5, 0),
                                  EncodeDateTime(2024, 12, 31, 23, 59, 59, 999)),
              5001);
    // Plain subtraction would give 1.5 days. Splitting first gives day -1 and day 0, both at 6
    // hours, hence 86'400'000 ms.
    EXPECT_EQ(MillisecondsBetween(-1.25, 0.25), 86'400'000)
        << "1899-12-29 06:00 to 1899-12-30 06:00 is one day";
    EXPECT_EQ(MillisecondsBetween(0.0, JoinDateTime(0, 1)), 1);
}

// For negative days the time is subtracted from the day number, as in -328'717 - 86'399'999 ms.
// For 2024-03-05 it is added: 14 h, 7 min, 9 s and 45 ms make 50'829'045 ms.
TEST(EncodeDateTimeTest, RoundTripsThroughDecode) {
    // {Year, Month, Day, Hour, Minute, Second, Millisecond, DayOfWeek}, value
    const std::vector<TKnownDate> dates = {
        {{1, 1, 1, 0, 0, 0, 0, 2}, -693'593},
        {{999, 12, 31, 23, 59, 59, 999, 3}, -328'717 - (86'399'999 * cMSec)},
        {{1899, 12, 29, 6, 0, 0, 0, 6}, -1.25},
        {{1899, 12, 30, 0, 0, 0, 0, 7}, 0},
        {{1900, 3, 1, 0, 0, 0, 0, 5}, 61},
        {{1970, 1, 1, 0, 0, 0, 0, 5}, 25'569},
        {{2000, 2, 29, 12, 0, 0, 0, 3}, 36'585.5},
        {{2024, 3, 5, 14, 7, 9, 45, 3}, 45'356 + (50'829'045 * cMSec)},
        {{9999, 12, 31, 23, 59, 59, 999, 6}, 2'958'465 + (86'399'999 * cMSec)},
    };
    for (const TKnownDate& d : dates) {
        const TDateTimeParts& p = d.Parts;
        const TDateTime value =
            EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond);
        // The tolerance of 1e-9 days is under 0.09 ms, so it absorbs floating-point error but not
        // a wrong millisecond.
        EXPECT_NEAR(value, d.Value, 1e-9) << p.Year << "-" << p.Month << "-" << p.Day;
        const TDateTimeParts back = DecodeDateTime(value);
        // Comparing whole vectors prints all the parts on a mismatch. DayOfWeek is not passed to
        // EncodeDateTime, so this also checks that decoding derives it from the day number.
        EXPECT_EQ(std::vector({back.Year, back.Month, back.Day, back.Hour, back.Minute, back.Second,
                               back.Millisecond, back.DayOfWeek}),
                  std::vector({p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond,
                               p.DayOfWeek}));
    }
}

// Excess moves into the next larger part, in both directions: month 0 is December of the year
// before, February 30 in leap year 2024 is March 1, and -1 ms reaches back to the previous day.
// The doubles must match exactly.
TEST(EncodeDateTimeTest, CarriesPartsOutsideTheirRange) {
    EXPECT_EQ(EncodeDateTime(2023, 13, 1, 0, 0, 0, 0), EncodeDateTime(2024, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(EncodeDateTime(2024, 0, 1, 0, 0, 0, 0), EncodeDateTime(2023, 12, 1, 0, 0, 0, 0));
    EXPECT_EQ(EncodeDateTime(2024, 2, 30, 0, 0, 0, 0), EncodeDateTime(2024, 3, 1, 0, 0, 0, 0));
    EXPECT_EQ(EncodeDateTime(2024, 3, 5, 24, 0, 0, 0), EncodeDateTime(2024, 3, 6, 0, 0, 0, 0));
    EXPECT_EQ(EncodeDateTime(2024, 3, 5, 0, 0, 0, -1), EncodeDateTime(2024, 3, 4, 23, 59, 59, 999));
}

TEST(NowTest, IsTheLocalTimeInWholeMilliseconds) {
    // Taken before Now(), and in whole seconds, so it normally trails by up to a second plus the
    // time between the calls. The five-second limit below allows for that and for a slow machine.
    const std::time_t before = std::time(nullptr);
    const TDateTime now = Now();
    const std::tm* localNow = std::localtime(&before); // this test's thread alone asks
    ASSERT_NE(localNow, nullptr);
    // localtime returns a pointer to shared static storage, so the value is copied before a later
    // call can overwrite it.
    const std::tm local = *localNow;
    const TDateTime expected = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                              local.tm_hour, local.tm_min, local.tm_sec, 0);
    EXPECT_LT(std::fabs(now - expected) * 86'400, 5.0);

    const TDateTimeParts p = DecodeDateTime(now);
    // Exact equality is intended: a leftover fraction of a millisecond in Now() would be lost in
    // decoding, and the rebuilt value would differ.
    EXPECT_EQ(EncodeDateTime(p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second, p.Millisecond),
              now);
}

// DefaultFormatSettings reads the locale once per process, so the C locale is checked in a
// fresh process of its own.
TEST(DefaultFormatSettingsTest, FollowsTheUsersLocale) {
#ifdef _WIN32
    GTEST_SKIP() << "LC_ALL chooses the locale on POSIX only; Windows has the user's locale";
#else
    // The threadsafe style runs the test binary again for the child instead of only forking, so
    // settings already cached in this process are not inherited.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // LC_ALL has to be set before TimeToStr or FormatDateTime first asks for the default settings,
    // since later changes would not be seen. The child reports through its exit code, 0 for a
    // match and 1 otherwise, and prints the text to stderr so that a failure shows what was
    // rendered.
    EXPECT_EXIT(
        {
            setenv("LC_ALL", "C", 1);
            const TDateTime moment = EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
            const std::string text =
                TimeToStr(moment) + "|" +
                FormatDateTime("yyyymmddhhnnsszzz|ddddd|t|mmm mmmm ddd dddd|h:nn ampm", moment);
            std::fprintf(stderr, "%s\n", text.c_str());
            std::exit(text == "14:07:09|20240305140709045|03/05/24|14:07|Mar March Tue "
                              "Tuesday|2:07 PM"
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

} // namespace
} // namespace quillon::platform
