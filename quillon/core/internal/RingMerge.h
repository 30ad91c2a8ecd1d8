#pragma once

// The rings of one writer's calling threads and their ordered merge on the logger thread.
//
// Ordering: rows of one thread keep their order; rows of different threads are written in
// the order of their stamps, taken on a clock that every core shares (detail::RingStamp).
// Each round the logger thread notes "now" on that clock before it looks at the rings, and
// takes only rows stamped up to then. A row whose call returned before another row's call
// began was committed before that call's stamp was taken: if the later row is taken in a
// round, its stamp is below the round's "now", so the earlier row was committed before the
// round looked and is taken in the same round, ahead of it. Rows whose calls overlapped may
// come in either order. A ring with nothing in it holds nobody back.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/ThreadRing.h"
#include "quillon/platform/Clock.h"

namespace quillon {

class TWriterLevels;

namespace detail {
/// Sends every thread's next row through its writer's slow path (AttachRing), which does
/// what the process now asks of a logging thread: the crash handlers' stack, once installed.
void SlowDownRings() noexcept;
} // namespace detail

/// Turns ring stamps into local time stamps on the logger thread.
class TStampClock {
public:
    explicit TStampClock(bool aCounter);
    /// Samples the clocks again (once a round; cheap unless a few milliseconds have passed),
    /// and takes the time source that tests may install (platform::InstalledTimeSource).
    void Refresh() noexcept;
    /// The local time of aStamp, the UTC offset it was made with and its UTC nanoseconds since
    /// the epoch (0 under a replaced time source, which has milliseconds only).
    TDateTime LocalTime(std::uint64_t aStamp, std::int32_t& aUtcOffsetSeconds,
                        std::int64_t& aUnixNanos) noexcept;
    /// UTC nanoseconds since the epoch of aStamp.
    std::int64_t UnixNanos(std::uint64_t aStamp) const noexcept;
    /// Now on the ring clock.
    std::uint64_t Now() const noexcept { return detail::RingStamp(FCounter); }
    /// Now, read before any load that comes after the call (the merge's bound).
    std::uint64_t NowBeforeLoads() noexcept;

private:
    void Sample(std::uint64_t& aStamp, std::int64_t& aUnixNs) const noexcept;

    bool FCounter;
    std::atomic<std::uint64_t> FOrder{0};
    double FTicksPerNs = 1.0;
    std::uint64_t FFirstStamp = 0;
    std::int64_t FFirstNs = 0;
    std::uint64_t FAnchorStamp = 0;
    std::int64_t FAnchorNs = 0;
    std::int64_t FOffsetMinute = INT64_MIN;
    std::int64_t FOffsetSeconds = 0;
    std::shared_ptr<platform::ITimeSource> FSource; ///< as of the last Refresh
    std::int64_t FMsFrom = INT64_MAX; ///< the UTC nanosecond that starts the kept millisecond
    TDateTime FMsTime = 0;            ///< its local time
    std::int32_t FMsOffset = 0;       ///< its UTC offset
};

/// The rings of one writer. Calling threads register (Attach) at their first row; the
/// logger thread merges them (Merge) and frees a ring once its thread has ended and it is
/// empty. Memory: Bytes() per thread that logs into the writer, plus the records' items
/// while they are dispatched.
class TRingSet {
public:
    /// Where Merge takes items to fill; it hands back what it does not fill.
    using TItemSource = std::function<std::unique_ptr<TLogItem>()>;

    /// Rings of aRingBytes for the writer whose serial is aSink (IRowSink::Serial; 0: rows
    /// never take the front end's inline path).
    TRingSet(std::size_t aRingBytes, std::shared_ptr<TWriterLevels> aLevels,
             std::uint64_t aSink = 0);
    ~TRingSet();

    std::size_t Bytes() const noexcept { return FRingBytes; }
    bool Counter() const noexcept { return FCounter; }

    /// A new ring for the calling thread, registered; nullptr after CloseAll.
    std::shared_ptr<TThreadRing> Attach(std::uint32_t aThreadId);
    /// Closes every ring, now and to come: the rows that come after go the writer's refusal
    /// path.
    void CloseAll() noexcept;

    /// The logger thread: appends up to aMax rows to aOut, in the merge order (see above),
    /// each in an item from aSource. Returns how many it took. aDropped receives the rows
    /// that full rings dropped since the last call. With aBound set, only rows stamped at or
    /// before it are taken; unset, it receives the bound this merge took ("now"), so that the
    /// rounds that finish a flush stop at the rows from before it, however fast rows come.
    std::size_t Merge(std::vector<std::unique_ptr<TLogItem>>& aOut, std::size_t aMax,
                      const TItemSource& aSource, std::uint64_t& aDropped,
                      std::optional<std::uint64_t>& aBound);
    /// Whether any ring holds a committed record (the logger thread's look before it sleeps).
    bool AnyCommitted();
    /// The logger thread: asks to be told of the next committed row while it sleeps.
    void SetSleeping(bool aSleeping) noexcept {
        FSleeping.store(aSleeping, std::memory_order_seq_cst);
    }
    /// Whether the logger thread sleeps (read by the callers after each commit).
    std::atomic<bool>& Sleeping() noexcept { return FSleeping; }
    /// Rings registered and not yet freed.
    std::size_t RingCount() const;
    /// Clears every ring's fast path (detail::SlowDownRings).
    void SlowDown() noexcept;

private:
    /// Takes the rings registered since the last round (logger thread).
    void Refresh();
    /// Fills aItem from aRecord of aRing.
    void Fill(TLogItem& aItem, const detail::TRingRecord& aRecord, const TThreadRing& aRing);
    std::unique_ptr<TLogItem> Take(const detail::TRingRecord& aRecord, TThreadRing& aRing,
                                   const TItemSource& aSource);

    const std::size_t FRingBytes;
    const bool FCounter;
    const std::uint64_t FSink;
    std::shared_ptr<TWriterLevels> FLevels; ///< keeps the tag keys alive
    TStampClock FClock;

    mutable std::mutex FLock;
    std::vector<std::shared_ptr<TThreadRing>> FAdded; ///< under FLock: not yet in FRings
    std::vector<std::shared_ptr<TThreadRing>> FAll;   ///< under FLock: every ring not freed
    bool FClosed = false;                             ///< under FLock
    std::atomic<bool> FHasAdded{false};

    alignas(64) std::atomic<bool> FSleeping{false};

    // The logger thread's.
    alignas(64) std::vector<std::shared_ptr<TThreadRing>> FRings;
    std::vector<const detail::TRingRecord*> FHeads;
};

} // namespace quillon
