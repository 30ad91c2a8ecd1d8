#pragma once

// Spare items: the copies that appenders' workers have written, kept to be filled again.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/platform/SpinMutex.h"

namespace quillon {

/// What every holder of spare items keeps (an appender's pool, the callers' spares, the
/// logger thread's spares for ring rows): the one place that decides.
struct TSpareRule {
    /// Most spares one holder keeps: twice the room that callers waiting for room fill at
    /// one wake-up (1024 slots), since the logger thread tops their spares up only once per
    /// batch of 256 rows; fewer send the callers of a full queue to the allocator for part of
    /// every refill. About 260 KB of items.
    static constexpr std::size_t cMaxSpares = 2048;
    /// A spare keeps the room its texts had; one that grew past this goes back to the heap
    /// (on the logger thread), so that one long row does not pin its room among the spares.
    static constexpr std::size_t cMaxSpareText = 1024;

    /// Whether aLogItem is worth keeping as a spare: its texts did not grow large.
    static bool Keeps(const TLogItem& aLogItem) noexcept {
        return aLogItem.LogMessage().capacity() <= cMaxSpareText &&
               aLogItem.LogTag().capacity() <= cMaxSpareText;
    }
};

/// Spare items for the threads that log through the main queue, so that an item is not made
/// on one thread and freed on another for every row: the logger thread gives what the
/// workers have written (Give), and a calling thread that has none left takes a handful after
/// its push (TakeHandful). Any number of takers, one giver.
class TCallerSpares {
public:
    /// Most spares one take hands out: one turn of the lock per 8 rows, and 8 threads
    /// together hold a small part (64) of the spares.
    static constexpr std::size_t cHandful = 8;

    /// How many spares the callers could use (TSpareRule::cMaxSpares in all).
    std::size_t Wanted() const noexcept {
        const std::size_t held = FCount.load(std::memory_order_relaxed);
        return held < TSpareRule::cMaxSpares ? TSpareRule::cMaxSpares - held : 0;
    }
    /// Takes what fits from the back of aSpares; the rest stays there.
    void Give(std::vector<std::unique_ptr<TLogItem>>& aSpares);
    /// When aOut is empty: up to cHandful spares (within aOut's capacity), else nothing.
    void TakeHandful(std::vector<std::unique_ptr<TLogItem>>& aOut) noexcept {
        if (aOut.empty() && FCount.load(std::memory_order_relaxed) > 0) {
            TakeLocked(aOut);
        }
    }

private:
    void TakeLocked(std::vector<std::unique_ptr<TLogItem>>& aOut) noexcept;

    // Taken by every caller now and then: on a line of its own, away from the queue's.
    alignas(64) platform::TSpinMutex FLock;
    std::vector<std::unique_ptr<TLogItem>> FSpares; ///< under FLock
    std::atomic<std::size_t> FCount{0};             ///< FSpares' size, read without FLock
};

/// Spare item copies handed back by one appender's worker for the logger thread to fill
/// again, so that neither side goes through the allocator for every row (a copy freed on
/// another thread than the one that made it is the allocator's slow path). The worker never
/// frees: it hands written items over in batches, and the logger thread keeps what it can
/// use and frees the rest (Trim), off the thread that is the usual bottleneck. One thread
/// copies and trims, one thread recycles.
class TItemPool {
public:
    /// The one-at-a-time worker (WriteOne) hands items over this many at a time: one turn
    /// of the lock per 32 rows instead of one per row, and 32 items are little to hold back.
    /// The batch worker hands over its whole run at once.
    static constexpr std::size_t cBatch = 32;
    /// Spares the pool keeps once the logger thread has trimmed it (TSpareRule): enough to
    /// top the callers' spares up in full, or copy eight batches of rows from spares.
    static constexpr std::size_t cMaxSpares = TSpareRule::cMaxSpares;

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
