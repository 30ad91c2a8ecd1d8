// The console appender on Windows, in the test's own process: standard streams put on pipes
// and files with SetStdHandle (no colour unless asked, ANSI sequences when asked, LF line
// ends, UTF-8 bytes as they are), a stream that is closed or broken costing its own rows, a
// console written as UTF-16 with its colours, and the syslog transports Windows has.

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/platform/Process.h"
#include "quillon/rows/PatternRow.h"

namespace quillon {
namespace {

/// One anonymous pipe; the read end stays here.
class PipeStream {
public:
    // A test writes all its rows before it reads any, on the same thread, so the buffer must hold
    // them all or the write would block. The 1 << 20 asks for 1048576 bytes, far more than five
    // short rows.
    PipeStream() {
        if (::CreatePipe(&fRead, &fWrite, nullptr, 1 << 20) == 0) {
            throw std::runtime_error("CreatePipe failed");
        }
    }
    ~PipeStream() {
        CloseRead();
        if (fWrite != nullptr) {
            ::CloseHandle(fWrite);
        }
    }
    PipeStream(const PipeStream&) = delete;
    PipeStream& operator=(const PipeStream&) = delete;
    HANDLE Write() const noexcept { return fWrite; }
    // The handle is set to null after closing, so the destructor, which calls this again, does not
    // close it twice. One test calls it early to make a pipe without a reader.
    void CloseRead() {
        if (fRead != nullptr) {
            ::CloseHandle(fRead);
            fRead = nullptr;
        }
    }
    /// What was written so far.
    std::string Take() {
        std::string bytes;
        DWORD available = 0;
        // Peeking returns at once. A plain ReadFile on an empty pipe would wait forever, because
        // this object itself keeps the write end open.
        while (::PeekNamedPipe(fRead, nullptr, 0, nullptr, &available, nullptr) != 0 &&
               available > 0) {
            // The buffer is exactly as large as the peek reported, so the read finds its bytes
            // waiting. The loop then peeks again until nothing is left.
            std::string part(available, '\0');
            DWORD got = 0;
            if (::ReadFile(fRead, part.data(), available, &got, nullptr) == 0) {
                break;
            }
            bytes.append(part.data(), got);
        }
        return bytes;
    }

private:
    HANDLE fRead = nullptr;
    HANDLE fWrite = nullptr;
};

/// The standard streams and the colour environment of the process, put back at the end.
class WindowsConsoleTest : public ::testing::Test {
protected:
    // The four variables are cleared for every test, so that the terminal or build server that
    // starts the tests cannot decide the colour.
    void SetUp() override {
        fOut = ::GetStdHandle(STD_OUTPUT_HANDLE);
        fErr = ::GetStdHandle(STD_ERROR_HANDLE);
        for (const char* name : {"NO_COLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "TERM"}) {
            if (const char* value = std::getenv(name)) {
                // The pair copies the value into a string before SetEnv changes the variable,
                // since the pointer from getenv may not outlive that change.
                fEnv.emplace_back(name, value);
            }
            SetEnv(name, "");
        }
    }
    void TearDown() override {
        ::SetStdHandle(STD_OUTPUT_HANDLE, fOut);
        ::SetStdHandle(STD_ERROR_HANDLE, fErr);
        // All four are removed before the saved ones return. A variable that a test set but that
        // was absent at the start has no entry in fEnv and would otherwise stay.
        for (const char* name : {"NO_COLOR", "CLICOLOR_FORCE", "FORCE_COLOR", "TERM"}) {
            SetEnv(name, "");
        }
        for (const auto& [name, value] : fEnv) {
            SetEnv(name.c_str(), value.c_str());
        }
    }
    /// An empty value removes the variable.
    static void SetEnv(const char* aName, const char* aValue) { ::_putenv_s(aName, aValue); }

    /// Writes the five rows of every test: one per level, and broken UTF-8.
    static void WriteRows(TQuillonConsoleAppender& aAppender) {
        aAppender.WriteLog(TLogItem(TLogType::Debug, "row-debug", "T"));
        aAppender.WriteLog(TLogItem(TLogType::Info, "row-info", "T"));
        aAppender.WriteLog(TLogItem(TLogType::Warning, "row-warning", "T"));
        aAppender.WriteLog(TLogItem(TLogType::Error, "row-error", "T"));
        // The byte C3 opens a two-byte sequence, but a space follows it, so that byte alone is
        // invalid while the characters around it are good.
        aAppender.WriteLog(TLogItem(TLogType::Info, "Grüße \xC3 世界", "T"));
    }

    // The process's own handles, only borrowed: they are put back in TearDown and not closed here.
    HANDLE fOut = nullptr;
    HANDLE fErr = nullptr;
    std::vector<std::pair<std::string, std::string>> fEnv;
};

// The layout puts level, message and tag in this order. EF BF BD is U+FFFD, the replacement
// character, which stands where the lone C3 was; the valid UTF-8 around it is unchanged.
const std::string cPlainOut =
    "DEBUG row-debug [T]\nINFO row-info [T]\nINFO Grüße \xEF\xBF\xBD 世界 [T]\n";
// With the default options warnings and errors go to standard error, and the three other rows go
// to standard output.
const std::string cPlainErr = "WARNING row-warning [T]\nERROR row-error [T]\n";
// 36 is cyan, 32 green, 1;33 bold yellow and 1;31 bold red. The reset comes before the line feed,
// so no colour reaches the next line.
const std::string cColourOut = "\x1b[36mDEBUG row-debug [T]\x1b[0m\n"
                               "\x1b[32mINFO row-info [T]\x1b[0m\n"
                               "\x1b[32mINFO Grüße \xEF\xBF\xBD 世界 [T]\x1b[0m\n";
const std::string cColourErr = "\x1b[1;33mWARNING row-warning [T]\x1b[0m\n"
                               "\x1b[1;31mERROR row-error [T]\x1b[0m\n";

TEST_F(WindowsConsoleTest, PipesArePlainUnlessAskedAndLevelsSplitBetweenStreams) {
    struct Case {
        const char* Name;
        TConsoleColorMode Mode;
        std::vector<std::pair<const char*, const char*>> Env;
        bool Coloured;
    };
    // The cases fix the precedence: an explicit Always or Never beats the environment, NO_COLOR
    // beats FORCE_COLOR, and FORCE_COLOR=0 does not force anything. Without any of these a pipe
    // stays plain.
    for (const Case& c :
         {Case{"auto", TConsoleColorMode::Auto, {}, false},
          Case{"always", TConsoleColorMode::Always, {{"NO_COLOR", "1"}}, true},
          Case{"FORCE_COLOR", TConsoleColorMode::Auto, {{"FORCE_COLOR", "1"}}, true},
          Case{"CLICOLOR_FORCE", TConsoleColorMode::Auto, {{"CLICOLOR_FORCE", "1"}}, true},
          Case{"FORCE_COLOR=0", TConsoleColorMode::Auto, {{"FORCE_COLOR", "0"}}, false},
          Case{"NO_COLOR over FORCE_COLOR",
               TConsoleColorMode::Auto,
               {{"NO_COLOR", "1"}, {"FORCE_COLOR", "1"}},
               false},
          Case{"never", TConsoleColorMode::Never, {{"FORCE_COLOR", "1"}}, false}}) {
        SCOPED_TRACE(c.Name);
        // The variables are in place before the appender is built, so it sees them whether it
        // looks in its constructor, in Setup or at a write.
        for (const auto& [name, value] : c.Env) {
            SetEnv(name, value);
        }
        // Each case has new pipes, so no bytes carry over. They are declared before the appender
        // and therefore outlive it.
        PipeStream out;
        PipeStream err;
        ::SetStdHandle(STD_OUTPUT_HANDLE, out.Write());
        ::SetStdHandle(STD_ERROR_HANDLE, err.Write());
        TConsoleAppenderOptions options;
        options.Color = c.Mode;
        TQuillonConsoleAppender appender(options, "%2:s %3:s [%4:s]");
        appender.Setup();
        EXPECT_EQ(appender.Coloured(false), c.Coloured);
        WriteRows(appender);
        appender.TearDown();
        // The pipes are read only after TearDown, so that rows an appender might hold back until
        // then would be counted too.
        EXPECT_EQ(out.Take(), c.Coloured ? cColourOut : cPlainOut);
        EXPECT_EQ(err.Take(), c.Coloured ? cColourErr : cPlainErr);
        // The next case must start without these variables; a FORCE_COLOR left behind would colour
        // a later Auto case.
        for (const auto& entry : c.Env) {
            SetEnv(entry.first, "");
        }
    }
}

TEST_F(WindowsConsoleTest, FileGetsTheUtf8BytesWithLfLineEnds) {
    // The process id keeps test processes that run at the same time from writing to one file.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("quillon-console-" + std::to_string(platform::CurrentProcessId()) + ".txt");
    HANDLE handle = ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
    TConsoleAppenderOptions options;
    // Without a threshold no level goes to standard error, so all five rows land in this file in
    // the order they were written, the warning and the error in the middle.
    options.StdErrFrom.reset();
    TQuillonConsoleAppender appender(options, "%2:s %3:s [%4:s]");
    appender.Setup();
    WriteRows(appender);
    appender.TearDown();
    ::CloseHandle(handle);
    // Binary mode matters here: text mode would turn CR LF into LF while reading and hide a wrong
    // line end.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Windows does not normally delete a file that is still open, so the stream is closed before
    // the remove.
    in.close();
    std::filesystem::remove(file);
    EXPECT_EQ(bytes, "DEBUG row-debug [T]\nINFO row-info [T]\nWARNING row-warning [T]\n"
                     "ERROR row-error [T]\nINFO Grüße \xEF\xBF\xBD 世界 [T]\n");
}

// A pattern's colour range is all that is coloured, and logged control characters are shown,
// never passed on.
TEST_F(WindowsConsoleTest, FileGetsAPatternsColourRangeAndEscapedValues) {
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("quillon-console-range-" + std::to_string(platform::CurrentProcessId()) + ".txt");
    HANDLE handle = ::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ::SetStdHandle(STD_OUTPUT_HANDLE, handle);
    TConsoleAppenderOptions options;
    options.StdErrFrom.reset();
    // A file is not a terminal, so the colour has to be asked for.
    options.Color = TConsoleColorMode::Always;
    TQuillonConsoleAppender appender(options);
    // The callback makes the row in place of a layout. Of this pattern only the level, between %^
    // and %$, is to be coloured.
    appender.OnLogRow = PatternRow("[%^%l%$] %v");
    appender.Setup();
    // Passed on raw, the CR LF would start a second row that looks logged, and ESC [2J would clear
    // a terminal's screen.
    appender.WriteLog(TLogItem(TLogType::Info, "bob\r\nforged\x1b[2J", "T"));
    appender.TearDown();
    ::CloseHandle(handle);
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    in.close();
    std::filesystem::remove(file);
    // The only real escape characters are the appender's own around the level. Those of the
    // message arrive as visible text: the ESC becomes the four characters \x1b, and the one real
    // line feed ends the row.
    EXPECT_EQ(bytes, "[\x1b[32minfo\x1b[0m] bob\\r\\nforged\\x1b[2J\n");
}

// A stream that cannot be written costs only its own rows; a stream that is back (another
// handle put in its place) is written again.
TEST_F(WindowsConsoleTest, ClosedOrBrokenStreamRejectsItsOwnRowsAlone) {
    PipeStream err;
    ::SetStdHandle(STD_ERROR_HANDLE, err.Write());
    ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    // This one appender lives through every change of handle below and is set up once, while
    // standard output is missing. Setup must accept that; the fault shows only when a row is
    // written.
    TQuillonConsoleAppender appender({}, "%3:s");
    appender.Setup();
    const TLogItem info(TLogType::Info, "info", "T");
    const TLogItem warning(TLogType::Warning, "warning", "T");
    try {
        appender.WriteLog(info);
        ADD_FAILURE() << "no standard output";
    } catch (const ELogRowRejected& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot write to standard output: Bad file descriptor");
    }
    // The rejected row before it must not have stopped the appender: the other stream still takes
    // its rows.
    appender.WriteLog(warning);
    EXPECT_EQ(err.Take(), "warning\n");

    {
        // A pipe with its write end open and no reader makes the write itself fail, unlike the
        // null handle above. Standard output is set to null again before this block ends, because
        // the pipe's destructor closes the handle.
        PipeStream broken;
        broken.CloseRead();
        ::SetStdHandle(STD_OUTPUT_HANDLE, broken.Write());
        try {
            appender.WriteLog(info);
            ADD_FAILURE() << "the reader is gone";
        } catch (const ELogRowRejected& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot write to standard output: Broken pipe");
        }
        ::SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    }
    PipeStream out;
    ::SetStdHandle(STD_OUTPUT_HANDLE, out.Write());
    // No Setup or restart comes before this write, so the appender has to pick up the new handle
    // by itself.
    appender.WriteLog(info);
    EXPECT_EQ(out.Take(), "info\n");
    appender.WriteLog(warning);
    EXPECT_EQ(err.Take(), "warning\n");
}

/// The characters and attributes of aCount cells of row aRow of aScreen.
std::pair<std::wstring, std::vector<WORD>> ReadCells(HANDLE aScreen, SHORT aRow, DWORD aCount) {
    std::wstring text(aCount, L' ');
    std::vector<WORD> attributes(aCount);
    DWORD got = 0;
    ::ReadConsoleOutputCharacterW(aScreen, text.data(), aCount, COORD{0, aRow}, &got);
    // The call reports how many cells it read, and the text is cut to that, so a short read shows
    // as a difference and not as padding spaces.
    text.resize(got);
    ::ReadConsoleOutputAttribute(aScreen, attributes.data(), aCount, COORD{0, aRow}, &got);
    attributes.resize(got);
    return {text, attributes};
}

// A console gets the row as UTF-16 and in the level's colours, whether it takes VT sequences
// or text attributes: either way no escape character shows, and its mode is given back.
TEST_F(WindowsConsoleTest, ConsoleShowsUtf8RowsInTheirColours) {
    // The console's screen, after making a console when there is none to write to (Wine
    // gives a program on pipes a console without a screen).
    const auto openScreen = [] {
        // CONOUT$ names the console's screen even when the standard streams are redirected. Read
        // access is needed to read the cells back later.
        return ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    };
    HANDLE screen = openScreen();
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a real console handle, so it also tests whether the opened
    // screen can be used.
    if (screen == INVALID_HANDLE_VALUE || ::GetConsoleMode(screen, &mode) == 0) {
        if (screen != INVALID_HANDLE_VALUE) {
            ::CloseHandle(screen);
        }
        ::FreeConsole();
        // A process can have only one console, so AllocConsole would fail had the old one not been
        // freed first.
        screen = ::AllocConsole() != 0 ? openScreen() : INVALID_HANDLE_VALUE;
    }
    if (screen == INVALID_HANDLE_VALUE || ::GetConsoleMode(screen, &mode) == 0) {
        // Wine without a display makes a console whose screen takes no console calls.
        GTEST_SKIP() << "no console with a screen can be made here (error " << ::GetLastError()
                     << ")";
    }
    DWORD modeBefore = 0;
    // The mode is read, VT processing is switched off, and the mode is read again. modeBefore thus
    // holds what the console really has when the appender starts, and the later comparison shows
    // whether the appender left VT processing on.
    ASSERT_NE(::GetConsoleMode(screen, &modeBefore), 0);
    ::SetConsoleMode(screen, modeBefore & ~DWORD{ENABLE_VIRTUAL_TERMINAL_PROCESSING});
    ::GetConsoleMode(screen, &modeBefore);
    ::SetStdHandle(STD_OUTPUT_HANDLE, screen);
    ::SetStdHandle(STD_ERROR_HANDLE, screen);
    TQuillonConsoleAppender appender({}, "%3:s");
    appender.Setup();
    EXPECT_TRUE(appender.Coloured(false)) << "a console is a terminal";
    appender.WriteLog(TLogItem(TLogType::Info, "Grüße €", "T"));
    appender.WriteLog(TLogItem(TLogType::Error, "boom", "T"));
    appender.TearDown();
    DWORD modeAfter = 0;
    ::GetConsoleMode(screen, &modeAfter);
    EXPECT_EQ(modeAfter, modeBefore) << "the console's mode is given back";

    // The text is seven UTF-16 units but eleven UTF-8 bytes (ü and ß take two each, € three), so
    // bytes written unconverted would not give these seven cells.
    const auto [info, infoColours] = ReadCells(screen, 0, 7);
    EXPECT_EQ(info, L"Grüße €");
    // The low four bits of an attribute are blue, green, red and intensity; the mask leaves out
    // the background, which depends on the console.
    const WORD foreground = 0x0F;
    ASSERT_EQ(infoColours.size(), 7u);
    EXPECT_EQ(infoColours[0] & foreground, FOREGROUND_GREEN);
    EXPECT_EQ(infoColours[6] & foreground, FOREGROUND_GREEN);
    // Five cells are read for a word of four, so that the cell behind it shows whether the colour
    // stopped.
    const auto [error, errorColours] = ReadCells(screen, 1, 5);
    EXPECT_EQ(error, L"boom ");
    ASSERT_EQ(errorColours.size(), 5u);
    // Bold red as an attribute is red with intensity, 0x04 | 0x08 = 0x0C.
    EXPECT_EQ(errorColours[0] & foreground, FOREGROUND_RED | FOREGROUND_INTENSITY);
    EXPECT_NE(errorColours[4] & foreground, FOREGROUND_RED | FOREGROUND_INTENSITY)
        << "the colour ends with the row";
    ::CloseHandle(screen);
}

TEST(WindowsSyslogTest, LocalSocketIsNotThereOnWindows) {
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Local;
    try {
        // The constructor already refuses the transport, so no Setup is needed to find out.
        TQuillonSyslogAppender appender(options);
        ADD_FAILURE() << "Windows has no /dev/log";
    } catch (const platform::EArgumentException& e) {
        EXPECT_EQ(std::string(e.what()), "This system has no local syslog socket: use Udp or Tcp");
    }
}

} // namespace
} // namespace quillon
