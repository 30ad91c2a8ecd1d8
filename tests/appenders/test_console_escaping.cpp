// The console and hostile values: through a layout, a pattern and the front door, every row
// reaches the terminal as one line with its control characters shown; the only escape
// sequences the console writes are its own colours, around a pattern's %^...%$ range when
// it has one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/log/Log.h"
#include "quillon/rows/PatternRow.h"
#include "support/EscapeCases.h"
#include "support/FileTestSupport.h"

namespace quillon {
namespace {

using test::EscapeCases;

/// Standard output into a file while it lives; Finish gives back the stream and the text.
class TCapturedStdout {
public:
    // Points descriptor 1 itself at the file, so output written through stdio and output written
    // straight to the descriptor are both captured.
    TCapturedStdout() : fFile(fTemp / "stdout") {
        // Text still buffered from before the capture must leave now, or a later flush would put
        // it into the file.
        std::fflush(stdout);
        fSaved = ::dup(1);
        const int fd = ::open(fFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::close(fd);
    }
    // Covers a capture that ends without Finish, such as when an exception passes through; after
    // Finish it changes nothing.
    ~TCapturedStdout() { Restore(); }
    TCapturedStdout(const TCapturedStdout&) = delete;
    TCapturedStdout& operator=(const TCapturedStdout&) = delete;

    std::string Finish() {
        // Restoring comes first because it flushes stdio, and rows still in that buffer would be
        // missing from the file read next.
        Restore();
        return test::ReadBytes(fFile);
    }

private:
    void Restore() {
        // The saved descriptor doubles as the "still capturing" mark: -1 turns a second call into
        // a no-op, so it cannot close a descriptor number reused since.
        if (fSaved >= 0) {
            std::fflush(stdout);
            ::dup2(fSaved, 1);
            ::close(fSaved);
            fSaved = -1;
        }
    }

    // Declared ahead of fFile, whose initializer uses it; members are initialized in declaration
    // order.
    test::TempFolder fTemp;
    std::string fFile;
    int fSaved = -1;
};

// Splits at line breaks and drops them: "a\nb\n" gives "a" and "b", with start ending at 4, the
// text's size. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& aText) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = aText.find('\n'); end != std::string::npos;
         end = aText.find('\n', start)) {
        lines.push_back(aText.substr(start, end - start));
        start = end + 1;
    }
    // For "a\nb" start stops at 2 while the size is 3: the unfinished "b" is not returned, and
    // this check fails.
    EXPECT_EQ(start, aText.size()) << "a row without its line end";
    return lines;
}

/// Writes one row per hostile value (as message, or as tag) through a console appender.
std::string Console(TConsoleColorMode aColour, const TOnAppenderLogRow& aRow, bool aAsTag) {
    // With StdErrFrom empty no level goes to standard error, so the captured stream holds every
    // row.
    auto console = std::make_shared<TQuillonConsoleAppender>(
        TConsoleAppenderOptions{.StdErrFrom = std::nullopt, .Color = aColour}, "%2:s %3:s [%4:s]");
    // A null function leaves the layout in charge of the row.
    console->OnLogRow = aRow;
    TCapturedStdout captured;
    console->Setup();
    for (const auto& value : EscapeCases()) {
        console->WriteLog(aAsTag ? TLogItem(TLogType::Info, "m", value.Raw)
                                 : TLogItem(TLogType::Info, value.Raw, "T"));
    }
    console->TearDown();
    return captured.Finish();
}

TEST(ConsoleEscaping, LayoutRowsAreOneLineAndColouredWhole) {
    for (const bool asTag : {false, true}) {
        const std::vector<std::string> lines =
            Lines(Console(TConsoleColorMode::Always, nullptr, asTag));
        // Must stop the test on a mismatch, since the loop indexes the cases by line; a value that
        // broke its row in two would show up here as an extra line.
        ASSERT_EQ(lines.size(), EscapeCases().size());
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& escaped = EscapeCases()[i].Escaped;
            EXPECT_EQ(lines[i],
                      "\x1b[32m" +
                          (asTag ? "INFO m [" + escaped + "]" : "INFO " + escaped + " [T]") +
                          "\x1b[0m")
                << EscapeCases()[i].Name;
        }
    }
}

TEST(ConsoleEscaping, PatternRowsColourOnlyTheirRange) {
    const std::vector<std::string> lines =
        Lines(Console(TConsoleColorMode::Always, PatternRow("[%^%l%$] %v"), false));
    ASSERT_EQ(lines.size(), EscapeCases().size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The brackets and the message stay outside the colour codes; only the level between %^
        // and %$ is wrapped.
        EXPECT_EQ(lines[i], "[\x1b[32minfo\x1b[0m] " + EscapeCases()[i].Escaped)
            << EscapeCases()[i].Name;
    }
    // Without a range the whole row is coloured, as with a layout.
    const std::string plain = Console(TConsoleColorMode::Always, PatternRow("%v"), false);
    EXPECT_EQ(Lines(plain)[0], "\x1b[32m" + EscapeCases()[0].Escaped + "\x1b[0m");
}

TEST(ConsoleEscaping, RowsThatKeepLineBreaksStillMarkThemOnTheTerminal) {
    for (const TLineBreaks breaks : {TLineBreaks::KeepMarked, TLineBreaks::Keep}) {
        std::string expected;
        for (const auto& value : EscapeCases()) {
            // A kept break spreads one value over several lines, so the whole text is compared
            // rather than one line per case.
            expected += value.Marked + "\n";
        }
        EXPECT_EQ(
            Console(TConsoleColorMode::Never, PatternRow("%v", {.LineBreaks = breaks}), false),
            expected);
    }
}

TEST(ConsoleEscaping, FrontDoorRowsAndFieldsAreOneLine) {
    auto console = std::make_shared<TQuillonConsoleAppender>(
        TConsoleAppenderOptions{.StdErrFrom = std::nullopt, .Color = TConsoleColorMode::Never},
        "%2:s %3:s [%4:s]");
    std::string text;
    {
        // The capture encloses the writer's scope: the writer is gone before Finish reads the
        // file, and no explicit Flush is made.
        TCapturedStdout captured;
        {
            auto writer = BuildLogWriter({console});
            // The tag carries a line break too, expected in the row as a backslash and an n.
            const Logger log = MakeLogger(writer, "AU\nTH");
            for (const auto& value : EscapeCases()) {
                log.info("login failed for user {}", value.Raw, Field("user", value.Raw));
            }
        }
        text = captured.Finish();
    }
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), EscapeCases().size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Compared only up to "user=", so the way the field's value is written after it is left
        // open here.
        EXPECT_TRUE(lines[i].starts_with("INFO login failed for user " + EscapeCases()[i].Escaped +
                                         " [AU\\nTH] user="))
            << lines[i];
    }
    // Colour is off, so an escape byte could only have come from a logged value.
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

} // namespace
} // namespace quillon
