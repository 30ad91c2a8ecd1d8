// Backups kept within an age and a total size, and compressed into gzip files on a helper
// thread: only files of the appender's own names are touched, no row is lost, a crash in
// the middle of a compression is made good at the next start.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "FeatureTestSupport.h"
#include "quillon/fileappender/Compression.h"

namespace quillon {
namespace {

using test::At;
using test::ItemAt;
using Lines = std::vector<std::string>;
using Names = std::set<std::string>;

class BackupsTest : public testing::Test {
protected:
    std::unique_ptr<TQuillonFileAppender> Make(const TFileAppenderSettings& aSettings,
                                               int aMaxKB = 10000, int aBackups = 90,
                                               std::string aLayout = "%2:s %1:2.2d.log") {
        return std::make_unique<TQuillonFileAppender>(
            aBackups, aMaxKB, fTemp.Path(), TFileAppenderOptions{}, std::move(aLayout), "%3:s",
            &platform::TEncoding::UTF8(), aSettings);
    }
    /// A file of aKB kilobytes written aDaysAgo days ago.
    void Put(std::string_view aName, double aDaysAgo, int aKB = 1) {
        test::WriteBytes(fTemp / aName, std::string(std::size_t(aKB) * 1024, 'x'));
        test::SetAge(fTemp / aName, aDaysAgo);
    }
    Names Files() const { return test::FileNames(fTemp.Path()); }
    /// Every row of a tag's files, oldest file first, the compressed ones decompressed.
    Lines AllLines(std::string_view aTag, int aBackups = 90) const {
        Lines all;
        for (int number = aBackups; number >= 0; --number) {
            char name[64];
            std::snprintf(name, sizeof name, "%s %02d.log", std::string(aTag).c_str(), number);
            for (const std::string& file : {fTemp / name, fTemp / name + ".gz"}) {
                if (test::Exists(file)) {
                    const Lines lines = test::TextLines(test::Content(file));
                    all.insert(all.end(), lines.begin(), lines.end());
                }
            }
        }
        return all;
    }

    test::TempFolder fTemp;
    test::FakeTime fSleeps;
};

TEST_F(BackupsTest, SetupDeletesBackupsPastTheAgeOfEveryTagAndNothingElse) {
    for (const char* tag : {"A", "B", "C"}) {
        const std::string t(tag);
        Put(t + " 01.log", 1);
        Put(t + " 02.log", 3);
        Put(t + " 03.log.gz", 5);
        Put(t + " 04.log", 20);
    }
    // Old files of other names: the current file, other layouts, another program's.
    // Names with characters that no tag may hold cannot be the appender's either.
    const Names foreign = {"A 00.log",     "A 1.log",    "A 05.txt",
                           "A 05.log.bak", "notes.log",  "A 05.log.gz.old",
                           "A\n 05.log",   "A\\ 05.log", "A\x01 05.log.gz"};
    for (const std::string& name : foreign) {
        Put(name, 30);
    }
    auto appender = Make(TFileAppenderSettings().KeepBackupsForDays(4));
    appender->Setup();
    appender->TearDown();
    Names expected = foreign;
    for (const char* tag : {"A", "B", "C"}) {
        expected.insert(std::string(tag) + " 01.log");
        expected.insert(std::string(tag) + " 02.log");
    }
    EXPECT_EQ(Files(), expected);
}

TEST_F(BackupsTest, TheOldestBackupsOfATagGoUntilTheRestFitsTheSize) {
    Put("A 01.log", 1, 400);
    Put("A 02.log.gz", 2, 400);
    Put("A 03.log", 3, 400);
    Put("A 04.log", 4, 1); // small, but older than one that did not fit
    Put("B 01.log", 1, 900);
    Put("B 00.log", 9, 2000); // a current file counts for nothing and stays
    auto appender = Make(TFileAppenderSettings().KeepBackupsUnderMegaBytes(1));
    appender->Setup();
    appender->TearDown();
    EXPECT_EQ(Files(), (Names{"A 01.log", "A 02.log.gz", "B 00.log", "B 01.log"}));
}

TEST_F(BackupsTest, DatedBackupsOfEveryPeriodCountTogetherOldestFirst) {
    Put("MAIN 20240301 01.log", 5, 400);
    Put("MAIN 20240302 02.log", 4.5, 400);
    Put("MAIN 20240302 01.log", 4, 400);
    Put("MAIN 20240303 01.log.gz", 3, 400);
    const Names foreign = {"MAIN 20240301 00.log", "MAIN 2024030 01.log", "MAIN 2024030x 01.log",
                           "MAIN 2024030101 01.log"};
    for (const std::string& name : foreign) {
        Put(name, 10, 400);
    }
    auto appender = Make(TFileAppenderSettings().RotateDaily().KeepBackupsUnderMegaBytes(1), 10000,
                         90, "%2:s %3:s %1:2.2d.log");
    appender->Setup();
    appender->TearDown();
    Names expected = foreign;
    expected.insert("MAIN 20240303 01.log.gz");
    expected.insert("MAIN 20240302 01.log");
    EXPECT_EQ(Files(), expected);
}

TEST_F(BackupsTest, RetentionRunsAfterEveryRotation) {
    auto appender = Make(TFileAppenderSettings().KeepBackupsForDays(2), 0);
    appender->Setup();
    appender->WriteLog(ItemAt(platform::Now(), "a")); // rotates: "A 01.log"
    Put("MAIN 05.log", 3);
    Put("MAIN 06.log", 1);
    appender->WriteLog(ItemAt(platform::Now(), "b"));
    appender->TearDown();
    EXPECT_EQ(Files(), (Names{"MAIN 00.log", "MAIN 01.log", "MAIN 02.log", "MAIN 07.log"}));
}

TEST_F(BackupsTest, CompressedBackupsHoldExactlyTheRowsAndMoveUpLikeTheOthers) {
    auto appender = Make(TFileAppenderSettings().CompressBackups(), 1);
    appender->Setup();
    Lines expected;
    for (int i = 0; i < 200; ++i) {
        const std::string row = "row " + std::to_string(i) + " " + std::string(40, '-');
        appender->WriteLog(ItemAt(platform::Now(), row));
        expected.push_back(row);
        // Now and then a rotation meets the helper at work.
        if (i % 50 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    appender->TearDown(); // waits for the compressions asked for
    Lines rows;
    for (const std::string& line : AllLines("MAIN")) {
        if (line != "<START>" && line != "<ROTATE>") {
            rows.push_back(line);
        }
    }
    EXPECT_EQ(rows, expected);
    int compressed = 0;
    for (const std::string& name : Files()) {
        if (name == "MAIN 00.log") {
            continue;
        }
        ASSERT_TRUE(name.ends_with(".log.gz")) << name;
        EXPECT_TRUE(test::GzipAccepts(fTemp / name)) << name;
        ++compressed;
    }
    EXPECT_GE(compressed, 8);
    // The markers frame every backup as without compression.
    const Lines newest = test::TextLines(test::Gunzip(fTemp / "MAIN 01.log.gz"));
    EXPECT_EQ(newest.front(), "<START>");
    EXPECT_EQ(newest.back(), "<ROTATE>");
}

TEST_F(BackupsTest, SetupFinishesWhatACrashLeftHalfDone) {
    test::WriteBytes(fTemp / "MAIN 01.log", "one\r\n");
    test::WriteBytes(fTemp / "MAIN 01.log.gz.part", "\x1F\x8B half");
    test::WriteBytes(fTemp / "MAIN 02.log", "two\r\n");
    test::WriteGzip(fTemp / "MAIN 02.log.gz", "two\r\n"); // complete: only the delete was missing
    // A compressed file of other rows beside a backup (from a run without compression,
    // whose rotations left it behind): neither is deleted.
    test::WriteBytes(fTemp / "MAIN 03.log", "three\r\n");
    test::WriteGzip(fTemp / "MAIN 03.log.gz", "older\r\n");
    test::WriteBytes(fTemp / "MAIN 00.log", "current\r\n");
    test::WriteBytes(fTemp / "other.gz.part", "not ours");
    test::SetAge(fTemp / "MAIN 01.log", 3);
    auto appender = Make(TFileAppenderSettings().CompressBackups());
    appender->Setup();
    appender->TearDown();
    EXPECT_EQ(Files(), (Names{"MAIN 00.log", "MAIN 01.log.gz", "MAIN 02.log.gz", "MAIN 03.log",
                              "MAIN 03.log.gz", "other.gz.part"}));
    EXPECT_EQ(test::Gunzip(fTemp / "MAIN 01.log.gz"), "one\r\n");
    EXPECT_EQ(test::Gunzip(fTemp / "MAIN 02.log.gz"), "two\r\n");
    EXPECT_EQ(test::Gunzip(fTemp / "MAIN 03.log.gz"), "older\r\n");
    // The compressed backup keeps the time of its rows, for retention by age.
    struct stat info;
    ASSERT_EQ(::stat((fTemp / "MAIN 01.log.gz").c_str(), &info), 0);
    EXPECT_NEAR(static_cast<double>(std::time(nullptr) - info.st_mtime), 3 * 86400.0, 5.0);
    EXPECT_TRUE(test::GzipAccepts(fTemp / "MAIN 01.log.gz"));
}

TEST_F(BackupsTest, CompressionAndRetentionTogetherCountTheCompressedSizes) {
    auto appender =
        Make(TFileAppenderSettings().CompressBackups().KeepBackupsUnderMegaBytes(1), 64, 90);
    appender->Setup();
    // About 2 MB of rows that compress well: every backup fits once compressed.
    for (int i = 0; i < 20000; ++i) {
        appender->WriteLog(
            ItemAt(platform::Now(), "row " + std::to_string(i) + std::string(90, '.')));
    }
    appender->TearDown();
    Lines rows;
    for (const std::string& line : AllLines("MAIN")) {
        if (line != "<START>" && line != "<ROTATE>") {
            rows.push_back(line);
        }
    }
    ASSERT_EQ(rows.size(), 20000u);
    EXPECT_EQ(rows.back(), "row 19999" + std::string(90, '.'));
}

#ifndef _WIN32 // a forked child killed in the middle: Windows has no fork
/// Blocks the helper in the middle of its first compression, for the parent to kill.
void BlockForever() {
    for (;;) {
        ::pause();
    }
}

TEST_F(BackupsTest, AKillInTheMiddleOfACompressionLosesNoRowAfterTheNextStart) {
    constexpr int cRows = 3000;
    const auto row = [](int i) { return "row " + std::to_string(i) + " " + std::string(60, '~'); };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SetCompressionPieceProc(&BlockForever);
        auto appender = Make(TFileAppenderSettings().CompressBackups(), 100);
        appender->Setup();
        for (int i = 0; i < cRows; ++i) {
            appender->WriteLog(ItemAt(platform::Now(), row(i)));
        }
        test::WriteBytes(fTemp / "written", "");
        BlockForever();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(test::Exists(fTemp / "written") && test::Exists(fTemp / "MAIN 01.log.gz.part")) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(test::Exists(fTemp / "MAIN 01.log.gz.part")) << "no compression was caught";
    ::unlink((fTemp / "written").c_str());

    auto appender = Make(TFileAppenderSettings().CompressBackups(), 100);
    appender->Setup();
    appender->WriteLog(ItemAt(platform::Now(), "after"));
    appender->TearDown();
    Lines rows;
    for (const std::string& line : AllLines("MAIN")) {
        if (line != "<START>" && line != "<ROTATE>") {
            rows.push_back(line);
        }
    }
    Lines expected;
    for (int i = 0; i < cRows; ++i) {
        expected.push_back(row(i));
    }
    expected.push_back("after");
    EXPECT_EQ(rows, expected);
    for (const std::string& name : Files()) {
        EXPECT_FALSE(name.ends_with(".part")) << name;
        if (name != "MAIN 00.log") {
            EXPECT_TRUE(name.ends_with(".gz") && test::GzipAccepts(fTemp / name)) << name;
        }
    }
}
#endif

TEST_F(BackupsTest, ACompressionFaultIsReportedOnceAndTheBackupsAreCompressedOnceItIsGone) {
    // A folder where the compressed part of backup 1 would go: every pass fails on it.
    std::filesystem::create_directory(fTemp / "T 01.log.gz.part");
    const auto make = [&] {
        return std::make_unique<test::Reporting<TQuillonFileAppender>>(
            90, 1, fTemp.Path(), TFileAppenderOptions{}, "%2:s %1:2.2d.log", "%3:s",
            &platform::TEncoding::UTF8(), TFileAppenderSettings().CompressBackups());
    };
    const std::string row(100, 'r');
    auto appender = make();
    appender->Setup();
    for (int n = 0; n < 50; ++n) { // four rotations, each followed by a pass that fails
        appender->WriteLog(ItemAt(At(2024, 3, 5, 14, 7), row, "T"));
    }
    appender->TearDown(); // waits for the passes, and reports what they met
    const std::vector<std::string> reports = appender->Reports();
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
    EXPECT_NE(reports[0].find("Cannot compress the backups"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("T 01.log.gz.part"), std::string::npos) << reports[0];
    EXPECT_TRUE(test::Exists(fTemp / "T 01.log")) << "the backup stays as it is";

    std::filesystem::remove(fTemp / "T 01.log.gz.part");
    appender = make();
    appender->Setup(); // its first pass compresses what was left
    appender->TearDown();
    EXPECT_TRUE(appender->Reports().empty()) << testing::PrintToString(appender->Reports());
    for (const std::string& name : Files()) {
        EXPECT_TRUE(name == "T 00.log" || name.ends_with(".gz")) << name;
    }
    const Lines all = AllLines("T");
    EXPECT_EQ(std::count(all.begin(), all.end(), row), 50);
}

} // namespace
} // namespace quillon
