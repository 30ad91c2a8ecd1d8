// Rotation by time: the period of each row's time stamp, the same numbers and markers as a
// rotation by size, dated file names, and the line end of rows.

#include <gtest/gtest.h>

#include <ctime>
#include <sys/stat.h>

#include "FeatureTestSupport.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/LocalTime.h"

namespace quillon {
namespace {

using test::At;
using test::ItemAt;
using Lines = std::vector<std::string>;

// Fixture for tests that write rows with chosen time stamps, tear the appender down and then
// compare the files left in the folder. GoogleTest builds a new fixture for each test, so file
// names such as "MAIN 00" don't collide between tests.
class TimeRotationTest : public testing::Test {
protected:
    // In the default layout, argument 2 is the tag and argument 1 the backup number in two digits,
    // so tag MAIN with number 0 gives "MAIN 00". The 10000 KB limit is far above what these tests
    // write, so a test sees size rotation only when it passes a small aMaxKB.
    std::unique_ptr<TQuillonFileAppender> Make(const TFileAppenderSettings& aSettings,
                                               std::string aNameLayout = "%2:s %1:2.2d",
                                               int aMaxKB = 10000) {
        auto appender = std::make_unique<TQuillonFileAppender>(
            90, aMaxKB, fTemp.Path(), TFileAppenderOptions{}, std::move(aNameLayout), "%3:s",
            &platform::TEncoding::UTF8(), aSettings);
        appender->Setup();
        return appender;
    }
    // Splits at aLineEnd, which must match the line end the appender was set to; the LF test
    // passes "\n" for that reason.
    Lines FileLines(std::string_view aName, std::string_view aLineEnd = "\r\n") const {
        return test::TextLines(test::ReadBytes(fTemp / aName), aLineEnd);
    }
    std::set<std::string> Files() const { return test::FileNames(fTemp.Path()); }

    test::TempFolder fTemp;
    test::FakeTime fSleeps;
};

TEST_F(TimeRotationTest, DailyRotatesAtTheFirstRowOfANewDayAndADayWithoutRowsMakesNoFile) {
    auto appender = Make(TFileAppenderSettings().RotateDaily());
    appender->WriteLog(ItemAt(At(2024, 3, 5, 9, 0), "a"));
    // The last millisecond of 5 March still belongs to that day, while midnight itself, in the
    // next row, opens the new one.
    appender->WriteLog(ItemAt(At(2024, 3, 5, 23, 59, 59, 999), "b"));
    appender->WriteLog(ItemAt(At(2024, 3, 6, 0, 0), "c"));
    // 7 March has no rows.
    appender->WriteLog(ItemAt(At(2024, 3, 8, 12, 0), "d"));
    appender->TearDown();

    // The gap from 6 to 8 March counts as one rotation, not two: the file of 5 March moves from 00
    // to 01 to 02, with no number spent on the empty day.
    EXPECT_EQ(Files(), (std::set<std::string>{"MAIN 00", "MAIN 01", "MAIN 02"}));
    // The oldest file has no <START>, because that marker opens a file that follows a rotation and
    // this one was the first.
    EXPECT_EQ(FileLines("MAIN 02"), (Lines{"a", "b", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 01"), (Lines{"<START>", "c", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 00"), (Lines{"<START>", "d"}));
}

TEST_F(TimeRotationTest, ADayMayBeginAtAChosenTimeAndHourlyRotatesEveryHour) {
    // The layout has no tag, just a literal prefix; "D" here and "H" below keep the files of the
    // two appenders apart in the shared folder.
    auto daily = Make(TFileAppenderSettings().RotateDaily(6, 30), "D %1:2.2d");
    daily->WriteLog(ItemAt(At(2024, 3, 5, 6, 30), "a"));
    daily->WriteLog(ItemAt(At(2024, 3, 6, 6, 29, 59, 999), "b")); // still the day of 5 March
    // The chosen start is inclusive: 6:30 sharp opens the new period, one millisecond after the
    // row before it.
    daily->WriteLog(ItemAt(At(2024, 3, 6, 6, 30), "c"));
    daily->TearDown();
    EXPECT_EQ(FileLines("D 01"), (Lines{"a", "b", "<ROTATE>"}));
    EXPECT_EQ(FileLines("D 00"), (Lines{"<START>", "c"}));

    auto hourly = Make(TFileAppenderSettings().RotateHourly(), "H %1:2.2d");
    hourly->WriteLog(ItemAt(At(2024, 3, 5, 14, 0), "a"));
    hourly->WriteLog(ItemAt(At(2024, 3, 5, 14, 59, 59, 999), "b"));
    hourly->WriteLog(ItemAt(At(2024, 3, 5, 15, 0), "c"));
    hourly->WriteLog(ItemAt(At(2024, 3, 5, 15, 30), "d"));
    // Guards against comparing the hour alone: 15:10 follows 15:30 of the day before, and both
    // have hour 15, so only the date tells them apart.
    hourly->WriteLog(ItemAt(At(2024, 3, 6, 15, 10), "e")); // the same hour a day later
    hourly->TearDown();
    EXPECT_EQ(FileLines("H 02"), (Lines{"a", "b", "<ROTATE>"}));
    EXPECT_EQ(FileLines("H 01"), (Lines{"<START>", "c", "d", "<ROTATE>"}));
    EXPECT_EQ(FileLines("H 00"), (Lines{"<START>", "e"}));
}

TEST_F(TimeRotationTest, AClockSteppingBackDoesNotRotateAndItsRowsStayInTheCurrentFile) {
    auto appender = Make(TFileAppenderSettings().RotateHourly());
    appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), "a"));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 0), "b"));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 30), "c")); // back into the hour before
    appender->WriteLog(ItemAt(At(2024, 3, 4, 23, 0), "d"));  // and a day before
    // Shows that the rows stamped earlier didn't pull the current period back. Had "d" set it to
    // 23:00 on 4 March, this row would look like a new hour and rotate the file.
    appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 15), "e"));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 12, 0), "f"));
    appender->TearDown();
    EXPECT_EQ(FileLines("MAIN 02"), (Lines{"a", "<ROTATE>"}));
    // Rows stay in the order they were written, not in the order of their stamps.
    EXPECT_EQ(FileLines("MAIN 01"), (Lines{"<START>", "b", "c", "d", "e", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 00"), (Lines{"<START>", "f"}));
}

TEST_F(TimeRotationTest, SizeRotationGoesOnWithinAPeriodThroughTheSameNumbers) {
    // Rows of 600 bytes: every second row carries a file past the 1 KB limit.
    const auto row = [](char aName) { return std::string(1, aName) + std::string(599, '.'); };
    // The limit is 1 KB. Two rows with their line ends take 2 * 602 = 1204 bytes, while one row
    // fits even after a <START> line.
    auto appender = Make(TFileAppenderSettings().RotateDaily(), "%2:s %1:2.2d", 1);
    appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), row('a')));
    // The size rotation comes after the row that crosses the limit, so "b" ends up in the same
    // file as "a" and not in the next.
    appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 0), row('b'))); // size rotation
    appender->WriteLog(ItemAt(At(2024, 3, 5, 12, 0), row('c')));
    // The period is checked before the row is written, so "d" opens the new file and "c" stays
    // alone in the one before.
    appender->WriteLog(ItemAt(At(2024, 3, 6, 9, 0), row('d'))); // time rotation first
    appender->WriteLog(ItemAt(At(2024, 3, 6, 9, 1), row('e'))); // then size rotation
    appender->TearDown();
    // Three rotations, by size, time and size again, share one run of numbers, so the file of "a"
    // and "b" has moved on to 03.
    EXPECT_EQ(Files(), (std::set<std::string>{"MAIN 00", "MAIN 01", "MAIN 02", "MAIN 03"}));
    EXPECT_EQ(FileLines("MAIN 03"), (Lines{row('a'), row('b'), "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 02"), (Lines{"<START>", row('c'), "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 01"), (Lines{"<START>", row('d'), row('e'), "<ROTATE>"}));
    // The last row caused a size rotation, which leaves a fresh current file holding nothing but
    // its marker.
    EXPECT_EQ(FileLines("MAIN 00"), (Lines{"<START>"}));
}

TEST_F(TimeRotationTest, ADatedNameLayoutWritesAFilePerPeriodWithBackupsNumberedWithinIt) {
    const auto row = [](char aName) { return std::string(1, aName) + std::string(599, '.'); };
    // Argument 3 is the text of the period, "20240305" for a day, so a new day changes the file
    // name itself.
    auto appender = Make(TFileAppenderSettings().RotateDaily(), "%2:s %3:s %1:2.2d", 1);
    appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), row('a')));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 0), row('b'))); // size rotation
    appender->WriteLog(ItemAt(At(2024, 3, 5, 12, 0), row('c')));
    appender->WriteLog(ItemAt(At(2024, 3, 4, 12, 0), "back")); // clock back: same file
    // The first row of 6 March turns the current file of 5 March into a backup too: its 01 becomes
    // 02 and its 00 becomes 01. That is why no 00 is left for a day that is over.
    appender->WriteLog(ItemAt(At(2024, 3, 6, 9, 0), "d"));
    appender->WriteLog(ItemAt(At(2024, 3, 8, 9, 0), "e")); // 7 March has no rows
    // AUX has no earlier file, so its first row causes no rotation and its file gets no <START>.
    appender->WriteLog(ItemAt(At(2024, 3, 8, 9, 0), "f", "AUX"));
    appender->TearDown();

    EXPECT_EQ(Files(),
              (std::set<std::string>{"MAIN 20240305 01", "MAIN 20240305 02", "MAIN 20240306 01",
                                     "MAIN 20240308 00", "AUX 20240308 00"}));
    EXPECT_EQ(FileLines("MAIN 20240305 02"), (Lines{row('a'), row('b'), "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 20240305 01"), (Lines{"<START>", row('c'), "back", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 20240306 01"), (Lines{"<START>", "d", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 20240308 00"), (Lines{"<START>", "e"}));
    EXPECT_EQ(FileLines("AUX 20240308 00"), (Lines{"f"}));

    auto hourly = Make(TFileAppenderSettings().RotateHourly(), "%3:s");
    // The period text can be handed in directly; for an hour it is the date followed by two digits
    // of the hour.
    EXPECT_EQ(hourly->GetLogFileName("MAIN", 0, "2024030514"), fTemp / "2024030514");
}

TEST_F(TimeRotationTest, TagsSharingAFileRotateItOnceAPeriod) {
    // Both layouts run in the same folder. The period text in the second keeps its names apart
    // from those of the first, so the results can be checked together after the loop.
    for (const char* layout : {"all %1:2.2d", "all %3:s %1:2.2d"}) {
        auto appender = Make(TFileAppenderSettings().RotateHourly(), layout);
        appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), "A10", "A"));
        appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 30), "B1030", "B"));
        appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 0), "A11", "A"));
        // The last row of B was in hour 10, but A has already rotated the shared file. The period
        // must therefore belong to the file and not to the tag, or this row would rotate it a
        // second time.
        appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 5), "B1105", "B"));
        appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 50), "B1050", "B"));
        appender->TearDown();
    }
    EXPECT_EQ(FileLines("all 01"), (Lines{"A10", "B1030", "<ROTATE>"}));
    EXPECT_EQ(FileLines("all 00"), (Lines{"<START>", "A11", "B1105", "B1050"}));
    EXPECT_EQ(FileLines("all 2024030510 01"), (Lines{"A10", "B1030", "<ROTATE>"}));
    EXPECT_EQ(FileLines("all 2024030511 00"), (Lines{"<START>", "A11", "B1105", "B1050"}));
    // Two files for each layout; a second rotation in the same hour would have added more.
    EXPECT_EQ(Files().size(), 4u);
}

TEST_F(TimeRotationTest, WithoutTimeRotationTheFourthNameArgumentStillRaises) {
    // Default settings have no period, so the layout asks for an argument that isn't supplied. The
    // error shows both when a name is built and when a row is written.
    auto appender = Make(TFileAppenderSettings(), "%2:s %3:s %1:2.2d");
    EXPECT_THROW((void)appender->GetLogFileName("MAIN", 0), platform::EConvertError);
    EXPECT_THROW(appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), "a")), platform::EConvertError);
}

TEST_F(TimeRotationTest, AFileLeftByAnEarlierRunInAnEarlierPeriodRotatesBeforeTheFirstRow) {
    test::WriteBytes(fTemp / "OLD 00", "yesterday\r\n");
    // SetAge takes days. With an undated name, the time of the file is what tells which period its
    // rows belong to.
    test::SetAge(fTemp / "OLD 00", 2);
    test::WriteBytes(fTemp / "NEW 00", "today\r\n");
    auto appender = Make(TFileAppenderSettings().RotateDaily());
    // These rows need the real time, since they are compared with file times taken from the system
    // clock.
    appender->WriteLog(ItemAt(platform::Now(), "a", "OLD"));
    appender->WriteLog(ItemAt(platform::Now(), "b", "NEW"));
    appender->TearDown();
    EXPECT_EQ(FileLines("OLD 01"), (Lines{"yesterday", "<ROTATE>"}));
    EXPECT_EQ(FileLines("OLD 00"), (Lines{"<START>", "a"}));
    // A file already written today is continued: the row is appended and no marker is added.
    EXPECT_EQ(FileLines("NEW 00"), (Lines{"today", "b"}));
    EXPECT_FALSE(test::Exists(fTemp / "NEW 01"));
}

/// The local date aDaysAgo days before now, as daily names carry it.
std::string DayText(int aDaysAgo) {
    // Goes back in steps of 86400 seconds and only then converts to local time, so the date is the
    // local one.
    const std::time_t then = std::time(nullptr) - static_cast<std::time_t>(aDaysAgo) * 86400;
    std::tm local{};
    long offset = 0;
    platform::ToLocalTime(then, local, offset);
    char text[16];
    // Eight digits and the closing null take 9 of the 16 bytes.
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

TEST_F(TimeRotationTest, DatedFilesOfEarlierRunsBecomeBackupOneOfTheirOwnPeriods) {
    const std::string d2 = DayText(2);
    const std::string d1 = DayText(1);
    const std::string d0 = DayText(0);
    test::WriteBytes(fTemp / ("T " + d2 + " 00.log"), "old 2\r\n");
    test::WriteBytes(fTemp / ("T " + d1 + " 01.log"), "older 1\r\n");
    test::WriteBytes(fTemp / ("T " + d1 + " 00.log"), "old 1\r\n");
    // The ages make the 00 file of yesterday the latest of the three, and the latest is the one
    // that gets the <ROTATE> marker.
    test::SetAge(fTemp / ("T " + d2 + " 00.log"), 2);
    test::SetAge(fTemp / ("T " + d1 + " 01.log"), 1.5);
    test::SetAge(fTemp / ("T " + d1 + " 00.log"), 1);
    auto appender = Make(TFileAppenderSettings().RotateDaily(), "%2:s %3:s %1:2.2d.log");
    appender->WriteLog(ItemAt(platform::Now(), "today", "T"));
    appender->TearDown();

    // Numbers move up within their own day: yesterday's 01 becomes 02 before its 00 can become 01,
    // and the older day's 00 becomes 01 independently.
    EXPECT_EQ(Files(), (std::set<std::string>{"T " + d2 + " 01.log", "T " + d1 + " 02.log",
                                              "T " + d1 + " 01.log", "T " + d0 + " 00.log"}));
    EXPECT_EQ(test::ReadBytes(fTemp / ("T " + d2 + " 01.log")), "old 2\r\n") << "moved as it was";
    EXPECT_EQ(FileLines("T " + d1 + " 02.log"), (Lines{"older 1"}));
    // The latest one rotates as at the end of its day, and keeps the time of its rows.
    EXPECT_EQ(FileLines("T " + d1 + " 01.log"), (Lines{"old 1", "<ROTATE>"}));
    EXPECT_EQ(FileLines("T " + d0 + " 00.log"), (Lines{"<START>", "today"}));
    struct stat info {};
    ASSERT_EQ(::stat((fTemp / ("T " + d1 + " 01.log")).c_str(), &info), 0);
    // Appending the marker would normally set the file time to now. The time must still be one day
    // back, with 60 seconds allowed for the test's own running time.
    EXPECT_NEAR(static_cast<double>(std::time(nullptr) - info.st_mtime), 86400.0, 60.0);
}

TEST_F(TimeRotationTest, AnEarlierPeriodsFileMovesWithoutMarkersWhenTodayHasItsFileAlready) {
    const std::string d1 = DayText(1);
    const std::string d0 = DayText(0);
    test::WriteBytes(fTemp / ("T " + d1 + " 00.log"), "yesterday\r\n");
    test::SetAge(fTemp / ("T " + d1 + " 00.log"), 1);
    // Today's file is now the latest, so yesterday's file is no longer the one that the new row
    // follows on from, and neither of them gets a marker.
    test::WriteBytes(fTemp / ("T " + d0 + " 00.log"), "an earlier run of today\r\n");
    auto appender = Make(TFileAppenderSettings().RotateDaily(), "%2:s %3:s %1:2.2d.log");
    appender->WriteLog(ItemAt(platform::Now(), "today", "T"));
    appender->TearDown();
    EXPECT_EQ(Files(), (std::set<std::string>{"T " + d1 + " 01.log", "T " + d0 + " 00.log"}));
    EXPECT_EQ(FileLines("T " + d1 + " 01.log"), (Lines{"yesterday"}));
    EXPECT_EQ(FileLines("T " + d0 + " 00.log"), (Lines{"an earlier run of today", "today"}));
}

TEST_F(TimeRotationTest, FilesOfEarlierRunsPastTheAgeGoWhetherDatedByNameOrByTheirTime) {
    // Dated by name (and written then), or one name for every day and a time 20 days back:
    // either becomes a backup at the first row, compressed and then deleted as too old.
    struct Case {
        const char* Layout;
        std::vector<std::pair<std::string, double>> Files; ///< name, days since written
        // The one file name expected to remain at the end.
        std::string Current;
    };
    const std::string d0 = DayText(0);
    const std::vector<Case> cases = {
        {"%2:s %3:s %1:2.2d.log",
         {{"T " + DayText(20) + " 00.log", 20}, {"T " + DayText(19) + " 00.log", 19.2}},
         "T " + d0 + " 00.log"},
        {"%2:s %1:2.2d.log", {{"T 00.log", 20}}, "T 00.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Layout);
        // A folder for each case, so that the listing below can't pick up files of the case
        // before.
        test::TempFolder temp;
        for (const auto& [name, days] : c.Files) {
            test::WriteBytes(temp / name, "an old row\r\n");
            test::SetAge(temp / name, days);
        }
        // Built directly instead of through Make, which would place the files in the fixture's
        // folder.
        TQuillonFileAppender appender(
            90, 10000, temp.Path(), TFileAppenderOptions{}, c.Layout, "%3:s",
            &platform::TEncoding::UTF8(),
            TFileAppenderSettings().RotateDaily().KeepBackupsForDays(7).CompressBackups());
        appender.Setup();
        appender.WriteLog(ItemAt(platform::Now(), "today", "T"));
        appender.TearDown(); // the compressions and the retention after them are done
        EXPECT_EQ(test::FileNames(temp.Path()), std::set<std::string>{c.Current});
        // The old files are gone, yet <START> shows that a rotation took place before the row was
        // written.
        EXPECT_EQ(test::TextLines(test::ReadBytes(temp / c.Current)), (Lines{"<START>", "today"}));
    }
}

TEST_F(TimeRotationTest, LinesMayEndInLfAloneMarkersIncluded) {
    auto appender = Make(TFileAppenderSettings().RotateHourly().LineEnd(platform::TLineEnd::LF));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 10, 0), "a"));
    appender->WriteLog(ItemAt(At(2024, 3, 5, 11, 0), "b"));
    appender->TearDown();
    const std::string backup = test::ReadBytes(fTemp / "MAIN 01");
    // Searches the raw bytes, so a carriage return after a marker would be found as well as one
    // after a row.
    EXPECT_EQ(backup.find('\r'), std::string::npos);
    EXPECT_EQ(test::TextLines(backup, "\n"), (Lines{"a", "<ROTATE>"}));
    EXPECT_EQ(FileLines("MAIN 00", "\n"), (Lines{"<START>", "b"}));
}

TEST(FileAppenderSettings, ValuesOutOfRangeAreArgumentErrors) {
    // The values tried lie just outside the range: hours end at 23, minutes at 59, and the backup
    // limits may not be negative.
    EXPECT_THROW(TFileAppenderSettings().RotateDaily(24, 0), platform::EArgumentException);
    EXPECT_THROW(TFileAppenderSettings().RotateDaily(0, 60), platform::EArgumentException);
    EXPECT_THROW(TFileAppenderSettings().KeepBackupsForDays(-1), platform::EArgumentException);
    EXPECT_THROW(TFileAppenderSettings().KeepBackupsUnderMegaBytes(-1),
                 platform::EArgumentException);
    const TFileAppenderSettings settings = TFileAppenderSettings().RotateDaily(6, 30);
    EXPECT_EQ(settings.Rotation(), TRotationPeriod::Daily);
    // The start of the day is kept as minutes after midnight, here 390.
    EXPECT_EQ(settings.DailyRotationMinute(), 6 * 60 + 30);
}

} // namespace
} // namespace quillon
