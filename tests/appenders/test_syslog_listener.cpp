// The syslog appender against collectors that the test makes in its own process (private
// ports of 127.0.0.1), on every system: datagrams and octet-counted frames as they go out,
// a refused connection and a refused datagram named clearly, a collector that goes away and
// comes back, one that never reads, and rows through a writer.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "SocketListeners.h"
// <windows.h> (through Winsock's headers) makes FormatMessage a macro of its own.
#undef FormatMessage

#include "quillon/appenders/SyslogAppender.h"
#include "quillon/runtime/DateTime.h"

namespace quillon {
namespace {

using namespace std::chrono_literals;

TSyslogAppenderOptions Options(TSyslogTransport aTransport, int aPort) {
    TSyslogAppenderOptions options;
    options.Transport = aTransport;
    options.Host = "127.0.0.1";
    options.Port = aPort;
    options.AppName = "listener";
    return options;
}

TLogItem Row(const std::string& aMessage) {
    return TLogItem(TLogType::Info, aMessage, "T",
                    platform::EncodeDateTime(2024, 3, 5, 4, 7, 9, 45), 9);
}

TEST(SyslogListenerTest, DatagramsAndFramesAreTheMessagesAsFormatted) {
    test::UdpCollector udpCollector;
    TQuillonSyslogAppender udp(Options(TSyslogTransport::Udp, udpCollector.Port()));
    udp.Setup();
    for (const std::string message : {"one", "Grüße, 世界"}) {
        udp.WriteLog(Row(message));
        EXPECT_EQ(udpCollector.Receive(), udp.FormatMessage(Row(message)));
    }
    // A long row is cut to the datagram limit, at a character boundary.
    udp.WriteLog(Row(std::string(3000, 'z') + "ü"));
    EXPECT_EQ(udpCollector.Receive().size(), 2048u);
    udp.TearDown();

    test::TcpCollector tcpCollector;
    TQuillonSyslogAppender tcp(Options(TSyslogTransport::Tcp, tcpCollector.Port()));
    tcp.Setup();
    ASSERT_TRUE(tcpCollector.Accept());
    const std::string longRow(100000, 'y');
    for (const std::string& message : {std::string("one"), std::string("two"), longRow}) {
        tcp.WriteLog(Row(message));
    }
    EXPECT_EQ(tcpCollector.Frames(3), (std::vector<std::string>{tcp.FormatMessage(Row("one")),
                                                                tcp.FormatMessage(Row("two")),
                                                                tcp.FormatMessage(Row(longRow))}));
    tcp.TearDown();
}

TEST(SyslogListenerTest, RefusedConnectionAndDatagramNameTheCollector) {
    // A bound port without a listener refuses connections, and it stays ours meanwhile.
    test::BoundSocket held(SOCK_STREAM);
    TQuillonSyslogAppender tcp(Options(TSyslogTransport::Tcp, held.Port()));
    try {
        tcp.Setup();
        ADD_FAILURE() << "nobody listens";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot connect to syslog at 127.0.0.1:" +
                                             std::to_string(held.Port()) + ": Connection refused");
    }
    EXPECT_THROW(tcp.WriteLog(Row("x")), platform::EInOutError);

    // Nobody at a UDP port: the host's refusal fails the row.
    int closedPort = 0;
    {
        test::UdpCollector gone;
        closedPort = gone.Port();
    }
    TQuillonSyslogAppender udp(Options(TSyslogTransport::Udp, closedPort));
    udp.Setup();
    try {
        udp.WriteLog(Row("into the void"));
        ADD_FAILURE() << "the refusal is seen";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot send to syslog at 127.0.0.1:" +
                                             std::to_string(closedPort) + ": Connection refused");
    }
    EXPECT_EQ(udp.UndeliveredCount(), 1u);
}

// The collector goes away: the row that finds it gone fails, and so does the next; restarts
// fail while it is away; once it is back the restart reconnects and reports the gap.
TEST(SyslogListenerTest, TcpCollectorGoneAndBackReportsTheGap) {
    auto collector = std::make_unique<test::TcpCollector>();
    const int port = collector->Port();
    TQuillonSyslogAppender appender(Options(TSyslogTransport::Tcp, port));
    appender.Setup();
    ASSERT_TRUE(collector->Accept());
    appender.WriteLog(Row("before"));
    ASSERT_EQ(collector->Frames(1).size(), 1u);

    collector.reset();
    EXPECT_THROW(appender.WriteLog(Row("lost 1")), platform::EInOutError);
    EXPECT_THROW(appender.WriteLog(Row("lost 2")), platform::EInOutError);
    EXPECT_EQ(appender.UndeliveredCount(), 2u);
    bool restarted = true;
    appender.TryToRestart(restarted);
    EXPECT_FALSE(restarted) << "nobody listens";

    collector = std::make_unique<test::TcpCollector>(port);
    appender.TryToRestart(restarted);
    ASSERT_TRUE(restarted);
    EXPECT_EQ(appender.UndeliveredCount(), 0u);
    appender.WriteLog(Row("after"));
    ASSERT_TRUE(collector->Accept());
    const std::vector<std::string> frames = collector->Frames(2);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].ends_with("2 rows were not delivered while the connection was down"))
        << frames[0];
    EXPECT_TRUE(frames[0].starts_with("<12>1 ")) << "a warning";
    EXPECT_TRUE(frames[1].ends_with("after"));
}

// A collector that takes the connection and never reads: a message gets one deadline,
// however the system takes it in parts, and fails when it passes.
TEST(SyslogListenerTest, CollectorThatNeverReadsFailsTheMessageAtItsDeadline) {
    test::TcpCollector deaf(0, true);
    auto options = Options(TSyslogTransport::Tcp, deaf.Port());
    options.TimeoutMs = 300;
    TQuillonSyslogAppender appender(options);
    appender.Setup();
    const auto start = std::chrono::steady_clock::now();
    try {
        appender.WriteLog(Row(std::string(std::size_t{32} << 20, 'x')));
        ADD_FAILURE() << "a collector that never reads took 32 MB";
    } catch (const platform::EInOutError& e) {
        EXPECT_TRUE(std::regex_search(
            e.what(), std::regex("Cannot send to syslog at 127\\.0\\.0\\.1:\\d+: the collector "
                                 "took \\d+ of \\d+ bytes of a message in 300 ms")))
            << e.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms) << "the deadline is waited for";
    EXPECT_LT(took, 10s) << "and no longer";
    EXPECT_EQ(appender.UndeliveredCount(), 1u);
}

TEST(SyslogListenerTest, RowsThroughAWriterArriveInOrder) {
    test::TcpCollector collector;
    auto appender = std::make_shared<TQuillonSyslogAppender>(
        Options(TSyslogTransport::Tcp, collector.Port()), "%3:s");
    {
        auto log = BuildLogWriter({appender});
        for (int i = 0; i < 200; ++i) {
            log->Info("row %d", {i}, "W");
        }
    } // released: every row written
    ASSERT_TRUE(collector.Accept());
    const std::vector<std::string> frames = collector.Frames(200);
    ASSERT_EQ(frames.size(), 200u);
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(
            frames[static_cast<std::size_t>(i)].ends_with("\xEF\xBB\xBFrow " + std::to_string(i)));
    }
}

} // namespace
} // namespace quillon
