// The Windows Event Log appender: names the Event Log cannot take are refused at once; a
// source is registered in Setup and deregistered in TearDown; every level is reported, also
// through a writer. Under Wine ReportEventW succeeds without keeping the events (there is no
// Event Log to read them back from), so what these tests see there is the calls' success.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "quillon/appenders/EventLogAppender.h"
#include "quillon/platform/Exceptions.h"

namespace quillon {
namespace {

TEST(EventLogTest, SourceNamesTheEventLogCannotTakeAreRefused) {
    for (const std::string& name : {std::string(), std::string("a\\b"), std::string("tab\there"),
                                    std::string(256, 'n'), std::string("nul\0inside", 10)}) {
        SCOPED_TRACE(name);
        try {
            TQuillonEventLogAppender appender(name);
            ADD_FAILURE() << "taken";
        } catch (const platform::EArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find("Not an event source name"), std::string::npos);
        }
    }
    EXPECT_NO_THROW(TQuillonEventLogAppender(std::string(255, 'n')));
    EXPECT_NO_THROW(TQuillonEventLogAppender("Quillon Tests: Grüße"));
}

TEST(EventLogTest, EveryLevelIsReportedWhileTheSourceIsRegistered) {
    TQuillonEventLogAppender appender("Quillon Tests");
    EXPECT_EQ(appender.SourceName(), "Quillon Tests");
    const TLogItem error(TLogType::Error, "error row \xC3 bad", "T");
    EXPECT_THROW(appender.WriteLog(error), platform::EInOutError) << "not registered yet";
    appender.Setup();
    for (const TLogType level :
         {TLogType::Debug, TLogType::Info, TLogType::Warning, TLogType::Error}) {
        EXPECT_NO_THROW(appender.WriteLog(TLogItem(level, "row", "T")));
    }
    EXPECT_NO_THROW(appender.WriteLog(error));
    // Longer than one event takes: cut, not refused.
    EXPECT_NO_THROW(appender.WriteLog(TLogItem(TLogType::Info, std::string(40000, 'x'), "T")));
    appender.TearDown();
    try {
        appender.WriteLog(error);
        ADD_FAILURE() << "deregistered";
    } catch (const platform::EInOutError& e) {
        EXPECT_EQ(std::string(e.what()), "The event source \"Quillon Tests\" is not registered");
    }
    bool restarted = false;
    appender.TryToRestart(restarted);
    EXPECT_TRUE(restarted);
    EXPECT_NO_THROW(appender.WriteLog(error));
    appender.TearDown();
}

TEST(EventLogTest, RowsThroughAWriterAreReportedWithoutFaults) {
    std::atomic<int> faults{0};
    TQuillonEventsHandler handlers;
    handlers.OnAppenderError = [&faults](const std::string&, const TLogItem&, TLogErrorReason,
                                         TLogErrorAction&) { ++faults; };
    {
        auto log = BuildLogWriter({std::make_shared<TQuillonEventLogAppender>("Quillon Tests")},
                                  &handlers);
        for (int i = 0; i < 100; ++i) {
            log->Warn("row %d", {i}, "W");
        }
    }
    EXPECT_EQ(faults.load(), 0);
}

} // namespace
} // namespace quillon
