// Rows that do not reach an appender are counted and reported: through OnAppenderError with
// their reason, or, without a handler, as one line on standard error at most once a second.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/internal/LoggerThread.h"
#include "quillon/core/internal/LossReport.h"
#include "support/FakeTime.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::FakeTime;
using test::Gate;
using test::ProcessSettings;
using test::RecordingAppender;

/// Lines "quillon: <n> rows did not reach <class> (...)": the rows counted per class.
std::map<std::string, int> CountedRows(const std::string& aText, int* aLines = nullptr) {
    static const std::regex line(R"(quillon: (\d+) rows? did not reach (\w+) \(([^)]*)\)\n)");
    std::map<std::string, int> rows;
    int lines = 0;
    for (auto it = std::sregex_iterator(aText.begin(), aText.end(), line);
         it != std::sregex_iterator(); ++it) {
        rows[(*it)[2]] += std::stoi((*it)[1]);
        ++lines;
    }
    if (aLines != nullptr) {
        *aLines = lines;
    }
    return rows;
}

/// What the handler was told, by reason.
struct Reports {
    std::mutex Lock;
    std::map<TLogErrorReason, std::vector<std::string>> Rows;
    TQuillonEventsHandler Handler;

    Reports() {
        Handler.OnAppenderError = [this](const std::string&, const TLogItem& aItem,
                                         TLogErrorReason aReason, TLogErrorAction&) {
            std::lock_guard<std::mutex> guard(Lock);
            Rows[aReason].push_back(aItem.LogMessage());
        };
    }
    std::vector<std::string> Of(TLogErrorReason aReason) {
        std::lock_guard<std::mutex> guard(Lock);
        return Rows[aReason];
    }
};

TEST(LossReport, WritesOneLinePerClassAtMostOnceASecondAndWhatIsLeftWhenClosed) {
    FakeTime time(FakeTime::Clock::Fake);
    testing::internal::CaptureStderr();
    {
        TLossReport report;
        report.Count("TFileAppender", TLogErrorReason::QueueFull, 3);
        report.Count("TFileAppender", TLogErrorReason::RowRejected);
        report.Count("TOther", TLogErrorReason::DiscardedAtRelease, 2);
        report.WriteDue();
        report.Count("TFileAppender", TLogErrorReason::QueueFull);
        report.WriteDue(); // within the second: kept
        time.Advance(std::chrono::milliseconds(999));
        report.WriteDue();
        EXPECT_EQ(report.CountedTotal(), 7u);
        time.Advance(std::chrono::milliseconds(1));
        report.WriteDue();
        report.Count("TOther", TLogErrorReason::DiscardedAtRemoval);
        report.Close(); // the end of the run: written at once
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillon: 4 rows did not reach TFileAppender (3 queue full, 1 rejected)\n"
              "quillon: 2 rows did not reach TOther (2 discarded at release)\n"
              "quillon: 1 row did not reach TFileAppender (1 queue full)\n"
              "quillon: 1 row did not reach TOther (1 discarded at removal)\n");
}

// Without a handler, every row the stuck appender misses is counted on standard error: the
// refused ones and, at the release, those still in its queue. The row in its hands is not:
// it is written once the appender comes free.
TEST(Losses, WithoutAHandlerEveryMissedRowIsCountedOnStandardError) {
    ProcessSettings settings;
    settings.AppenderQueueSize(2)
        .StallTimeout(std::chrono::milliseconds(300))
        .StuckAfter(std::chrono::milliseconds(100));
    Gate gate;
    auto stuck = std::make_shared<RecordingAppender>();
    stuck->WriteGate = &gate;
    auto witness = std::make_shared<RecordingAppender>();
    auto log = BuildLogWriter({stuck});
    ASSERT_TRUE(Eventually([&] { return stuck->SetupCalls() == 1; }));
    DefaultQuillonAppenderQueueSize = 50000;
    log->AddAppender(witness);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        log->Info("m" + std::to_string(i), "T");
    }
    log.reset();
    const std::string text = testing::internal::GetCapturedStderr();
    gate.Open();
    int lines = 0;
    EXPECT_EQ(CountedRows(text, &lines)["RecordingAppender"], 19) << text;
    EXPECT_LE(lines, 3) << "at most one line a second, and one at the release";
    EXPECT_NE(text.find("2 discarded at release"), std::string::npos) << text;
    EXPECT_EQ(witness->WrittenItems().size(), 20u);
    ASSERT_TRUE(Eventually([&] { return stuck->Messages() == std::vector<std::string>{"m0"}; }));
}

/// Fails every write while the disk is "full"; a restart succeeds once it is not.
class DiskFullAppender : public RecordingAppender {
public:
    std::atomic<bool> Full{true};

    void WriteLog(const TLogItem& aLogItem) override {
        if (Full) {
            throw std::runtime_error("No space left on device");
        }
        RecordingAppender::WriteLog(aLogItem);
    }
    void TryToRestart(bool& Restarted) override { Restarted = !Full; }
};

// On the real clock: the disk is full for 2 s, the writer released 3.5 s in, before the
// regular restart at 5 s. The release gives the paused appender one more attempt, which
// succeeds: only the row whose write failed is lost, and it is reported.
TEST(Losses, AFullDiskForTwoSecondsAndAReleaseAfterThreeAndAHalfLoseOnlyTheReportedRow) {
    using namespace std::chrono_literals;
    Reports reports;
    auto disk = std::make_shared<DiskFullAppender>();
    auto log = BuildLogWriter({disk}, &reports.Handler);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> logged;
    for (int i = 0; i < 1000; ++i) {
        logged.push_back("row " + std::to_string(i));
        log->Info(logged.back(), "T");
    }
    std::this_thread::sleep_until(start + 2s);
    disk->Full = false;
    std::this_thread::sleep_until(start + 3500ms);
    log.reset();
    const auto rejected = reports.Of(TLogErrorReason::RowRejected);
    ASSERT_EQ(rejected, std::vector<std::string>{"row 0"});
    logged.erase(logged.begin());
    EXPECT_EQ(disk->Messages(), logged);
    EXPECT_TRUE(reports.Of(TLogErrorReason::DiscardedAtRelease).empty());
}

// The same with a restart that keeps failing: the queued rows cannot be written, and each is
// reported as discarded at the release, or at the removal when the appender is removed.
class PausedAtTheEnd : public testing::TestWithParam<bool> {};

TEST_P(PausedAtTheEnd, RowsThatCannotBeWrittenAreReportedWithTheirReason) {
    const bool removed = GetParam();
    Reports reports;
    auto disk = std::make_shared<DiskFullAppender>();
    auto witness = std::make_shared<RecordingAppender>();
    auto log = BuildLogWriter({disk, witness}, &reports.Handler);
    for (int i = 0; i < 100; ++i) {
        log->Info("row " + std::to_string(i), "T");
    }
    ASSERT_TRUE(Eventually([&] { return witness->WrittenItems().size() == 100; }));
    ASSERT_TRUE(Eventually([&] { return !reports.Of(TLogErrorReason::RowRejected).empty(); }));
    if (removed) {
        log->DelAppender(disk);
    }
    log.reset();
    const TLogErrorReason reason =
        removed ? TLogErrorReason::DiscardedAtRemoval : TLogErrorReason::DiscardedAtRelease;
    EXPECT_EQ(reports.Of(TLogErrorReason::RowRejected), std::vector<std::string>{"row 0"});
    const auto discarded = reports.Of(reason);
    ASSERT_EQ(discarded.size(), 99u);
    EXPECT_EQ(discarded.front(), "row 1");
    EXPECT_EQ(discarded.back(), "row 99") << "oldest first";
    EXPECT_EQ(disk->TearDownCalls(), 1);
}

INSTANTIATE_TEST_SUITE_P(Losses, PausedAtTheEnd, testing::Bool(),
                         [](const auto& aInfo) { return aInfo.param ? "Removed" : "Released"; });

} // namespace
} // namespace quillon
