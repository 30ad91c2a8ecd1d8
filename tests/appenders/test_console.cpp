// The console appender in a child process: colour on a terminal and off on a pipe, the
// colour environment, the split between the two streams, and standard streams that are
// closed, full or broken (the other stream goes on, the rows lost are reported, the program
// lives on, its SIGPIPE handling untouched).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sstream>
#include <termios.h>

#include "support/ProcessSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Pipe;

const std::string cChild = QUILLON_CONSOLE_CHILD;
const std::string cAlive = "alive sigpipe=default mask=clear\n";

/// What the child wrote: its streams (joined when they share a terminal) and its report.
struct Outcome {
    std::string Out, Err, Report, Exit;
};

/// Runs the child with its streams on pipes.
Outcome RunOnPipes(const std::string& aColour, const std::string& aStdErrFrom,
                   const std::vector<std::string>& aEnv = {}) {
    Pipe out, err, report;
    ChildProcess child({cChild, aColour, aStdErrFrom},
                       {-2, out.Write, err.Write, {{report.Write, 3}}}, aEnv);
    out.CloseWrite();
    err.CloseWrite();
    report.CloseWrite();
    Outcome outcome;
    outcome.Out = out.ReadAll();
    outcome.Err = err.ReadAll();
    outcome.Report = report.ReadAll();
    child.Wait();
    outcome.Exit = child.Describe();
    return outcome;
}

/// Runs the child with both streams on one pseudo-terminal (raw: no line-end translation).
Outcome RunOnTerminal(const std::string& aColour, const std::vector<std::string>& aEnv = {}) {
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed");
    }
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    Pipe report;
    Outcome outcome;
    {
        ChildProcess child({cChild, aColour, "warning"}, {-2, slave, slave, {{report.Write, 3}}},
                           aEnv);
        ::close(slave);
        report.CloseWrite();
        // The terminal reports EIO once the child's side is closed.
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            pollfd ready{master, POLLIN, 0};
            if (::poll(&ready, 1, 100) == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = ::read(master, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            outcome.Out.append(buffer, static_cast<std::size_t>(got));
        }
        outcome.Report = report.ReadAll();
        child.Wait();
        outcome.Exit = child.Describe();
    }
    ::close(master);
    return outcome;
}

const std::vector<std::string> cPlainEnv = {"TERM=xterm", "NO_COLOR", "CLICOLOR_FORCE",
                                            "FORCE_COLOR"};

std::vector<std::string> With(std::vector<std::string> aEnv, const std::string& aMore) {
    aEnv.push_back(aMore);
    return aEnv;
}

const std::string cPlainOut =
    "DEBUG row-debug [T]\nINFO row-info [T]\nINFO bad \xEF\xBF\xBD utf [T]\n";
const std::string cPlainErr = "WARNING row-warning [T]\nERROR row-error [T]\n";
const std::string cColourAll = "\x1b[36mDEBUG row-debug [T]\x1b[0m\n"
                               "\x1b[32mINFO row-info [T]\x1b[0m\n"
                               "\x1b[1;33mWARNING row-warning [T]\x1b[0m\n"
                               "\x1b[1;31mERROR row-error [T]\x1b[0m\n"
                               "\x1b[32mINFO bad \xEF\xBF\xBD utf [T]\x1b[0m\n";

TEST(ConsoleTest, TerminalIsColouredUnlessNoColorOrNever) {
    Outcome coloured = RunOnTerminal("auto", cPlainEnv);
    EXPECT_EQ(coloured.Out, cColourAll);
    EXPECT_EQ(coloured.Report, cAlive);
    EXPECT_EQ(coloured.Exit, "exit 0");
    // Only a NO_COLOR with a value turns colour off.
    EXPECT_EQ(RunOnTerminal("auto", With(cPlainEnv, "NO_COLOR=")).Out, cColourAll);

    const std::string plainAll = "DEBUG row-debug [T]\nINFO row-info [T]\n"
                                 "WARNING row-warning [T]\nERROR row-error [T]\n"
                                 "INFO bad \xEF\xBF\xBD utf [T]\n";
    for (const auto& [colour, env] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"auto", With(cPlainEnv, "NO_COLOR=1")},
             {"auto", With(With(cPlainEnv, "NO_COLOR=1"), "FORCE_COLOR=1")},
             {"auto", With(cPlainEnv, "TERM=dumb")},
             {"never", cPlainEnv}}) {
        SCOPED_TRACE(colour + " " + env.back());
        EXPECT_EQ(RunOnTerminal(colour, env).Out, plainAll);
    }
}

TEST(ConsoleTest, PipeIsPlainUnlessForcedAndLevelsSplitBetweenStreams) {
    Outcome plain = RunOnPipes("auto", "warning", cPlainEnv);
    EXPECT_EQ(plain.Out, cPlainOut);
    EXPECT_EQ(plain.Err, cPlainErr);
    EXPECT_EQ(plain.Report, cAlive);

    for (std::string force : {"CLICOLOR_FORCE=1", "FORCE_COLOR=1"}) {
        SCOPED_TRACE(force);
        EXPECT_EQ(RunOnPipes("auto", "debug", With(cPlainEnv, force)).Err, cColourAll);
    }
    EXPECT_EQ(RunOnPipes("auto", "debug", With(cPlainEnv, "FORCE_COLOR=0")).Err,
              "DEBUG row-debug [T]\nINFO row-info [T]\nWARNING row-warning [T]\n"
              "ERROR row-error [T]\nINFO bad \xEF\xBF\xBD utf [T]\n");
    EXPECT_EQ(RunOnPipes("always", "none", With(cPlainEnv, "NO_COLOR=1")).Out, cColourAll);

    Outcome allOut = RunOnPipes("never", "none", cPlainEnv);
    EXPECT_EQ(allOut.Err, "");
    EXPECT_EQ(allOut.Out.size(), cPlainOut.size() + cPlainErr.size());
}

/// aErr split into its rows and the count of the rows that the loss reports among them
/// ("quillon: N rows did not reach ...", written whenever the report is due) say were lost.
/// The appender's fault reports ("quillon: TQuillonConsoleAppender rejected a row: ...")
/// are left out too.
std::pair<std::string, int> RowsAndLost(const std::string& aErr) {
    static const std::regex report(
        R"(quillon: (\d+) rows? did not reach TQuillonConsoleAppender \(\d+ rejected\))");
    static const std::regex fault(
        R"(quillon: TQuillonConsoleAppender rejected a row: Cannot write to standard output: .+)");
    std::string rows;
    int lost = 0;
    std::istringstream in(aErr);
    for (std::string line; std::getline(in, line);) {
        std::smatch match;
        if (std::regex_match(line, match, report)) {
            lost += std::stoi(match[1]);
        } else if (std::regex_match(line, fault)) {
            continue;
        } else {
            rows += line + "\n";
        }
    }
    return {rows, lost};
}

// A stream that cannot be written costs only its own rows, which are reported; the other
// stream goes on, and the program lives on with its exit status.
TEST(ConsoleTest, StreamThatCannotBeWrittenCostsOnlyItsOwnRows) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    struct Case {
        std::string Name;
        int Out, Err; // -1: closed; 0: a pipe read here
        std::string ExpectOut, ExpectErr;
        int Lost; // as reported on standard error
    };
    for (const Case& c : {Case{"stdout closed", -1, 0, "", cPlainErr, 3},
                          Case{"stdout full", full, 0, "", cPlainErr, 3},
                          Case{"stderr closed", 0, -1, cPlainOut, "", 0},
                          Case{"stderr full", 0, full, cPlainOut, "", 0}}) {
        SCOPED_TRACE(c.Name);
        Pipe out, err, report;
        ChildProcess child({cChild, "never", "warning"},
                           {-2,
                            c.Out == 0 ? out.Write : c.Out,
                            c.Err == 0 ? err.Write : c.Err,
                            {{report.Write, 3}}},
                           cPlainEnv);
        out.CloseWrite();
        err.CloseWrite();
        report.CloseWrite();
        EXPECT_EQ(out.ReadAll(), c.ExpectOut);
        const std::string errText = err.ReadAll();
        const auto [errRows, lost] = RowsAndLost(errText);
        EXPECT_EQ(errRows, c.ExpectErr);
        if (c.Lost > 0) {
            EXPECT_NE(errText.find("Cannot write to standard output"), std::string::npos)
                << "the reason is reported: " << errText;
        }
        EXPECT_EQ(lost, c.Lost);
        EXPECT_EQ(report.ReadAll(), cAlive);
        child.Wait();
        EXPECT_EQ(child.Describe(), "exit 0");
    }
    ::close(full);
}

TEST(ConsoleTest, BrokenStandardOutputLeavesTheProgramAlive) {
    // Broken: the reader is gone before the first row (EPIPE, which would raise SIGPIPE).
    Pipe out, err, report;
    out.CloseRead();
    ChildProcess child({cChild, "never", "none"}, {-2, out.Write, err.Write, {{report.Write, 3}}},
                       cPlainEnv);
    out.CloseWrite();
    err.CloseWrite();
    report.CloseWrite();
    EXPECT_EQ(report.ReadAll(), cAlive);
    const std::string errText = err.ReadAll();
    EXPECT_EQ(RowsAndLost(errText), std::make_pair(std::string(), 5))
        << "every row lost is reported";
    EXPECT_NE(errText.find("Cannot write to standard output: Broken pipe"), std::string::npos)
        << errText;
    child.Wait();
    EXPECT_EQ(child.Describe(), "exit 0") << "not killed by SIGPIPE";
}

} // namespace
} // namespace quillon
