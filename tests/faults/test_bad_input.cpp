// Bad input through the public interface: bytes that are no proper text, a huge message,
// tags that cannot name a file, formats that do not fit their arguments, layouts with stray
// percent signs. Nothing may crash, and no row may suffer for another row's input.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FaultSupport.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/runtime/Encoding.h"
#include "support/TestSupport.h"

using namespace std::literals;

namespace quillon {
namespace {

using platform::TEncoding;
using test::Eventually;
using test::FastSleep;
using test::QuickRestartFileAppender;
using test::ReadBytes;
using test::ReadLines;
using test::TempFolder;

namespace fs = std::filesystem;

// Drives a file appender with hostile messages, tags, formats and layouts and checks the exact
// lines and file names that result. The tests build an appender in a fresh temporary folder and
// log through a writer that lives in an inner block. Leaving that block releases the writer, so
// its queued rows must be on disk before the files are read. The test keeps its own reference to
// the appender, which is why the failure counters can still be asked afterwards. Good rows stand
// between the bad ones, so damage to a neighbour shows as a differing line.
class BadInput : public testing::Test {
protected:
    std::shared_ptr<QuickRestartFileAppender> MakeAppender(const std::string& aFolder,
                                                           const std::string& aNameLayout,
                                                           const std::string& aRowLayout) {
        return std::make_shared<QuickRestartFileAppender>(10, 100000, aFolder,
                                                          TFileAppenderOptions{}, aNameLayout,
                                                          aRowLayout, &TEncoding::UTF8());
    }
    std::vector<std::string> FilesIn(const std::string& aFolder) const {
        std::vector<std::string> names;
        // Throws when the folder does not exist, so a caller also proves that the folder was
        // created. Subfolders are listed by name but not entered.
        for (const auto& entry : fs::directory_iterator(aFolder)) {
            names.push_back(entry.path().filename().string());
        }
        // The iteration order of a directory is unspecified; sorting lets callers compare with a
        // sorted list.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempFolder fTemp;
    FastSleep fSleep;
    // Must stay below fTemp: members are initialised in the order of their declaration, and this
    // one reads the temporary path.
    std::string fFolder = fTemp / "logs";
};

TEST_F(BadInput, MessagesOfAnyBytesAreWrittenWholeAndTheirNeighboursStayIntact) {
    // U+FFFD, the replacement character, encoded in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string Message;
        std::string Line; ///< what the UTF-8 file holds
    };
    // The number of replacements matters. E2 82 is a valid beginning cut short and becomes one
    // U+FFFD, while none of the five bytes C0 AF ED A0 80 continues a valid beginning, so each
    // gets its own. The s suffix keeps the NUL bytes, at which a plain literal would end.
    const Case cases[] = {
        {"a\xFFz", "a" + fffd + "z"},                               // a byte that starts nothing
        {"cut \xE2\x82", "cut " + fffd},                            // a sequence cut short
        {"\xC0\xAF\xED\xA0\x80", fffd + fffd + fffd + fffd + fffd}, // overlong, surrogate
        {"a\0b\0"s, "a\0b\0"s},                                     // embedded NUL bytes
        {"\x01\x1B[31m\x7F", "\x01\x1B[31m\x7F"},                   // control characters
        {std::string(1 << 20, 'x') + "\xC3\xA9", std::string(1 << 20, 'x') + "\xC3\xA9"},
        {"", ""},
    };
    // Argument 2 is the tag and argument 3 the message, so tag "T" writes to T.log and a line
    // holds nothing but the message.
    auto appender = MakeAppender(fFolder, "%2:s.log", "%3:s");
    std::vector<std::string> expected;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        int n = 0;
        for (const Case& c : cases) {
            log->Info("ok " + std::to_string(n), "T");
            log->Warn(c.Message, "T");
            // The number goes up only here, after the row logged above has used the same value.
            expected.push_back("ok " + std::to_string(n++));
            expected.push_back(c.Line);
        }
        // Gives the empty message, the last case, a neighbour on its far side too.
        log->Info("last", "T");
        expected.push_back("last");
    }
    EXPECT_TRUE(ReadLines(fFolder + "/T.log") == expected); // not printed: 1 MB of x
    EXPECT_EQ(appender->FailedWrites(), 0u);
}

TEST_F(BadInput, TagsThatCannotNameAFileCostOnlyTheirOwnRowAndNothingLeavesTheFolder) {
    // The tag itself is judged, not only the finished name: "." would give "..log", yet its row
    // has to fail, while "..a" below is accepted. Without the s suffix "a\0b" would shrink to the
    // valid tag "a".
    const std::string badTags[] = {
        "a<b", "a>b",  "a|b", "a\"b", "a\x01",     "a\0b"s,      "a\r\nb", // forbidden characters
        "a/b", "a\\b", ".",   "..",   "../escape", "..\\escape", "/tmp/abs",
    };
    // Odd but valid: each gets a file of its own.
    const std::string oddTags[] = {"", "t\xFF", "with space", "..a", "a.", "%s", "TAG"};
    auto appender = MakeAppender(fFolder, "%2:s.log", "%3:s");
    std::vector<std::string> good;
    std::vector<std::string> bad;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        int n = 0;
        for (const std::string& tag : badTags) {
            good.push_back("good " + std::to_string(n));
            log->Info(good.back(), "T");
            // Good and bad rows share a number, so "bad 3" directly follows "good 3" in the queue.
            bad.push_back("bad " + std::to_string(n++));
            log->Info(bad.back(), tag);
        }
        for (const std::string& tag : oddTags) {
            log->Info("odd [" + tag + "]", tag);
        }
        good.push_back("last");
        log->Info("last", "T");
        // A failing appender's queue is dropped on release: let it catch up first.
        ASSERT_TRUE(Eventually([&] {
            const auto lines = ReadLines(fFolder + "/T.log");
            // The file may hold no rows yet, and back() on an empty vector is undefined. "last"
            // was logged after all other rows, so its arrival shows that the queue has been worked
            // through.
            return !lines.empty() && lines.back() == "last";
        }));
    }
    EXPECT_EQ(ReadLines(fFolder + "/T.log"), good);
    EXPECT_EQ(appender->FailedMessages(), bad) << "each bad tag loses its own row only";
    std::vector<std::string> files{"T.log"};
    for (const std::string& tag : oddTags) {
        files.push_back(tag + ".log");
        std::string row; // a broken byte in the tag becomes U+FFFD in the row
        // Only the row is converted. The file name keeps the tag's raw byte, so the path below
        // uses the tag unchanged.
        TEncoding::UTF8().Encode("odd [" + tag + "]", row);
        EXPECT_EQ(ReadLines(fFolder + "/" + tag + ".log"), std::vector<std::string>{row});
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(FilesIn(fFolder), files);
    // A tag such as "../escape" that got through would leave escape.log here, beside the logs
    // folder.
    EXPECT_EQ(FilesIn(fTemp.Path()), std::vector<std::string>{"logs"}) << "nothing escaped";
}

TEST_F(BadInput, FormatsThatDoNotFitRaiseOnTheCallerNamingTheFormatAndQueueNothing) {
    using Params = ILogWriter::TParams;
    struct Case {
        std::string Format;
        // A callable for each case, because the cases go through different logging methods and
        // argument lists.
        std::function<void(ILogWriter&, const std::string&)> Call;
    };
    const Case cases[] = {
        {"%d items", [](ILogWriter& aLog,
                        const std::string& aFormat) { aLog.Info(aFormat, Params{"text"}, "T"); }},
        {"%s", [](ILogWriter& aLog,
                  const std::string& aFormat) { aLog.Error(aFormat, Params{42}, "T"); }},
        {"%s and %s",
         [](ILogWriter& aLog, const std::string& aFormat) {
             aLog.DebugFmt(aFormat, Params{"one"}, "T");
         }},
        {"%5:s", [](ILogWriter& aLog,
                    const std::string& aFormat) { aLog.WarnFmt(aFormat, Params{"a"}, "T"); }},
        {"%y",
         [](ILogWriter& aLog, const std::string& aFormat) {
             aLog.Log(TLogType::Info, aFormat, Params{1}, "T");
         }},
        {"%*d",
         [](ILogWriter& aLog, const std::string& aFormat) {
             // The star takes the width from the first argument, which is text here instead of a
             // number.
             aLog.LogFmt(TLogType::Error, aFormat, Params{"wide", 1}, "T");
         }},
        {"%d",
         [](ILogWriter& aLog, const std::string& aFormat) { aLog.Info(aFormat, Params{}, "T"); }},
    };
    auto appender = MakeAppender(fFolder, "%2:s.log", "%3:s");
    std::vector<std::string> expected;
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter({appender});
        int n = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Format);
            try {
                c.Call(*log, c.Format);
                ADD_FAILURE() << "no error";
            } catch (const platform::EConvertError& e) {
                // The quotes are part of the search, so the message must name the whole format and
                // not just a piece of it.
                EXPECT_NE(std::string(e.what()).find("'" + c.Format + "'"), std::string::npos)
                    << e.what();
            }
            expected.push_back("ok " + std::to_string(n++));
            // Shows that the writer still works after the exception. Only these rows are expected,
            // so a row queued by a failed call would appear as an extra line.
            log->Info(expected.back(), "T");
        }
    }
    EXPECT_EQ(ReadLines(fFolder + "/T.log"), expected);
}

TEST_F(BadInput, LayoutsWithStrayPercentSignsFollowTheRulesOrFailEveryRowCleanly) {
    struct Case {
        std::string NameLayout;
        std::string RowLayout;
        std::string File;               ///< empty: no file can be named
        std::vector<std::string> Lines; ///< what the file holds
    };
    const std::vector<std::string> none;
    const std::vector<std::string> two = {"m1", "m2"};
    // A specifier that ends before its letter writes nothing, but the text before it stays: "%3:s
    // %-" gives "m1 " with its blank. A doubled percent sign gives one, so "%%%3:s%%" turns m1
    // into "%m1%".
    const Case cases[] = {
        {"%2:s.log", "%3:s 100%", "T.log", {"m1 100", "m2 100"}}, // a lone % at the end
        {"%2:s.log", "%3:s %", "T.log", {"m1 ", "m2 "}},
        {"%2:s.log", "50% off %3:s", "T.log", {"50", "50"}}, // "% " ends the row
        {"%2:s.log", "%3:s %-", "T.log", {"m1 ", "m2 "}},
        {"%2:s.log", "%%%3:s%%", "T.log", {"%m1%", "%m2%"}},
        {"%2:s.log", "%3:s%5", "T.log", two},
        {"%2:s%", "%3:s", "T", two},
        {"%2:s.log%.", "%3:s", "T.log", two},
        {"100%%-%2:s", "%3:s", "100%-T", two},
        {"%2:s.log", "%3:s %y", "T.log", none}, // unknown letter: every row fails
        {"%2:s.log", "%9:s", "T.log", none},    // no such argument
        {"%2:d.log", "%3:s", "", none},         // the tag is no number: no file at all
    };
    std::vector<std::shared_ptr<QuickRestartFileAppender>> appenders;
    std::vector<std::shared_ptr<ILogAppender>> all;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Most cases name their file T.log, so each needs a numbered folder of its own to keep
        // their rows apart.
        appenders.push_back(MakeAppender(fFolder + "/" + std::to_string(i), cases[i].NameLayout,
                                         cases[i].RowLayout));
        // The same appenders under their interface type, as the writer takes them; the other
        // vector keeps the type that offers FailedWrites. One writer feeds them all, so a failing
        // appender also gets the chance to disturb the others.
        all.push_back(appenders.back());
    }
    {
        std::shared_ptr<ILogWriter> log = BuildLogWriter(all);
        log->Info("m1", "T");
        log->Info("m2", "T");
        // Let the failing ones fail both rows: a failing appender's queue goes on release.
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            // No expected lines marks a case whose two rows both fail.
            if (cases[i].Lines.empty()) {
                ASSERT_TRUE(Eventually([&] { return appenders[i]->FailedWrites() == 2; })) << i;
            }
        }
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.NameLayout + " / " + c.RowLayout);
        const std::string folder = fFolder + "/" + std::to_string(i);
        EXPECT_EQ(appenders[i]->FailedWrites(), c.Lines.empty() ? 2u : 0u);
        if (c.File.empty()) {
            // The folder itself must exist even here, or FilesIn would throw.
            EXPECT_TRUE(FilesIn(folder).empty());
            continue;
        }
        EXPECT_EQ(FilesIn(folder), std::vector<std::string>{c.File});
        EXPECT_EQ(ReadLines(folder + "/" + c.File), c.Lines);
        if (c.Lines.empty()) {
            // The file is created with its UTF-8 byte order mark although no row succeeds.
            // Comparing raw bytes catches a beginning such as "m1 " left by "%3:s %y".
            EXPECT_EQ(ReadBytes(folder + "/" + c.File), "\xEF\xBB\xBF") << "no partial row";
        }
    }
}

} // namespace
} // namespace quillon
