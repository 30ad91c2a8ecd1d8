// The file appender: file names, folder, rows and encodings, rotation, per-tag files, and
// recovery from a full disk or a lost folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/DateTime.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

using namespace std::literals;

// Configurations below name only the settings that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillon {
namespace {

using platform::TEncoding;
#ifndef _WIN32
using test::DescriptorLimit;
#endif
using test::Exists;
using test::FakeTime;
using test::ReadBytes;
using test::Reporting;
using test::TempFolder;
using test::WriteBytes;

// Group 1 is the marker's kind, which IsMarker compares. The space before the closing bracket is
// optional, so a marker matches with or without it.
const std::regex cMarker(R"(#\[(ROTATE|START) LOG \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} ?\])");

// regex_match has to cover the whole line, so a row that merely contains marker text, or a marker
// glued to the end of another row, does not count as one.
bool IsMarker(const std::string& aLine, std::string_view aKind) {
    std::smatch match;
    return std::regex_match(aLine, match, cMarker) && match[1] == std::string(aKind);
}

/// The lines of a UTF-8 file, without its preamble.
std::vector<std::string> Lines(const std::string& aPath) {
    return test::ReadLines(aPath);
}

/// The text of a UTF-16 LE file with its preamble, when all of it is ASCII.
std::string AsciiOfUtf16Le(const std::string& aBytes) {
    // A failed check returns text in angle brackets instead of raising. That text holds no CR LF,
    // so a caller that splits it into lines fails on its first search and the reason stays
    // visible.
    if (!aBytes.starts_with("\xFF\xFE") || aBytes.size() % 2 != 0) {
        return "<not UTF-16 LE>";
    }
    std::string text;
    // Starts behind the two preamble bytes and takes one code unit per turn, low byte first: "A"
    // is stored as 41 00, so the byte at i is the character and the one at i + 1 has to be zero.
    for (std::size_t i = 2; i < aBytes.size(); i += 2) {
        if (aBytes[i + 1] != 0) {
            return "<not ASCII>";
        }
        text += aBytes[i];
    }
    return text;
}

/// Every item of these tests carries one and the same time stamp: a clock that stands still.
TLogItem Item(std::string aMessage, std::string aTag) {
    // The last two arguments are the time stamp, 2024-03-05 14:07:09.045, and the thread number
    // that a row shows as TID. Both are fixed so that expected rows can be written out literally.
    return TLogItem(TLogType::Info, std::move(aMessage), std::move(aTag),
                    platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 5148);
}

/// Drives an appender on the test's own thread, as its worker would, in a fresh folder and
/// with the sleep recorded instead of taken.
class FileAppenderTest : public testing::Test {
protected:
    // Tests fill this with designated initializers, which C++ accepts only in the order of
    // declaration. Moving a field breaks the calls that name it together with a neighbour; a new
    // field needs a default so that existing calls keep their meaning.
    struct Config {
        int Backups = 90;
        // Roughly 10 MB, far more than these tests write with it, so a test that does not set a
        // limit sees no rotation.
        int MaxKB = 10000;
        // Argument 0 is the executable's name, 1 the file number with at least two digits and 2
        // the tag. Tag "T" with number 0 gives "T 00", the form that File() builds for the
        // expectations.
        std::string NameLayout = "%2:s %1:2.2d";
        // In a row layout argument 3 is the message, so a row is the bare message and files can be
        // compared with plain lists of strings.
        std::string RowLayout = "%3:s";
        // A bare pointer: an encoding that a test creates itself has to be declared before the
        // appender that gets it. Null selects the default encoding.
        const TEncoding* Encoding = &TEncoding::UTF8();
        TFileAppenderOptions Options{};
        std::string Folder; ///< the temporary folder when empty
        TFileAppenderSettings Settings{};
    };

    // Builds the appender without calling Setup, for tests of names and constructor values and for
    // those where Setup itself is expected to raise. Reporting adds Reports(), the list of faults
    // the appender has announced.
    std::unique_ptr<Reporting<TQuillonFileAppender>> Make(Config aConfig) {
        return std::make_unique<Reporting<TQuillonFileAppender>>(
            aConfig.Backups, aConfig.MaxKB, aConfig.Folder.empty() ? fTemp.Path() : aConfig.Folder,
            aConfig.Options, aConfig.NameLayout, aConfig.RowLayout, aConfig.Encoding,
            aConfig.Settings);
    }
    // The usual start of a test that writes: Setup prepares the folder, and the first row of a
    // file opens that file.
    std::unique_ptr<Reporting<TQuillonFileAppender>> MakeAndSetup(Config aConfig) {
        auto appender = Make(std::move(aConfig));
        appender->Setup();
        return appender;
    }
    /// A file of the default name layout.
    std::string File(std::string_view aTag, int aNumber) const {
        // Mirrors "%1:2.2d" of the default layout: 0 becomes "00" and 123 would stay "123". A test
        // that sets another name layout has to spell out its own paths, except where the text
        // before the number fits, as with "shared".
        char number[16];
        std::snprintf(number, sizeof number, "%02d", aNumber);
        return fTemp / (std::string(aTag) + " " + number);
    }

    // Appenders are locals of the test bodies, so they are gone before this member removes the
    // folder.
    TempFolder fTemp;
    // Collects the appender's pauses as milliseconds. It replaces the pauses, not the clock: tests
    // that need a second to go by really sleep, or create a FakeTime with Clock::Fake and advance
    // it.
    FakeTime fSleeps;
};

// ---------------------------------------------------------------------------------------
// Names and folder

TEST_F(FileAppenderTest, FileNamesFollowTheNameLayout) {
    // No Setup is needed to ask for a name. The folder is taken as it was given, backslash
    // included, and joined with a slash, and the number has a minimum width but no maximum, so 123
    // is not cut to two digits.
    auto appender = Make({.NameLayout = "%0:s %1:2.2d 20240305140709045", .Folder = "..\\.."});
    EXPECT_EQ(appender->GetLogFileName("TAG1", 0), "..\\../test_fileappender 00 20240305140709045");
    EXPECT_EQ(appender->GetLogFileName("TAG2", 1), "..\\../test_fileappender 01 20240305140709045");
    EXPECT_EQ(appender->GetLogFileName("", 123), "..\\../test_fileappender 123 20240305140709045");

    char pid[32];
    // The process id is padded with zeros to six digits, so 4711 reads "004711". The folder below
    // already ends in a slash, which must not be doubled.
    std::snprintf(pid, sizeof pid, "%06u", platform::CurrentProcessId());
    auto withPid = Make(
        {.NameLayout = "%0:s", .Options = {TFileAppenderOption::IncludePID}, .Folder = "logs/"});
    EXPECT_EQ(withPid->GetLogFileName("T", 0), "logs/test_fileappender_pid_"s + pid);

    // A colon is no drive: the name stays in the folder.
    EXPECT_EQ(Make({.NameLayout = "C:%0:s"})->GetLogFileName("T", 0),
              fTemp / "C:test_fileappender");
    // A colon is accepted in a tag too, where the separators and "." or ".." are refused.
    EXPECT_EQ(Make({.NameLayout = "%2:s.log"})->GetLogFileName("C:evil", 0), fTemp / "C:evil.log");
    // Argument 3 is the message in a row layout, but names have arguments 0 to 2, so asking for it
    // is a format error and not an empty text.
    EXPECT_THROW(Make({.NameLayout = "%3:s"})->GetLogFileName("T", 0), platform::EConvertError);
}

// The count is raised to 1 when it is zero or negative. 2097152 KB times 1024 is 2147483648, one
// more than a 32-bit int holds, so the product has to be formed in 64 bits.
TEST_F(FileAppenderTest, ConstructorKeepsAtLeastOneBackupAndA64BitLimit) {
    EXPECT_EQ(Make({.Backups = 0})->MaxBackupFileCount(), 1);
    EXPECT_EQ(Make({.Backups = -3})->MaxBackupFileCount(), 1);
    EXPECT_EQ(Make({.Backups = 90})->MaxBackupFileCount(), 90);
    EXPECT_EQ(Make({.MaxKB = 2097152})->MaxFileSizeInBytes(), 2147483648LL);
    EXPECT_EQ(Make({.Encoding = nullptr})->Encoding().CodePage(), TEncoding::Default().CodePage());
}

TEST_F(FileAppenderTest, TagsThatCannotBePartOfAFileNameAreArgumentErrors) {
    // The appender gets a subfolder, so that a tag which climbed out of it would leave its file in
    // the temporary folder, where the count further down would find it.
    auto appender = MakeAndSetup({.Folder = fTemp / "logs"});
    for (std::string_view tag : {"a<b"sv, "a|b"sv, "a\"b"sv, "a\x01"sv, "a/b"sv, "a\\b"sv, "."sv,
                                 ".."sv, "../escape"sv, "..\\escape"sv}) {
        // PrintToString escapes the control character, which would otherwise be invisible in a
        // failure message.
        SCOPED_TRACE(testing::PrintToString(std::string(tag)));
        // The same tag shows up as two exceptions: the name function raises the argument error,
        // while WriteLog turns it into ELogRowRejected, which stands for the loss of a single row.
        EXPECT_THROW(appender->GetLogFileName(tag, 0), platform::EArgumentException);
        // It costs that row only: the appender goes on with the next one.
        EXPECT_THROW(appender->WriteLog(Item("row", std::string(tag))), ELogRowRejected);
    }
    // Nothing was written, inside the folder or next to it.
    EXPECT_TRUE(std::filesystem::is_empty(fTemp / "logs"));
    // The one entry is the logs folder that Setup created.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fTemp.Path()), {}), 1);
    // Dots are refused only when they are the whole tag: "..a" and "a.b" are ordinary names. The
    // check looks at the tag itself, since "." is refused although the layout would make ". 00" of
    // it.
    for (std::string_view tag : {"a.b"sv, "..a"sv, ""sv}) {
        EXPECT_NO_THROW(appender->GetLogFileName(tag, 0)) << tag;
    }
}

TEST_F(FileAppenderTest, SetupCreatesTheFolderWithItsParentsOrTakesTheExecutables) {
    // Backslashes in the folder act as separators when it is created, so "\\a\\b" yields the
    // nested folders a and b, both missing before.
    auto nested = MakeAndSetup({.Folder = fTemp.Path() + "\\a\\b"});
    EXPECT_TRUE(std::filesystem::is_directory(fTemp / "a/b"));
    nested->WriteLog(Item("row", "T"));
    EXPECT_EQ(Lines(fTemp / "a/b/T 00"), std::vector<std::string>{"row"});

    // Built directly because Make replaces an empty folder with the temporary one. Setup is what
    // turns the empty folder into the executable's. No row is written, so no log file appears
    // there.
    TQuillonFileAppender here(90, 1, "", TFileAppenderOptions{}, "%2:s", "%3:s", nullptr);
    here.Setup();
    EXPECT_EQ(here.LogsFolder(), platform::ExtractFileDir(platform::ExecutablePath()));
}

TEST_F(FileAppenderTest, OpeningIsTriedSixTimes200MsApartThenTheErrorRaises) {
    // A regular file where a parent folder is needed. Setup does not raise for a folder that
    // cannot be created; the error comes with the first row.
    WriteBytes(fTemp / "file", "not a folder");
    auto appender = MakeAndSetup({.Folder = fTemp / "file/logs"}); // cannot be created
    EXPECT_THROW(appender->WriteLog(Item("row", "T")), platform::EFCreateError);
    // Six attempts have five gaps between them, and nothing waits after the last one. The list
    // also shows that Setup took no pause of its own.
    EXPECT_EQ(fSleeps.Taken(), std::vector<std::uint32_t>(5, 200));
}

// ---------------------------------------------------------------------------------------
// Rows and encodings

TEST_F(FileAppenderTest, RowsAreWrittenInTheChosenEncodingWithPreambleAndCrLf) {
    // The text that DEFAULT_LOG_FORMAT gives for the item below, written out by hand so that a
    // change of the default layout shows here. The thread number and the level are padded on the
    // right.
    const std::string row =
        "2024-03-05 14:07:09:045  [TID 5148    ][WARNING   ] Disk almost full [STORAGE]";
    const TLogItem item(TLogType::Warning, "Disk almost full", "STORAGE",
                        platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 5148);
    // Unlike the three shared encodings this one belongs to the test, so it is declared outside
    // the loop and outlives the appender that uses it.
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    const TEncoding* encodings[] = {&TEncoding::UTF8(), &TEncoding::Unicode(),
                                    &TEncoding::BigEndianUnicode(), latin1.get()};
    for (const TEncoding* encoding : encodings) {
        SCOPED_TRACE(encoding->Name());
        // All encodings share one file name. A file left from the turn before would be appended to
        // and would keep the wrong preamble.
        std::filesystem::remove(File("STORAGE", 0));
        auto appender =
            MakeAndSetup({.RowLayout = std::string(DEFAULT_LOG_FORMAT), .Encoding = encoding});
        // The row goes in twice to show that the preamble comes once per file and not once per
        // write.
        appender->WriteLog(item);
        appender->WriteLog(item);
        appender->TearDown();
        // Encode appends to its output, so the expected bytes start as the preamble and grow by
        // both rows.
        std::string expected(encoding->Preamble());
        encoding->Encode(row + "\r\n" + row + "\r\n", expected);
        EXPECT_EQ(ReadBytes(File("STORAGE", 0)), expected);
    }
}

TEST_F(FileAppenderTest, AnExistingFileIsAppendedToAndAnEmptyOneGetsThePreamble) {
    // A file that already has content gets no preamble, even when it lacks one: inserted now it
    // would end up in the middle of the text. Only a file of zero bytes is treated as new.
    WriteBytes(File("full", 0), "old row\r\n");
    WriteBytes(File("empty", 0), "");
    auto appender = MakeAndSetup({});
    appender->WriteLog(Item("new row", "full"));
    appender->WriteLog(Item("new row", "empty"));
    EXPECT_EQ(ReadBytes(File("full", 0)), "old row\r\nnew row\r\n");
    EXPECT_EQ(ReadBytes(File("empty", 0)), "\xEF\xBB\xBFnew row\r\n");
}

TEST_F(FileAppenderTest, TagsDifferingInCaseAndTheEmptyTagHaveTheirOwnFiles) {
    auto appender = MakeAndSetup({});
    // "Tag" returns after two other tags, so its second row has to find the first file again and
    // not the one of "TAG". The empty tag's file is named " 00", with a leading space.
    for (std::string tag : {"Tag", "TAG", "", "Tag"}) {
        appender->WriteLog(Item("row of [" + tag + "]", tag));
    }
    EXPECT_EQ(Lines(File("Tag", 0)), (std::vector<std::string>{"row of [Tag]", "row of [Tag]"}));
    EXPECT_EQ(Lines(File("TAG", 0)), std::vector<std::string>{"row of [TAG]"});
    EXPECT_EQ(Lines(File("", 0)), std::vector<std::string>{"row of []"});
}

// ---------------------------------------------------------------------------------------
// Rotation of the files on disk

struct RotationCase {
    const char* Name;
    // The highest number a backup may have; the file that holds it is deleted when a rotation
    // needs its place.
    int Backups;
    std::vector<int> Before;          ///< numbers that hold a file (its content: the number)
    std::map<int, std::string> After; ///< number -> content
};

TEST_F(FileAppenderTest, RotateFileMovesEveryFileOneNumberUpWithoutPausing) {
    // Moves run from the highest number down, so that no file lands on one still waiting to move.
    // With three backups and 0 to 3 present, 3 is deleted, then 2 goes to 3, 1 to 2 and 0 to 1. A
    // gap is kept, not closed: 3 goes to 4 while 1 goes to 2.
    const RotationCase cases[] = {
        {"one backup", 1, {0, 1}, {{1, "0"}}},
        {"no backups yet", 3, {0}, {{1, "0"}}},
        {"all occupied", 3, {0, 1, 2, 3}, {{1, "0"}, {2, "1"}, {3, "2"}}},
        {"a gap", 4, {0, 1, 3}, {{1, "0"}, {2, "1"}, {4, "3"}}},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (int n = 0; n <= 4; ++n) {
            // Clears what the case before left behind. Removing a name that does not exist is no
            // error for std::filesystem.
            std::filesystem::remove(File("T", n));
        }
        for (int n : c.Before) {
            WriteBytes(File("T", n), std::to_string(n));
        }
        auto appender = MakeAndSetup({.Backups = c.Backups});
        // The fixture's list grows over all cases, so a case compares the count before and after
        // instead of expecting an empty list.
        const std::size_t sleepsBefore = fSleeps.Taken().size();
        std::string newFileName;
        // RotateFile only moves files. It returns the name for the new current file but does not
        // create it, which is why number 0 is missing from every After map.
        appender->RotateFile("T", newFileName);
        EXPECT_EQ(newFileName, File("T", 0));
        std::map<int, std::string> after;
        // Looks up to number 4, beyond the limit of the cases with one or three backups, so a file
        // moved past its limit would be noticed.
        for (int n = 0; n <= 4; ++n) {
            if (Exists(File("T", n))) {
                after[n] = ReadBytes(File("T", n));
            }
        }
        EXPECT_EQ(after, c.After);
        EXPECT_EQ(fSleeps.Taken().size(), sleepsBefore) << "a move that passes waits for nothing";
    }
}

/// The time seam running an action in its first pause: another program letting go of a
/// name while a move waits to be tried again.
struct FirstPauseAction : FakeTime {
    // An empty action gives a plain recorder of pauses. While it lives it takes the pauses in
    // place of the fixture's fSleeps, so tests using it have to read its own Taken().
    explicit FirstPauseAction(std::function<void()> aAction) {
        if (aAction) {
            OnFirstPause(AnyPause, std::move(aAction));
        }
    }
};

TEST_F(FileAppenderTest, AMoveOntoATakenNameFailsFiveTimesWithAPauseBeforeEachRetry) {
    WriteBytes(File("T", 0), "current");
    WriteBytes(File("T", 1), "foreign");
    auto appender = MakeAndSetup({.Backups = 3});
    FirstPauseAction pauses(nullptr);
    // Caught by hand and not with EXPECT_THROW, because the message with both names is part of
    // what is tested.
    try {
        appender->RetryMove(File("T", 0), File("T", 1));
        FAIL() << "moved onto a foreign file";
    } catch (const EQuillon& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot rename " + File("T", 0) + " to " + File("T", 1));
    }
    // One pause fewer than attempts: the last failure raises at once instead of waiting again.
    EXPECT_EQ(pauses.Taken(), std::vector<std::uint32_t>(MAX_RETRIES - 1, 50));
    // A plain POSIX rename would replace the target silently, so the move has to refuse a taken
    // name itself. Both files must be as they were.
    EXPECT_EQ(ReadBytes(File("T", 0)), "current");
    EXPECT_EQ(ReadBytes(File("T", 1)), "foreign");
}

TEST_F(FileAppenderTest, AMoveThatFailedPassesOnItsRetryOnceTheNameIsFree) {
    WriteBytes(File("T", 0), "current");
    WriteBytes(File("T", 1), "foreign");
    auto appender = MakeAndSetup({.Backups = 3});
    const std::string taken = File("T", 1);
    // Runs inside the first pause, between the first and the second attempt. The second one then
    // finds the name free, which is why exactly one pause of 50 ms is recorded.
    FirstPauseAction pauses([taken] { std::filesystem::remove(taken); });
    appender->RetryMove(File("T", 0), File("T", 1));
    EXPECT_EQ(pauses.Taken(), std::vector<std::uint32_t>{50});
    EXPECT_FALSE(Exists(File("T", 0)));
    EXPECT_EQ(ReadBytes(File("T", 1)), "current");
}

TEST_F(FileAppenderTest, AVanishedCurrentFileFailsAtOnceWithoutRetry) {
    // There is no "T 00" in the folder. Waiting cannot bring back a missing source, so this fault
    // is kept apart from a taken target and is not retried.
    auto appender = MakeAndSetup({.Backups = 3});
    std::string newFileName;
    EXPECT_THROW(appender->RotateFile("T", newFileName), platform::EFileNotFoundException);
    // The name is assigned before the move, so the caller has it even though the call raised.
    EXPECT_EQ(newFileName, File("T", 0));
    EXPECT_TRUE(fSleeps.Taken().empty());
}

// ---------------------------------------------------------------------------------------
// Rotation while writing

TEST_F(FileAppenderTest, WithLimitZeroEveryRowRotatesBetweenTheMarkers) {
    // With a limit of zero bytes any row puts its file over it. The check follows a write of rows,
    // so the START marker of the new file does not set off another rotation.
    auto appender = MakeAndSetup({.MaxKB = 0});
    for (std::string row : {"r1", "r2", "r3"}) {
        appender->WriteLog(Item(row, "T"));
    }
    // Listed by file number, newest first. File 3 has no START because it was created for the
    // first row and not by a rotation; file 0 has no ROTATE because no row has reached it yet.
    const std::vector<std::vector<std::string>> expected = {
        {"START"}, {"START", "r3", "ROTATE"}, {"START", "r2", "ROTATE"}, {"r1", "ROTATE"}};
    for (int n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        const std::vector<std::string> lines = Lines(File("T", n));
        ASSERT_EQ(lines.size(), expected[n].size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = expected[n][i];
            if (want == "START" || want == "ROTATE") {
                EXPECT_TRUE(IsMarker(lines[i], want)) << lines[i];
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
    }
    EXPECT_TRUE(ReadBytes(File("T", 0)).starts_with("\xEF\xBB\xBF#[START LOG 20"));
    // Three rows make three rotations, so the numbers end at 3.
    EXPECT_FALSE(Exists(File("T", 4)));
}

TEST_F(FileAppenderTest, AFileExactlyAtTheLimitStaysOneByteMoreRotates) {
    // 3 bytes of preamble + the row + CR LF against a limit of 1024 bytes.
    for (std::size_t rowLength : {1019u, 1020u}) {
        SCOPED_TRACE(rowLength);
        std::filesystem::remove(File("T", 0));
        std::filesystem::remove(File("T", 1));
        auto appender = MakeAndSetup({.MaxKB = 1});
        appender->WriteLog(Item(std::string(rowLength, 'x'), "T"));
        // 3 + 1019 + 2 is 1024, equal to the limit, and the file stays. With 1020 it is 1025 and
        // rotates: the comparison is "greater than", not "at least".
        EXPECT_EQ(Exists(File("T", 1)), rowLength == 1020u);
    }
}

TEST_F(FileAppenderTest, LimitsBeyond32BitsWork) {
    // A sparse file that one row carries 1 byte past 2 GiB, against limits of exactly 2 GiB
    // and of 1 KB more.
    for (int maxKB : {2097152, 2097153}) {
        SCOPED_TRACE(maxKB);
        std::filesystem::remove(File("T", 1));
        WriteBytes(File("T", 0), "x");
        // Four bytes short of 2 GiB, the row with its CR LF goes past the limit of 2097152 KB but
        // stays well within the 1024 bytes more that 2097153 KB allows. A size or limit cut to 32
        // bits would get one of the two wrong.
        std::filesystem::resize_file(File("T", 0), 2147483648ULL - 4);
        auto appender = MakeAndSetup({.MaxKB = maxKB});
        appender->WriteLog(Item("row", "T"));
        EXPECT_EQ(Exists(File("T", 1)), maxKB == 2097152);
        appender->TearDown();
    }
}

TEST_F(FileAppenderTest, AFailedRotationIsReportedOnceAndItsFileTakesTheRowsUntilARetryPasses) {
    // Another program takes number 1 right before the first rotation moves the file there.
    const std::string taken = File("T", 1);
    // The callback runs right before the first rotation. The arguments after it go to the
    // appender's constructor: two backups and a limit of zero, so that each row asks for a
    // rotation.
    test::RaceAtFirstRotation<Reporting<TQuillonFileAppender>> appender(
        [taken] { WriteBytes(taken, "foreign\r\n"); }, 2, 0, fTemp.Path(), TFileAppenderOptions{},
        "%2:s %1:2.2d", "%3:s", &TEncoding::UTF8());
    appender.Setup();
    appender.WriteLog(Item("r1", "T")); // its rotation fails: no raise, no marker
    appender.WriteLog(Item("r2", "T")); // too soon for another attempt
    EXPECT_EQ(Lines(File("T", 0)), (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(Lines(File("T", 1)), std::vector<std::string>{"foreign"});
    // One report for one fault, although r2 was also written while the file was over its limit.
    ASSERT_EQ(appender.Reports().size(), 1u);
    EXPECT_NE(appender.Reports()[0].find("Cannot rename " + File("T", 0)), std::string::npos)
        << appender.Reports()[0];

    // A second later the next row's rotation passes; the foreign file moves up unharmed.
    std::this_thread::sleep_for(1100ms);
    // Now 1, the foreign file, moves to 2 and 0 moves to 1. The backup holds r1 to r3 because the
    // failed rotation left all rows in the current file, and it ends with a single ROTATE marker,
    // as the failed attempt wrote none.
    appender.WriteLog(Item("r3", "T"));
    EXPECT_EQ(Lines(File("T", 2)), std::vector<std::string>{"foreign"});
    const std::vector<std::string> backup = Lines(File("T", 1));
    ASSERT_EQ(backup.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(backup.begin(), backup.begin() + 3),
              (std::vector<std::string>{"r1", "r2", "r3"}));
    EXPECT_TRUE(IsMarker(backup[3], "ROTATE"));
    ASSERT_EQ(Lines(File("T", 0)).size(), 1u);
    EXPECT_TRUE(IsMarker(Lines(File("T", 0))[0], "START"));
    EXPECT_EQ(appender.Reports().size(), 1u);
}

/// Every file of a folder, each as its lines with the markers' time stamps left out.
std::map<std::string, std::vector<std::string>> FolderContent(const std::string& aFolder) {
    // A sorted map makes the result independent of the order in which the folder lists its
    // entries, so two folders compare with ==.
    std::map<std::string, std::vector<std::string>> content;
    for (const auto& entry : std::filesystem::directory_iterator(aFolder)) {
        // Looking the name up creates its entry, so a file without lines still counts as present.
        std::vector<std::string>& lines = content[entry.path().filename().string()];
        for (const std::string& line : Lines(entry.path().string())) {
            // Two runs write their markers at different times. Replacing them with fixed words
            // keeps their kind and position in the comparison and drops what must differ.
            lines.push_back(IsMarker(line, "ROTATE")  ? "#[ROTATE]"
                            : IsMarker(line, "START") ? "#[START]"
                                                      : line);
        }
    }
    return content;
}

struct GroupCase {
    const char* Name;
    std::string NameLayout;
    int MaxKB;
};

TEST_F(FileAppenderTest, WritingInBatchesGivesTheSameFilesAsRowByRow) {
    const GroupCase cases[] = {
        {"a file per tag, rotating", "%2:s %1:2.2d", 1},
        {"tags sharing one file, rotating", "shared %1:2.2d", 1},
        {"every row rotates", "%2:s %1:2.2d", 0},
        {"no rotation", "%2:s %1:2.2d", 10000},
    };
    // Runs of rows of two tags, of lengths that land the limit at every place in a batch;
    // then sixteen tags round robin, and runs of them with a seventeenth in between: a batch
    // is written file by file, which must leave every file as row by row does. Then 100
    // tags of one length that differ only after a long common beginning, more than the
    // open files and the slots of the tag lookup: files close and open within batches.
    const auto tagOf = [](int aSet, int aRow) -> std::string {
        // Set 0 alternates in runs: rows 0 to 4 are B, 5 to 14 are A, 15 to 19 are B again. In set
        // 2 every third row is X and the rest change tag every four rows. In the last set 7 and
        // 100 share no divisor, so a hundred rows in sequence visit a hundred different tags,
        // numbered 100 to 199 to keep one length.
        switch (aSet) {
        case 0:
            return (aRow / 5) % 3 == 0 ? "B" : "A";
        case 1:
            return "T" + std::to_string(aRow % 16);
        case 2:
            return aRow % 3 == 0 ? "X" : "T" + std::to_string((aRow / 4) % 16);
        default:
            return std::string(40, 'p') + std::to_string(100 + (aRow * 7) % 100);
        }
    };
    for (int set = 0; set < 4; ++set)
        for (const GroupCase& c : cases) {
            SCOPED_TRACE(std::string(c.Name) + ", tags of set " + std::to_string(set));
            std::vector<TLogItem> items;
            for (int i = 0; i < 400; ++i) {
                // The dots make lengths differ from row to row. With a hundred tags a file gets
                // four rows in all, so they need about 370 bytes or more each: the third then
                // takes its file past 1024 bytes.
                items.push_back(
                    Item("row " + std::to_string(i) +
                             std::string(i % 37 + (set > 0 ? 60 : 0) + (set > 2 ? 300 : 0), '.'),
                         tagOf(set, i))); // longer rows with more tags: each file rotates
            }
            const std::string name = std::string(c.Name) + std::to_string(set);
            const std::string rowByRow = fTemp / (name + " rows");
            const std::string batched = fTemp / (name + " batches");
            // Row by row is the reference. Both appenders get the same settings and differ in
            // their folder and in the call used.
            auto single = MakeAndSetup(
                {.Backups = 30, .MaxKB = c.MaxKB, .NameLayout = c.NameLayout, .Folder = rowByRow});
            for (const TLogItem& item : items) {
                single->WriteLog(item);
            }
            single->TearDown();
            auto grouped = MakeAndSetup(
                {.Backups = 30, .MaxKB = c.MaxKB, .NameLayout = c.NameLayout, .Folder = batched});
            // The sizes repeat until the rows run out and have no common rhythm with the tags, so
            // batch borders fall at changing places within runs and files.
            const std::size_t sizes[] = {1, 7, 64, 3, 40};
            for (std::size_t at = 0, n = 0; at < items.size(); ++n) {
                std::vector<const TLogItem*> batch;
                for (std::size_t k = 0; k < sizes[n % 5] && at < items.size(); ++k) {
                    batch.push_back(&items[at++]);
                }
                // A tag without an open file ends a call's rows: the rest come again, as the
                // worker hands them.
                for (std::size_t done = 0; done < batch.size();) {
                    std::size_t written = 0;
                    ASSERT_TRUE(grouped->WriteLogs(std::span(batch).subspan(done), written));
                    // A call that reported no row would keep this loop running forever.
                    ASSERT_GE(written, 1u);
                    ASSERT_LE(written, batch.size() - done);
                    done += written;
                }
            }
            grouped->TearDown();
            const auto expected = FolderContent(rowByRow);
            EXPECT_EQ(FolderContent(batched), expected);
            // Without this check, settings under which nothing rotates would still compare equal
            // and the case would prove less than its name says. A file ending in " 01" exists as
            // soon as one rotation has passed.
            const bool rotated =
                std::any_of(expected.begin(), expected.end(),
                            [](const auto& aFile) { return aFile.first.ends_with(" 01"); });
            EXPECT_EQ(rotated, c.MaxKB < 10000) << "the case rotates as meant";
        }
}

TEST_F(FileAppenderTest, ARowThatCannotBeRenderedInABatchFailsAloneAfterTheRowsBeforeIt) {
    auto appender = MakeAndSetup({.RowLayout = "%3:s"});
    // The callback supplies the row's text in place of the layout. Raising in it is how a test
    // makes the rendering of one chosen row fail.
    appender->OnLogRow = [](const TLogItem& aItem, std::string& aRow) {
        if (aItem.LogMessage() == "bad") {
            throw std::runtime_error("cannot render");
        }
        aRow = aItem.LogMessage();
    };
    const TLogItem items[] = {Item("r1", "T"), Item("r2", "T"), Item("bad", "T"), Item("r4", "T")};
    const std::vector<const TLogItem*> batch = {&items[0], &items[1], &items[2], &items[3]};
    std::size_t written = 0;
    // The count is an output parameter so that it survives the exception: 2 means that two rows
    // are done and the exception belongs to the next. The caller can drop that row and hand the
    // rest over again.
    EXPECT_THROW(appender->WriteLogs(batch, written), std::runtime_error);
    EXPECT_EQ(written, 2u) << "the exception is the third row's";
    EXPECT_EQ(Lines(File("T", 0)), (std::vector<std::string>{"r1", "r2"}))
        << "the rows before it reached the file, the row after it was not touched";
}

// Rows of one millisecond render their stamp once: every row still shows its own, in
// batches and row by row, through steps of a fraction of a millisecond across the next
// second, minute, day and year and back an hour (a clock set back), with tags changing.
TEST_F(FileAppenderTest, EveryRowShowsItsOwnTimeStampAcrossMillisecondsAndClockSteps) {
    // TDateTime counts in days, so a millisecond is one 86,400,000th.
    const double msec = 1.0 / 86'400'000;
    std::vector<TLogItem> items;
    for (const TDateTime base : {platform::EncodeDateTime(2024, 12, 31, 23, 59, 59, 998),
                                 platform::EncodeDateTime(2024, 3, 5, 14, 59, 59, 999)}) {
        for (int i = 0; i < 40; ++i) {
            // In milliseconds: thirty steps of 0.15, so six or seven rows share a millisecond,
            // then a jump back by an hour and ten steps of 0.3. From 23:59:59.998 on December 31
            // the first thirty reach 4.35 ms further, into the next year.
            const double step = i < 30 ? i * 0.15 : -3'600'000.0 + (i - 30) * 0.3;
            items.emplace_back(TLogType::Info, "row " + std::to_string(items.size()),
                               i % 7 == 0 ? "B" : "A", base + step * msec, 5148);
        }
    }
    const TFormatSettings settings = GetDefaultFormatSettings();
    for (const bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "in batches" : "row by row");
        const std::string folder = fTemp / (batched ? "batches" : "rows");
        // The name layout leaves out the tag, so both tags share the file "00" and the order of
        // all rows can be checked. The row starts with argument 0, the time stamp.
        auto appender =
            MakeAndSetup({.NameLayout = "%1:2.2d", .RowLayout = "%0:s|%3:s", .Folder = folder});
        std::vector<const TLogItem*> rows;
        for (const TLogItem& item : items) {
            rows.push_back(&item);
        }
        for (std::size_t done = 0; done < rows.size();) {
            // Stands at 1 for the row-by-row turn; WriteLogs overwrites it in the other one.
            std::size_t written = 1;
            if (batched) {
                ASSERT_TRUE(appender->WriteLogs(std::span(rows).subspan(done), written));
            } else {
                appender->WriteLog(*rows[done]);
            }
            done += written;
        }
        appender->TearDown();
        std::vector<std::string> expected;
        for (const TLogItem& item : items) {
            std::string stamp;
            // Each expected stamp is rendered from its own item, independent of its neighbours, so
            // a stamp carried over from the row before would show as a difference.
            platform::DateTimeToString(stamp, "", item.TimeStamp(), settings);
            expected.push_back(stamp + "|" + item.LogMessage());
        }
        EXPECT_EQ(Lines(platform::PathCombine(folder, "00")), expected);
    }
}

#ifndef _WIN32 // a file size limit (RLIMIT_FSIZE) stands for the full disk
TEST_F(FileAppenderTest, AFailedWriteOfOneFileInAMixedBatchCostsItsRowOnlyAndNoneTwice) {
    // The files are written in the order of their first rows; B's file has room for Room
    // bytes (a row takes 4). Each case: the rows' tags, and the row whose write fails.
    struct FullCase {
        const char* Name;
        std::vector<std::string> Tags;
        // A row here is a letter, a digit and CR LF, such as "B1" with its line end. Room 4 lets
        // exactly one of B's rows in and room 0 none.
        std::size_t Room;
        std::size_t FailedRow;
    };
    // In the second case A's rows 0, 2 and 4 are written first, then B1 fits and B3 fails. The
    // call reports 3 rows done although row 4 is already in A's file, so the appender has to
    // remember it. In the last case B0 fits and B2 fails; A1 lies before the failed row and must
    // still go in.
    const FullCase cases[] = {
        {"A wrote rows beyond the failed one", {"A", "B", "A", "B", "A", "B"}, 0, 1},
        {"B is cut short after a row", {"A", "B", "A", "B", "A"}, 4, 3},
        {"the first file fails: nothing is written", {"B", "A", "B", "A"}, 0, 0},
        {"A's rows before the failed one still go in", {"B", "A", "B", "A"}, 4, 2},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = fTemp / c.Name;
        std::filesystem::create_directories(folder);
        const std::string full = folder + "/B 00";
        // The size limit holds for all files of the process, A's as well. A hundred bytes in
        // advance make B's file the largest, so a limit just above its size stops B while A's few
        // rows stay far below it. The closing line break marks the content as a complete line.
        WriteBytes(full, std::string(99, 'x') + "\n");
        auto appender = MakeAndSetup({.RowLayout = "%3:s", .Folder = folder});
        std::vector<TLogItem> items;
        for (std::size_t i = 0; i < c.Tags.size(); ++i) {
            items.push_back(Item(c.Tags[i] + std::to_string(i), c.Tags[i]));
        }
        std::vector<const TLogItem*> batch;
        for (const TLogItem& item : items) {
            batch.push_back(&item);
        }
        // Both files open (a tag without one ends a call's rows), B before A.
        const TLogItem opening[] = {Item("open", "B"), Item("open", "A")};
        for (const TLogItem& item : opening) {
            appender->WriteLog(item);
        }
        std::vector<std::string> expectA = {"open"};
        // Read after the opening rows, so it holds the line of x and "open".
        std::vector<std::string> expectB = Lines(full);
        std::size_t written = 0;
        {
            // Measured from the current size, so Room counts only what the batch itself can add.
            // The limit ends with the block, before the remaining rows are handed over.
            test::FileSizeLimit limit(ReadBytes(full).size() + c.Room);
            EXPECT_THROW(appender->WriteLogs(batch, written), platform::EInOutError);
        }
        EXPECT_EQ(written, c.FailedRow) << "the exception is the row of the failed write's";
        // Rows before the failed one must be in their files. The failed row goes into neither
        // list, now or later: it is lost.
        for (std::size_t i = 0; i < c.FailedRow; ++i) {
            (c.Tags[i] == "A" ? expectA : expectB).push_back(items[i].LogMessage());
        }
        // The worker hands the rows after the failed one back: those written already are
        // skipped, the others written now.
        const std::span<const TLogItem* const> rest = std::span(batch).subspan(c.FailedRow + 1);
        // Rows already written are counted as done like any other, so the loop moves past them
        // without knowing which they were.
        for (std::size_t done = 0; done < rest.size();) {
            std::size_t more = 0;
            ASSERT_TRUE(appender->WriteLogs(rest.subspan(done), more));
            done += more;
        }
        for (std::size_t i = c.FailedRow + 1; i < items.size(); ++i) {
            (c.Tags[i] == "A" ? expectA : expectB).push_back(items[i].LogMessage());
        }
        appender->TearDown();
        EXPECT_EQ(Lines(folder + "/A 00"), expectA) << "every row once, in order";
        EXPECT_EQ(Lines(full), expectB);
    }
}
#endif

/// Renders its rows its own way.
class BracketedRows final : public TQuillonFileAppender {
public:
    using TQuillonFileAppender::TQuillonFileAppender;
    // Calls the base for the layout and adds to its result. The brackets in the file prove that a
    // batch goes through this override and not through the direct rendering.
    std::string FormatLog(const TLogItem& aLogItem) override {
        return "<" + TQuillonFileAppender::FormatLog(aLogItem) + ">";
    }
};

TEST_F(FileAppenderTest, BatchesAreRenderedByTheLayoutOrByADescendantsFormatLog) {
    // The class itself renders rows where they are written; a descendant goes through
    // FormatLog (Reporting replaces nothing of it, BracketedRows does): the same bytes.
    const TLogItem items[] = {Item("r1", "T"), Item("h\xC3\xA9", "T"), Item("", "T"),
                              Item("cut \xFF\xC3", "T")};
    const std::vector<const TLogItem*> batch = {&items[0], &items[1], &items[2], &items[3]};
    // Argument 4 is the tag, left-aligned to three characters, and the second use of argument 3 is
    // right-aligned to four.
    const std::string layout = "%3:s [%4:-3s]%3:4s|";
    // Widths count characters, not bytes: the second message has three bytes but two characters
    // and gets two spaces. The invalid byte and the cut sequence each become one replacement
    // character (EF BF BD). A text wider than its field is not shortened.
    const std::vector<std::string> rows = {
        "r1 [T  ]  r1|", "h\xC3\xA9 [T  ]  h\xC3\xA9|", " [T  ]    |",
        "cut \xEF\xBF\xBD\xEF\xBF\xBD [T  ]cut \xEF\xBF\xBD\xEF\xBF\xBD|"};
    auto writeAll = [&](TQuillonFileAppender& aAppender) {
        aAppender.Setup();
        std::size_t written = 0;
        ASSERT_TRUE(aAppender.WriteLogs(batch, written));
        EXPECT_EQ(written, batch.size());
        aAppender.TearDown();
    };
    for (const TEncoding* encoding : {&TEncoding::UTF8(), &TEncoding::Unicode()}) {
        SCOPED_TRACE(std::string(encoding->Name()));
        const std::string folder = fTemp / std::string(encoding->Name());
        // The class itself, without Reporting around it, so that rows take the direct way. The
        // descendant below gets the same settings and has to give the same bytes.
        TQuillonFileAppender plain(30, 10000, folder + "/plain", {}, "%2:s %1:2.2d", layout,
                                   encoding);
        writeAll(plain);
        auto descendant =
            Make({.RowLayout = layout, .Encoding = encoding, .Folder = folder + "/descendant"});
        writeAll(*descendant);
        EXPECT_EQ(ReadBytes(folder + "/plain/T 00"), ReadBytes(folder + "/descendant/T 00"));
    }
    EXPECT_EQ(Lines(fTemp / "UTF-8/plain/T 00"), rows);

    BracketedRows bracketed(30, 10000, fTemp / "bracketed", {}, "%2:s %1:2.2d", layout,
                            &TEncoding::UTF8());
    writeAll(bracketed);
    std::vector<std::string> bracketedRows;
    for (const std::string& row : rows) {
        bracketedRows.push_back("<" + row + ">");
    }
    EXPECT_EQ(Lines(fTemp / "bracketed/T 00"), bracketedRows);
}

TEST_F(FileAppenderTest, ARowCallbackThatFailsHalfwayLeavesNothingOfItsRowInTheFile) {
    // Uses the class itself, whose rows are rendered where they are written: what the callback
    // produced before raising must not stay behind in front of the next row.
    TQuillonFileAppender appender(30, 10000, fTemp / "rows", {}, "%2:s %1:2.2d", "%3:s",
                                  &TEncoding::UTF8());
    appender.OnLogRow = [](const TLogItem& aItem, std::string& aRow) {
        aRow = "half of " + aItem.LogMessage();
        if (aItem.LogMessage() == "bad") {
            throw std::runtime_error("cannot render");
        }
    };
    appender.Setup();
    // With the bad row first nothing is written, and r2 and r3 are not handed over again. With the
    // bad row last r1 and r2 go in. The two lines expected at the end therefore both come from the
    // second turn.
    for (const std::size_t badAt : {0, 2}) {
        std::vector<TLogItem> items = {Item("r1", "T"), Item("r2", "T"), Item("r3", "T")};
        items[badAt] = Item("bad", "T");
        const std::vector<const TLogItem*> batch = {&items[0], &items[1], &items[2]};
        std::size_t written = 0;
        EXPECT_THROW(appender.WriteLogs(batch, written), std::runtime_error);
        EXPECT_EQ(written, badAt);
    }
    appender.TearDown();
    EXPECT_EQ(Lines(fTemp / "rows/T 00"), (std::vector<std::string>{"half of r1", "half of r2"}));
}

TEST_F(FileAppenderTest, TagsOfOneFileShareItAndEachRotationIsFramedOnce) {
    // The name layout has no tag: every tag writes into one file.
    auto appender = MakeAndSetup({.MaxKB = 1, .NameLayout = "shared %1:2.2d"});
    const std::string tags[] = {"TAG1", "TAG2", "", "MULTITHREADING"};
    std::vector<std::string> written;
    // About 16 KB against a limit of 1 KB, enough for many rotations but far from ninety, so no
    // backup is deleted and no row may be missing.
    for (int i = 0; i < 800; ++i) {
        const std::string& tag = tags[i % 4];
        written.push_back("row " + std::to_string(i) + " of [" + tag + "]");
        appender->WriteLog(Item(written.back(), tag));
    }
    appender->TearDown();

    int last = 0;
    // Walks up to the highest number in use, which is the oldest file. Reading from there down to
    // 0 gives the rows in the order of writing.
    while (Exists(File("shared", last + 1))) {
        ++last;
    }
    ASSERT_GE(last, 5) << "expected many rotations";
    ASSERT_LT(last, 90);
    std::vector<std::string> rows;
    for (int n = last; n >= 0; --n) {
        SCOPED_TRACE(n);
        std::vector<std::string> lines = Lines(File("shared", n));
        ASSERT_FALSE(lines.empty());
        // The oldest file was created by the first row and not by a rotation, so it has no START;
        // likewise the current one has no ROTATE yet. Once the markers are taken off, a second
        // marker in any file would remain among the rows and fail the final comparison.
        if (n != last) {
            EXPECT_TRUE(IsMarker(lines.front(), "START")) << lines.front();
            lines.erase(lines.begin());
        }
        if (n != 0) {
            EXPECT_TRUE(IsMarker(lines.back(), "ROTATE")) << lines.back();
            lines.pop_back();
        }
        rows.insert(rows.end(), lines.begin(), lines.end());
    }
    EXPECT_EQ(rows, written); // every row once, whole, in order, and no other marker
}

// ---------------------------------------------------------------------------------------
// Failures and recovery

#ifndef _WIN32 // a file size limit (RLIMIT_FSIZE) stands for the full disk
TEST_F(FileAppenderTest, AFullDiskFailsTheWriteAndARestartResumes) {
    // This encoding has no preamble, so the row itself is what meets the full disk, and the file
    // holds nothing but the kept row in the end.
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    auto appender = MakeAndSetup({.Encoding = latin1.get()});
    // Limit zero: a file can still be created, but a write that would make it grow fails with
    // EFBIG.
    test::FileSizeLimit full(0);
    try {
        appender->WriteLog(Item("lost", "T"));
        FAIL() << "a write to a full disk went unnoticed";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), EFBIG);
    }

    full.Lift(); // space again
    bool restarted = false;
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("kept", "T"));
    // The failed row is not kept for later: after the restart the file starts with the next one.
    EXPECT_EQ(ReadBytes(File("T", 0)), "kept\r\n");
}
#endif

TEST_F(FileAppenderTest, ARestartWaitsUntilTheFolderCanBeUsedAgain) {
    const std::string folder = fTemp / "logs";
    auto appender = MakeAndSetup({.Folder = folder});
    // Works without remove_all because no row has been written yet and the folder is empty.
    std::filesystem::remove(folder);
    WriteBytes(folder, "a file where the folder was");
    EXPECT_THROW(appender->WriteLog(Item("lost", "T")), platform::EFCreateError);

    bool restarted = false;
    // TryToRestart answers through its parameter and does not raise while the obstacle is still
    // there, so it can be called again and again.
    appender->TryToRestart(restarted);
    EXPECT_FALSE(restarted);

    std::filesystem::remove(folder);
    // With the name free, the restart creates the folder anew; the test does not do it.
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("kept", "T"));
    EXPECT_EQ(Lines(folder + "/T 00"), std::vector<std::string>{"kept"});
}

TEST_F(FileAppenderTest, AFolderRemovedUnderOpenFilesFailsTheRowAndARestartRecreatesIt) {
    const std::string folder = fTemp / "logs";
    auto appender = MakeAndSetup({.Folder = folder});
    appender->WriteLog(Item("before", "T"));
    // POSIX lets an open file be deleted: writes to it still pass, but the data has no name any
    // more. With the folder gone too, the appender cannot create a replacement file, so the row
    // has to fail.
    std::filesystem::remove_all(folder);
    // The file is found deleted after the row's write, and no new one can take the row.
    EXPECT_THROW(appender->WriteLog(Item("lost", "T")), platform::EFCreateError);

    bool restarted = false;
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("after", "T"));
    // "before" went with the deleted folder and "lost" with its exception, so the new file holds
    // one row.
    EXPECT_EQ(Lines(folder + "/T 00"), std::vector<std::string>{"after"});
}

TEST_F(FileAppenderTest, RowsWrittenIntoADeletedFileGoAgainIntoANewOneAtOnce) {
    // Every write is followed by a look at the link count: no row is left in the deleted
    // file, whatever the clock says (these rows all carry one and the same time stamp).
    auto appender = MakeAndSetup({});
    appender->WriteLog(Item("before", "T"));
    std::filesystem::remove(File("T", 0));
    // The folder still exists here, so the row can be repeated in a new file within the same call
    // and the caller notices nothing.
    EXPECT_NO_THROW(appender->WriteLog(Item("one row", "T")));
    EXPECT_EQ(Lines(File("T", 0)), std::vector<std::string>{"one row"});

    std::filesystem::remove(File("T", 0));
    const std::vector<TLogItem> items = {Item("a", "T"), Item("b", "T"), Item("c", "T")};
    std::vector<const TLogItem*> batch;
    for (const TLogItem& item : items) {
        batch.push_back(&item);
    }
    std::size_t written = 0;
    // The repetition covers all rows of the write: three rows went into the deleted file together,
    // so three must appear in the new one.
    EXPECT_TRUE(appender->WriteLogs(batch, written));
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(Lines(File("T", 0)), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(appender->Reports().empty());
}

TEST_F(FileAppenderTest, AFileMovedAwayKeepsItsRowsAndTheNameTakesTheNextOnes) {
    // As logrotate's "create" does it: moved, and a new empty file at the name; or moved and
    // nothing at the name, which is looked at once more before it is opened anew.
    for (const bool created : {true, false}) {
        SCOPED_TRACE(created);
        TempFolder temp;
        auto appender = MakeAndSetup({.Folder = temp.Path()});
        const std::string current = temp / "T 00";
        const std::string moved = temp / "T 00.1";
        appender->WriteLog(Item("before", "T"));
        // The appender's open file follows the rename, so its rows continue in the moved file
        // until the name is looked at again.
        std::filesystem::rename(current, moved);
        if (created) {
            WriteBytes(current, "");
        }
        // Too soon after the file was opened for another look at the name, so this row belongs to
        // the moved file as well.
        appender->WriteLog(Item("within the second", "T"));
        std::vector<std::string> expectedMoved = {"before", "within the second"};
        // A different file at the name is recognized at the first look. A missing one needs a
        // second look, so one more row goes to the moved file.
        for (int check = 0; check < (created ? 1 : 2); ++check) {
            std::this_thread::sleep_for(1100ms);
            const std::string row = "at check " + std::to_string(check);
            appender->WriteLog(Item(row, "T")); // written, then the name is looked at
            expectedMoved.push_back(row);
        }
        appender->WriteLog(Item("after", "T"));
        appender->TearDown();
        EXPECT_EQ(Lines(moved), expectedMoved);
        EXPECT_EQ(Lines(current), std::vector<std::string>{"after"});
        EXPECT_TRUE(appender->Reports().empty());
    }
}

TEST_F(FileAppenderTest, ARestartAfterAFailedSetupReportsFalseWithoutRaising) {
    // The "|" makes the path itself invalid, and Setup raises at once, in contrast to a valid
    // folder that merely cannot be created.
    auto appender = Make({.Folder = fTemp / "bad|folder"});
    EXPECT_THROW(appender->Setup(), platform::EPathError);
    bool restarted = false;
    EXPECT_NO_THROW(appender->TryToRestart(restarted));
    EXPECT_FALSE(restarted);
}

// ---------------------------------------------------------------------------------------
// Faults of one row, and what is in the way of a name

#ifndef _WIN32 // symbolic links, FIFOs, /dev/null and /proc/self/fd are POSIX's
/// The log files this process holds open in aFolder.
std::set<std::string> OpenFilesIn(const std::string& aFolder) {
    // Each entry of /proc/self/fd is a link from a descriptor to what it has open. Its names are
    // numbers, so the paths have to be read from the links.
    std::set<std::string> open;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A link that cannot be read gives an empty path, which fails the prefix test below and is
        // passed over.
        std::error_code ignored;
        const std::string target = std::filesystem::read_symlink(entry.path(), ignored).string();
        // The added slash keeps a folder whose name merely begins alike from matching.
        if (target.starts_with(aFolder + "/")) {
            open.insert(target.substr(aFolder.size() + 1));
        }
    }
    return open;
}

struct ObstacleCase {
    const char* Name;
    /// Puts the obstacle at aPath; aElsewhere is a folder outside the logs folder.
    void (*Place)(const std::string& aPath, const TempFolder& aElsewhere);
};

const ObstacleCase cObstacles[] = {
    {"a folder",
     [](const std::string& aPath, const TempFolder&) { std::filesystem::create_directory(aPath); }},
    {"a link to a file elsewhere",
     [](const std::string& aPath, const TempFolder& aElsewhere) {
         // If the link were followed, the row would end up in a file outside the logs folder. The
         // content of "target" is checked for that.
         std::filesystem::create_symlink(aElsewhere / "target", aPath);
     }},
    {"a link to a folder elsewhere",
     [](const std::string& aPath, const TempFolder& aElsewhere) {
         std::filesystem::create_directory_symlink(aElsewhere.Path(), aPath);
     }},
    {"a dangling link",
     [](const std::string& aPath, const TempFolder& aElsewhere) {
         // "created" does not exist. An open that creates files would follow the link and make it
         // there, which the test checks as well.
         std::filesystem::create_symlink(aElsewhere / "created", aPath);
     }},
    {"a link to a device",
     [](const std::string& aPath, const TempFolder&) {
         std::filesystem::create_symlink("/dev/null", aPath);
     }},
    {"a FIFO without a reader",
     [](const std::string& aPath, const TempFolder&) {
         // Opening a FIFO for writing normally blocks until a reader comes, so the appender must
         // not hang on it.
         ASSERT_EQ(::mkfifo(aPath.c_str(), 0600), 0);
     }},
};

TEST_F(FileAppenderTest, ARowWhoseFileNameIsTakenByNoFileIsRejectedAloneAndAtOnce) {
    for (const ObstacleCase& c : cObstacles) {
        SCOPED_TRACE(c.Name);
        TempFolder elsewhere;
        WriteBytes(elsewhere / "target", "not a log");
        const std::string folder = fTemp / c.Name;
        std::filesystem::create_directory(folder);
        c.Place(folder + "/B 00", elsewhere);
        auto appender = MakeAndSetup({.Folder = folder});
        const std::size_t sleepsBefore = fSleeps.Taken().size();

        appender->WriteLog(Item("a1", "A"));
        // The refusal concerns B's rows alone: A is written before and after it, and B's next row
        // is refused in the same way without a restart in between.
        EXPECT_THROW(appender->WriteLog(Item("b1", "B")), ELogRowRejected);
        appender->WriteLog(Item("a2", "A"));
        EXPECT_THROW(appender->WriteLog(Item("b2", "B")), ELogRowRejected);
        EXPECT_EQ(fSleeps.Taken().size(), sleepsBefore) << "no attempt waited for another";
        EXPECT_EQ(Lines(folder + "/A 00"), (std::vector<std::string>{"a1", "a2"}));
        // The obstacle and whatever it leads to are as they were.
        EXPECT_EQ(platform::PathKind(folder + "/B 00"), platform::TPathKind::Other);
        EXPECT_EQ(ReadBytes(elsewhere / "target"), "not a log");
        EXPECT_FALSE(Exists(elsewhere / "created"));

        // Removes the link itself, not what it leads to. The next row for B then passes, so the
        // appender does not hold the earlier refusals against the name.
        std::filesystem::remove(folder + "/B 00");
        appender->WriteLog(Item("b3", "B"));
        EXPECT_EQ(Lines(folder + "/B 00"), std::vector<std::string>{"b3"});
        EXPECT_TRUE(appender->Reports().empty());
    }
}

TEST_F(FileAppenderTest, AFifoWithAReaderAndANameTooLongAreRejectedToo) {
    auto appender = MakeAndSetup({});
    ASSERT_EQ(::mkfifo(File("F", 0).c_str(), 0600), 0);
    // O_NONBLOCK lets the reading end open without waiting for a writer. With a reader present an
    // open for writing would succeed, so the refusal has to come from the kind of the entry and
    // not from a failed open.
    const int reader = ::open(File("F", 0).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_THROW(appender->WriteLog(Item("row", "F")), ELogRowRejected);
    ::close(reader);
    // With " 00" added this is 303 bytes, more than the 255 that common file systems allow for a
    // name. It costs one row and no waiting, since another attempt could not help.
    EXPECT_THROW(appender->WriteLog(Item("row", std::string(300, 'n'))), ELogRowRejected);
    EXPECT_TRUE(fSleeps.Taken().empty());
    appender->WriteLog(Item("row", "A"));
    EXPECT_EQ(Lines(File("A", 0)), std::vector<std::string>{"row"});
}

#endif

TEST_F(FileAppenderTest, AFileCutShortInItsLastRowGetsALineBreakBeforeTheFirstNewRow) {
    // The preamble is there, but the last line has no end, as after a crash in the middle of a
    // write. Without the added line break "row 3" would continue that line.
    WriteBytes(File("T", 0), "\xEF\xBB\xBFrow 1\r\nrow 2, cut sh");
    auto appender = MakeAndSetup({});
    appender->WriteLog(Item("row 3", "T"));
    EXPECT_EQ(Lines(File("T", 0)), (std::vector<std::string>{"row 1", "row 2, cut sh", "row 3"}));
}

// ---------------------------------------------------------------------------------------
// Foreign entries at backup names

#ifndef _WIN32 // symbolic links and /dev/null are POSIX's
TEST_F(FileAppenderTest, EntriesThatAreNoFilesAtBackupNamesArePassedByAndNeverMoved) {
    TempFolder elsewhere;
    WriteBytes(elsewhere / "target", "not a log");
    std::filesystem::create_directory(File("T", 1));
    std::filesystem::create_symlink(elsewhere / "target", File("T", 3));
    // Numbers 1 and 3 are occupied, which leaves 2 and 4. r1 goes to 2; with r2 it moves on to 4;
    // with r3 it is deleted, r2 moves to 4 and r3 takes 2.
    auto appender = MakeAndSetup({.Backups = 4, .MaxKB = 0});
    for (std::string row : {"r1", "r2", "r3"}) {
        appender->WriteLog(Item(row, "T"));
    }
    // Numbers 2 and 4 take the backups; r1's file, the oldest, went at the third rotation.
    const auto framed = [&](int aNumber, const std::string& aRow) {
        const std::vector<std::string> lines = Lines(File("T", aNumber));
        return lines.size() == 3 && IsMarker(lines[0], "START") && lines[1] == aRow &&
               IsMarker(lines[2], "ROTATE");
    };
    EXPECT_TRUE(framed(4, "r2")) << testing::PrintToString(Lines(File("T", 4)));
    EXPECT_TRUE(framed(2, "r3")) << testing::PrintToString(Lines(File("T", 2)));
    ASSERT_EQ(Lines(File("T", 0)).size(), 1u);
    EXPECT_TRUE(IsMarker(Lines(File("T", 0))[0], "START"));
    // symlink_status looks at the entry itself, so a link to a folder put in its place would not
    // pass.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(File("T", 1))));
    EXPECT_TRUE(std::filesystem::is_symlink(File("T", 3)));
    EXPECT_EQ(ReadBytes(elsewhere / "target"), "not a log");
    EXPECT_TRUE(appender->Reports().empty());
}

TEST_F(FileAppenderTest, WithEveryBackupNameTakenTheRowsStayInTheFileAndTheFaultIsReportedOnce) {
    std::filesystem::create_directory(File("T", 1));
    std::filesystem::create_symlink("/dev/null", File("T", 2));
    auto appender = MakeAndSetup({.Backups = 2, .MaxKB = 0});
    appender->WriteLog(Item("r1", "T"));
    // Less than a second after the failed rotation, so this row is written without a new attempt.
    appender->WriteLog(Item("r2", "T"));
    std::this_thread::sleep_for(1100ms); // the first retry fails again, silently
    appender->WriteLog(Item("r3", "T"));
    EXPECT_EQ(Lines(File("T", 0)), (std::vector<std::string>{"r1", "r2", "r3"}));
    ASSERT_EQ(appender->Reports().size(), 1u);
    // The text names the reason, which differs from a failed rename: there is no number left that
    // a backup could take.
    EXPECT_NE(appender->Reports()[0].find("every backup name is taken"), std::string::npos)
        << appender->Reports()[0];

    std::filesystem::remove(File("T", 2));
    std::this_thread::sleep_for(2100ms); // the next retry comes twice as late
    appender->WriteLog(Item("r4", "T"));
    const std::vector<std::string> backup = Lines(File("T", 2));
    // Four rows and the ROTATE marker: all that was written while no rotation was possible moves
    // in one piece.
    ASSERT_EQ(backup.size(), 5u);
    EXPECT_EQ(backup[3], "r4");
    EXPECT_TRUE(IsMarker(backup[4], "ROTATE"));
    EXPECT_EQ(appender->Reports().size(), 1u);
}

#endif

TEST_F(FileAppenderTest, ANameWithoutTheFileNumberIsNeverRotatedAndKeepsEveryRow) {
    // Its backups would be the file itself: a rotation would delete it first.
    for (const int backups : {1, 3}) {
        SCOPED_TRACE(backups);
        // The layout has no argument 1, so each file number yields the same name. The number in it
        // comes from the test and keeps the two turns apart in the shared folder.
        const std::string name = "basic-" + std::to_string(backups) + ".txt";
        auto appender = MakeAndSetup({.Backups = backups, .MaxKB = 1, .NameLayout = name});
        std::vector<std::string> rows;
        for (int i = 0; i < 40; ++i) {
            rows.push_back("row " + std::to_string(i) + " " + std::string(60, 'x'));
            appender->WriteLog(Item(rows.back(), "T"));
        }
        appender->TearDown();
        // A second appender finds a file that is already over its limit and must neither rotate
        // nor empty it.
        auto again = MakeAndSetup({.Backups = backups, .MaxKB = 1, .NameLayout = name});
        again->WriteLog(Item("second run", "T"));
        again->TearDown();
        rows.emplace_back("second run");
        EXPECT_EQ(Lines(fTemp / name), rows);
        std::set<std::string> logs; // nothing beside the file (the folder's lock aside)
        for (const auto& entry : std::filesystem::directory_iterator(fTemp.Path())) {
            if (entry.path().filename().string().starts_with("basic-")) {
                logs.insert(entry.path().filename().string());
            }
        }
        // The second turn still sees the file of the first, so it expects two names.
        EXPECT_EQ(logs, (backups == 1 ? std::set<std::string>{"basic-1.txt"}
                                      : std::set<std::string>{"basic-1.txt", "basic-3.txt"}));
        ASSERT_EQ(appender->Reports().size(), 1u) << "one report per file";
        EXPECT_NE(appender->Reports()[0].find("no file number"), std::string::npos)
            << appender->Reports()[0];
    }
}

TEST_F(FileAppenderTest, NumbersBeforeTheExtensionNameTheBackupsOfAnExactName) {
    // The number goes in front of the last extension: "a.tar.gz" becomes "a.tar.3.gz". A dot in
    // the folder's name does not count, nor does one that starts the file name, so ".hidden" gets
    // its number at the end.
    EXPECT_EQ(NumberBeforeExtension("logs/app.log", 2), "logs/app.2.log");
    EXPECT_EQ(NumberBeforeExtension("logs/app", 1), "logs/app.1");
    EXPECT_EQ(NumberBeforeExtension("logs.d/.hidden", 1), "logs.d/.hidden.1");
    EXPECT_EQ(NumberBeforeExtension("a.tar.gz", 3), "a.tar.3.gz");
    // The layout has no number, yet this file rotates, because the setting provides distinct
    // backup names. The limit of one byte takes the place of the limit in KB, and without markers
    // the files hold bare rows.
    auto appender = MakeAndSetup(
        {.Backups = 2,
         .NameLayout = "app.log",
         .Settings =
             TFileAppenderSettings().NumberBeforeExtension().SizeLimitInBytes(1).Markers(false)});
    for (const char* row : {"r1", "r2", "r3", "r4"}) {
        appender->WriteLog(Item(row, "T"));
    }
    appender->TearDown();
    // Each row carries its file past the limit: the current file is left empty each time.
    EXPECT_EQ(Lines(fTemp / "app.2.log"), (std::vector<std::string>{"r3"}));
    EXPECT_EQ(Lines(fTemp / "app.1.log"), (std::vector<std::string>{"r4"}));
    // Three bytes of preamble already exceed the limit of one, but they are not a row, so they
    // cause no rotation.
    EXPECT_EQ(ReadBytes(fTemp / "app.log"), "\xEF\xBB\xBF"); // the preamble alone
    EXPECT_FALSE(Exists(fTemp / "app.3.log"));
    EXPECT_TRUE(appender->Reports().empty());
}

TEST_F(FileAppenderTest, AFailingRotationIsTriedAgainAfterOneSecondThenTwiceAsLateUpTo32) {
    // Replaces the rotation with one that counts and refuses, so the test sees just when the
    // appender decides to try, without touching a file.
    struct Failing : Reporting<TQuillonFileAppender> {
        using Reporting<TQuillonFileAppender>::Reporting;
        int Attempts = 0;
        void RotateFile(const std::string&, std::string&) override {
            ++Attempts;
            throw EQuillon("refused");
        }
    };
    FakeTime clock(FakeTime::Clock::Fake); // stands still but for Advance
    Failing appender(90, 0, fTemp.Path(), TFileAppenderOptions{}, "%2:s %1:2.2d", "%3:s",
                     &TEncoding::UTF8());
    appender.Setup();
    appender.WriteLog(Item("row", "T"));
    ASSERT_EQ(appender.Attempts, 1);
    // The wait doubles from one second and stays at 32. Each turn checks both sides: a millisecond
    // early there must be no attempt, on time exactly one.
    for (int seconds : {1, 2, 4, 8, 16, 32, 32}) {
        SCOPED_TRACE(seconds);
        const int attempts = appender.Attempts;
        clock.Advance(std::chrono::seconds(seconds) - 1ms);
        appender.WriteLog(Item("row", "T"));
        EXPECT_EQ(appender.Attempts, attempts) << "tried too soon";
        clock.Advance(1ms);
        appender.WriteLog(Item("row", "T"));
        EXPECT_EQ(appender.Attempts, attempts + 1);
    }
    // One row at the start and two in each of the seven turns. Eight attempts failed, but the
    // fault is reported once.
    EXPECT_EQ(Lines(File("T", 0)).size(), 15u) << "every row in the current file";
    EXPECT_EQ(appender.Reports().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Open files

#ifndef _WIN32 // counted through /proc/self/fd
TEST_F(FileAppenderTest, AtMostMaxOpenFilesStayOpenTheLeastRecentlyUsedClosingFirst) {
    EXPECT_EQ(TFileAppenderSettings().MaxOpenFiles(), 64);
    // One open file is the least the appender can work with, so zero is refused when the setting
    // is made.
    EXPECT_THROW(TFileAppenderSettings().KeepFilesOpenAtMost(0), platform::EArgumentException);
    auto appender = MakeAndSetup({.Settings = TFileAppenderSettings().KeepFilesOpenAtMost(3)});
    std::map<std::string, std::vector<std::string>> rows;
    std::size_t mostOpen = 0;
    // Ten tags in turn with room for three: the file of the next row has always been closed again
    // by then, so each row opens its file anew.
    for (int round = 0; round < 5; ++round) {
        for (int t = 0; t < 10; ++t) {
            const std::string tag = "T" + std::to_string(t);
            rows[tag].push_back(tag + " row " + std::to_string(round));
            appender->WriteLog(Item(rows[tag].back(), tag));
            mostOpen = std::max(mostOpen, OpenFilesIn(fTemp.Path()).size());
        }
    }
    EXPECT_EQ(mostOpen, 3u);
    // T7, T8 and T9 are open after the rounds. This row finds T8 open and makes it the latest, so
    // the row for T0 has to close T7.
    appender->WriteLog(Item("T8 again", "T8"));
    appender->WriteLog(Item("T0 again", "T0")); // T7 was written longest ago
    EXPECT_EQ(OpenFilesIn(fTemp.Path()), (std::set<std::string>{"T0 00", "T8 00", "T9 00"}));
    rows["T8"].push_back("T8 again");
    rows["T0"].push_back("T0 again");
    for (const auto& [tag, written] : rows) {
        EXPECT_EQ(Lines(File(tag, 0)), written) << tag; // reopened without marker or gap
    }
}
#endif

#ifndef _WIN32 // a descriptor limit (RLIMIT_NOFILE) and /proc/self/fd
TEST_F(FileAppenderTest, OutOfDescriptorsAnOpenFileMakesRoomOrWithNoneOpenTheRowIsRejected) {
    {
        auto appender = MakeAndSetup({});
        std::map<std::string, std::vector<std::string>> rows;
        // Descriptors for four more files, fewer than the ten tags, although the appender's own
        // maximum of 64 is not reached. Opening has to recover by closing one of its files,
        // without losing the row.
        auto limit = std::make_unique<DescriptorLimit>(4);
        for (int round = 0; round < 3; ++round) {
            for (int t = 0; t < 10; ++t) {
                const std::string tag = "T" + std::to_string(t);
                rows[tag].push_back(tag + " row " + std::to_string(round));
                ASSERT_NO_THROW(appender->WriteLog(Item(rows[tag].back(), tag)));
            }
        }
        limit.reset(); // looking needs a descriptor too
        // Three of the four: the folder's lock takes one while a file opens.
        EXPECT_EQ(OpenFilesIn(fTemp.Path()).size(), 3u);
        appender->TearDown();
        for (const auto& [tag, written] : rows) {
            EXPECT_EQ(Lines(File(tag, 0)), written) << tag;
        }
    }
    auto appender = MakeAndSetup({});
    {
        // With no file open there is nothing to close, so the row is refused at once. The limit
        // ends with the block and the next row for the same tag passes.
        DescriptorLimit none(0); // and the appender has no file of its own to give up
        EXPECT_THROW(appender->WriteLog(Item("rejected", "X")), ELogRowRejected);
    }
    EXPECT_TRUE(fSleeps.Taken().empty());
    appender->WriteLog(Item("passes", "X"));
    EXPECT_EQ(Lines(File("X", 0)), std::vector<std::string>{"passes"});
}
#endif

// ---------------------------------------------------------------------------------------
// Through a log writer

TEST_F(FileAppenderTest, ALogWriterFillsPerTagFilesThatRotateInTheChosenEncoding) {
    {
        // In UTF-16 each of these characters takes two bytes, so a row is about 160 bytes and
        // sixty rows fill the limit of 1 KB several times over.
        auto appender = std::make_shared<TQuillonFileAppender>(
            90, 1, fTemp.Path(), TFileAppenderOptions{}, "%0:s %2:s %1:2.2d.log",
            std::string(DEFAULT_LOG_FORMAT), &TEncoding::Unicode());
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        std::vector<std::thread> threads;
        for (std::string tag : {"TAG1", "TAG2"}) {
            // The writer is captured by reference, which holds because the threads are joined
            // before the block ends. The tag is copied, since the loop variable changes while the
            // thread runs.
            threads.emplace_back([&log, tag] {
                for (int i = 0; i < 60; ++i) {
                    log->Info("message %d of %s", {i, tag}, tag);
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
    } // releasing the writer writes what is queued and closes the files

    // Captures the message number, the tag in the text and the tag in the brackets. Both tags are
    // compared with the file's, so a row that landed in the wrong file is found.
    const std::regex row(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} {1,2}\[TID \d+ *\]\[INFO      \] )"
                         R"(message (\d+) of (TAG\d) \[(TAG\d)\])");
    for (std::string tag : {"TAG1", "TAG2"}) {
        SCOPED_TRACE(tag);
        std::vector<int> numbers;
        int rotateMarkers = 0;
        int files = 0;
        // From the highest number, the oldest file, down to the current one. Each tag has one
        // thread, so its numbers must come out as 0 to 59 in order.
        for (int n = 90; n >= 0; --n) {
            char name[64];
            std::snprintf(name, sizeof name, "test_fileappender %s %02d.log", tag.c_str(), n);
            if (!Exists(fTemp / name)) {
                continue;
            }
            ++files;
            std::string text = AsciiOfUtf16Le(ReadBytes(fTemp / name));
            for (std::size_t start = 0; start < text.size();) {
                const std::size_t end = text.find("\r\n", start);
                ASSERT_NE(end, std::string::npos) << "a line without CR LF";
                const std::string line = text.substr(start, end - start);
                start = end + 2;
                std::smatch match;
                if (std::regex_match(line, match, row)) {
                    EXPECT_EQ(match[2], tag);
                    EXPECT_EQ(match[3], tag);
                    numbers.push_back(std::stoi(match[1]));
                } else if (IsMarker(line, "ROTATE")) {
                    ++rotateMarkers;
                } else {
                    // Whatever is neither a row nor a ROTATE marker must be a START marker, so a
                    // damaged or mixed line fails here.
                    EXPECT_TRUE(IsMarker(line, "START")) << line;
                }
            }
        }
        std::vector<int> expected(60);
        for (int i = 0; i < 60; ++i) {
            expected[i] = i;
        }
        EXPECT_EQ(numbers, expected);
        EXPECT_GE(files, 3);
        // Each file but the current one was closed by a rotation and carries one ROTATE marker.
        EXPECT_EQ(rotateMarkers, files - 1);
    }
}

TEST_F(FileAppenderTest, TheSampleConfigurationWritesAllTagsIntoOneFileTwoLevelsUp) {
    // Two levels below the temporary folder, so that "..\\.." leads back to it and the file can be
    // found there.
    std::filesystem::create_directories(fTemp / "run/bin");
    // The current folder belongs to the whole process and has to be put back for the tests that
    // follow.
    const std::string previous = platform::CurrentDirectory();
    ASSERT_EQ(::chdir((fTemp / "run/bin").c_str()), 0);
    {
        auto appender = std::make_shared<TQuillonFileAppender>(
            90, 10000, "..\\..", TFileAppenderOptions{}, "%0:s %1:2.2d 20240305140709045",
            std::string(DEFAULT_LOG_FORMAT), nullptr);
        // The writer is released at the end of the block, while run/bin is still the current
        // folder that the relative path starts from.
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        for (std::string tag : {"TAG1", "TAG2", "MULTITHREADING", ""}) {
            log->Warn("This is a warning message with " + tag, tag);
        }
    }
    ASSERT_EQ(::chdir(previous.c_str()), 0);

    const std::string file = fTemp / "test_fileappender 00 20240305140709045";
    const std::string bytes = ReadBytes(file);
    EXPECT_TRUE(bytes.starts_with(TEncoding::Default().Preamble()));
    const std::vector<std::string> lines = Lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(lines[0].ends_with("][WARNING   ] This is a warning message with TAG1 [TAG1]"));
    // The message ends in a space because the empty tag adds nothing to it, and the layout adds
    // another before the brackets, hence the two spaces.
    EXPECT_TRUE(lines[3].ends_with("][WARNING   ] This is a warning message with  []"));
}

} // namespace
} // namespace quillon
