// Levels below QUILLON_ACTIVE_LEVEL are compiled out of the macros.
#define QUILLON_ACTIVE_LEVEL QUILLON_LEVEL_WARNING

#include <gtest/gtest.h>

#include "quillon/log/Log.h"
#include "quillon/testing/MemoryAppender.h"

namespace quillon {
namespace {

int gCalls = 0;
int Count() {
    return ++gCalls;
}

TEST(ActiveLevel, RemovesTheLevelsBelowIt) {
    auto sink = std::make_shared<testing::TMemoryAppender>();
    auto writer = BuildLogWriter({sink});
    Logger log = MakeLogger(writer, "T");
    ASSERT_TRUE(log.should_log(TLogType::Debug)); // the writer would take them
    QUILLON_DEBUG(log, "{}", Count());
    QUILLON_INFO(log, "{}", Count());
    QUILLON_INFO_EVERY_N(log, 1, "{}", Count());
    QUILLON_WARN(log, "{}", Count());
    QUILLON_ERROR(log, "{}", Count());
    writer->Flush();
    EXPECT_EQ(gCalls, 2);
    EXPECT_EQ(sink->Messages(), (std::vector<std::string>{"1", "2"}));
}

} // namespace
} // namespace quillon
