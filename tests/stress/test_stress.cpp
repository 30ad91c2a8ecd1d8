// Load: eight threads log numbered messages as fast as they can through one writer, into a
// file appender that rotates at 256 KB and into a second, slower appender. After the release
// every file is read back: each message must be there exactly once, whole, in its thread's
// order across the rotated files, and every backup framed by its markers.
//
// QUILLON_STRESS_MESSAGES sets the messages per thread (250000 by default).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillon/fileappender/FileAppender.h"
#include "quillon/runtime/Encoding.h"
#include "support/FileTestSupport.h"

namespace quillon {
namespace {

constexpr int cThreads = 8;
constexpr int cDefaultMessages = 250000;
constexpr int cLimitKB = 256;
constexpr std::string_view cPreamble = "\xEF\xBB\xBF";

/// Threads 0 to 3 share one file, threads 4 to 7 have one each: the name layout takes only
/// the first character of the tag.
constexpr std::string_view cTags[cThreads] = {"S0", "S1", "S2", "S3", "A4", "B5", "C6", "D7"};
constexpr std::string_view cFiles = "SABCD";
constexpr std::string_view cNameLayout = "%2:.1s %1:4.4d.log";
constexpr TLogType cLevels[] = {TLogType::Debug, TLogType::Info, TLogType::Warning,
                                TLogType::Error};
constexpr std::string_view cLevelTexts[] = {"DEBUG", "INFO", "WARNING", "ERROR"};

int MessagesPerThread() {
    const char* text = std::getenv("QUILLON_STRESS_MESSAGES");
    const int value = text != nullptr ? std::atoi(text) : 0;
    return value > 0 ? value : cDefaultMessages;
}

/// A value that a torn or mixed-up row cannot keep.
std::uint32_t Check(int aThread, int aNumber) {
    std::uint32_t h = 2166136261u ^ static_cast<std::uint32_t>(aThread);
    h = (h ^ static_cast<std::uint32_t>(aNumber)) * 16777619u;
    return h ^ (h >> 15);
}

std::string Message(int aThread, int aNumber) {
    char text[64];
    std::snprintf(text, sizeof text, "w%d #%d %08X payload-of-the-row", aThread, aNumber,
                  Check(aThread, aNumber));
    return text;
}

/// Parses a decimal number at aText[aPos]; false when none is there.
bool Number(std::string_view aText, std::size_t& aPos, std::uint64_t& aValue) {
    const std::size_t start = aPos;
    aValue = 0;
    while (aPos < aText.size() && aText[aPos] >= '0' && aText[aPos] <= '9' && aPos - start < 12) {
        aValue = aValue * 10 + static_cast<std::uint64_t>(aText[aPos++] - '0');
    }
    return aPos > start;
}

bool Literal(std::string_view aText, std::size_t& aPos, std::string_view aLiteral) {
    if (aText.substr(aPos, aLiteral.size()) != aLiteral) {
        return false;
    }
    aPos += aLiteral.size();
    return true;
}

/// "w<thread> #<number> <check> payload-of-the-row", checked.
bool ParseMessage(std::string_view aText, int& aThread, int& aNumber, int aMessages) {
    std::size_t pos = 0;
    std::uint64_t thread = 0;
    std::uint64_t number = 0;
    if (!Literal(aText, pos, "w") || !Number(aText, pos, thread) || thread >= cThreads ||
        !Literal(aText, pos, " #") || !Number(aText, pos, number) ||
        number >= static_cast<std::uint64_t>(aMessages)) {
        return false;
    }
    aThread = static_cast<int>(thread);
    aNumber = static_cast<int>(number);
    return aText == Message(aThread, aNumber);
}

/// A default-layout row: "<time stamp> [TID <id>    ][<LEVEL>   ] <message> [<tag>]".
bool ParseRow(std::string_view aLine, int& aThread, int& aNumber, std::uint32_t& aThreadID,
              int aMessages) {
    constexpr std::string_view cStampShape = "dddd-dd-dd dd:dd:dd:ddd";
    if (aLine.size() < cStampShape.size() + 30) {
        return false;
    }
    for (std::size_t i = 0; i < cStampShape.size(); ++i) {
        const char c = aLine[i];
        if (cStampShape[i] == 'd' ? (c < '0' || c > '9') : c != cStampShape[i]) {
            return false;
        }
    }
    std::size_t pos = cStampShape.size();
    Literal(aLine, pos, " "); // the stamp's own space, absent at exact midnight
    std::uint64_t id = 0;
    if (!Literal(aLine, pos, " [TID ") || !Number(aLine, pos, id)) {
        return false;
    }
    while (pos < aLine.size() && aLine[pos] == ' ') {
        ++pos;
    }
    if (!Literal(aLine, pos, "][") || aLine.size() < pos + 12) {
        return false;
    }
    const std::string_view level = aLine.substr(pos, 10);
    pos += 10;
    const std::size_t tagStart = aLine.rfind(" [");
    if (!Literal(aLine, pos, "] ") || tagStart == std::string_view::npos || tagStart < pos ||
        aLine.back() != ']') {
        return false;
    }
    if (!ParseMessage(aLine.substr(pos, tagStart - pos), aThread, aNumber, aMessages)) {
        return false;
    }
    const std::string_view tag = aLine.substr(tagStart + 2, aLine.size() - tagStart - 3);
    std::string expectedLevel(cLevelTexts[aNumber % 4]);
    expectedLevel.resize(10, ' ');
    aThreadID = static_cast<std::uint32_t>(id);
    return tag == cTags[aThread] && level == expectedLevel;
}

bool IsMarker(std::string_view aLine, std::string_view aKind) {
    // "#[ROTATE LOG 2024-03-05 14:07:09:042 ]", without the space at exact midnight.
    const std::size_t stamp = 2 + aKind.size() + 5;
    return aLine.starts_with("#[") && aLine.substr(2, aKind.size()) == aKind &&
           aLine.substr(2 + aKind.size(), 5) == " LOG " &&
           (aLine.size() == stamp + 24 + 1 || aLine.size() == stamp + 23 + 1) &&
           aLine.back() == ']';
}

/// What came back: counted per message, per thread.
class Tally {
public:
    explicit Tally(int aMessages)
        : fMessages(aMessages), fSeen(cThreads, std::vector<bool>(aMessages)), fLast(cThreads, -1),
          fThreadIDs(cThreads, 0) {}

    void Row(int aThread, int aNumber, std::uint32_t aThreadID) {
        if (fSeen[aThread][aNumber]) {
            ++Duplicated;
            return;
        }
        fSeen[aThread][aNumber] = true;
        ++Found;
        if (aNumber < fLast[aThread]) {
            ++Reordered;
        } else {
            fLast[aThread] = aNumber;
        }
        // All rows of one thread carry its identifier, and no two threads share one.
        if (fThreadIDs[aThread] == 0) {
            fThreadIDs[aThread] = aThreadID;
        } else if (fThreadIDs[aThread] != aThreadID) {
            ++Torn;
        }
    }
    /// A line that is neither a whole row nor a marker where one belongs.
    void Line(std::string_view aLine) {
        int thread = 0;
        int number = 0;
        std::uint32_t id = 0;
        if (ParseRow(aLine, thread, number, id, fMessages)) {
            Row(thread, number, id);
        } else {
            ++Torn;
        }
    }

    std::int64_t Found = 0;
    std::int64_t Duplicated = 0;
    std::int64_t Reordered = 0;
    std::int64_t Torn = 0;

private:
    int fMessages;
    std::vector<std::vector<bool>> fSeen;
    std::vector<int> fLast;
    std::vector<std::uint32_t> fThreadIDs;
};

/// The second appender: slower than the file (a 1 ms nap every 256 rows); it counts what it
/// receives as the files are counted.
class SlowAppender : public ILogAppender {
public:
    explicit SlowAppender(int aMessages) : Received(aMessages), fMessages(aMessages) {}

    void Setup() override {}
    void WriteLog(const TLogItem& aLogItem) override {
        int thread = 0;
        int number = 0;
        if (ParseMessage(aLogItem.LogMessage(), thread, number, fMessages) &&
            aLogItem.LogTag() == cTags[thread] && aLogItem.LogType() == cLevels[number % 4]) {
            Received.Row(thread, number, aLogItem.ThreadID());
        } else {
            ++Received.Torn;
        }
        if (++fRows % 256 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void TearDown() override {}
    void SetLogLevel(TLogType Value) override { fLevel = Value; }
    TLogType GetLogLevel() const override { return fLevel; }
    void TryToRestart(bool& Restarted) override { Restarted = false; }
    void SetLastErrorTimeStamp(TDateTime Value) override { fLastError = Value; }
    TDateTime GetLastErrorTimeStamp() const override { return fLastError; }

    /// Read only after the writer is released (its worker has ended).
    Tally Received;

private:
    int fMessages;
    std::int64_t fRows = 0;
    std::atomic<TLogType> fLevel{TLogType::Debug};
    TDateTime fLastError = 0;
};

/// Reads the files of one name, oldest first, into aTally; returns the rotations they show.
std::int64_t ReadFiles(const test::TempFolder& aFolder, char aFile, int aBackups, Tally& aTally,
                       std::int64_t& aMisframed) {
    const auto path = [&](int aNumber) {
        char name[32];
        std::snprintf(name, sizeof name, "%c %04d.log", aFile, aNumber);
        return aFolder / name;
    };
    int last = -1;
    while (last < aBackups && std::filesystem::exists(path(last + 1))) {
        ++last;
    }
    for (int n = last + 2; n <= aBackups; ++n) {
        aMisframed += std::filesystem::exists(path(n)) ? 1 : 0; // a gap in the numbers
    }
    for (int n = last; n >= 0; --n) {
        const std::string bytes = test::ReadBytes(path(n));
        const std::string_view text = std::string_view(bytes);
        if (!text.starts_with(cPreamble) || !text.ends_with("\r\n")) {
            ++aMisframed;
        }
        // A backup passes the limit by one row (under 128 bytes) and one marker at most.
        if (n > 0 && bytes.size() > std::size_t{cLimitKB} * 1024 + 128 + 64) {
            ++aMisframed;
        }
        std::vector<std::string_view> lines;
        for (std::size_t start = text.starts_with(cPreamble) ? cPreamble.size() : 0;
             start < text.size();) {
            std::size_t end = text.find("\r\n", start);
            end = end == std::string_view::npos ? text.size() : end;
            lines.push_back(text.substr(start, end - start));
            start = end + 2;
        }
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const bool first = i == 0 && n < last;                // a file opened by a rotation
            const bool lastLine = i + 1 == lines.size() && n > 0; // a backup
            if (first || lastLine) {
                aMisframed += IsMarker(lines[i], first ? "START" : "ROTATE") ? 0 : 1;
            } else if (IsMarker(lines[i], "START") || IsMarker(lines[i], "ROTATE")) {
                ++aMisframed;
            } else {
                aTally.Line(lines[i]);
            }
        }
    }
    return last > 0 ? last : 0;
}

TEST(Stress, EightThreadsLoseNothingThroughRotationsAndASlowAppender) {
    const int messages = MessagesPerThread();
    const std::int64_t logged = std::int64_t{cThreads} * messages;
    // Enough backups that nothing is deleted: the shared file takes half of the rows, and a
    // row is below 128 bytes.
    const int backups = static_cast<int>(logged / 2 * 128 / (cLimitKB * 1024)) + 20;

    test::TempFolder folder;
    auto slow = std::make_shared<SlowAppender>(messages);
    auto file = std::make_shared<TQuillonFileAppender>(
        backups, cLimitKB, folder.Path(), TFileAppenderOptions{}, std::string(cNameLayout),
        std::string(DEFAULT_LOG_FORMAT), &platform::TEncoding::UTF8());

    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> refused{0};
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({file, slow});
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < cThreads; ++t) {
            threads.emplace_back([&, t] {
                while (!go.load()) {
                    std::this_thread::yield();
                }
                for (int n = 0; n < messages; ++n) {
                    try {
                        log->Log(cLevels[n % 4], Message(t, n), cTags[t]);
                    } catch (const EQuillon&) {
                        ++refused; // the main queue stayed full through its back-off
                    }
                }
            });
        }
        go = true;
        for (std::thread& thread : threads) {
            thread.join();
        }
    } // the release writes what is queued
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;

    Tally files(messages);
    std::int64_t rotations = 0;
    std::int64_t misframed = 0;
    for (const char name : cFiles) {
        rotations += ReadFiles(folder, name, backups, files, misframed);
    }
    const std::int64_t lost = logged - files.Found;
    std::printf("stress: logged %lld found %lld lost %lld duplicated %lld reordered %lld "
                "torn %lld rotations %lld seconds %.1f\n",
                static_cast<long long>(logged), static_cast<long long>(files.Found),
                static_cast<long long>(lost), static_cast<long long>(files.Duplicated),
                static_cast<long long>(files.Reordered), static_cast<long long>(files.Torn),
                static_cast<long long>(rotations), seconds.count());
    std::printf("stress: %d threads x %d messages, %d KB limit, %d backups; slow appender "
                "received %lld; misframed files %lld; refused by a full main queue %lld\n",
                cThreads, messages, cLimitKB, backups, static_cast<long long>(slow->Received.Found),
                static_cast<long long>(misframed), static_cast<long long>(refused.load()));
    std::fflush(stdout);

    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(files.Duplicated, 0);
    EXPECT_EQ(files.Reordered, 0);
    EXPECT_EQ(files.Torn, 0);
    EXPECT_EQ(misframed, 0);
    EXPECT_GT(rotations, 0);
    EXPECT_EQ(slow->Received.Found, logged);
    EXPECT_EQ(slow->Received.Duplicated + slow->Received.Reordered + slow->Received.Torn, 0);
}

} // namespace
} // namespace quillon
