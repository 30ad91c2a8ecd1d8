#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/core/internal/LoggerThread.h"

namespace quillon {
namespace {

void ExpectSame(const TLogItem& aCopy, const TLogItem& aOriginal) {
    EXPECT_EQ(aCopy.LogType(), aOriginal.LogType());
    EXPECT_EQ(aCopy.LogMessage(), aOriginal.LogMessage());
    EXPECT_EQ(aCopy.LogTag(), aOriginal.LogTag());
    EXPECT_EQ(aCopy.TimeStamp(), aOriginal.TimeStamp());
    EXPECT_EQ(aCopy.ThreadID(), aOriginal.ThreadID());
}

std::unique_ptr<TLogItem> Item(std::string aMessage) {
    return std::make_unique<TLogItem>(TLogType::Info, std::move(aMessage), "TAG", 45356.5, 7u);
}

TEST(ItemPool, ASpareIsReusedOnlyOnceAWholeBatchCameBackAndCarriesNothingOfItsPast) {
    TItemPool pool;
    std::vector<const TLogItem*> recycled;
    for (std::size_t i = 0; i + 1 < TItemPool::cBatch; ++i) {
        auto item =
            Item("a long message that the spare's text keeps room for, #" + std::to_string(i));
        recycled.push_back(item.get());
        pool.Recycle(std::move(item));
    }
    const TLogItem shorter(TLogType::Error, "short", "OTHER", 46000.25, 9u);
    auto fresh = pool.Copy(shorter);
    EXPECT_EQ(std::find(recycled.begin(), recycled.end(), fresh.get()), recycled.end())
        << "a batch not yet handed over stays with the recycling side";
    ExpectSame(*fresh, shorter);

    auto last = Item("the batch's last");
    recycled.push_back(last.get());
    pool.Recycle(std::move(last));
    auto reused = pool.Copy(shorter);
    EXPECT_NE(std::find(recycled.begin(), recycled.end(), reused.get()), recycled.end());
    ExpectSame(*reused, shorter);
}

TEST(ItemPool, KeepsAtMostItsLimitAndNoItemWithOversizedText) {
    TItemPool pool;
    pool.Recycle(Item(std::string(TItemPool::cMaxSpareText + 1, 'x')));
    pool.Recycle(nullptr);
    EXPECT_EQ(pool.SpareCount(), 0u);
    for (std::size_t i = 0; i < 3 * TItemPool::cMaxSpares; ++i) {
        pool.Recycle(Item("m"));
    }
    EXPECT_LE(pool.SpareCount(), TItemPool::cMaxSpares + TItemPool::cBatch);
    EXPECT_GE(pool.SpareCount(), TItemPool::cMaxSpares);
}

} // namespace
} // namespace quillon
