// The RELP appender against a real rsyslog (imrelp), plain and over TLS: rows arrive whole
// and in order; rsyslog killed with SIGKILL mid-burst and started again loses nothing (the
// duplicates are the rows the appender says it re-sent); a collector that never answers
// holds the appender's worker, not the program, and what it cost is reported.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "TlsSupport.h"
#include "quillon/appenders/RelpAppender.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/testing/MemoryAppender.h"
#include "support/FakeTime.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::Rsyslog;
using test::SyslogLine;

constexpr std::string_view cBom = "\xEF\xBB\xBF";

/// The appender with its own fault lines kept for the test.
class RecordingRelpAppender : public TQuillonRelpAppender {
public:
    using TQuillonRelpAppender::TQuillonRelpAppender;
    std::vector<std::string> Faults() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fFaults;
    }

protected:
    void ReportFault(std::string_view aMessage) const noexcept override {
        std::lock_guard<std::mutex> lock(fMutex);
        fFaults.emplace_back(aMessage);
    }

private:
    mutable std::mutex fMutex;
    mutable std::vector<std::string> fFaults;
};

std::string Msg(const SyslogLine& aLine) {
    return aLine.Msg.substr(cBom.size());
}

class RelpTest : public ::testing::Test {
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

    static TRelpAppenderOptions Options(const std::string& aApp, int aPort, bool aTls = false) {
        TRelpAppenderOptions options;
        options.Port = aPort;
        options.AppName = aApp;
        if (aTls) {
            options.Tls.Enabled = true;
            options.Tls.CaFile = fCerts->Pem("ca");
            options.Tls.ServerName = "localhost";
            options.Tls.CertFile = fCerts->Pem("client");
            options.Tls.KeyFile = fCerts->Key("client");
        }
        return options;
    }

    static inline test::TestCertificates* fCerts = nullptr;
    static inline Rsyslog* fDaemon = nullptr;
    static inline test::TlsRsyslog* fPorts = nullptr;
    static inline std::string fStartError;
};

// Plain and over TLS, with a window of one row and a large one: every row arrives whole, in
// order, and nothing is left unacknowledged once Flush returns.
TEST_F(RelpTest, RowsArriveWholeAndInOrder) {
    struct Case {
        std::string App;
        bool Tls;
        std::size_t Window;
    };
    for (const Case& c : {Case{"relp-plain", false, 128}, Case{"relp-tls", true, 128},
                          Case{"relp-window1", false, 1}, Case{"relp-tls-window3", true, 3}}) {
        SCOPED_TRACE(c.App);
        TRelpAppenderOptions options =
            Options(c.App, c.Tls ? fPorts->RelpTls : fPorts->Relp, c.Tls);
        options.WindowSize = c.Window;
        auto relp = std::make_shared<RecordingRelpAppender>(options);
        auto log = BuildLogWriter({relp});
        std::vector<std::string> sent;
        for (int i = 0; i < 1000; ++i) {
            sent.push_back("row " + std::to_string(i) + std::string(i % 250 == 3 ? 30000 : 0, 'y'));
            log->Info(sent.back(), "R");
        }
        EXPECT_NO_THROW(log->Flush(10s)) << test::ReadFile(fDaemon->Dir() + "/rsyslog.log");
        EXPECT_EQ(relp->UnacknowledgedCount(), 0u) << "Flush waits for the acknowledgements";
        const std::vector<SyslogLine> lines = fDaemon->AwaitLines(c.App, sent.size(), 20s);
        ASSERT_EQ(lines.size(), sent.size());
        for (std::size_t i = 0; i < sent.size(); ++i) {
            ASSERT_EQ(Msg(lines[i]), sent[i]) << "row " << i;
        }
        EXPECT_EQ(relp->ResentCount(), 0u);
        log.reset();
        const std::vector<std::string> faults = relp->Faults();
        EXPECT_TRUE(faults.empty()) << (faults.empty() ? "" : faults[0]);
    }
}

// Rows the full queue turned away while the collector is up are reported before the next
// row, acknowledged like any other.
TEST_F(RelpTest, RowsTurnedAwayAreReportedBeforeTheNextRow) {
    TQuillonRelpAppender appender(Options("relp-full", fPorts->Relp));
    appender.Setup();
    appender.RowsNotQueued(4); // as the logger thread tells it
    appender.WriteLog(TLogItem(TLogType::Info, "next", "T"));
    EXPECT_EQ(appender.UnacknowledgedCount(), 0u);
    appender.TearDown();
    const auto lines = fDaemon->AwaitLines("relp-full", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Msg(lines[0]), "4 rows were not delivered (the appender's queue was full)");
    EXPECT_EQ(lines[0].Pri, "12");
    EXPECT_EQ(Msg(lines[1]), "next");
}

// A refused TLS handshake over RELP is a fault with its reason, never plain RELP.
TEST_F(RelpTest, RefusedHandshakeIsAFault) {
    TRelpAppenderOptions options = Options("relp-refused", fPorts->RelpTls, true);
    options.Tls.ServerName = "collector.invalid";
    std::mutex mutex;
    std::string faults;
    TQuillonEventsHandler handlers;
    handlers.OnAppenderFault = [&](const std::string&, TAppenderFaultKind,
                                   const std::string& aText) {
        std::lock_guard<std::mutex> lock(mutex);
        faults += aText + "\n";
    };
    auto log = BuildLogWriter({std::make_shared<TQuillonRelpAppender>(options)}, &handlers);
    log->Info("secret", "R");
    EXPECT_TRUE(test::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return std::regex_search(faults,
                                     std::regex("TLS handshake .* failed: .*name .* not match"));
        },
        15s))
        << faults;
    log.reset();
    EXPECT_TRUE(fDaemon->Lines("relp-refused").empty());
}

TEST_F(RelpTest, BadOptionsAreArgumentErrors) {
    for (const std::size_t window : {std::size_t{0}, std::size_t{65537}}) {
        TRelpAppenderOptions options = Options("bad", fPorts->Relp);
        options.WindowSize = window;
        EXPECT_THROW(TQuillonRelpAppender{options}, platform::EArgumentException);
    }
    TRelpAppenderOptions options = Options("bad", 0);
    EXPECT_THROW(TQuillonRelpAppender{options}, platform::EArgumentException);
}

// rsyslog killed with SIGKILL mid-burst, started again a moment later: every row arrives,
// the first arrivals are in order, and a row arrives twice only as often as the appender
// says it re-sent one.
TEST_F(RelpTest, KilledCollectorLosesNothing) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        const std::string app = tls ? "relp-killed-tls" : "relp-killed";
        Rsyslog daemon;
        test::TlsRsyslog ports;
        ports.Configure(daemon, *fCerts);
        ASSERT_EQ(daemon.Start(), "");
        std::atomic<int> lost{0};
        TQuillonEventsHandler handlers;
        handlers.OnAppenderError = [&lost](const std::string&, const TLogItem&, TLogErrorReason,
                                           TLogErrorAction&) { ++lost; };
        TRelpAppenderOptions options = Options(app, tls ? ports.RelpTls : ports.Relp, tls);
        options.WindowSize = 64;
        options.HoldMs = 15000;
        auto relp = std::make_shared<RecordingRelpAppender>(options);
        auto log = BuildLogWriter({relp}, &handlers);
        constexpr int cRows = 6000;
        for (int i = 0; i < cRows; ++i) {
            log->Info("row " + std::to_string(i), "K");
            if (i == cRows / 3) {
                ASSERT_GT(daemon.AwaitLines(app, 1).size(), 0u);
                daemon.Kill();
            }
            if (i == cRows / 2) {
                ASSERT_EQ(daemon.Start(), "");
            }
            if (i % 100 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        log->Flush(30s);
        std::map<int, int> seen;
        std::vector<int> order;
        const std::vector<SyslogLine> lines = daemon.AwaitLines(app, cRows, 30s);
        for (const SyslogLine& line : lines) {
            const std::string msg = Msg(line);
            if (msg.starts_with("row ")) {
                const int row = std::stoi(msg.substr(4));
                if (seen[row]++ == 0) {
                    order.push_back(row);
                }
            }
        }
        EXPECT_EQ(lost.load(), 0);
        ASSERT_EQ(seen.size(), std::size_t{cRows}) << "every row arrived";
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in order";
        std::uint64_t duplicates = 0;
        for (const auto& [row, count] : seen) {
            duplicates += static_cast<std::uint64_t>(count - 1);
        }
        EXPECT_LE(duplicates, relp->ResentCount());
        EXPECT_GT(relp->ResentCount(), 0u) << "the connection broke with rows out";
        // The fault lines say how many were re-sent, and add up to the count.
        std::uint64_t told = 0;
        const std::regex resending("re-sending (\\d+) rows");
        for (const std::string& fault : relp->Faults()) {
            std::smatch match;
            if (std::regex_search(fault, match, resending)) {
                told += std::stoull(match[1]);
            }
        }
        EXPECT_EQ(told, relp->ResentCount());
        log.reset();
    }
}

// A collector away longer than the hold: the window's rows wait and go after the return,
// the rows turned away meanwhile are told to the program and, after the reconnect, to the
// collector, as many in both; every row arrived or was counted. On the fake clock (the hold
// and the restart pause pass at once) with rsyslog stopped, and on the real one with rsyslog
// killed, where the hold, the refusals and the restart take their real time.
TEST_F(RelpTest, AnOutageLongerThanTheHoldIsCountedAndReported) {
    struct Case {
        const char* Name;
        bool FakeClock;
    };
    for (const Case& c : {Case{"fake clock, stopped", true}, Case{"real clock, killed", false}}) {
        SCOPED_TRACE(c.Name);
        const std::string app = c.FakeClock ? "relp-outage" : "relp-outage-real";
        Rsyslog daemon;
        test::TlsRsyslog ports;
        ports.Configure(daemon, *fCerts);
        ASSERT_EQ(daemon.Start(), "");
        std::optional<test::FakeTime> time;
        if (c.FakeClock) {
            time.emplace(test::FakeTime::Clock::Fake);
        }
        std::atomic<std::uint64_t> lost{0};
        TQuillonEventsHandler handlers;
        handlers.OnAppenderError = [&lost](const std::string&, const TLogItem&, TLogErrorReason,
                                           TLogErrorAction&) { ++lost; };
        TRelpAppenderOptions options = Options(app, ports.Relp);
        options.WindowSize = 4;
        options.HoldMs = 200;
        auto relp = std::make_shared<RecordingRelpAppender>(options);
        auto log = BuildLogWriter({relp}, &handlers);
        log->Info("before", "O");
        ASSERT_EQ(daemon.AwaitLines(app, 1).size(), 1u);
        if (c.FakeClock) {
            daemon.Stop();
        } else {
            daemon.Kill();
        }
        constexpr int cRows = 50;
        for (int i = 0; i < cRows; ++i) {
            log->Info("row " + std::to_string(i), "O");
        }
        ASSERT_TRUE(test::WaitFor([&] { return lost.load() > 0; }, 10s));
        ASSERT_EQ(daemon.Start(), "");
        const std::regex report("(\\d+) rows were not delivered while the connection was down");
        std::uint64_t reported = 0;
        std::uint64_t arrived = 0;
        ASSERT_TRUE(test::WaitFor(
            [&] {
                log->Flush(10s);
                reported = 0;
                arrived = 0;
                for (const SyslogLine& line : daemon.Lines(app)) {
                    std::smatch match;
                    const std::string msg = Msg(line);
                    if (std::regex_match(msg, match, report)) {
                        reported += std::stoull(match[1]);
                    } else if (msg.starts_with("row ")) {
                        ++arrived;
                    }
                }
                return reported > 0 && arrived + reported == cRows;
            },
            30s))
            << "arrived " << arrived << ", reported " << reported << ", lost " << lost.load();
        EXPECT_EQ(reported, lost.load());
        EXPECT_GE(arrived, options.WindowSize) << "the window's rows waited for the collector";
        log.reset();
    }
}

/// A RELP collector of the test's own: it opens every session, then answers each frame of
/// session N (from 1) as aAnswer says: "" answers nothing, "close" sends serverclose and
/// ends the session, any other text is the answer's data ("200 OK", "500 No way").
class ScriptedCollector {
public:
    explicit ScriptedCollector(
        std::function<std::string(int aSession, const std::string& aFrame)> aAnswer)
        : fAnswer(std::move(aAnswer)) {
        fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fListen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fListen, 8);
        socklen_t length = sizeof(address);
        ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
        fThread = std::thread([this] { Serve(); });
    }
    ~ScriptedCollector() {
        fStop = true;
        ::shutdown(fListen, SHUT_RDWR);
        fThread.join();
        ::close(fListen);
    }
    int Port() const noexcept { return fPort; }
    int Sessions() const noexcept { return fSessions.load(); }
    /// The messages answered with 200, in arrival order.
    std::vector<std::string> Taken() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fTaken;
    }

private:
    void Serve() {
        std::vector<int> clients;
        while (!fStop) {
            const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                break;
            }
            clients.push_back(client);
            const int session = ++fSessions;
            std::string in;
            bool open = false;
            char buffer[65536];
            for (;;) {
                // One frame: "TXNR SP COMMAND SP DATALEN [SP DATA] LF".
                std::string frame;
                for (;;) {
                    const std::size_t first = in.find(' ');
                    const std::size_t second =
                        first == std::string::npos ? first : in.find(' ', first + 1);
                    const std::size_t third =
                        second == std::string::npos ? second : in.find_first_of(" \n", second + 1);
                    if (third != std::string::npos) {
                        const std::size_t length =
                            std::stoul(in.substr(second + 1, third - second));
                        const std::size_t total = third + (length > 0 ? 1 + length : 0) + 1;
                        if (in.size() >= total) {
                            frame = in.substr(0, total - 1);
                            in.erase(0, total);
                            break;
                        }
                    }
                    const ssize_t got = ::recv(client, buffer, sizeof(buffer), 0);
                    if (got <= 0) {
                        break;
                    }
                    in.append(buffer, static_cast<std::size_t>(got));
                }
                if (frame.empty()) {
                    break;
                }
                const std::string txnr = frame.substr(0, frame.find(' '));
                const std::string answer = open ? fAnswer(session, frame) : std::string();
                std::string reply;
                if (!open) {
                    open = true;
                    reply = txnr + " rsp 6 200 OK\n";
                } else if (answer == "close") {
                    reply = "0 serverclose 0\n";
                } else if (!answer.empty()) {
                    reply = txnr + " rsp " + std::to_string(answer.size()) + " " + answer + "\n";
                    if (answer.starts_with("200") && frame.find(" syslog ") != std::string::npos) {
                        std::lock_guard<std::mutex> lock(fMutex);
                        fTaken.push_back(frame.substr(frame.rfind(' ') + 1)); // the row
                    }
                }
                ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                if (answer == "close" && reply.find("serverclose") != std::string::npos) {
                    ::shutdown(client, SHUT_RDWR);
                    break;
                }
            }
        }
        for (const int client : clients) {
            ::close(client);
        }
    }

    std::function<std::string(int, const std::string&)> fAnswer;
    int fListen = -1;
    int fPort = 0;
    std::atomic<bool> fStop{false};
    std::atomic<int> fSessions{0};
    mutable std::mutex fMutex;
    std::vector<std::string> fTaken;
    std::thread fThread;
};

// The collector's answers are followed: a session it ends (serverclose) is made anew and
// what it had not acknowledged goes again; rows it refuses (500) are told in a fault line.
TEST_F(RelpTest, CollectorAnswersAreFollowed) {
    {
        ScriptedCollector collector([](int aSession, const std::string&) {
            return aSession == 1 ? std::string("close") : "200 OK";
        });
        auto relp =
            std::make_shared<RecordingRelpAppender>(Options("relp-close", collector.Port()));
        auto log = BuildLogWriter({relp});
        for (int i = 0; i < 20; ++i) {
            log->Info("row" + std::to_string(i), "C");
        }
        log->Flush(10s);
        EXPECT_EQ(relp->UnacknowledgedCount(), 0u);
        EXPECT_GE(relp->ResentCount(), 1u);
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i) {
            expected.push_back(std::string(cBom) + "row" + std::to_string(i));
        }
        EXPECT_EQ(collector.Taken(), expected) << "every row, once, in order";
        const std::vector<std::string> faults = relp->Faults();
        ASSERT_FALSE(faults.empty());
        EXPECT_NE(faults[0].find("the collector closed the session"), std::string::npos)
            << faults[0];
    }
    {
        ScriptedCollector collector(
            [](int, const std::string&) { return std::string("500 No way"); });
        auto relp = std::make_shared<RecordingRelpAppender>(Options("relp-500", collector.Port()));
        auto log = BuildLogWriter({relp});
        log->Info("refused", "C");
        log->Flush(10s);
        log.reset();
        const std::vector<std::string> faults = relp->Faults();
        EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [](const std::string& aFault) {
            return aFault.find("refused 1 rows: 500 No way") != std::string::npos;
        })) << (faults.empty() ? "" : faults[0]);
    }
    {
        // A row the collector chokes on, session after session, is dropped; the rows behind
        // it go on.
        ScriptedCollector collector([](int, const std::string& aFrame) {
            return aFrame.find("poison") != std::string::npos ? std::string("close") : "200 OK";
        });
        auto relp =
            std::make_shared<RecordingRelpAppender>(Options("relp-choke", collector.Port()));
        auto log = BuildLogWriter({relp});
        log->Info("first", "C");
        log->Info("poison", "C");
        log->Info("last", "C");
        log->Flush(10s);
        EXPECT_EQ(collector.Taken(), (std::vector<std::string>{std::string(cBom) + "first",
                                                               std::string(cBom) + "last"}));
        const std::vector<std::string> faults = relp->Faults();
        EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [](const std::string& aFault) {
            return aFault.find("dropped a row after 5 connections") != std::string::npos &&
                   aFault.find("poison") != std::string::npos;
        }));
    }
}

// A collector that takes the session and never acknowledges: the full window holds the
// RELP worker while the program's calls and a healthy appender go on; after the hold the
// row in hand is lost and counted, and the release reports the rows left unacknowledged.
// (Real clock, bounded: a time-out of 300 ms and a hold of 800 ms.)
TEST_F(RelpTest, SilentCollectorHoldsTheWorkerNotTheCallers) {
    ScriptedCollector silent([](int, const std::string&) { return std::string(); });
    TRelpAppenderOptions options = Options("relp-silent", silent.Port());
    options.WindowSize = 8;
    options.TimeoutMs = 300;
    options.HoldMs = 800;
    auto relp = std::make_shared<RecordingRelpAppender>(options);
    auto memory = std::make_shared<testing::TMemoryAppender>();
    std::atomic<int> lost{0};
    TQuillonEventsHandler handlers;
    handlers.OnAppenderError = [&lost](const std::string& aClass, const TLogItem&, TLogErrorReason,
                                       TLogErrorAction&) {
        if (aClass.find("Relp") != std::string::npos) {
            ++lost;
        }
    };
    auto log = BuildLogWriter({relp, memory}, &handlers);
    for (int i = 0; i < 200; ++i) {
        log->Info("row " + std::to_string(i), "S");
    }
    EXPECT_TRUE(memory->WaitForCount(200)) << "the healthy appender is not held up";
    EXPECT_TRUE(test::WaitFor([&] { return relp->UnacknowledgedCount() >= 8; }, 5s));
    EXPECT_TRUE(test::WaitFor([&] { return lost.load() > 0; }, 10s))
        << "after the hold the row in hand is lost, and counted";
    log.reset();
    const std::vector<std::string> faults = relp->Faults();
    EXPECT_TRUE(std::any_of(faults.begin(), faults.end(), [](const std::string& aFault) {
        return std::regex_search(aFault, std::regex("\\d+ rows were not acknowledged .* lost"));
    }));
    EXPECT_GT(silent.Sessions(), 1) << "a silent connection is dropped and made anew";
}

} // namespace
} // namespace quillon
