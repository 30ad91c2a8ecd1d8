// The syslog appender against a real rsyslog: every field of every transport, long rows,
// many rows, a collector that goes away and comes back, and bad configurations.

#include <gtest/gtest.h>

#include <atomic>
#include <poll.h>
#include <regex>
#include <sys/un.h>
#include <thread>

#include "RsyslogSupport.h"
#include "quillon/appenders/AppenderText.h"
#include "quillon/appenders/SyslogAppender.h"
#include "quillon/platform/Process.h"
#include "support/FakeTime.h"

// Options below name only the settings that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quillon {
namespace {

using namespace std::chrono_literals;
using test::Rsyslog;
using test::SyslogLine;

constexpr std::string_view cBom = "\xEF\xBB\xBF";

std::string HostName() {
    char host[256] = {};
    ::gethostname(host, sizeof(host) - 1);
    return host;
}

class SyslogTest : public ::testing::Test {
protected:
    // One daemon for the whole suite; every test tells its messages apart by APP-NAME.
    static void SetUpTestSuite() {
        // A zone with an offset, so that the offset is seen to travel.
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        fDaemon = new Rsyslog();
        fStartError = fDaemon->Start();
    }
    static void TearDownTestSuite() {
        delete fDaemon;
        fDaemon = nullptr;
    }
    void SetUp() override { ASSERT_EQ(fStartError, "") << "the collector is needed"; }

    static TSyslogAppenderOptions Options(TSyslogTransport aTransport, const std::string& aApp) {
        TSyslogAppenderOptions options;
        options.Transport = aTransport;
        options.Host = "127.0.0.1";
        options.Port =
            aTransport == TSyslogTransport::Tcp ? fDaemon->TcpPort() : fDaemon->UdpPort();
        options.AppName = aApp;
        return options;
    }

    static inline Rsyslog* fDaemon = nullptr;
    static inline std::string fStartError;
};

struct FieldCase {
    TLogType Level;
    std::string Tag;
    std::string Message;
    std::string Pri;   // facility user (1)
    std::string MsgId; // the tag as printable US-ASCII
    std::string SdTag; // the tag as the structured data carries it
};

const std::vector<FieldCase> cFieldCases = {
    {TLogType::Debug, "PLAIN", "debug row", "15", "PLAIN", "PLAIN"},
    {TLogType::Info, "with space", "info row", "14", "with_space", "with space"},
    {TLogType::Warning, "q\"uo\\te", "warning row", "12", "q\"uo\\te", "q\\\"uo\\\\te"},
    {TLogType::Error, "[br]ack]", "error row", "11", "[br]ack]", "[br\\]ack\\]"},
    {TLogType::Info, "Grüße", "Grüße, 世界", "14", "Gr__e", "Grüße"},
    {TLogType::Info, "", "empty tag", "14", "-", ""},
    {TLogType::Info, std::string(40, 'T'), "long tag", "14", std::string(32, 'T'),
     std::string(40, 'T')},
    {TLogType::Info, "bad\xFFutf", "bad \xC3 utf", "14", "bad_utf", "bad\xEF\xBF\xBDutf"},
};

/// Every field of one message, as rsyslog parsed it.
void ExpectFields(const SyslogLine& aLine, const FieldCase& aCase, const std::string& aApp,
                  std::uint32_t aThreadId, const std::string& aTimeStamp) {
    SCOPED_TRACE("tag " + aCase.Tag);
    EXPECT_EQ(aLine.Pri, aCase.Pri);
    EXPECT_EQ(aLine.TimeStamp, aTimeStamp);
    EXPECT_EQ(aLine.HostName, HostName());
    EXPECT_EQ(aLine.AppName, aApp);
    EXPECT_EQ(aLine.ProcId, std::to_string(::getpid()));
    EXPECT_EQ(aLine.MsgId, aCase.MsgId);
    EXPECT_EQ(aLine.StructuredData, "[quillon@32473 tid=\"" + std::to_string(aThreadId) +
                                        "\" tag=\"" + aCase.SdTag + "\"]");
    std::string message;
    appenders::AppendValidUtf8(aCase.Message, message);
    EXPECT_EQ(aLine.Msg, std::string(cBom) + message);
}

TEST_F(SyslogTest, EveryFieldArrivesOverUdpAndTcp) {
    // Winter and summer time: the offset of each moment is its own.
    const TDateTime winter = platform::EncodeDateTime(2024, 3, 5, 14, 7, 9, 45);
    const TDateTime summer = platform::EncodeDateTime(2024, 7, 1, 0, 0, 0, 999);
    for (TSyslogTransport transport : {TSyslogTransport::Udp, TSyslogTransport::Tcp}) {
        const std::string app = transport == TSyslogTransport::Udp ? "fields-udp" : "fields-tcp";
        SCOPED_TRACE(app);
        TQuillonSyslogAppender appender(Options(transport, app));
        appender.Setup();
        std::uint32_t tid = 7;
        for (const FieldCase& c : cFieldCases) {
            appender.WriteLog(TLogItem(c.Level, c.Message, c.Tag, winter, tid++));
        }
        appender.WriteLog(TLogItem(TLogType::Info, "summer", "S", summer, 1));
        appender.TearDown();

        const auto lines = fDaemon->AwaitLines(app, cFieldCases.size() + 1);
        ASSERT_EQ(lines.size(), cFieldCases.size() + 1);
        for (std::size_t i = 0; i < cFieldCases.size(); ++i) {
            ExpectFields(lines[i], cFieldCases[i], app, static_cast<std::uint32_t>(7 + i),
                         "2024-03-05T14:07:09.045+01:00");
        }
        EXPECT_EQ(lines.back().TimeStamp, "2024-07-01T00:00:00.999+02:00");
    }
}

TEST_F(SyslogTest, FacilityAndIdentityAreConfigurable) {
    auto options = Options(TSyslogTransport::Udp, "facility");
    options.Facility = TSyslogFacility::Local3;
    options.StructuredDataId = "app@12345";
    TQuillonSyslogAppender appender(options, "%2:s|%3:s|%4:s");
    appender.Setup();
    appender.WriteLog(TLogItem(TLogType::Error, "boom", "T1", platform::Now(), 5));
    options.StructuredDataId.clear();
    TQuillonSyslogAppender plain(options);
    plain.Setup();
    plain.WriteLog(TLogItem(TLogType::Debug, "no sd", "T2", platform::Now(), 5));

    const auto lines = fDaemon->AwaitLines("facility", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Pri, std::to_string(19 * 8 + 3));
    EXPECT_EQ(lines[0].StructuredData, "[app@12345 tid=\"5\" tag=\"T1\"]");
    EXPECT_EQ(lines[0].Msg, std::string(cBom) + "ERROR|boom|T1");
    EXPECT_EQ(lines[1].Pri, std::to_string(19 * 8 + 7));
    EXPECT_EQ(lines[1].StructuredData, "-");
    EXPECT_EQ(lines[1].Msg, std::string(cBom) + "no sd");
}

TEST_F(SyslogTest, LongRowIsCutOverUdpAndWholeOverTcp) {
    // 10 KB of two-byte characters, with an ASCII start so that no cut is aligned by luck.
    const std::string row = "x" + [] {
        std::string text;
        while (text.size() < 10240) {
            text += "é";
        }
        return text;
    }();
    const TLogItem item(TLogType::Info, row, "LONG", platform::Now(), 1);

    TQuillonSyslogAppender udp(Options(TSyslogTransport::Udp, "long-udp"));
    udp.Setup();
    const std::size_t header = udp.FormatMessage(item).size() - cBom.size() - row.size();
    udp.WriteLog(item);
    TQuillonSyslogAppender tcp(Options(TSyslogTransport::Tcp, "long-tcp"));
    tcp.Setup();
    tcp.WriteLog(item);

    const auto cut = fDaemon->AwaitLines("long-udp", 1);
    ASSERT_EQ(cut.size(), 1u);
    const std::string msg = cut[0].Msg.substr(cBom.size());
    EXPECT_TRUE(cut[0].Msg.starts_with(cBom));
    EXPECT_TRUE(row.starts_with(msg)) << "a prefix of the row";
    // The datagram is as long as it may be, less the bytes of a character cut off whole.
    const std::size_t datagram = header + cBom.size() + msg.size();
    EXPECT_LE(datagram, 2048u);
    EXPECT_GE(datagram, 2047u);
    EXPECT_EQ(msg.size() % 2, 1u) << "ends after a whole character";

    const auto whole = fDaemon->AwaitLines("long-tcp", 1);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].Msg, std::string(cBom) + row);
}

TEST_F(SyslogTest, TenThousandRowsOverTcpArriveAllAndInOrder) {
    auto appender = std::make_shared<TQuillonSyslogAppender>(
        Options(TSyslogTransport::Tcp, "many-tcp"), "%3:s");
    {
        auto log = BuildLogWriter({appender});
        for (int i = 0; i < 10000; ++i) {
            log->Info("row %d", {i}, "MANY");
        }
    } // released: every row written
    const auto lines = fDaemon->AwaitLines("many-tcp", 10000);
    ASSERT_EQ(lines.size(), 10000u);
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(lines[static_cast<std::size_t>(i)].Msg,
                  std::string(cBom) + "row " + std::to_string(i));
    }
    EXPECT_EQ(appender->UndeliveredCount(), 0u);
}

// The collector stops and comes back: the row that found it gone fails (and so pauses the
// appender), restarts fail while it is away, the first one after it is back reconnects and
// reports the rows lost, and the rows go on.
TEST_F(SyslogTest, TcpCollectorGoneAndBackReportsTheGap) {
    TQuillonSyslogAppender appender(Options(TSyslogTransport::Tcp, "gap-tcp"));
    appender.Setup();
    auto row = [](int i) { return TLogItem(TLogType::Info, "row " + std::to_string(i), "GAP"); };
    for (int i = 0; i < 3; ++i) {
        appender.WriteLog(row(i));
    }
    ASSERT_EQ(fDaemon->AwaitLines("gap-tcp", 3).size(), 3u);

    fDaemon->Stop();
    EXPECT_THROW(appender.WriteLog(row(3)), platform::EInOutError);
    EXPECT_THROW(appender.WriteLog(row(4)), platform::EInOutError);
    EXPECT_EQ(appender.UndeliveredCount(), 2u);
    bool restarted = false;
    appender.TryToRestart(restarted);
    EXPECT_FALSE(restarted) << "nobody listens";

    ASSERT_EQ(fDaemon->Start(), "");
    appender.TryToRestart(restarted);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(appender.UndeliveredCount(), 0u);
    for (int i = 5; i < 8; ++i) {
        appender.WriteLog(row(i));
    }
    appender.TearDown();

    const auto lines = fDaemon->AwaitLines("gap-tcp", 7);
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> msgs;
    for (const SyslogLine& line : lines) {
        msgs.push_back(line.Msg.substr(cBom.size()));
    }
    EXPECT_EQ(msgs,
              (std::vector<std::string>{"row 0", "row 1", "row 2",
                                        "2 rows were not delivered while the connection was down",
                                        "row 5", "row 6", "row 7"}));
    EXPECT_EQ(lines[3].Pri, "12") << "the report is a warning";
    EXPECT_EQ(lines[3].MsgId, "-");
}

// The same through a writer, on the real clock: rows logged all along while the collector is
// away for a while. The program never blocks; rows that arrive stay in order; the gap is
// reported; the rows after the return arrive.
TEST_F(SyslogTest, WriterRidesOutACollectorRestart) {
    auto appender = std::make_shared<TQuillonSyslogAppender>(
        Options(TSyslogTransport::Tcp, "gap-writer"), "%3:s");
    auto log = BuildLogWriter({appender});
    int next = 0;
    auto logSome = [&](int aCount) {
        for (int i = 0; i < aCount; ++i, ++next) {
            log->Info("row %d", {next}, "W");
        }
    };
    logSome(100);
    ASSERT_EQ(fDaemon->AwaitLines("gap-writer", 100).size(), 100u);
    fDaemon->Stop();
    const auto stoppedAt = std::chrono::steady_clock::now();
    // Rows keep coming while the collector is down; the first fails and pauses the appender.
    while (std::chrono::steady_clock::now() - stoppedAt < 1s) {
        logSome(10);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(fDaemon->Start(), "");
    logSome(100);
    const int last = next - 1;
    const std::string lastRow = std::string(cBom) + "row " + std::to_string(last);
    std::vector<SyslogLine> lines;
    ASSERT_TRUE(test::WaitFor(
        [&] {
            lines = fDaemon->Lines("gap-writer");
            return !lines.empty() && lines.back().Msg == lastRow;
        },
        60s))
        << "the rows after the restart arrive";
    log.reset();

    const std::regex report("\xEF\xBB\xBF(\\d+) rows were not delivered while the connection "
                            "was down");
    int previous = -1;
    int reported = 0;
    int arrived = 0;
    for (const SyslogLine& line : lines) {
        std::smatch match;
        if (std::regex_match(line.Msg, match, report)) {
            reported += std::stoi(match[1]);
            continue;
        }
        const int number = std::stoi(line.Msg.substr(cBom.size() + 4));
        EXPECT_GT(number, previous) << "in order, no row twice";
        previous = number;
        ++arrived;
    }
    EXPECT_GE(reported, 1) << "the gap is reported";
    // Rows in the socket's buffer when the collector stopped may be lost unseen; every other
    // row arrived or was counted.
    EXPECT_LE(arrived + reported, next);
    EXPECT_GE(arrived + reported, next - 5);
}

// Rows that the appender's full queue turned away during the outage are rows lost too: the
// report after the return counts them with the failed writes, as many as the program was
// told of.
TEST_F(SyslogTest, GapReportCountsTheRowsTheFullQueueTurnedAway) {
    test::ProcessSettings settings;
    settings.AppenderQueueSize(50);
    std::atomic<std::uint64_t> lost{0};
    TQuillonEventsHandler handlers;
    handlers.OnAppenderError = [&lost](const std::string&, const TLogItem&, TLogErrorReason,
                                       TLogErrorAction&) { ++lost; };
    auto appender = std::make_shared<TQuillonSyslogAppender>(
        Options(TSyslogTransport::Tcp, "gap-full"), "%3:s");
    auto log = BuildLogWriter({appender}, &handlers);
    log->Info("before", "F");
    ASSERT_EQ(fDaemon->AwaitLines("gap-full", 1).size(), 1u);
    fDaemon->Stop();
    constexpr int cRows = 1000;
    for (int i = 0; i < cRows; ++i) {
        log->Info("row %d", {i}, "F");
        if (i % 100 == 99) {
            std::this_thread::sleep_for(50ms); // the first row fails meanwhile
        }
    }
    ASSERT_EQ(fDaemon->Start(), "");
    const std::regex report("\xEF\xBB\xBF(\\d+) rows were not delivered while the connection "
                            "was down");
    std::vector<SyslogLine> lines;
    const auto reportArrived = [&] {
        lines = fDaemon->Lines("gap-full");
        return std::any_of(lines.begin(), lines.end(), [&](const SyslogLine& aLine) {
            return std::regex_match(aLine.Msg, report);
        });
    };
    ASSERT_TRUE(test::WaitFor(reportArrived, 12s)) << "the restart comes within seconds";
    log->Flush(); // the rows queued before the return
    reportArrived();
    std::uint64_t reported = 0;
    std::uint64_t arrived = 0;
    for (const SyslogLine& line : lines) {
        std::smatch match;
        if (std::regex_match(line.Msg, match, report)) {
            reported += std::stoull(match[1]);
        } else if (line.Msg.starts_with(std::string(cBom) + "row ")) {
            ++arrived;
        }
    }
    EXPECT_TRUE(test::WaitFor([&] { return lost.load() == reported; }, 5s))
        << "reported to the collector: " << reported << ", to the program: " << lost.load();
    EXPECT_GT(reported, std::uint64_t{cRows - 100}) << "the queue holds 50 rows";
    EXPECT_EQ(arrived + reported, std::uint64_t{cRows}) << "every row arrived or was counted";
}

// Rows the full queue turned away while the collector is up are reported before the next
// row, over either transport.
TEST_F(SyslogTest, RowsTurnedAwayWhileTheCollectorIsUpAreReportedBeforeTheNextRow) {
    for (const TSyslogTransport transport : {TSyslogTransport::Tcp, TSyslogTransport::Udp}) {
        const std::string app = transport == TSyslogTransport::Tcp ? "full-tcp" : "full-udp";
        SCOPED_TRACE(app);
        TQuillonSyslogAppender appender(Options(transport, app));
        appender.Setup();
        appender.RowsNotQueued(4); // as the logger thread tells it
        EXPECT_EQ(appender.UndeliveredCount(), 4u);
        appender.WriteLog(TLogItem(TLogType::Info, "next", "T"));
        EXPECT_EQ(appender.UndeliveredCount(), 0u);
        appender.TearDown();
        const auto lines = fDaemon->AwaitLines(app, 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].Msg,
                  std::string(cBom) + "4 rows were not delivered (the appender's queue was full)");
        EXPECT_EQ(lines[0].Pri, "12");
        EXPECT_EQ(lines[1].Msg, std::string(cBom) + "next");
    }
}

/// A TCP listener on 127.0.0.1 that takes connections and never reads from them.
class DeafCollector {
public:
    DeafCollector() {
        fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fListener, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(fListener, 16);
        socklen_t length = sizeof(address);
        ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
        fPort = ntohs(address.sin_port);
        fAcceptor = std::thread([this] {
            while (!fStop.load()) {
                pollfd ready{fListener, POLLIN, 0};
                if (::poll(&ready, 1, 50) > 0) {
                    const int fd = ::accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        fAccepted.push_back(fd);
                    }
                }
            }
        });
    }
    ~DeafCollector() {
        fStop = true;
        fAcceptor.join();
        for (int fd : fAccepted) {
            ::close(fd);
        }
        ::close(fListener);
    }
    DeafCollector(const DeafCollector&) = delete;
    DeafCollector& operator=(const DeafCollector&) = delete;
    int Port() const noexcept { return fPort; }

private:
    int fListener = -1;
    int fPort = 0;
    std::atomic<bool> fStop{false};
    std::vector<int> fAccepted; ///< the acceptor's
    std::thread fAcceptor;
};

// A collector that takes the connection and never reads: a message gets one deadline, however
// the system takes it in parts, and fails when it passes; the writer's release stays bounded
// and every row that could not be sent is reported.
TEST(SyslogDeafTest, CollectorThatNeverReadsFailsTheMessageAtItsDeadline) {
    DeafCollector collector;
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Tcp;
    options.Port = collector.Port();
    options.AppName = "deaf";
    options.TimeoutMs = 300;
    {
        TQuillonSyslogAppender appender(options);
        appender.Setup();
        // Far more than the socket's buffers take: sent in parts until they are full.
        const TLogItem big(TLogType::Info, std::string(std::size_t{32} << 20, 'x'), "DEAF");
        try {
            appender.WriteLog(big);
            ADD_FAILURE() << "a collector that never reads took 32 MB";
        } catch (const platform::EInOutError& e) {
            EXPECT_TRUE(std::regex_search(
                e.what(), std::regex("Cannot send to syslog at 127\\.0\\.0\\.1:\\d+: the "
                                     "collector took \\d+ of \\d+ bytes of a message in 300 ms")))
                << e.what();
        }
        EXPECT_EQ(appender.UndeliveredCount(), 1u);
    }
    // Through a writer, rows of 64 KB: the queued rows fail in turn, and the release ends
    // well within the stall time-out (10 s).
    std::atomic<int> lost{0};
    TQuillonEventsHandler handlers;
    handlers.OnAppenderError = [&lost](const std::string&, const TLogItem&, TLogErrorReason,
                                       TLogErrorAction&) { ++lost; };
    auto log = BuildLogWriter({std::make_shared<TQuillonSyslogAppender>(options)}, &handlers);
    const std::string row(64 * 1024, 'r');
    for (int i = 0; i < 500; ++i) {
        log->Info(row, "DEAF");
    }
    const auto start = std::chrono::steady_clock::now();
    log.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 10s) << "the release is bounded";
    EXPECT_GT(lost.load(), 0) << "rows that could not be sent are reported";
}

TEST_F(SyslogTest, BadConfigurationIsAClearError) {
    auto options = [](auto aChange) {
        TSyslogAppenderOptions o;
        o.Transport = TSyslogTransport::Udp;
        aChange(o);
        return o;
    };
    using platform::EArgumentException;
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.Port = 0; })), EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.Port = 65536; })),
                 EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.Port = -1; })), EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.Host = ""; })), EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.MaxDatagramSize = 100; })),
                 EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) { o.StructuredDataId = "a b"; })),
                 EArgumentException);
    EXPECT_THROW(TQuillonSyslogAppender(options([](auto& o) {
                     o.Transport = TSyslogTransport::Local;
                     o.LocalPath = std::string(200, 'p');
                 })),
                 EArgumentException);
    try {
        TQuillonSyslogAppender(options([](auto& o) { o.Host = "no-such-host.invalid"; }));
        ADD_FAILURE() << "an unknown host is refused";
    } catch (const EQuillon& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-host.invalid"), std::string::npos)
            << e.what();
    }

    // Nobody listens on the port: Setup fails clearly; a writer over it still releases.
    const int closedPort = test::FreeUdpPort();
    TSyslogAppenderOptions refused;
    refused.Transport = TSyslogTransport::Tcp;
    refused.Port = closedPort;
    TQuillonSyslogAppender direct(refused);
    EXPECT_THROW(direct.Setup(), platform::EInOutError);
    EXPECT_THROW(direct.WriteLog(TLogItem(TLogType::Info, "x", "")), platform::EInOutError);

    auto appender = std::make_shared<TQuillonSyslogAppender>(refused);
    auto log = BuildLogWriter({appender});
    log->Info("into the void", "X");
    const auto start = std::chrono::steady_clock::now();
    log.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

/// A datagram socket bound by the test at a temporary path, standing in for /dev/log.
class LocalCollector {
public:
    explicit LocalCollector(std::string aPath) : fPath(std::move(aPath)) { Bind(); }
    ~LocalCollector() { Close(); }
    void Bind() {
        fFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, fPath.c_str(), sizeof(address.sun_path) - 1);
        ::unlink(fPath.c_str());
        if (::bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            throw std::runtime_error("bind failed");
        }
    }
    void Close() {
        if (fFd >= 0) {
            ::close(fFd);
            ::unlink(fPath.c_str());
            fFd = -1;
        }
    }
    /// The next datagram, waiting up to 10 s; empty when none came.
    std::string Receive() {
        pollfd wait{fFd, POLLIN, 0};
        if (::poll(&wait, 1, 10000) != 1) {
            return {};
        }
        std::string datagram(70000, '\0');
        const ssize_t got = ::recv(fFd, datagram.data(), datagram.size(), 0);
        datagram.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
        return datagram;
    }

private:
    std::string fPath;
    int fFd = -1;
};

TEST(SyslogLocalTest, LocalSocketTakesBothFormatsAndComesBack) {
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    test::TempDir dir;
    LocalCollector collector(dir / "log");
    TSyslogAppenderOptions options;
    options.Transport = TSyslogTransport::Local;
    options.LocalPath = dir / "log";
    options.AppName = "local app";
    const TDateTime moment = platform::EncodeDateTime(2024, 3, 5, 4, 7, 9, 45);
    const std::string pid = std::to_string(::getpid());

    TQuillonSyslogAppender rfc5424(options);
    rfc5424.Setup();
    rfc5424.WriteLog(TLogItem(TLogType::Warning, "hello", "T", moment, 9));
    EXPECT_EQ(collector.Receive(),
              "<12>1 2024-03-05T04:07:09.045+01:00 " + HostName() + " local_app " + pid +
                  " T [quillon@32473 tid=\"9\" tag=\"T\"] " + std::string(cBom) + "hello");

    options.Format = TSyslogFormat::Rfc3164;
    options.Facility = TSyslogFacility::Daemon;
    TQuillonSyslogAppender rfc3164(options, "%4:s: %3:s");
    rfc3164.Setup();
    rfc3164.WriteLog(TLogItem(TLogType::Debug, "hello", "T", moment, 9));
    EXPECT_EQ(collector.Receive(), "<31>Mar  5 04:07:09 local_app[" + pid + "]: T: hello");

    // A long row is cut to the datagram limit, at a character boundary.
    rfc3164.WriteLog(TLogItem(TLogType::Debug, std::string(3000, 'z') + "ü", "T", moment, 9));
    EXPECT_EQ(collector.Receive().size(), 2048u);

    // The daemon goes away: the row fails, restarts fail; it is back: the gap is reported.
    collector.Close();
    EXPECT_THROW(rfc5424.WriteLog(TLogItem(TLogType::Info, "lost", "T", moment, 9)),
                 platform::EInOutError);
    bool restarted = false;
    rfc5424.TryToRestart(restarted);
    EXPECT_FALSE(restarted);
    collector.Bind();
    rfc5424.TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    EXPECT_NE(collector.Receive().find("1 rows were not delivered while the connection was down"),
              std::string::npos);
    rfc5424.WriteLog(TLogItem(TLogType::Info, "back", "T", moment, 9));
    EXPECT_TRUE(collector.Receive().ends_with("back"));

    // No socket at the path at all: Setup fails clearly.
    TSyslogAppenderOptions missing = options;
    missing.LocalPath = dir / "none";
    TQuillonSyslogAppender nowhere(missing);
    EXPECT_THROW(nowhere.Setup(), platform::EInOutError);
}

} // namespace
} // namespace quillon
