#pragma once

// The logger thread: takes items off the main queue, the fatal row's slot and the rings'
// merge, and has its dispatcher hand them to the appenders.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/AppenderThread.h"
#include "quillon/core/internal/Dispatcher.h"
#include "quillon/core/internal/FlushMarks.h"
#include "quillon/core/internal/ItemPool.h"
#include "quillon/core/internal/LossReport.h"
#include "quillon/core/internal/RingMerge.h"
#include "quillon/core/internal/ThreadSafeQueueU.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Thread.h"

namespace quillon {

class TLoggerThread : public platform::TThread {
public:
    /// The adapter and list names the writer and the tests use.
    using TAppenderAdapter = quillon::TAppenderAdapter;
    using TAppenderAdaptersList = quillon::TAppenderAdaptersList;

    /// Most items the logger thread takes off the main queue at a time.
    static constexpr std::size_t cDispatchBatch = quillon::cDispatchBatch;

    /// The appender list that a writer and its logger thread share, with its monitor.
    struct TAppenderList {
        mutable std::recursive_mutex Monitor;
        std::vector<std::shared_ptr<ILogAppender>> Items;
    };

    /// Creates the main queue (DefaultQuillonMainQueueSize, 500 ms pop timeout); the run
    /// begins with Start.
    explicit TLoggerThread(std::shared_ptr<TAppenderList> aAppenders);
    /// As above, with the callers' rows coming through aRings (their main queue then carries
    /// only flush markers, the writer's own threads' rows and the fatal rows).
    TLoggerThread(std::shared_ptr<TAppenderList> aAppenders, std::shared_ptr<TRingSet> aRings);
    ~TLoggerThread() override;

    void SetEventsHandlers(TQuillonEventsHandler* Value) noexcept {
        FDispatcher.SetEventsHandlers(Value);
    }
    TQuillonEventsHandler* EventsHandlers() const noexcept { return FDispatcher.EventsHandlers(); }
    TThreadSafeQueue<TLogItem>& LogWriterQueue() noexcept { return FQueue; }
    /// The spare items for the threads that log through the main queue.
    TCallerSpares& CallerSpares() noexcept { return FCallerSpares; }
    /// The callers' rings, or null.
    const std::shared_ptr<TRingSet>& Rings() const noexcept { return FRings; }
    /// A caller committed a row while the logger thread sleeps: wakes it.
    void WakeForRings() { FQueue.Wake(); }
    /// For how long the logger thread keeps looking at empty rings before it sleeps.
    void SetRingIdlePoll(std::chrono::microseconds aWindow) noexcept { FRingIdlePoll = aWindow; }
    /// The flush markers on the main queue.
    TFlushMarks& FlushMarks() noexcept { return FFlushMarks; }
    /// Where this writer's lost rows are counted.
    TLossReport& Losses() noexcept { return *FLosses; }

    /// Wraps every appender of the list in an adapter, starting its worker. The run does it
    /// first unless it was done before Start, where a worker that the system refuses raises
    /// to the caller (and the adapters made so far are stopped).
    void BuildAppendersDecorator();
    /// The adapters as they now stand (null before they are built).
    std::shared_ptr<const TAppenderAdaptersList> Adapters() const;
    void AddAppender(std::shared_ptr<ILogAppender> aAppender);
    void DelAppender(const std::shared_ptr<ILogAppender>& aAppender);
    /// Terminate, and from now on refuse copies that a full appender queue cannot take.
    void BeginShutdown();
    /// Whether the calling thread is this logger thread or one of its workers: a call from
    /// there must not wait for the logger thread, nor for the worker it runs on.
    bool ServesCurrentThread() const noexcept { return ServedLogger() == this; }
    /// Whether the calling thread is the logger thread itself (not one of its workers).
    bool IsCurrentThread() const noexcept {
        return ServesCurrentThread() &&
               FOwnThreadId.load(std::memory_order_relaxed) == platform::CurrentThreadId();
    }
    /// Whether aThread (a system thread id) is this logger thread.
    bool RunsOn(std::uint32_t aThread) const noexcept {
        return aThread != 0 && FOwnThreadId.load(std::memory_order_relaxed) == aThread;
    }
    /// On the logger thread, when the process ends from inside a handler it called (exit in
    /// OnAppenderError), or for it once such a handler crashed (the crash handlers' thread,
    /// while it waits in the crash handler): this run never returns to its loop, so the rest
    /// is done here. The
    /// rows not yet dispatched go to every appender but the one the handler was told about,
    /// waiting for room; each worker writes its queue and ends (a stuck one bounded by
    /// StallTimeoutMs); what could not be written is reported. Handlers are not called
    /// again.
    void EndOnOwnThread() noexcept;
    /// WatchFromNow for every adapter: the process is ending.
    void WatchWorkersFromNow() noexcept;
    /// Any thread, no allocation: hands aItem (a fatal row) to the logger thread past the
    /// main queue, which dispatches it before the next row it takes (exactly once). False,
    /// aItem kept, while another such row waits.
    bool PutFirst(std::unique_ptr<TLogItem>& aItem) noexcept;

protected:
    void Execute() override;

private:
    /// A new adapter, its back-off already stopped when the writer is being released.
    /// Called with the monitor held.
    std::shared_ptr<TAppenderAdapter> MakeAdapter(std::shared_ptr<ILogAppender> aAppender);
    /// Stops every adapter, reports what they could not write, and closes the report.
    void FreeAppendersDecorator();
    /// Makes the adapter list as it now stands the one the logger thread dispatches to.
    /// Called with the monitor held.
    void PublishAdapters();
    static void StopAdapters(const TAppenderAdaptersList& aAdapters, TLogErrorReason aReason);
    /// The logger thread between items: takes a new adapter list, hands posted losses to
    /// the handler, writes the standard error line when one is due.
    void Housekeeping();
    void RefreshSnapshot();
    /// Waits (bounded) until the logger thread dispatches to adapter list aVersion or later.
    void AwaitSnapshot(std::uint64_t aVersion);
    void DeliverPosted();
    /// The run of a writer with rings: the main queue and the merged rings, round by round.
    void ExecuteRings();
    /// One round: what the main queue holds (aMain, taken already or now), then the rings'
    /// rows in merge order, then the flush markers; false when there was nothing.
    bool RingRound(std::vector<std::unique_ptr<TLogItem>>& aMain,
                   std::vector<std::unique_ptr<TLogItem>>& aBatch);
    /// Dispatches a round's rows and keeps what no appender took as spares.
    void DispatchRingBatch(std::vector<std::unique_ptr<TLogItem>>& aBatch);
    /// An item for a row of a ring: a written copy from the appenders' pools, or a new one.
    std::unique_ptr<TLogItem> RingItem();
    /// Hands the callers spare items to fill: what aBatch left over and what the workers
    /// have written.
    void ReturnSpares(std::vector<std::unique_ptr<TLogItem>>& aBatch);
    /// Frees what the adapters' pools hold beyond their limit (TItemPool::Trim).
    void TrimPools() noexcept;
    /// Reports a change of an appender's state: to OnAppenderFault when it is set, otherwise
    /// (or when the handler raises) to standard error.
    void ReportFault(const TLossReport::TFault& aFault) noexcept;

    TThreadSafeQueue<TLogItem> FQueue; // callers enqueue, the logger thread takes; locks itself
    std::shared_ptr<TRingSet> FRings;  // null: every row comes through FQueue
    std::chrono::microseconds FRingIdlePoll{0};
    std::vector<std::unique_ptr<TLogItem>> FRingSpares; // the logger thread's (RingItem)
    std::vector<std::unique_ptr<TLogItem>> FSpares;     // the logger thread's (ReturnSpares)
    TCallerSpares FCallerSpares;                        // filled by ReturnSpares
    TFlushMarks FFlushMarks;
    std::shared_ptr<TAppenderList> FAppenders;
    std::shared_ptr<TLossReport> FLosses = std::make_shared<TLossReport>();
    std::atomic<TLogItem*> FFirst{nullptr}; ///< PutFirst's one slot, owned while set
    std::atomic<std::uint32_t> FOwnThreadId{0};
    // The logger thread's hand-over to the appenders; its handlers are set before Start.
    TDispatcher FDispatcher{FFlushMarks, *FLosses, FFirst, FOwnThreadId};

    // Guarded by FAppenders->Monitor. The logger thread works on a snapshot of the adapter
    // list that it renews when FAdaptersVersion moves.
    TAppenderAdaptersList FAppendersDecorators;
    bool FAdaptersBuilt = false;
    bool FRunEnded = false;
    bool FShuttingDown = false;
    std::shared_ptr<const TAppenderAdaptersList> FSnapshotSource;
    std::atomic<std::uint64_t> FAdaptersVersion{0};
    // The version of FSnapshotSource that the dispatcher has (the logger thread's), announced
    // through FSnapshotSeen to a DelAppender that waits for it.
    std::uint64_t FSnapshotVersion = 0;
    std::mutex FSeenLock;
    std::condition_variable FSeenChanged;
    std::uint64_t FSnapshotSeen = 0; ///< under FSeenLock
};

} // namespace quillon
