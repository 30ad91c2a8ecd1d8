// On the real clock, with the library's real sleeps: an appender that is stuck, paused after
// a failed write, or whose Setup never works sits beside a file appender while four threads
// log. The file must receive every row, every thread must return, every row the bad
// appender missed must be reported, and the release must end. A full disk that comes back
// before the release loses only the row whose write failed, and reports it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FaultSupport.h"
#include "quillon/runtime/Encoding.h"
#include "support/FakeTime.h"
#include "support/TestSupport.h"

namespace quillon {
namespace {

using test::Eventually;
using test::Gate;
using test::LoggedRows;
using test::MissingRows;
using test::ReadLines;
using test::RecordingAppender;
using test::TempFolder;

namespace fs = std::filesystem;

struct BadAppenderCase {
    const char* Name;
    std::function<void(RecordingAppender&, Gate&)> Spoil;
};

class Isolation : public testing::TestWithParam<BadAppenderCase> {
protected:
    test::ProcessSettings fSettings;
    TempFolder fTemp;
};

TEST_P(Isolation, ABadAppenderHoldsUpNeitherItsNeighbourNorTheCallers) {
    fSettings.StallTimeout(std::chrono::milliseconds(300));
    Gate gate;
    struct OpenAtExit {
        Gate& Held;
        ~OpenAtExit() { Held.Open(); }
    } openAtExit{gate};
    auto bad = std::make_shared<RecordingAppender>();
    GetParam().Spoil(*bad, gate);
    auto file =
        std::make_shared<TQuillonFileAppender>(10, 100000, fTemp.Path(), TFileAppenderOptions{},
                                               "%2:s.log", "%3:s", &platform::TEncoding::UTF8());
    std::atomic<int> reported{0};
    TQuillonEventsHandler handler;
    handler.OnAppenderError = [&](const std::string& aClassName, const TLogItem&, TLogErrorReason,
                                  TLogErrorAction&) {
        if (aClassName == "RecordingAppender") {
            ++reported;
        }
    };
    std::shared_ptr<ILogWriter> log;
    {
        test::ProcessSettings small;
        small.AppenderQueueSize(16);
        log = BuildLogWriter({bad}, &handler);
    }
    log->AddAppender(file);

    constexpr int cThreads = 4;
    constexpr int cPerThread = 5000;
    std::atomic<int> returned{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < cThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < cPerThread; ++i) {
                log->Info(std::to_string(t) + ":" + std::to_string(i), "T");
            }
            ++returned;
        });
    }
    const bool allReturned = Eventually([&] { return returned == cThreads; });
    const bool allWritten = Eventually([&] {
        return ReadLines(fTemp / "T.log").size() == static_cast<std::size_t>(cThreads) * cPerThread;
    });
    gate.Open(); // lets the threads go in any case, so that a failure cannot hang the test
    for (auto& t : threads) {
        t.join();
    }
    ASSERT_TRUE(allReturned) << "a caller was held by the bad appender";
    EXPECT_TRUE(allWritten) << ReadLines(fTemp / "T.log").size() << " rows in the file";
    log.reset();
    const auto written = static_cast<int>(bad->WrittenItems().size());
    EXPECT_EQ(written + reported, cThreads * cPerThread)
        << written << " written, " << reported << " reported";
}

INSTANTIATE_TEST_SUITE_P(Faults, Isolation,
                         testing::Values(BadAppenderCase{"StuckInWriteLog",
                                                         [](RecordingAppender& aBad, Gate& aGate) {
                                                             aBad.WriteGate = &aGate;
                                                         }},
                                         BadAppenderCase{"PausedAfterAFailedWrite",
                                                         [](RecordingAppender& aBad, Gate&) {
                                                             aBad.FailWriteAt = {1};
                                                             aBad.RestartAnswer = 0;
                                                         }},
                                         BadAppenderCase{"SetupNeverWorks",
                                                         [](RecordingAppender& aBad, Gate&) {
                                                             aBad.SetupFailures = -1;
                                                         }}),
                         [](const auto& aInfo) { return std::string(aInfo.param.Name); });

// The disk is full for 2 s (no file of the process can grow), then has room; the writer is
// released 3.5 s in, before the appender's regular restart. The release's last restart attempt
// succeeds: the queued rows are written, and only the row whose write failed is missing, reported.
TEST(DiskFullThenRelease, OnlyTheReportedRowIsMissing) {
    using namespace std::chrono_literals;
    TempFolder temp;
    const std::string folder = temp / "logs";
    fs::create_directories(folder);
    test::FileSizeLimit full(0);
    auto file =
        std::make_shared<TQuillonFileAppender>(10, 100000, folder, TFileAppenderOptions{},
                                               "%2:s.log", "%3:s", &platform::TEncoding::UTF8());
    std::mutex lock;
    std::vector<std::string> reported;
    TQuillonEventsHandler handler;
    handler.OnAppenderError = [&](const std::string&, const TLogItem& aItem, TLogErrorReason,
                                  TLogErrorAction&) {
        std::lock_guard<std::mutex> guard(lock);
        reported.push_back(aItem.LogMessage());
    };
    LoggedRows rows;
    auto log = BuildLogWriter({file}, &handler);
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 1000; ++n) {
        rows.Info(*log, "T", "row " + std::to_string(n));
    }
    std::this_thread::sleep_until(start + 2s);
    full.Lift();
    std::this_thread::sleep_until(start + 3500ms);
    log.reset();
    const std::vector<std::string> missing =
        MissingRows(rows.Of("T"), ReadLines(folder + "/T.log"));
    EXPECT_FALSE(missing.empty()) << "the first write met the full disk";
    EXPECT_LE(missing.size(), 2u);
    EXPECT_EQ(missing, reported) << "every missing row reported, and only those";
}

} // namespace
} // namespace quillon
