// Syslog over TLS against a real rsyslog (imtcp with the gtls driver) and certificates made
// here: rows arrive whole and in order, with a CA file, a client certificate or a pinned
// fingerprint; every refused handshake is a fault with its reason and no row in the clear;
// a deaf collector costs a message its deadline; a collector killed mid-burst has its loss
// reported.

#include <gtest/gtest.h>

#include <signal.h>

#include <mutex>
#include <regex>
#include <thread>

#include "TlsSupport.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/platform/Exceptions.h"
#include "support/FakeTime.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::Rsyslog;
using test::SyslogLine;

constexpr std::string_view cBom = "\xEF\xBB\xBF";

/// The fault lines of a writer's appenders, as its handler receives them.
struct Faults {
    std::mutex Mutex;
    std::vector<std::string> Texts;
    TQuillonEventsHandler Handlers;

    Faults() {
        Handlers.OnAppenderFault = [this](const std::string&, TAppenderFaultKind aKind,
                                          const std::string& aText) {
            if (aKind != TAppenderFaultKind::Resumed) {
                std::lock_guard<std::mutex> lock(Mutex);
                Texts.push_back(aText);
            }
        };
    }
    bool Await(const std::regex& aPattern, std::chrono::milliseconds aLimit = 15s) {
        return test::WaitFor(
            [&] {
                std::lock_guard<std::mutex> lock(Mutex);
                return std::any_of(Texts.begin(), Texts.end(), [&](const std::string& aText) {
                    return std::regex_search(aText, aPattern);
                });
            },
            aLimit);
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(Mutex);
        std::string all;
        for (const std::string& text : Texts) {
            all += text + "\n";
        }
        return all;
    }
};

class SyslogTlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fCerts = new test::TestCertificates();
        fDaemon = new Rsyslog();
        fPorts = new test::TlsRsyslog();
        if (!fCerts->Error().empty()) {
            fStartError = fCerts->Error();
            return;
        }
        fPorts->Configure(*fDaemon, *fCerts);
        fStartError = fDaemon->Start();
    }
    static void TearDownTestSuite() {
        delete fDaemon;
        delete fPorts;
        delete fCerts;
    }
    void SetUp() override { ASSERT_EQ(fStartError, "") << "the collector is needed"; }

    static TSyslogAppenderOptions Options(const std::string& aApp, int aPort) {
        TSyslogAppenderOptions options;
        options.Transport = TSyslogTransport::Tcp;
        options.Host = "127.0.0.1";
        options.Port = aPort;
        options.AppName = aApp;
        options.Tls.Enabled = true;
        options.Tls.CaFile = fCerts->Pem("ca");
        options.Tls.ServerName = "localhost";
        return options;
    }

    static inline test::TestCertificates* fCerts = nullptr;
    static inline Rsyslog* fDaemon = nullptr;
    static inline test::TlsRsyslog* fPorts = nullptr;
    static inline std::string fStartError;
};

std::string Msg(const SyslogLine& aLine) {
    return aLine.Msg.substr(cBom.size());
}

// Rows of every size arrive whole and in order, however the collector is authenticated:
// the CA and the name, the CA and a client certificate where one is demanded, the pin alone.
TEST_F(SyslogTlsTest, RowsArriveWholeAndInOrder) {
    struct Case {
        std::string App;
        int Port;
        std::function<void(TSyslogTlsOptions&)> Adjust;
    };
    const std::vector<Case> cases = {
        {"tls-ca", fPorts->Tls, [](TSyslogTlsOptions&) {}},
        {"tls-address", fPorts->Tls, [](TSyslogTlsOptions& aTls) { aTls.ServerName.clear(); }},
        {"tls-mutual", fPorts->TlsClientCert,
         [](TSyslogTlsOptions& aTls) {
             aTls.CertFile = fCerts->Pem("client");
             aTls.KeyFile = fCerts->Key("client");
         }},
        {"tls-pin", fPorts->Tls,
         [](TSyslogTlsOptions& aTls) {
             aTls.CaFile.clear();
             aTls.PinnedSha256 = fCerts->Sha256("server");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.App);
        TSyslogAppenderOptions options = Options(c.App, c.Port);
        c.Adjust(options.Tls);
        Faults faults;
        auto log =
            BuildLogWriter({std::make_shared<TQuillonSyslogAppender>(options)}, &faults.Handlers);
        std::vector<std::string> sent;
        for (int i = 0; i < 300; ++i) {
            sent.push_back("row " + std::to_string(i) + std::string(i % 100 == 7 ? 20000 : 0, 'x'));
            log->Info(sent.back(), "T");
        }
        EXPECT_NO_THROW(log->Flush(20s)) << faults.All();
        const std::vector<SyslogLine> lines = fDaemon->AwaitLines(c.App, sent.size(), 20s);
        ASSERT_EQ(lines.size(), sent.size()) << faults.All();
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(Msg(lines[i]), sent[i]) << "row " << i;
        }
        EXPECT_EQ(faults.All(), "");
    }
}

// Each refused handshake fails the connection with its reason in the fault line, and no
// row goes out in the clear instead.
TEST_F(SyslogTlsTest, RefusedHandshakesAreFaultsWithTheirReason) {
    struct Case {
        std::string App;
        std::function<int()> Port;
        std::function<void(TSyslogAppenderOptions&)> Adjust;
        std::string Reason; // a regular expression
    };
    const std::vector<Case> cases = {
        {"refused-ca", [] { return fPorts->Tls; },
         [](TSyslogAppenderOptions& aOptions) { aOptions.Tls.CaFile = fCerts->Pem("otherca"); },
         "TLS handshake .* failed: .*(issuer is unknown|not trusted)"},
        {"refused-name", [] { return fPorts->Tls; },
         [](TSyslogAppenderOptions& aOptions) { aOptions.Tls.ServerName = "collector.invalid"; },
         "TLS handshake .* failed: .*name in the certificate does not match"},
        {"refused-expired", [] { return fPorts->TlsExpired; }, [](TSyslogAppenderOptions&) {},
         "TLS handshake .* failed: .*expired"},
        {"refused-pin", [] { return fPorts->Tls; },
         [](TSyslogAppenderOptions& aOptions) {
             aOptions.Tls.PinnedSha256 = fCerts->Sha256("otherca");
         },
         "TLS handshake .* failed: .*pinned fingerprint"},
        {"refused-plain", [] { return fDaemon->TcpPort(); },
         [](TSyslogAppenderOptions& aOptions) { aOptions.TimeoutMs = 1000; },
         "TLS handshake .* failed: "},
        // The collector checks the client's certificate once the handshake is done: the
        // connection it closes is the fault.
        {"refused-no-client-cert", [] { return fPorts->TlsClientCert; },
         [](TSyslogAppenderOptions&) {}, "closed the connection|Cannot send|TLS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.App);
        TSyslogAppenderOptions options = Options(c.App, c.Port());
        c.Adjust(options);
        Faults faults;
        auto log =
            BuildLogWriter({std::make_shared<TQuillonSyslogAppender>(options)}, &faults.Handlers);
        const std::string secret = "secret of " + c.App;
        log->Info(secret, "T");
        std::this_thread::sleep_for(200ms);
        log->Info(secret, "T");
        EXPECT_TRUE(faults.Await(std::regex(c.Reason))) << faults.All();
        EXPECT_EQ(faults.All().find("PRIVATE KEY"), std::string::npos);
        log.reset();
        EXPECT_TRUE(fDaemon->Lines(c.App).empty());
        EXPECT_EQ(test::ReadFile(fDaemon->Dir() + "/out.log").find(secret), std::string::npos)
            << "no row in the clear";
    }
}

// A collector that offers only TLS 1.0 is refused, even though it would talk.
TEST_F(SyslogTlsTest, OldProtocolIsRefused) {
    const std::string server = test::FindProgram("gnutls-serv");
    ASSERT_FALSE(server.empty()) << "scripts/install.sh installs gnutls-bin";
    const int port = test::FreeTcpPort();
    std::vector<std::string> command = test::DiesWithParent();
    command.insert(command.end(),
                   {server, "--port", std::to_string(port), "--x509certfile", fCerts->Pem("server"),
                    "--x509keyfile", fCerts->Key("server"), "--priority",
                    "NORMAL:-VERS-ALL:+VERS-TLS1.0:%VERIFY_ALLOW_SIGN_WITH_SHA1"});
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    test::ChildProcess old(command, {null, null, null, {}, false});
    ::close(null);
    ASSERT_TRUE(test::WaitFor([&] { return test::TcpListening(port); }, 10s));
    Faults faults;
    auto log = BuildLogWriter(
        {std::make_shared<TQuillonSyslogAppender>(Options("refused-old", port))}, &faults.Handlers);
    log->Info("secret", "T");
    EXPECT_TRUE(faults.Await(
        std::regex("TLS handshake .* failed: .*(version|protocol)", std::regex::icase)))
        << faults.All();
    log.reset();
    old.Kill();
}

// A collector that stops reading after the handshake: each message still has its one
// deadline over TLS, and missing it is a failed write that names what was taken.
TEST_F(SyslogTlsTest, ADeafCollectorMissesTheDeadline) {
    const std::string server = test::FindProgram("gnutls-serv");
    ASSERT_FALSE(server.empty()) << "scripts/install.sh installs gnutls-bin";
    const int port = test::FreeTcpPort();
    std::vector<std::string> command = test::DiesWithParent();
    command.insert(command.end(),
                   {server, "--echo", "--port", std::to_string(port), "--x509certfile",
                    fCerts->Pem("server"), "--x509keyfile", fCerts->Key("server")});
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    test::ChildProcess deaf(command, {null, null, null, {}, false});
    ::close(null);
    ASSERT_TRUE(test::WaitFor([&] { return test::TcpListening(port); }, 10s));
    TSyslogAppenderOptions options = Options("tls-deaf", port);
    options.TimeoutMs = 500;
    TQuillonSyslogAppender appender(options);
    appender.Setup(); // the handshake, with a collector that still answers
    ::kill(deaf.Pid(), SIGSTOP);
    const std::string row(1 << 20, 'd');
    std::string error;
    for (int i = 0; i < 64 && error.empty(); ++i) {
        try {
            appender.WriteLog(TLogItem(TLogType::Info, row, "D"));
        } catch (const platform::EInOutError& e) {
            error = e.what();
        }
    }
    ::kill(deaf.Pid(), SIGCONT);
    deaf.Kill();
    EXPECT_TRUE(std::regex_search(
        error, std::regex("Cannot send to syslog at 127.0.0.1:\\d+: the collector took \\d+ of "
                          "\\d+ bytes of a message in 500 ms")))
        << error;
    EXPECT_EQ(appender.UndeliveredCount(), 1u) << "the row that missed it is counted";
    appender.TearDown();
}

// Options that cannot work are refused at construction, before any row is taken.
TEST_F(SyslogTlsTest, BadTlsOptionsAreArgumentErrors) {
    struct Case {
        std::string Name;
        std::function<void(TSyslogAppenderOptions&)> Adjust;
    };
    const std::vector<Case> cases = {
        {"udp",
         [](TSyslogAppenderOptions& aOptions) { aOptions.Transport = TSyslogTransport::Udp; }},
        {"missing CA file",
         [](TSyslogAppenderOptions& aOptions) { aOptions.Tls.CaFile = "/nonexistent/ca.pem"; }},
        {"key without certificate",
         [](TSyslogAppenderOptions& aOptions) { aOptions.Tls.KeyFile = fCerts->Key("client"); }},
        {"short pin",
         [](TSyslogAppenderOptions& aOptions) { aOptions.Tls.PinnedSha256 = "ab:cd"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TSyslogAppenderOptions options = Options("bad", fPorts->Tls);
        c.Adjust(options);
        EXPECT_THROW(TQuillonSyslogAppender{options}, platform::EArgumentException);
    }
}

// rsyslog killed mid-burst and started again: the rows lost with the connection are
// reported to the collector after the reconnect.
TEST_F(SyslogTlsTest, KilledCollectorHasItsLossReported) {
    Rsyslog daemon;
    test::TlsRsyslog ports;
    ports.Configure(daemon, *fCerts);
    ASSERT_EQ(daemon.Start(), "");
    test::FakeTime time(test::FakeTime::Clock::Fake); // the restart pause passes at once
    auto log = BuildLogWriter(
        {std::make_shared<TQuillonSyslogAppender>(Options("tls-killed", ports.Tls))});
    constexpr int cRows = 2000;
    for (int i = 0; i < cRows; ++i) {
        log->Info("row " + std::to_string(i), "K");
        if (i == cRows / 2) {
            ASSERT_GT(daemon.AwaitLines("tls-killed", 1).size(), 0u);
            daemon.Kill();
        }
        if (i % 50 == 0) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ASSERT_EQ(daemon.Start(), "");
    const std::regex report("(\\d+) rows were not delivered while the connection was down");
    std::uint64_t reported = 0;
    std::size_t arrived = 0;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            log->Flush();
            reported = 0;
            arrived = 0;
            for (const SyslogLine& line : daemon.Lines("tls-killed")) {
                std::smatch match;
                const std::string msg = Msg(line);
                if (std::regex_match(msg, match, report)) {
                    reported += std::stoull(match[1]);
                } else if (msg.starts_with("row ")) {
                    ++arrived;
                }
            }
            return reported > 0;
        },
        30s))
        << "the gap is reported";
    // What the socket buffers and the daemon held when it died is lost unseen, however
    // much that was (that is what RELP is for); nothing is counted twice.
    EXPECT_LE(arrived + reported, std::uint64_t{cRows});
}

} // namespace
} // namespace quillon
