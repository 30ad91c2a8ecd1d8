// The syslog appender in a child process against a real rsyslog: the stamps of the hour that
// repeats when summer time ends (under faketime), a host name whose first address has no
// collector (a private /etc/hosts listing ::1 first), and a program started with its
// standard output closed (the appender's sockets stay off descriptors 0 to 2).

#include <gtest/gtest.h>

#include <regex>

#include "RsyslogSupport.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::Pipe;
using test::Rsyslog;
using test::SyslogLine;

const std::string cChild = QUILLON_SYSLOG_CHILD;
constexpr std::string_view cBom = "\xEF\xBB\xBF";

class SyslogProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fDaemon = new Rsyslog();
        fStartError = fDaemon->Start();
    }
    static void TearDownTestSuite() {
        delete fDaemon;
        fDaemon = nullptr;
    }
    void SetUp() override { ASSERT_EQ(fStartError, "") << "the collector is needed"; }

    static std::string Port(const std::string& aTransport) {
        return std::to_string(aTransport == "tcp" ? fDaemon->TcpPort() : fDaemon->UdpPort());
    }

    /// What a run of the child left: its report, its standard error and how it ended.
    struct Outcome {
        std::string Report, Err, Exit;
    };
    /// Runs aCommand with standard input and output on /dev/null (or closed: aClosedOut),
    /// standard error and descriptor 3 on pipes; bounded.
    static Outcome Run(const std::vector<std::string>& aCommand, bool aClosedOut = false,
                       const std::vector<std::string>& aEnv = {}) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        Outcome outcome = Run(aCommand, null, aClosedOut ? -1 : null, aEnv);
        ::close(null);
        return outcome;
    }
    static Outcome Run(const std::vector<std::string>& aCommand, int aIn, int aOut,
                       const std::vector<std::string>& aEnv) {
        Pipe err, report;
        std::vector<std::string> command = test::DiesWithParent();
        command.insert(command.end(), aCommand.begin(), aCommand.end());
        ChildProcess child(command, {aIn, aOut, err.Write, {{report.Write, 3}}}, aEnv);
        err.CloseWrite();
        report.CloseWrite();
        Outcome outcome;
        outcome.Err = err.ReadAll();
        outcome.Report = report.ReadAll();
        if (!child.Wait(15s)) {
            child.Kill();
        }
        outcome.Exit = child.Describe();
        return outcome;
    }

    static std::vector<std::string> Rows(const std::vector<SyslogLine>& aLines) {
        std::vector<std::string> rows;
        for (const SyslogLine& line : aLines) {
            rows.push_back(line.Msg.substr(cBom.size()));
        }
        return rows;
    }
    static std::vector<std::string> Expected(int aCount) {
        std::vector<std::string> rows;
        for (int i = 0; i < aCount; ++i) {
            rows.push_back("row " + std::to_string(i));
        }
        return rows;
    }

    static inline Rsyslog* fDaemon = nullptr;
    static inline std::string fStartError;
};

// 00:30:05Z and 01:30:05Z on 2024-10-27 both read 02:30:05 in Berlin: each message keeps
// the offset of its own moment.
TEST_F(SyslogProcessTest, RepeatedHourKeepsEachOffsetUnderFaketime) {
    const std::string faketime = test::FindProgram("faketime");
    if (faketime.empty()) {
        GTEST_SKIP() << "needs faketime (scripts/install.sh installs it)";
    }
    // The preloaded library comes before ASan's runtime: let ASan accept that.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asanOptions =
        "ASAN_OPTIONS=" + std::string(asan != nullptr ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0";
    struct Case {
        std::string Utc, App, Offset;
    };
    for (const Case& c : {Case{"2024-10-27 00:30:05 UTC", "dst-summer", "+02:00"},
                          Case{"2024-10-27 01:30:05 UTC", "dst-winter", "+01:00"}}) {
        SCOPED_TRACE(c.Utc);
        const Outcome outcome =
            Run({faketime, "-m", c.Utc, cChild, "tcp", "127.0.0.1", Port("tcp"), c.App, "1"}, false,
                {"TZ=Europe/Berlin", asanOptions});
        ASSERT_EQ(outcome.Exit, "exit 0") << outcome.Err;
        const auto lines = fDaemon->AwaitLines(c.App, 1, 10s);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::regex_match(lines[0].TimeStamp,
                                     std::regex("2024-10-27T02:30:0[5-9]\\.\\d{3}\\" + c.Offset)))
            << lines[0].TimeStamp;
    }
}

// "localhost" resolves to ::1 first (as Debian's own /etc/hosts has it) while the collector
// listens on 127.0.0.1 only: the next address takes the rows, over TCP and over UDP.
TEST_F(SyslogProcessTest, HostNameWhoseFirstAddressHasNoCollectorReachesTheNext) {
    const std::string unshare = test::FindProgram("unshare");
    if (unshare.empty() || ::geteuid() != 0) {
        GTEST_SKIP() << "a private /etc/hosts needs unshare and root (mount namespace)";
    }
    test::TempDir dir;
    const std::string d = dir.Path();
    test::WriteFile(d + "/hosts", "::1 localhost ip6-localhost\n127.0.0.1 localhost\n");
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const std::string app = "v6first-" + transport;
        // Exit 77: the namespace or the mount cannot be made here.
        const std::string script = "mount --bind '" + d + "/hosts' /etc/hosts || exit 77\n" +
                                   "getent ahosts localhost | head -n 1 > '" + d + "/first'\n" +
                                   "exec '" + cChild + "' " + transport + " localhost " +
                                   Port(transport) + " " + app + " 10\n";
        test::WriteFile(d + "/run.sh", script);
        const Outcome outcome =
            Run({unshare, "--mount", "--propagation", "private", "/bin/sh", d + "/run.sh"});
        if (outcome.Exit == "exit 77" || outcome.Exit == "exit 1") {
            GTEST_SKIP() << "unshare --mount cannot run here: " << outcome.Err;
        }
        ASSERT_EQ(outcome.Exit, "exit 0") << outcome.Err;
        ASSERT_TRUE(test::ReadFile(d + "/first").starts_with("::1 "))
            << "the private hosts file lists ::1 first: " << test::ReadFile(d + "/first");
        EXPECT_EQ(outcome.Report, "alive lost=0\n") << outcome.Err;
        EXPECT_EQ(Rows(fDaemon->AwaitLines(app, 10, 10s)), Expected(10));
    }
}

// Started with standard output closed: the first descriptor free is 1, which neither the
// appender's socket nor a log file may take, or the console's rows and the program's printf
// would go into them. The console's rows to the closed stream are lost and reported; the
// syslog rows and the log file's rows arrive, and nothing else does.
TEST_F(SyslogProcessTest, ClosedStandardStreamsStayOutOfTheSyslogStream) {
    for (const std::string transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        const std::string app = "closed-out-" + transport;
        const std::string before = test::ReadFile(fDaemon->Dir() + "/out.log");
        test::TempDir files;
        const Outcome outcome =
            Run({cChild, transport, "127.0.0.1", Port(transport), app, "20", "console"}, true,
                {"QUILLON_CHILD_FILES=" + files.Path()});
        ASSERT_EQ(outcome.Exit, "exit 0") << outcome.Err;
        EXPECT_EQ(outcome.Report, "alive lost=20\n") << "the console's 20 rows, reported";
        EXPECT_EQ(Rows(fDaemon->AwaitLines(app, 20, 10s)), Expected(20));
        std::this_thread::sleep_for(200ms); // a stray message would follow the rows
        const std::string after = test::ReadFile(fDaemon->Dir() + "/out.log");
        const std::string added = after.substr(before.size());
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 20) << added;
        EXPECT_EQ(added.find("printf-row"), std::string::npos) << added;
        std::string rows(cBom); // the file appender's UTF-8 files, CR LF line ends
        for (const std::string& row : Expected(20)) {
            rows += row + "\r\n";
        }
        EXPECT_EQ(test::ReadFile(files / "CHILD.log"), rows) << "the log file has its rows alone";
    }
}

} // namespace
} // namespace quillon
