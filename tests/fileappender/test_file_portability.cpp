// What a file appender puts on disk is the same on Linux and on Windows: the bytes of its
// files (preamble, CR LF, markers), and the names it gives them. The Windows build runs the
// same tests, plus the cases that only Windows has: drive letters, and readers that hold a
// file open while it rotates.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Path.h"
#include "support/FakeTime.h"
#include "support/FileTestSupport.h"

#ifdef _WIN32
#include <windows.h>
#undef MoveFile // the platform layer's own, not <windows.h>'s ANSI form
#undef DeleteFile
#endif

using namespace std::literals;

namespace quillon {
namespace {

using platform::TEncoding;
using test::ReadBytes;
using test::Reporting;
using test::TempFolder;

constexpr int cYear = 2024;
constexpr int cMonth = 3;
constexpr int cDay = 5;

/// A clock that stands at one moment, so that the markers' time stamps are known bytes;
/// pauses only yield.
class StillClock : public platform::ITimeSource {
public:
    void Sleep(std::uint32_t /*aMilliseconds*/) override { std::this_thread::yield(); }
    platform::TDateTime Now() override {
        return platform::EncodeDateTime(cYear, cMonth, cDay, 14, 7, 9, 45);
    }
    platform::TMonotonicClock::time_point MonotonicNow() override {
        return platform::TMonotonicClock::now();
    }
};

class StillTime {
public:
    StillTime() : fPrevious(platform::SetTimeSource(std::make_shared<StillClock>())) {}
    ~StillTime() { platform::SetTimeSource(std::move(fPrevious)); }
    StillTime(const StillTime&) = delete;
    StillTime& operator=(const StillTime&) = delete;

private:
    std::shared_ptr<platform::ITimeSource> fPrevious;
};

TLogItem Item(std::string aMessage, std::string aTag = "T") {
    return TLogItem(TLogType::Warning, std::move(aMessage), std::move(aTag),
                    platform::EncodeDateTime(cYear, cMonth, cDay, 14, 7, 9, 45), 5148);
}

TEST(FilePortability, TheFilesOfARotationHoldTheSameBytesOnEverySystem) {
    // Three rows of the default layout, two tags sharing one file of at most 1 KB (2 KB in
    // UTF-16): the third row rotates. The bytes below are the ones the Linux build writes; the
    // Windows build must write them too.
    StillTime still;
    const std::string row(600, 'x');
    for (const bool utf16 : {false, true}) {
        SCOPED_TRACE(utf16 ? "UTF-16 LE" : "UTF-8");
        TempFolder folder;
        Reporting<TQuillonFileAppender> appender(
            5, utf16 ? 2 : 1, folder.Path(), TFileAppenderOptions{}, "%0:s %1:2.2d.log",
            std::string(DEFAULT_LOG_FORMAT), utf16 ? &TEncoding::Unicode() : &TEncoding::UTF8());
        appender.Setup();
        appender.WriteLog(Item("caf\xC3\xA9 " + row));
        appender.WriteLog(Item("two\nlines " + row, "TAG"));
        appender.WriteLog(Item("after", "T"));
        appender.TearDown();
        EXPECT_TRUE(appender.Reports().empty()) << testing::PrintToString(appender.Reports());

        const std::string module = platform::ModuleName();
        // The time stamps end in the place of an empty AM/PM designator.
        const std::string start = "#[START LOG 2024-03-05 14:07:09:045 ]\r\n";
        const std::string rotate = "#[ROTATE LOG 2024-03-05 14:07:09:045 ]\r\n";
        const std::string stamp = "2024-03-05 14:07:09:045 ";
        const std::string first =
            stamp + " [TID 5148    ][WARNING   ] caf\xC3\xA9 " + row + " [T]\r\n";
        const std::string second =
            stamp + " [TID 5148    ][WARNING   ] two\nlines " + row + " [TAG]\r\n";
        const std::string third = stamp + " [TID 5148    ][WARNING   ] after [T]\r\n";
        const std::string backup = first + second + rotate;
        const std::string current = start + third;
        if (utf16) {
            const auto wide = [](const std::string& aText) { // ASCII and "é"
                std::string bytes;
                for (std::size_t i = 0; i < aText.size(); ++i) {
                    if (aText.compare(i, 2, "\xC3\xA9") == 0) {
                        bytes += "\xE9"s + '\0';
                        ++i;
                    } else {
                        bytes += aText[i];
                        bytes += '\0';
                    }
                }
                return bytes;
            };
            EXPECT_EQ(ReadBytes(folder / (module + " 01.log")), "\xFF\xFE"s + wide(backup));
            EXPECT_EQ(ReadBytes(folder / (module + " 00.log")), "\xFF\xFE"s + wide(current));
        } else {
            EXPECT_EQ(ReadBytes(folder / (module + " 01.log")), "\xEF\xBB\xBF" + backup);
            EXPECT_EQ(ReadBytes(folder / (module + " 00.log")), "\xEF\xBB\xBF" + current);
        }
    }
}

TEST(FilePortability, ADriveLetterRootsANameOnWindowsAndIsPartOfTheNameElsewhere) {
    TempFolder temp;
    const auto make = [&](const std::string& aNameLayout) {
        return std::make_unique<Reporting<TQuillonFileAppender>>(
            5, 1, temp / "logs", TFileAppenderOptions{}, aNameLayout, "%3:s", &TEncoding::UTF8());
    };
#ifdef _WIN32
    EXPECT_EQ(make("C:\\other\\%2:s.log")->GetLogFileName("T", 0), "C:\\other\\T.log");
    EXPECT_EQ(make("d:%2:s.log")->GetLogFileName("T", 0), "d:T.log");
    // A tag with a colon would make a drive, or a stream of the file named before it.
    for (const char* tag : {"C:evil", "a:b"}) {
        EXPECT_THROW(make("%2:s.log")->GetLogFileName(tag, 0), platform::EArgumentException) << tag;
    }
#else
    EXPECT_EQ(make("C:\\other\\%2:s.log")->GetLogFileName("T", 0), temp / "logs/C:\\other\\T.log");
    EXPECT_EQ(make("%2:s.log")->GetLogFileName("C:evil", 0), temp / "logs/C:evil.log");
#endif
    // A rooted layout ('\\' its separator) leaves the folder on both: a drive letter roots
    // the temporary folder's path on Windows, a '/' elsewhere.
    auto rooted = make(temp.Path() + "\\rooted %2:s.log");
    rooted->Setup();
    rooted->WriteLog(Item("row"));
    rooted->TearDown();
    EXPECT_EQ(test::ReadLines(temp / "rooted T.log"), std::vector<std::string>{"row"});
    EXPECT_TRUE(rooted->Reports().empty()) << testing::PrintToString(rooted->Reports());
}

/// A reader of a log file. As a tail holds it, it lets others write, move and delete the
/// file; on Windows a reader may also forbid moves and deletions (aLetOthersMoveIt false), as
/// a program that opens a file with the system's default sharing does.
class Reader {
public:
    explicit Reader(const std::string& aPath, bool aLetOthersMoveIt = true) {
#ifdef _WIN32
        fHandle = ::CreateFileA(aPath.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE |
                                    (aLetOthersMoveIt ? FILE_SHARE_DELETE : 0),
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(fHandle, INVALID_HANDLE_VALUE) << aPath;
#else
        EXPECT_TRUE(aLetOthersMoveIt) << "POSIX readers never forbid a move";
        fStream.open(aPath, std::ios::binary);
        EXPECT_TRUE(fStream.is_open()) << aPath;
#endif
    }
    ~Reader() {
        Close();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    /// What the file holds from the reader's position on.
    std::string ReadAll() {
        std::string bytes;
        char buffer[4096];
#ifdef _WIN32
        DWORD got = 0;
        while (::ReadFile(fHandle, buffer, sizeof buffer, &got, nullptr) != 0 && got > 0) {
            bytes.append(buffer, got);
        }
#else
        while (fStream.read(buffer, sizeof buffer) || fStream.gcount() > 0) {
            bytes.append(buffer, static_cast<std::size_t>(fStream.gcount()));
        }
#endif
        return bytes;
    }
    void Close() {
#ifdef _WIN32
        if (fHandle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(fHandle);
            fHandle = INVALID_HANDLE_VALUE;
        }
#else
        fStream.close();
#endif
    }

private:
#ifdef _WIN32
    HANDLE fHandle = INVALID_HANDLE_VALUE;
#else
    std::ifstream fStream;
#endif
};

TEST(FilePortability, AReaderHoldingTheFileOpenDoesNotHoldUpItsRotation) {
    TempFolder temp;
    Reporting<TQuillonFileAppender> appender(5, 1, temp.Path(), TFileAppenderOptions{},
                                             "%2:s %1:2.2d.log", "%3:s", &TEncoding::UTF8());
    appender.Setup();
    const std::string row(600, 'r');
    appender.WriteLog(Item("1 " + row));
    Reader reader(temp / "T 00.log");
    appender.WriteLog(Item("2 " + row)); // past the limit: rotates
    appender.WriteLog(Item("3 " + row));
    EXPECT_TRUE(appender.Reports().empty()) << testing::PrintToString(appender.Reports());
    // The row that took the file past its limit rotated it, the reader holding it; the
    // reader goes on reading the file it opened, now the backup, to its last marker.
    const std::string read = reader.ReadAll();
    EXPECT_EQ(read, ReadBytes(temp / "T 01.log"));
    EXPECT_TRUE(read.starts_with("\xEF\xBB\xBF"
                                 "1 " +
                                 row + "\r\n2 " + row + "\r\n#[ROTATE LOG "))
        << read.substr(0, 80);
    appender.WriteLog(Item("4"));
    appender.TearDown();
    const std::vector<std::string> current = test::ReadLines(temp / "T 00.log");
    ASSERT_EQ(current.size(), 3u);
    EXPECT_TRUE(current[0].starts_with("#[START LOG ")) << current[0];
    EXPECT_EQ(std::vector<std::string>(current.begin() + 1, current.end()),
              (std::vector<std::string>{"3 " + row, "4"}));
}

TEST(FilePortability, BackupsOfATagBeyondAsciiAreCompressedAndKeptWithinTheirNumber) {
    // The backups are found by listing the folder: its names are UTF-8 on every system.
    TempFolder temp;
    const std::string tag = "caf\xC3\xA9";
    const std::string folder = temp / "\xC3\xA9t\xC3\xA9";
    {
        Reporting<TQuillonFileAppender> appender(2, 1, folder, TFileAppenderOptions{},
                                                 "%2:s %1:2.2d.log", "%3:s", &TEncoding::UTF8(),
                                                 TFileAppenderSettings().CompressBackups());
        appender.Setup();
        for (int n = 0; n < 8; ++n) { // a rotation every second row
            appender.WriteLog(Item(std::to_string(n) + " " + std::string(600, 'r'), tag));
        }
        appender.TearDown();
        EXPECT_TRUE(appender.Reports().empty()) << testing::PrintToString(appender.Reports());
    }
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(std::u8string(folder.begin(), folder.end())))) {
        const std::u8string name = entry.path().filename().u8string();
        names.emplace(name.begin(), name.end());
    }
    names.erase(".quillon-folder-lock");
    EXPECT_EQ(names,
              (std::set<std::string>{tag + " 00.log", tag + " 01.log.gz", tag + " 02.log.gz"}));
}

#ifdef _WIN32
TEST(FilePortability, AReaderThatForbidsMovesHoldsTheRotationOffUntilItLetsGo) {
    TempFolder temp;
    test::FakeTime pauses; // the retries of a move only yield; the clock stays real
    Reporting<TQuillonFileAppender> appender(5, 1, temp.Path(), TFileAppenderOptions{},
                                             "%2:s %1:2.2d.log", "%3:s", &TEncoding::UTF8());
    appender.Setup();
    const std::string row(600, 'r');
    appender.WriteLog(Item("1 " + row));
    Reader reader(temp / "T 00.log", false);
    appender.WriteLog(Item("2 " + row)); // its rotation fails: the rows stay in the file
    appender.WriteLog(Item("3"));        // too soon for another attempt
    ASSERT_EQ(appender.Reports().size(), 1u);
    EXPECT_NE(appender.Reports()[0].find("Cannot rename"), std::string::npos)
        << appender.Reports()[0];
    EXPECT_EQ(test::ReadLines(temp / "T 00.log"),
              (std::vector<std::string>{"1 " + row, "2 " + row, "3"}));

    reader.Close();
    std::this_thread::sleep_for(1100ms); // the next attempt comes a second later
    appender.WriteLog(Item("4"));
    appender.TearDown();
    const std::vector<std::string> backup = test::ReadLines(temp / "T 01.log");
    ASSERT_EQ(backup.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(backup.begin(), backup.begin() + 4),
              (std::vector<std::string>{"1 " + row, "2 " + row, "3", "4"}));
    EXPECT_TRUE(backup[4].starts_with("#[ROTATE LOG ")) << backup[4];
    EXPECT_EQ(appender.Reports().size(), 1u) << "reported once";
}
#endif

} // namespace
} // namespace quillon
