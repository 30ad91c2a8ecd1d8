// The UTC offset that travels with every item: the two moments of the hour that repeats when
// summer time ends keep their own offsets in the RFC 3339 stamps of syslog, journald and
// JSON rows; an item stamped by the clock (by itself or by a writer) carries the clock's
// offset, and one given a time of its own falls back to the time zone's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/appenders/AppenderText.h"
#include "quillon/core/Quillon.h"
#include "quillon/rows/JsonRow.h"
#include "support/FakeTime.h"

namespace quillon {
namespace {

/// TZ for the life of the object, then back to what it was.
class ZoneScope {
public:
    explicit ZoneScope(const char* aZone) {
        if (const char* before = std::getenv("TZ")) {
            fBefore = before;
            fHadBefore = true;
        }
        ::setenv("TZ", aZone, 1);
        ::tzset();
    }
    ~ZoneScope() {
        if (fHadBefore) {
            ::setenv("TZ", fBefore.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::string fBefore;
    bool fHadBefore = false;
};

long ClockOffsetNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local.tm_gmtoff;
}

TEST(TimeStampTest, RepeatedHourKeepsTheOffsetEachItemWasMadeWith) {
    const ZoneScope zone("Europe/Berlin");
    // 00:30:05.693Z and 01:30:05.693Z both read 02:30:05.693 in Berlin on 2024-10-27.
    const TDateTime local = platform::EncodeDateTime(2024, 10, 27, 2, 30, 5, 693);
    const TLogItem summer(TLogType::Info, "m", "T", local, 1, 7200);
    const TLogItem winter(TLogType::Info, "m", "T", local, 1, 3600);
    struct Case {
        const TLogItem& Item;
        std::string Stamp;
    };
    for (const Case& c : {Case{summer, "2024-10-27T02:30:05.693+02:00"},
                          Case{winter, "2024-10-27T02:30:05.693+01:00"}}) {
        SCOPED_TRACE(c.Stamp);
        appenders::TTimeStampRenderer renderer;
        std::string stamp;
        renderer.Rfc3339(c.Item.TimeStamp(), c.Item.UtcOffsetSeconds(), stamp);
        EXPECT_EQ(stamp, c.Stamp) << "syslog and journald";
        std::string row;
        FormatJsonRow(c.Item, row);
        EXPECT_NE(row.find("\"ts\":\"" + c.Stamp + "\""), std::string::npos) << row;
        EXPECT_EQ(JsonMarkerLine("START LOG", local, c.Item.UtcOffsetSeconds()),
                  R"({"marker":"START LOG","time":")" + c.Stamp + "\"}")
            << "a file's marker line";
        EXPECT_EQ(c.Item.Clone()->UtcOffsetSeconds(), c.Item.UtcOffsetSeconds());
        TLogItem copy(TLogType::Debug, "", "", 0.0, 0);
        copy = c.Item;
        EXPECT_EQ(copy.UtcOffsetSeconds(), c.Item.UtcOffsetSeconds());
    }

    // An item given a time of its own has no offset: the time zone's for that local time.
    const TLogItem unknown(TLogType::Info, "m", "T", local, 1);
    EXPECT_EQ(unknown.UtcOffsetSeconds(), TLogItem::cUnknownUtcOffset);
    appenders::TTimeStampRenderer renderer;
    std::string stamp;
    renderer.Rfc3339(unknown.TimeStamp(), unknown.UtcOffsetSeconds(), stamp);
    EXPECT_TRUE(stamp == "2024-10-27T02:30:05.693+02:00" ||
                stamp == "2024-10-27T02:30:05.693+01:00")
        << stamp;
    // UTC itself is "Z" in syslog's stamps.
    stamp.clear();
    renderer.Rfc3339(local, 0, stamp);
    EXPECT_EQ(stamp, "2024-10-27T02:30:05.693Z");
}

/// Keeps the offset of every item it is given.
class OffsetAppender : public TQuillonAppenderBase {
public:
    OffsetAppender() : TQuillonAppenderBase("%3:s") {}
    void WriteLog(const TLogItem& aLogItem) override {
        std::lock_guard<std::mutex> lock(fLock);
        fOffsets.push_back(aLogItem.UtcOffsetSeconds());
    }
    void TearDown() override {}
    void TryToRestart(bool& Restarted) override { Restarted = true; }
    std::vector<std::int32_t> Offsets() {
        std::lock_guard<std::mutex> lock(fLock);
        return fOffsets;
    }

private:
    std::mutex fLock;
    std::vector<std::int32_t> fOffsets;
};

TEST(TimeStampTest, ItemsStampedByTheClockCarryItsOffset) {
    // A zone of half hours, set before this process first reads the clock.
    const ZoneScope zone("America/St_Johns");
    const long expected = ClockOffsetNow();
    // The stamp less its offset is the moment itself.
    auto utcSeconds = [](const TLogItem& aItem) {
        return (aItem.TimeStamp() - 25569.0) * 86400.0 - aItem.UtcOffsetSeconds();
    };
    const auto before = static_cast<double>(std::time(nullptr));
    const TLogItem item(TLogType::Info, "m", "T");
    EXPECT_EQ(item.UtcOffsetSeconds(), expected);
    EXPECT_GE(utcSeconds(item), before - 1);
    EXPECT_LE(utcSeconds(item), static_cast<double>(std::time(nullptr)) + 1);

    auto appender = std::make_shared<OffsetAppender>();
    {
        auto log = BuildLogWriter({appender});
        log->Info("through the writer", "T");
        log->Info("and a spare item", "T");
    }
    const auto offset = static_cast<std::int32_t>(expected);
    EXPECT_EQ(appender->Offsets(), (std::vector<std::int32_t>{offset, offset}));

    // A replaced clock names no offset.
    const test::ProcessSettings settings;
    const test::FakeTime fake(test::FakeTime::Clock::Fake);
    EXPECT_EQ(TLogItem(TLogType::Info, "m", "T").UtcOffsetSeconds(), TLogItem::cUnknownUtcOffset);
}

} // namespace
} // namespace quillon
