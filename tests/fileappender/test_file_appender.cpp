// The file appender: file names, folder, rows and encodings, rotation, per-tag files, and
// recovery from a full disk or a lost folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "support/FileTestSupport.h"
#include "support/TestSupport.h"

using namespace std::literals;

// Configurations below name only the settings that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillon {
namespace {

using platform::TEncoding;
using test::Exists;
using test::FakeTime;
using test::ReadBytes;
using test::TempFolder;
using test::WriteBytes;

const std::regex cMarker(R"(#\[(ROTATE|START) LOG \d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} ?\])");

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
    if (!aBytes.starts_with("\xFF\xFE") || aBytes.size() % 2 != 0) {
        return "<not UTF-16 LE>";
    }
    std::string text;
    for (std::size_t i = 2; i < aBytes.size(); i += 2) {
        if (aBytes[i + 1] != 0) {
            return "<not ASCII>";
        }
        text += aBytes[i];
    }
    return text;
}

TLogItem Item(std::string aMessage, std::string aTag) {
    return TLogItem(TLogType::Info, std::move(aMessage), std::move(aTag),
                    platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 5148);
}

/// Drives an appender on the test's own thread, as its worker would, in a fresh folder and
/// with the sleep recorded instead of taken.
class FileAppenderTest : public testing::Test {
protected:
    struct Config {
        int Backups = 90;
        int MaxKB = 10000;
        std::string NameLayout = "%2:s %1:2.2d";
        std::string RowLayout = "%3:s";
        const TEncoding* Encoding = &TEncoding::UTF8();
        TFileAppenderOptions Options{};
        std::string Folder; ///< the temporary folder when empty
    };

    std::unique_ptr<TQuillonFileAppender> Make(Config aConfig) {
        return std::make_unique<TQuillonFileAppender>(
            aConfig.Backups, aConfig.MaxKB, aConfig.Folder.empty() ? fTemp.Path() : aConfig.Folder,
            aConfig.Options, aConfig.NameLayout, aConfig.RowLayout, aConfig.Encoding);
    }
    std::unique_ptr<TQuillonFileAppender> MakeAndSetup(Config aConfig) {
        auto appender = Make(std::move(aConfig));
        appender->Setup();
        return appender;
    }
    /// A file of the default name layout.
    std::string File(std::string_view aTag, int aNumber) const {
        char number[16];
        std::snprintf(number, sizeof number, "%02d", aNumber);
        return fTemp / (std::string(aTag) + " " + number);
    }

    TempFolder fTemp;
    FakeTime fSleeps;
};

// ---------------------------------------------------------------------------------------
// Names and folder

TEST_F(FileAppenderTest, FileNamesFollowTheNameLayout) {
    auto appender = Make({.NameLayout = "%0:s %1:2.2d 20240305140709045", .Folder = "..\\.."});
    EXPECT_EQ(appender->GetLogFileName("TAG1", 0), "..\\../test_fileappender 00 20240305140709045");
    EXPECT_EQ(appender->GetLogFileName("TAG2", 1), "..\\../test_fileappender 01 20240305140709045");
    EXPECT_EQ(appender->GetLogFileName("", 123), "..\\../test_fileappender 123 20240305140709045");

    char pid[32];
    std::snprintf(pid, sizeof pid, "%06u", platform::CurrentProcessId());
    auto withPid = Make(
        {.NameLayout = "%0:s", .Options = {TFileAppenderOption::IncludePID}, .Folder = "logs/"});
    EXPECT_EQ(withPid->GetLogFileName("T", 0), "logs/test_fileappender_pid_"s + pid);

    EXPECT_EQ(Make({.NameLayout = "C:%0:s"})->GetLogFileName("T", 0), "C:test_fileappender");
    EXPECT_THROW(Make({.NameLayout = "%3:s"})->GetLogFileName("T", 0), platform::EConvertError);
}

TEST_F(FileAppenderTest, ConstructorKeepsAtLeastOneBackupAndA64BitLimit) {
    EXPECT_EQ(Make({.Backups = 0})->MaxBackupFileCount(), 1);
    EXPECT_EQ(Make({.Backups = -3})->MaxBackupFileCount(), 1);
    EXPECT_EQ(Make({.Backups = 90})->MaxBackupFileCount(), 90);
    EXPECT_EQ(Make({.MaxKB = 2097152})->MaxFileSizeInBytes(), 2147483648LL);
    EXPECT_EQ(Make({.Encoding = nullptr})->Encoding().CodePage(), TEncoding::Default().CodePage());
}

TEST_F(FileAppenderTest, TagsThatCannotBePartOfAFileNameAreArgumentErrors) {
    auto appender = MakeAndSetup({.Folder = fTemp / "logs"});
    for (std::string_view tag : {"a<b"sv, "a|b"sv, "a\"b"sv, "a\x01"sv, "a/b"sv, "a\\b"sv, "."sv,
                                 ".."sv, "../escape"sv, "..\\escape"sv}) {
        SCOPED_TRACE(testing::PrintToString(std::string(tag)));
        EXPECT_THROW(appender->GetLogFileName(tag, 0), platform::EArgumentException);
        EXPECT_THROW(appender->WriteLog(Item("row", std::string(tag))),
                     platform::EArgumentException);
    }
    // Nothing was written, inside the folder or next to it.
    EXPECT_TRUE(std::filesystem::is_empty(fTemp / "logs"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fTemp.Path()), {}), 1);
    for (std::string_view tag : {"a.b"sv, "..a"sv, ""sv}) {
        EXPECT_NO_THROW(appender->GetLogFileName(tag, 0)) << tag;
    }
}

TEST_F(FileAppenderTest, SetupCreatesTheFolderWithItsParentsOrTakesTheExecutables) {
    auto nested = MakeAndSetup({.Folder = fTemp.Path() + "\\a\\b"});
    EXPECT_TRUE(std::filesystem::is_directory(fTemp / "a/b"));
    nested->WriteLog(Item("row", "T"));
    EXPECT_EQ(Lines(fTemp / "a/b/T 00"), std::vector<std::string>{"row"});

    TQuillonFileAppender here(90, 1, "", TFileAppenderOptions{}, "%2:s", "%3:s", nullptr);
    here.Setup();
    EXPECT_EQ(here.LogsFolder(), platform::ExtractFileDir(platform::ExecutablePath()));
}

TEST_F(FileAppenderTest, OpeningIsTriedSixTimes200MsApartThenTheErrorRaises) {
    WriteBytes(fTemp / "file", "not a folder");
    auto appender = MakeAndSetup({.Folder = fTemp / "file/logs"}); // cannot be created
    EXPECT_THROW(appender->WriteLog(Item("row", "T")), platform::EFCreateError);
    EXPECT_EQ(fSleeps.Taken(), std::vector<std::uint32_t>(5, 200));
}

// ---------------------------------------------------------------------------------------
// Rows and encodings

TEST_F(FileAppenderTest, RowsAreWrittenInTheChosenEncodingWithPreambleAndCrLf) {
    const std::string row =
        "2024-03-05 14:07:09:045  [TID 5148    ][WARNING   ] Disk almost full [STORAGE]";
    const TLogItem item(TLogType::Warning, "Disk almost full", "STORAGE",
                        platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45), 5148);
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    const TEncoding* encodings[] = {&TEncoding::UTF8(), &TEncoding::Unicode(),
                                    &TEncoding::BigEndianUnicode(), latin1.get()};
    for (const TEncoding* encoding : encodings) {
        SCOPED_TRACE(encoding->Name());
        std::filesystem::remove(File("STORAGE", 0));
        auto appender =
            MakeAndSetup({.RowLayout = std::string(DEFAULT_LOG_FORMAT), .Encoding = encoding});
        appender->WriteLog(item);
        appender->WriteLog(item);
        appender->TearDown();
        std::string expected(encoding->Preamble());
        encoding->Encode(row + "\r\n" + row + "\r\n", expected);
        EXPECT_EQ(ReadBytes(File("STORAGE", 0)), expected);
    }
}

TEST_F(FileAppenderTest, AnExistingFileIsAppendedToAndAnEmptyOneGetsThePreamble) {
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
    int Backups;
    std::vector<int> Before;          ///< numbers that hold a file (its content: the number)
    std::map<int, std::string> After; ///< number -> content
};

TEST_F(FileAppenderTest, RotateFileMovesEveryFileOneNumberUpWithoutPausing) {
    const RotationCase cases[] = {
        {"one backup", 1, {0, 1}, {{1, "0"}}},
        {"no backups yet", 3, {0}, {{1, "0"}}},
        {"all occupied", 3, {0, 1, 2, 3}, {{1, "0"}, {2, "1"}, {3, "2"}}},
        {"a gap", 4, {0, 1, 3}, {{1, "0"}, {2, "1"}, {4, "3"}}},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.Name);
        for (int n = 0; n <= 4; ++n) {
            std::filesystem::remove(File("T", n));
        }
        for (int n : c.Before) {
            WriteBytes(File("T", n), std::to_string(n));
        }
        auto appender = MakeAndSetup({.Backups = c.Backups});
        const std::size_t sleepsBefore = fSleeps.Taken().size();
        std::string newFileName;
        appender->RotateFile("T", newFileName);
        EXPECT_EQ(newFileName, File("T", 0));
        std::map<int, std::string> after;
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
    try {
        appender->RetryMove(File("T", 0), File("T", 1));
        FAIL() << "moved onto a foreign file";
    } catch (const EQuillon& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot rename " + File("T", 0) + " to " + File("T", 1));
    }
    EXPECT_EQ(pauses.Taken(), std::vector<std::uint32_t>(MAX_RETRIES - 1, 50));
    EXPECT_EQ(ReadBytes(File("T", 0)), "current");
    EXPECT_EQ(ReadBytes(File("T", 1)), "foreign");
}

TEST_F(FileAppenderTest, AMoveThatFailedPassesOnItsRetryOnceTheNameIsFree) {
    WriteBytes(File("T", 0), "current");
    WriteBytes(File("T", 1), "foreign");
    auto appender = MakeAndSetup({.Backups = 3});
    const std::string taken = File("T", 1);
    FirstPauseAction pauses([taken] { std::filesystem::remove(taken); });
    appender->RetryMove(File("T", 0), File("T", 1));
    EXPECT_EQ(pauses.Taken(), std::vector<std::uint32_t>{50});
    EXPECT_FALSE(Exists(File("T", 0)));
    EXPECT_EQ(ReadBytes(File("T", 1)), "current");
}

TEST_F(FileAppenderTest, AVanishedCurrentFileFailsAtOnceWithoutRetry) {
    auto appender = MakeAndSetup({.Backups = 3});
    std::string newFileName;
    EXPECT_THROW(appender->RotateFile("T", newFileName), platform::EFileNotFoundException);
    EXPECT_EQ(newFileName, File("T", 0));
    EXPECT_TRUE(fSleeps.Taken().empty());
}

// ---------------------------------------------------------------------------------------
// Rotation while writing

TEST_F(FileAppenderTest, WithLimitZeroEveryRowRotatesBetweenTheMarkers) {
    auto appender = MakeAndSetup({.MaxKB = 0});
    for (std::string row : {"r1", "r2", "r3"}) {
        appender->WriteLog(Item(row, "T"));
    }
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
        std::filesystem::resize_file(File("T", 0), 2147483648ULL - 4);
        auto appender = MakeAndSetup({.MaxKB = maxKB});
        appender->WriteLog(Item("row", "T"));
        EXPECT_EQ(Exists(File("T", 1)), maxKB == 2097152);
        appender->TearDown();
    }
}

TEST_F(FileAppenderTest, AFailedRotationLeavesTheFileToBeAppendedToWithoutMarker) {
    // Another program takes number 1 right before the first rotation moves the file there.
    const std::string taken = File("T", 1);
    test::RaceAtFirstRotation<TQuillonFileAppender> appender(
        [taken] { WriteBytes(taken, "foreign"); }, 1, 0, fTemp.Path(), TFileAppenderOptions{},
        "%2:s %1:2.2d", "%3:s", &TEncoding::UTF8());
    appender.Setup();
    EXPECT_THROW(appender.WriteLog(Item("r1", "T")), EQuillon);
    appender.WriteLog(Item("r2", "T")); // reopens number 0; its rotation deletes the intruder
    const std::vector<std::string> backup = Lines(File("T", 1));
    ASSERT_EQ(backup.size(), 4u);
    EXPECT_EQ(backup[0], "r1");
    EXPECT_TRUE(IsMarker(backup[1], "ROTATE"));
    EXPECT_EQ(backup[2], "r2");
    EXPECT_TRUE(IsMarker(backup[3], "ROTATE"));
}

TEST_F(FileAppenderTest, TagsOfOneFileShareItAndEachRotationIsFramedOnce) {
    // The name layout has no tag: every tag writes into one file.
    auto appender = MakeAndSetup({.MaxKB = 1, .NameLayout = "shared %1:2.2d"});
    const std::string tags[] = {"TAG1", "TAG2", "", "MULTITHREADING"};
    std::vector<std::string> written;
    for (int i = 0; i < 800; ++i) {
        const std::string& tag = tags[i % 4];
        written.push_back("row " + std::to_string(i) + " of [" + tag + "]");
        appender->WriteLog(Item(written.back(), tag));
    }
    appender->TearDown();

    int last = 0;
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

TEST_F(FileAppenderTest, AFullDiskFailsTheWriteAndARestartResumes) {
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    std::filesystem::create_symlink("/dev/full", File("T", 0));
    auto appender = MakeAndSetup({.Encoding = latin1.get()});
    try {
        appender->WriteLog(Item("lost", "T"));
        FAIL() << "a write to a full disk went unnoticed";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOSPC);
    }

    std::filesystem::remove(File("T", 0)); // space again
    bool restarted = false;
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("kept", "T"));
    EXPECT_EQ(ReadBytes(File("T", 0)), "kept\r\n");
}

TEST_F(FileAppenderTest, ARestartWaitsUntilTheFolderCanBeUsedAgain) {
    const std::string folder = fTemp / "logs";
    auto appender = MakeAndSetup({.Folder = folder});
    std::filesystem::remove(folder);
    WriteBytes(folder, "a file where the folder was");
    EXPECT_THROW(appender->WriteLog(Item("lost", "T")), platform::EFCreateError);

    bool restarted = false;
    appender->TryToRestart(restarted);
    EXPECT_FALSE(restarted);

    std::filesystem::remove(folder);
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("kept", "T"));
    EXPECT_EQ(Lines(folder + "/T 00"), std::vector<std::string>{"kept"});
}

TEST_F(FileAppenderTest, AFolderRemovedUnderOpenFilesFailsTheRowAndARestartRecreatesIt) {
    const std::string folder = fTemp / "logs";
    auto appender = MakeAndSetup({.Folder = folder});
    appender->WriteLog(Item("before", "T"));
    std::filesystem::remove_all(folder);
    // Deletion is looked for once a second of row time.
    EXPECT_NO_THROW(appender->WriteLog(Item("within the same second", "T")));
    const TLogItem aSecondLater(TLogType::Info, "lost", "T",
                                platform::EncodeDateTime(2024, 3, 5, 14, 7, 10, 45), 5148);
    EXPECT_THROW(appender->WriteLog(aSecondLater), platform::EInOutError);

    bool restarted = false;
    appender->TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    appender->WriteLog(Item("after", "T"));
    EXPECT_EQ(Lines(folder + "/T 00"), std::vector<std::string>{"after"});
}

TEST_F(FileAppenderTest, ARestartAfterAFailedSetupReportsFalseWithoutRaising) {
    auto appender = Make({.Folder = fTemp / "bad|folder"});
    EXPECT_THROW(appender->Setup(), platform::EPathError);
    bool restarted = false;
    EXPECT_NO_THROW(appender->TryToRestart(restarted));
    EXPECT_FALSE(restarted);
}

// ---------------------------------------------------------------------------------------
// Through a log writer

TEST_F(FileAppenderTest, ALogWriterFillsPerTagFilesThatRotateInTheChosenEncoding) {
    {
        auto appender = std::make_shared<TQuillonFileAppender>(
            90, 1, fTemp.Path(), TFileAppenderOptions{}, "%0:s %2:s %1:2.2d.log",
            std::string(DEFAULT_LOG_FORMAT), &TEncoding::Unicode());
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        std::vector<std::thread> threads;
        for (std::string tag : {"TAG1", "TAG2"}) {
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

    const std::regex row(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} {1,2}\[TID \d+ *\]\[INFO      \] )"
                         R"(message (\d+) of (TAG\d) \[(TAG\d)\])");
    for (std::string tag : {"TAG1", "TAG2"}) {
        SCOPED_TRACE(tag);
        std::vector<int> numbers;
        int rotateMarkers = 0;
        int files = 0;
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
        EXPECT_EQ(rotateMarkers, files - 1);
    }
}

TEST_F(FileAppenderTest, TheSampleConfigurationWritesAllTagsIntoOneFileTwoLevelsUp) {
    std::filesystem::create_directories(fTemp / "run/bin");
    const std::string previous = platform::CurrentDirectory();
    ASSERT_EQ(::chdir((fTemp / "run/bin").c_str()), 0);
    {
        auto appender = std::make_shared<TQuillonFileAppender>(
            90, 10000, "..\\..", TFileAppenderOptions{}, "%0:s %1:2.2d 20240305140709045",
            std::string(DEFAULT_LOG_FORMAT), nullptr);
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
    EXPECT_TRUE(lines[3].ends_with("][WARNING   ] This is a warning message with  []"));
}

} // namespace
} // namespace quillon
