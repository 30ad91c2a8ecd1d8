/*
 * Checks what a TLogItem reports about itself: the text and order of its level, and the time and
 * thread stamp, which the short constructor takes from the calling thread and Clone copies
 * unchanged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillon/core/Quillon.h"
#include "quillon/platform/Process.h"

namespace quillon {
namespace {

TEST(LogItem, LevelTexts) {
    const std::pair<TLogType, const char*> cases[] = {
        {TLogType::Trace, "TRACE"}, {TLogType::Debug, "DEBUG"},
        {TLogType::Info, "INFO"},   {TLogType::Warning, "WARNING"},
        {TLogType::Error, "ERROR"}, {TLogType::Critical, "CRITICAL"}};
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(TLogItem(type, "", "").LogTypeAsString(), text);
    }
    // An item can be built with a level that has no text; only asking for the text raises.
    for (const TLogType level :
         {TLogType::Off, static_cast<TLogType>(9), static_cast<TLogType>(-2)}) {
        TLogItem invalid(level, "m", "t");
        try {
            (void)invalid.LogTypeAsString();
            FAIL() << "expected EQuillon";
        } catch (const EQuillon& e) {
            EXPECT_STREQ(e.what(), "Invalid LogType");
        }
    }
    EXPECT_LT(TLogType::Trace, TLogType::Debug);
    EXPECT_LT(TLogType::Error, TLogType::Critical);
    // Off ranks above every real level.
    EXPECT_LT(TLogType::Critical, TLogType::Off);
}

TEST(LogItem, CloneCarriesTheOriginalStampAndOutlivesIt) {
    auto original = std::make_unique<TLogItem>(TLogType::Warning, "msg", "tag", 45356.5, 77u);
    std::unique_ptr<TLogItem> clone;
    // Cloned on another thread, so a clone that stamped itself afresh would not carry thread 77.
    // The original is then destroyed, so the clone must own its texts.
    std::thread([&] { clone = original->Clone(); }).join();
    original.reset();
    EXPECT_EQ(clone->LogType(), TLogType::Warning);
    EXPECT_EQ(clone->LogMessage(), "msg");
    EXPECT_EQ(clone->LogTag(), "tag");
    EXPECT_EQ(clone->TimeStamp(), 45356.5);
    EXPECT_EQ(clone->ThreadID(), 77u);
}

TEST(LogItem, ShortConstructorStampsTheCallingThreadAndNow) {
    // The two readings bracket the construction, so the stamp can be checked without knowing the
    // exact time.
    const TDateTime before = platform::Now();
    TLogItem here(TLogType::Info, "", "");
    const TDateTime after = platform::Now();
    std::uint32_t otherId = 0;
    // The join makes otherId readable here. This thread is still running, so the two cannot share
    // an id.
    std::thread([&] { otherId = TLogItem(TLogType::Info, "", "").ThreadID(); }).join();
    EXPECT_EQ(here.ThreadID(), platform::CurrentThreadId());
    EXPECT_NE(otherId, here.ThreadID());
    EXPECT_GE(here.TimeStamp(), before);
    EXPECT_LE(here.TimeStamp(), after);
    EXPECT_TRUE(here.LogMessage().empty());
    EXPECT_TRUE(here.LogTag().empty());
}

} // namespace
} // namespace quillon
