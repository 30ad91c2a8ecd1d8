#pragma once

// Spare items: the copies that appenders' workers have written, kept to be filled again.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/core/Quillon.h"

namespace quillon {

/// Spare item copies handed back by one appender's worker for the logger thread to fill
/// again, so that neither side goes through the allocator for every row (a copy freed on
/// another thread than the one that made it is the allocator's slow path). The worker never
/// frees: it hands written items over in batches, and the logger thread keeps what it can
/// use and frees the rest (Trim), off the thread that is the usual bottleneck. One thread
/// copies and trims, one thread recycles.
class TItemPool {
public:
    /// The one-at-a-time worker (WriteOne) hands items over this many at a time: one turn
    /// of the lock per 32 rows costs less than 1 ns a row, and 32 items are little to hold
    /// back. The batch worker hands over its whole run at once.
    static constexpr std::size_t cBatch = 32;
    /// Spares the pool keeps once the logger thread has trimmed it: as many as the main
    /// queue keeps for its callers (TThreadSafeQueue::cMaxSpares), so that it can top them
    /// up in full, or copy eight batches of rows from spares; about 260 KB of items.
    static constexpr std::size_t cMaxSpares = 2048;
    /// A spare keeps the room its texts had; one that grew past this goes back to the heap
    /// (on the logger thread), so that one long row does not pin its room in the pool.
    static constexpr std::size_t cMaxSpareText = 1024;

    /// Whether aLogItem is worth keeping as a spare: its texts did not grow large.
    static bool FitsSpare(const TLogItem& aLogItem) noexcept {
        return aLogItem.LogMessage().capacity() <= cMaxSpareText &&
               aLogItem.LogTag().capacity() <= cMaxSpareText;
    }
    /// A copy of aLogItem, in a spare when there is one (the logger thread's call).
    std::unique_ptr<TLogItem> Copy(const TLogItem& aLogItem);
    /// Takes an item that is no longer needed (the worker's call); handed over with the
    /// next cBatch - 1.
    void Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept;
    /// Takes aItems[0, aCount) (left null) with one turn of the lock (the worker's call).
    void RecycleBatch(std::vector<std::unique_ptr<TLogItem>>& aItems, std::size_t aCount) noexcept;
    /// Up to aMax spares for other uses, appended to aOut (the copying thread's call).
    void TakeSpares(std::vector<std::unique_ptr<TLogItem>>& aOut, std::size_t aMax);
    /// Frees the spares beyond cMaxSpares (the copying thread's call, between batches).
    void Trim() noexcept;
    /// Spares held, handed over or not: for tests.
    std::size_t SpareCount() const;

private:
    /// Moves what the worker handed over into FTaken when FTaken is empty.
    void Refill();

    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TLogItem>> FShared; ///< under FLock
    std::atomic<std::size_t> FSharedCount{0};       ///< FShared's size, read without FLock
    std::vector<std::unique_ptr<TLogItem>> FTaken;  ///< the copying thread's
    alignas(64) std::vector<std::unique_ptr<TLogItem>> FGiven; ///< the recycling thread's
};

} // namespace quillon
