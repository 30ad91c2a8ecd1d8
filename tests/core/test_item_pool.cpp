/*
 * Checks how log items are recycled as spares between the thread that hands them back and the
 * threads that copy new ones. Items given to a TItemPool gather on the recycling side until a
 * batch of cBatch is complete; then Copy and TakeSpares can reach them, and Trim cuts them down to
 * the limit. TCallerSpares is tested on its own, as a bounded stock that callers draw on in
 * handfuls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/core/internal/ItemPool.h"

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
    // Stops one short of cBatch, so nothing is handed over yet. The raw pointers identify the
    // items later, while the pool owns them.
    for (std::size_t i = 0; i + 1 < TItemPool::cBatch; ++i) {
        auto item =
            Item("a long message that the spare's text keeps room for, #" + std::to_string(i));
        recycled.push_back(item.get());
        pool.Recycle(std::move(item));
    }
    // Differs from the recycled items in every field, and its text is shorter, so a value or a
    // tail of text left over from a spare would show in ExpectSame.
    const TLogItem shorter(TLogType::Error, "short", "OTHER", 46000.25, 9u);
    auto fresh = pool.Copy(shorter);
    EXPECT_EQ(std::find(recycled.begin(), recycled.end(), fresh.get()), recycled.end())
        << "a batch not yet handed over stays with the recycling side";
    ExpectSame(*fresh, shorter);

    // This item completes the batch, which makes the spares available to the next Copy.
    auto last = Item("the batch's last");
    recycled.push_back(last.get());
    pool.Recycle(std::move(last));
    auto reused = pool.Copy(shorter);
    EXPECT_NE(std::find(recycled.begin(), recycled.end(), reused.get()), recycled.end());
    ExpectSame(*reused, shorter);
}

// The worker hands everything back and frees nothing; the logger thread's Trim frees the
// surplus and the oversized, and no oversized spare is ever handed out.
TEST(ItemPool, TheRecyclingSideFreesNothingTrimKeepsTheLimitAndNoOversizedText) {
    TItemPool pool;
    pool.Recycle(nullptr);
    // One character over the limit. It still counts as a spare until Trim runs, while the null
    // before it does not count: hence 3 * cMaxSpares + 1 below.
    pool.Recycle(Item(std::string(TSpareRule::cMaxSpareText + 1, 'x')));
    std::vector<std::unique_ptr<TLogItem>> run;
    for (std::size_t i = 0; i < 3 * TItemPool::cMaxSpares; ++i) {
        run.push_back(Item("m"));
    }
    pool.RecycleBatch(run, run.size());
    EXPECT_TRUE(std::all_of(run.begin(), run.end(), [](const auto& aItem) { return !aItem; }))
        << "the whole run went over at once";
    EXPECT_EQ(pool.SpareCount(), 3 * TItemPool::cMaxSpares + 1);
    pool.Trim();
    EXPECT_EQ(pool.SpareCount(), TItemPool::cMaxSpares + 1) << "what the worker still holds";

    // One oversized item and cBatch - 1 small ones make exactly one batch, so all are handed over
    // and only the oversized one is missing from what TakeSpares returns.
    TItemPool small;
    small.Recycle(Item(std::string(TSpareRule::cMaxSpareText + 1, 'x')));
    for (std::size_t i = 1; i < TItemPool::cBatch; ++i) {
        small.Recycle(Item("m"));
    }
    std::vector<std::unique_ptr<TLogItem>> spares;
    small.TakeSpares(spares, TItemPool::cBatch);
    EXPECT_EQ(spares.size(), TItemPool::cBatch - 1);
    for (const auto& spare : spares) {
        EXPECT_TRUE(TSpareRule::Keeps(*spare));
    }
}

TEST(CallerSpares, KeepUpToTheLimitAndGoAHandfulAtATimeToACallerWithNoneLeft) {
    TCallerSpares spares;
    std::vector<std::unique_ptr<TLogItem>> given;
    // 44 more than the stock can hold: Give moves out what fits and leaves the rest in the vector.
    for (std::size_t i = 0; i < TSpareRule::cMaxSpares + 44; ++i) {
        given.push_back(Item("m"));
    }
    EXPECT_EQ(spares.Wanted(), TSpareRule::cMaxSpares);
    spares.Give(given);
    EXPECT_EQ(given.size(), 44u) << "what does not fit stays with the giver";
    EXPECT_EQ(spares.Wanted(), 0u);

    std::vector<std::unique_ptr<TLogItem>> mine;
    // The reserved capacity bounds what TakeHandful may add, so it has to be set before the call.
    mine.reserve(TCallerSpares::cHandful);
    spares.TakeHandful(mine);
    EXPECT_EQ(mine.size(), TCallerSpares::cHandful);
    spares.TakeHandful(mine);
    EXPECT_EQ(mine.size(), TCallerSpares::cHandful) << "a caller with spares left gets none";
    // Wanted is the room left in the stock: it was full, and one handful has gone.
    EXPECT_EQ(spares.Wanted(), TCallerSpares::cHandful);
    std::vector<std::unique_ptr<TLogItem>> small;
    small.reserve(3);
    spares.TakeHandful(small);
    EXPECT_EQ(small.size(), 3u) << "never past the caller's room: taking must not allocate";
}

} // namespace
} // namespace quillon
