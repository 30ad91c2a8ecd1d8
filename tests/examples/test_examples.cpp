// Every program of the feature tour (examples/tour) run in a folder of its own, with what it
// wrote checked: its files, standard output and standard error.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/FileTestSupport.h"

namespace quillon {
namespace {

using test::ReadBytes;
using test::TempFolder;

/// The LF lines of a file, each without the time stamp of the default pattern.
std::vector<std::string> Rows(const std::string& aPath) {
    // The pattern is anchored at the row's start, so only a leading stamp goes: "[2027-01-05
    // 14:07:09.045] [basic] [info] x" becomes "[basic] [info] x". A stamp of another shape stays
    // in the row and makes the comparison with the expected rows fail.
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
    std::vector<std::string> rows;
    const std::string text = ReadBytes(aPath);
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            // A last line without its LF gets a suffix that no expected row has, so a row cut
            // short fails the test instead of passing as whole.
            rows.push_back(text.substr(start) + "<no line end>");
            break;
        }
        rows.push_back(std::regex_replace(text.substr(start, end - start), stamp, ""));
        start = end + 1;
    }
    return rows;
}

/// A UDP socket on 127.0.0.1 and a free port, for the syslog example.
class UdpListener {
public:
    // The port stays 0 from the zeroed address, which lets the system choose a free one at bind;
    // getsockname can read the choice only after that. A failed socket call gives -1, which bind
    // refuses, so it ends in the same exception.
    UdpListener() : fSocket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("no UDP port");
        }
        fPort = ntohs(address.sin_port);
        // Bounds the wait in recv: a datagram that never comes fails the test instead of hanging
        // it.
        timeval wait{5, 0};
        ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~UdpListener() { ::close(fSocket); }
    // The destructor closes the descriptor, so a copy would close it a second time.
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;
    int Port() const noexcept { return fPort; }
    /// The next datagram, or "" after 5 s.
    std::string Receive() {
        char buffer[4096];
        const ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
        // A time-out, an error and an empty datagram all come back as the empty string.
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }

private:
    int fSocket;
    int fPort = 0;
};

// One run of a program and what it must leave behind. The members after Environment have defaults,
// so an entry of the table can stop at the last one it needs. Only the files named in Files are
// compared; others that the program writes are not looked at.
struct Example {
    // Goes into the shell command unquoted, so it can carry arguments after the program's name, as
    // the syslog entry does with its port.
    std::string Name;
    std::string Environment; ///< assignments before the program, "A=1 B=2"
    std::map<std::string, std::vector<std::string>> Files{}; ///< path -> its rows, unstamped
    // Searched for, not matched whole: without ^ and $ it may stand anywhere in the output. Left
    // empty, it accepts every output.
    std::string Out{}; ///< a regular expression that standard output matches
    // Unlike Out, an empty value is strict: it is replaced by "^$", so the program must write
    // nothing there.
    std::string Err{}; ///< the same for standard error
    int Exit = 0;
};

// The range is half open: 90 and 100 give rows 90 to 99. Each ends in LF, which is the form that
// Lines takes apart.
std::string Repeat(const std::string& aPrefix, int aFrom, int aTo, const std::string& aSuffix) {
    std::string text;
    for (int i = aFrom; i < aTo; ++i) {
        text += aPrefix + std::to_string(i) + aSuffix + "\n";
    }
    return text;
}

// Expects every line of the text, the last one too, to end in LF; an empty text gives no lines.
std::vector<std::string> Lines(const std::string& aText) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < aText.size();) {
        const std::size_t end = aText.find('\n', start);
        lines.push_back(aText.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(Examples, EveryProgramOfTheTourWritesWhatItShows) {
    // Opened before the table is built, because its port becomes an argument of the syslog
    // example. The datagram waits in the socket until it is read after the loop.
    UdpListener syslog;
    const std::string rotating = "[rotating] [info] row ";
    const std::string backtrace = "[backtrace] [debug] [backtrace] Backtrace message ";
    const bool journald = std::filesystem::exists("/run/systemd/journal/socket");
    // The rotating entry shows 15 rows to a full file: 90 to 99 are in the current one, 75 to 89
    // in .1 and 45 to 59 in .3. The entry env_levels comes twice, with and without QUILLON_LEVEL,
    // to show that the variable alone brings the trace and debug rows.
    std::vector<Example> examples = {
        {"basic",
         "",
         {{"logs/basic-log.txt",
           {"[basic] [info] Welcome to quillon!",
            "[basic] [warning] Easy padding in numbers like 00000012"}}}},
        {"rotating",
         "",
         {{"logs/rotating.log", Lines(Repeat(rotating, 90, 100, " of a rotating file"))},
          {"logs/rotating.1.log", Lines(Repeat(rotating, 75, 90, " of a rotating file"))},
          {"logs/rotating.3.log", Lines(Repeat(rotating, 45, 60, " of a rotating file"))}}},
        {"daily", "", {{"logs/daily.txt", {"[daily] [info] a row of today"}}}},
        {"console_colors",
         "NO_COLOR=1",
         {},
         R"(\[console\] \[trace\] a trace row\n.*\[console\] \[info\] an info row\n.*\[console\] \[critical\] a critical row\n)",
         R"(^\[[^\]]+\] \[stderr\] \[error\] an error row on standard error\n$)"},
        {"backtrace",
         "",
         {{"logs/backtrace.log",
           [&] {
               // Rows 12 to 19, the eight that the error row speaks of, stand before it in the
               // file.
               std::vector<std::string> rows = Lines(Repeat(backtrace, 12, 20, ""));
               rows.push_back(
                   "[backtrace] [error] something failed: the last 8 debug rows come first");
               return rows;
           }()}}},
        {"custom_type",
         "",
         {{"logs/custom.log",
           {"[custom] [info] listening on 0.0.0.0:8080",
            "[custom] [info] upstream 10.0.0.7:5432"}}}},
        {"multi_output",
         "NO_COLOR=1",
         {{"logs/multi.log", {"[multi] [info] on the console and in the file"}}},
         R"(\[multi\] \[debug\] on the console only\n.*\[multi\] \[info\] on the console and in the file\n)"},
        {"output_level_pattern",
         "NO_COLOR=1",
         {{"logs/warnings.log", {"W net: slow answer: 900 ms"}}},
         R"(^\d\d:\d\d:\d\d\.\d{6} info connected\n\d\d:\d\d:\d\d\.\d{6} warning slow answer: 900 ms\n$)"},
        {"error_handler",
         "",
         {{"logs/errors.log",
           {"[errors] [info] {method} to {endpoint} [format error: argument not found]",
            "[errors] [info] {method} to {endpoint} [format error: argument not found]",
            "[errors] [info] {method} to {endpoint} [format error: argument not found]",
            "[errors] [info] the program goes on"}}},
         R"(^fault: The format "\{method\} to \{endpoint\}" [^\n]*\n$)"},
        {"syslog " + std::to_string(syslog.Port()), "", {}},
        {"logger_level",
         "",
         {{"logs/levels.log", {"[db] [debug] query took 3 ms", "[net] [warning] retrying"}}}},
        {"env_levels",
         "QUILLON_LEVEL=debug,net=trace",
         {{"logs/env.log",
           {"[net] [trace] a trace row, written with net=trace",
            "[net] [debug] a debug row, written with debug or net=debug",
            "[net] [info] an info row"}}}},
        {"env_levels", "", {{"logs/env.log", {"[net] [info] an info row"}}}},
        {"flush",
         "",
         {{"logs/flush.log",
           {"[flush] [info] an info row", "[flush] [error] an error row, on disk now"}}},
         "^written: yes\n$"},
        {"compile_time_level", "", {{"logs/static.log", {"[static] [info] kept: 42"}}}},
    };
#ifdef QUILLON_TOUR_JOURNALD
    // Without the journal's socket the program is still run, but has to report the failure and
    // exit with 1.
    examples.push_back(
        {"journald", "", {}, "", journald ? "^$" : "Cannot send to the journal", journald ? 0 : 1});
#endif
    (void)journald;
    for (const Example& example : examples) {
        SCOPED_TRACE(example.Name + " " + example.Environment);
        // A new folder for each run keeps files apart that share a name, such as the logs/env.log
        // of both env_levels runs.
        TempFolder folder;
        // A QUILLON_LEVEL set where the tests run would change the rows, so env removes it first;
        // the example's own assignments follow and can set it again. The output goes to out and
        // err in the same folder, next to logs.
        const std::string command = "cd '" + folder.Path() + "' && env -u QUILLON_LEVEL " +
                                    example.Environment + " " + QUILLON_TOUR_DIR + "/" +
                                    example.Name + " >out 2>err";
        const int status = std::system(command.c_str());
        // WEXITSTATUS means something only after a normal exit, so anything else ends the test
        // here.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), example.Exit) << ReadBytes(folder / "err");
        for (const auto& [path, rows] : example.Files) {
            EXPECT_EQ(Rows(folder / path), rows) << path;
        }
        const std::string out = ReadBytes(folder / "out");
        const std::string err = ReadBytes(folder / "err");
        EXPECT_TRUE(std::regex_search(out, std::regex(example.Out))) << out;
        EXPECT_TRUE(std::regex_search(err, std::regex(example.Err.empty() ? "^$" : example.Err)))
            << err;
    }
    const std::string datagram = syslog.Receive();
    // The fields that differ between runs, such as the process number, are left open, while the
    // fixed ones are compared literally. The message is looked for separately, so nothing is asked
    // of what lies between it and this header.
    EXPECT_TRUE(std::regex_search(
        datagram,
        std::regex(
            R"(^<12>1 \S+ \S+ quillon-example \d+ syslog \[quillon@32473 tid="\d+" tag="syslog"\] )")))
        << datagram;
    EXPECT_NE(datagram.find("disk almost full: 93% used"), std::string::npos) << datagram;
}

} // namespace
} // namespace quillon
