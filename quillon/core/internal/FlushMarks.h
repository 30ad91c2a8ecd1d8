#pragma once

// What Flush waits for. A flush puts a marker item on the main queue; the logger thread,
// taking the marker instead of dispatching it, notes how many copies each appender's queue
// has taken so far. The flush then waits until each appender has done that many: written
// them, or dropped them after they were queued. Counts, not items, are compared, so the
// workers may take their copies one at a time or in batches.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"

namespace quillon {

/// The progress of one appender's queue, shared by its adapter, its worker and flushes.
struct TAppenderProgress {
    explicit TAppenderProgress(std::string aName) : Name(std::move(aName)) {}

    std::atomic<std::uint64_t> Accepted{0}; ///< copies its queue took (logger thread)
    std::atomic<std::uint64_t> Done{0};     ///< of those, written, failed or dropped since
    std::atomic<std::uint64_t> Failures{0}; ///< writes that raised
    std::atomic<bool> Paused{false};        ///< out of service after a failure
    std::atomic<bool> Gone{false};          ///< the adapter has been stopped
    const std::string Name;                 ///< the appender's class name
};

/// One flush in progress.
class TFlushTicket {
public:
    struct TTarget {
        std::shared_ptr<TAppenderProgress> Progress;
        std::uint64_t Count;
        std::uint64_t Failures;
    };
    enum class TState : std::uint8_t { Written, Waiting, Failed };

    /// Called by the logger thread when it takes the marker.
    void Reach(const std::vector<std::shared_ptr<TAppenderProgress>>& aAppenders);
    bool Reached() const noexcept { return FReached.load(std::memory_order_acquire); }
    /// After Reached: Written when every appender still there has written its count without
    /// a failure and is not paused; Failed when one of them failed a write since the marker
    /// was taken (aWho names it), otherwise Waiting (aWho names one that is behind).
    TState State(const TAppenderProgress*& aWho) const noexcept;

private:
    std::vector<TTarget> FTargets; ///< written before FReached is set, read after
    std::atomic<bool> FReached{false};
};

/// The markers on a main queue that the logger thread has not taken yet.
class TFlushMarks {
public:
    /// A marker to enqueue, registered under aTicket.
    std::unique_ptr<TLogItem> Prepare(const std::shared_ptr<TFlushTicket>& aTicket);
    /// Forgets the marker of aTicket (it could not be queued).
    void Cancel(const std::shared_ptr<TFlushTicket>& aTicket) noexcept;
    bool Pending() const noexcept { return FCount.load(std::memory_order_acquire) > 0; }
    /// Whether aItem is one of the markers (which stays registered).
    bool IsMarker(const TLogItem& aItem);
    /// The ticket of aItem when aItem is a marker (which is then forgotten), else null.
    std::shared_ptr<TFlushTicket> Claim(const TLogItem& aItem);

private:
    struct TMark {
        const TLogItem* Marker;
        std::shared_ptr<TFlushTicket> Ticket;
    };
    std::mutex FLock;
    std::vector<TMark> FMarks; ///< under FLock
    std::atomic<std::size_t> FCount{0};
};

} // namespace quillon
