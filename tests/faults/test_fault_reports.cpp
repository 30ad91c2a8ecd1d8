// What an appender's failures say: each change of its state once, with the exception's own
// text, to OnAppenderFault or as one line on standard error, and again when it recovers.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "quillon/core/WriterOptions.h"
#include "quillon/core/lifetime/WriterRegistry.h"
#include "support/FakeTime.h"
#include "support/ProcessSupport.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::RecordingAppender;
using Kind = TAppenderFaultKind;

/// Rejects every row whose message starts with "reject:", with the rest of it as the reason.
class RejectingAppender : public RecordingAppender {
public:
    void WriteLog(const TLogItem& aLogItem) override {
        if (aLogItem.LogMessage().starts_with("reject:")) {
            throw ELogRowRejected(aLogItem.LogMessage().substr(7));
        }
        RecordingAppender::WriteLog(aLogItem);
    }
};

/// A writer over one appender whose reports are recorded.
class FaultReports : public testing::Test {
protected:
    void SetUp() override {
        fHandler.OnAppenderFault = [this](const std::string& aClassName, Kind aKind,
                                          const std::string& aText) {
            std::lock_guard<std::mutex> lock(fMutex);
            fClassName = aClassName;
            fReports.emplace_back(aKind, aText);
        };
    }
    void Build(std::shared_ptr<ILogAppender> aAppender) {
        fLog = BuildLogWriter({std::move(aAppender)}, &fHandler);
    }
    std::vector<std::pair<Kind, std::string>> Reports() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fReports;
    }
    bool ReportsReach(std::size_t aCount) {
        return Eventually([&] { return Reports().size() >= aCount; });
    }

    test::FakeTime fSleeps; // the 1 s and 0.5 s pauses only yield
    TQuillonEventsHandler fHandler;
    std::shared_ptr<ILogWriter> fLog;
    std::mutex fMutex;
    std::string fClassName;
    std::vector<std::pair<Kind, std::string>> fReports;
};

TEST_F(FaultReports, AFailedWriteIsReportedOnceWithItsTextAndAgainWhenTheAppenderRecovers) {
    auto appender = std::make_shared<RecordingAppender>();
    appender->FailWriteAt = {2};
    appender->RestartAnswer = 1;
    appender->AgedErrors = true; // the restart is offered at the first check
    Build(appender);
    for (int i = 0; i < 4; ++i) {
        fLog->Info("row", "T");
    }
    ASSERT_TRUE(Eventually([&] { return appender->WriteCalls() >= 4; }));
    ASSERT_TRUE(ReportsReach(2));
    fLog.reset();
    const std::vector<std::pair<Kind, std::string>> expected = {{Kind::Paused, "write failed"},
                                                                {Kind::Resumed, ""}};
    EXPECT_EQ(Reports(), expected);
    EXPECT_EQ(fClassName, "RecordingAppender");
}

TEST_F(FaultReports, SetupFailuresAreReportedOnceThenThePauseThenEachNewReasonOfTheRestarts) {
    auto appender = std::make_shared<RecordingAppender>();
    appender->SetupFailures = -1;
    appender->RestartAnswer = -1;
    appender->AgedErrors = true;
    Build(appender);
    fLog->Info("row", "T");
    // Eleven Setup attempts, then restarts that keep raising the same text.
    ASSERT_TRUE(Eventually([&] { return appender->RestartCalls() >= 3; }));
    fLog.reset();
    const std::vector<std::pair<Kind, std::string>> expected = {{Kind::SetupFailed, "setup failed"},
                                                                {Kind::Paused, "setup failed"},
                                                                {Kind::Paused, "restart failed"}};
    EXPECT_EQ(Reports(), expected);
    EXPECT_EQ(appender->SetupCalls(), 11);
}

TEST_F(FaultReports, ASetupThatSucceedsLateReportsTheRecovery) {
    auto appender = std::make_shared<RecordingAppender>();
    appender->SetupFailures = 2;
    Build(appender);
    fLog->Info("row", "T");
    ASSERT_TRUE(ReportsReach(2));
    fLog.reset();
    const std::vector<std::pair<Kind, std::string>> expected = {{Kind::SetupFailed, "setup failed"},
                                                                {Kind::Resumed, ""}};
    EXPECT_EQ(Reports(), expected);
    EXPECT_EQ(appender->Messages().size(), 1U);
}

TEST_F(FaultReports, RejectedRowsAreReportedWhenTheReasonChangesAndTheAppenderGoesOn) {
    auto appender = std::make_shared<RejectingAppender>();
    Build(appender);
    for (const char* message : {"reject:bad tag", "reject:bad tag", "fine", "reject:too long",
                                "reject:too long", "reject:bad tag"}) {
        fLog->Info(message, "T");
    }
    fLog.reset();
    const std::vector<std::pair<Kind, std::string>> expected = {{Kind::RowRejected, "bad tag"},
                                                                {Kind::RowRejected, "too long"},
                                                                {Kind::RowRejected, "bad tag"}};
    EXPECT_EQ(Reports(), expected);
    EXPECT_EQ(appender->Messages().size(), 1U);
}

TEST_F(FaultReports, AHandlerThatRaisesLeavesTheReportToStandardError) {
    fHandler.OnAppenderFault = [](const std::string&, Kind, const std::string&) {
        throw std::runtime_error("handler failed");
    };
    auto appender = std::make_shared<RecordingAppender>();
    appender->FailWriteAt = {1};
    appender->AgedErrors = true; // a restart attempt follows the report at once
    testing::internal::CaptureStderr();
    Build(appender);
    fLog->Info("row", "T");
    ASSERT_TRUE(Eventually([&] { return appender->RestartCalls() >= 1; }));
    fLog.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quillon: RecordingAppender paused: write failed; retrying every 5 s\n"),
              std::string::npos)
        << err;
}

/// A TCP port on 127.0.0.1 that nothing listens on: bound once by the test, then released.
int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(FaultReportsEndToEnd, AnUnreachableSyslogCollectorIsNamedWithItsReasonOnStandardError) {
    const int port = ClosedPort();
    ASSERT_GT(port, 0);
    test::Pipe err;
    test::ChildProcess::Streams streams;
    streams.Err = err.Write;
    test::ChildProcess child({QUILLON_FAULT_REPORT_CHILD, std::to_string(port)}, streams);
    err.CloseWrite();
    const std::string text = err.ReadAll();
    ASSERT_TRUE(child.Wait());
    EXPECT_EQ(child.Describe(), "exit 0") << text;
    // Released at once, the worker may not get to its second Setup attempt: the first line
    // is the failed setup or, when the release came first, the pause of a stopping worker.
    const std::regex first("(^|\n)quillon: TQuillonSyslogAppender (setup failed|paused): "
                           "Cannot connect to syslog at 127\\.0\\.0\\.1:" +
                           std::to_string(port) +
                           ": Connection refused; (retrying every 1 s|stopping)\n");
    EXPECT_TRUE(std::regex_search(text, first)) << text;
    EXPECT_NE(text.find("quillon: 5 rows did not reach TQuillonSyslogAppender"), std::string::npos)
        << text;
    // The state comes before the rows it cost.
    EXPECT_LT(text.find("Connection refused"), text.find("rows did not reach")) << text;
}

// ---------------------------------------------------------------------------------------------
// The one fault channel: TWriterOptions::OnFault receives every kind of report, and with it
// nothing reaches standard error.

/// Its first Setup fails; "notice:" rows report a fault worked around, "reject:" rows are
/// rejected, "fail" fails the appender, whose first restart fails with a text of its own.
class ChannelAppender : public TQuillonAppenderBase {
public:
    ChannelAppender() : TQuillonAppenderBase("%3:s") {}
    void Setup() override {
        if (fSetups.fetch_add(1) == 0) {
            throw std::runtime_error("setup failed");
        }
        TQuillonAppenderBase::Setup();
    }
    void WriteLog(const TLogItem& aLogItem) override {
        const std::string& message = aLogItem.LogMessage();
        if (message.starts_with("notice:")) {
            ReportFault(message.substr(7));
        } else if (message.starts_with("reject:")) {
            throw ELogRowRejected(message.substr(7));
        } else if (message == "fail") {
            throw std::runtime_error("write failed");
        }
        fWritten.fetch_add(1);
    }
    void TearDown() override {}
    void TryToRestart(bool& Restarted) override {
        Restarted = fRestarts.fetch_add(1) > 0;
        if (!Restarted) {
            RestartFailed("still down");
        }
    }
    TDateTime GetLastErrorTimeStamp() const override { return 1.0; } // long ago: no wait
    int Written() const { return fWritten.load(); }

private:
    std::atomic<int> fSetups{0};
    std::atomic<int> fRestarts{0};
    std::atomic<int> fWritten{0};
};

TEST(FaultChannel, TheHandlerReceivesEveryKindWithItsOwnTextAndNothingGoesToStandardError) {
    test::FakeTime sleeps; // the setup and restart pauses only yield
    std::mutex mutex;
    std::vector<TFaultReport> reports;
    TWriterOptions options;
    options.OnFault = [&](const TFaultReport& aReport) {
        std::lock_guard<std::mutex> lock(mutex);
        reports.push_back(aReport);
    };
    const auto seen = [&](TFaultKind aKind, const std::string& aText) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(reports.begin(), reports.end(), [&](const TFaultReport& r) {
            return r.Kind == aKind && r.Text.find(aText) != std::string::npos;
        });
    };
    testing::internal::CaptureStderr();
    ::setenv("QUILLON_LEVEL", "debug,T=loud", 1);
    auto appender = std::make_shared<ChannelAppender>();
    auto log = BuildLogWriter({appender}, options);
    ::unsetenv("QUILLON_LEVEL");
    for (const char* message : {"notice:rotation put off", "reject:bad tag", "fail", "after"}) {
        log->Info(message, "T");
    }
    // The notice's row and the last one.
    ASSERT_TRUE(test::Eventually([&] { return appender->Written() == 2; }));
    SubmitFault(*log, {TFaultKind::Format, "", "cannot format \"{:d}\" with \"x\"", 1});
    ASSERT_TRUE(test::Eventually([&] { return seen(TFaultKind::Format, "cannot format"); }));
    // The process's end: a row after the drain is reported, not written.
    TWriterRegistry::Instance().DrainAll(TDrainCause::Exit);
    log->Info("late", "T");
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_TRUE(seen(TFaultKind::Setting, "QUILLON_LEVEL=\"debug,T=loud\""));
    EXPECT_TRUE(seen(TFaultKind::SetupFailed, "setup failed"));
    EXPECT_TRUE(seen(TFaultKind::Notice, "rotation put off"));
    EXPECT_TRUE(seen(TFaultKind::RowRejected, "bad tag"));
    EXPECT_TRUE(seen(TFaultKind::Paused, "write failed"));
    EXPECT_TRUE(seen(TFaultKind::Paused, "still down")) << "the restart's own text";
    EXPECT_TRUE(seen(TFaultKind::Resumed, ""));
    EXPECT_TRUE(seen(TFaultKind::LateRow, "logged after the exit drain was not written"));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // One report a second at most: the first may come before the second row is lost.
        std::uint64_t lost = 0;
        for (const TFaultReport& r : reports) {
            if (r.Kind == TFaultKind::RowsLost) {
                EXPECT_EQ(r.Appender, "ChannelAppender");
                EXPECT_EQ(r.Text, std::to_string(r.Count) + " rejected");
                lost += r.Count;
            }
        }
        EXPECT_EQ(lost, 2U); // the rejected row and the one the failure cost
        const auto notice = std::find_if(reports.begin(), reports.end(), [](const TFaultReport& r) {
            return r.Kind == TFaultKind::Notice;
        });
        EXPECT_EQ(notice->Appender, "ChannelAppender");
    }
    EXPECT_EQ(err, "");
}

TEST(FaultChannel, WithoutAHandlerEachReportIsOneLineWithTheOnePrefix) {
    test::FakeTime sleeps;
    testing::internal::CaptureStderr();
    auto appender = std::make_shared<ChannelAppender>();
    auto log = BuildLogWriter({appender});
    log->Info("notice:rotation put off", "T");
    ASSERT_TRUE(test::Eventually([&] { return appender->Written() == 1; }));
    SubmitFault(*log, {TFaultKind::Format, "TFormatter", "cannot format", 1});
    log.reset();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quillon: ChannelAppender setup failed: setup failed; retrying every 1 s\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("quillon: ChannelAppender: rotation put off\n"), std::string::npos) << err;
    EXPECT_NE(err.find("quillon: TFormatter: cannot format\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("Quillon:"), std::string::npos) << err;
}

} // namespace
} // namespace quillon
