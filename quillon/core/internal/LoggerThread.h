#pragma once

// The logger thread: takes items off the main queue and offers a copy to every appender
// through its adapter.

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
    /// One appender's queue and worker, as the logger thread sees it.
    class TAppenderAdapter {
    public:
        /// A worker that makes no progress for this long (real time) while its adapter is
        /// being stopped is left to finish on its own, so that releasing a writer cannot
        /// hang on an appender stuck in one call. Process-wide; tests shorten it.
        static inline std::atomic<std::uint32_t> StallTimeoutMs{10000};
        /// A full queue whose worker has taken nothing for this long (real time) counts as
        /// stuck: copies are refused at once until the worker moves again. Process-wide.
        /// A worker that waits for a peer to take what it sends (platform::TPeerWait) counts
        /// as stuck after one wait for room without progress: while the logger thread waits,
        /// the main queue fills and holds the callers up, and a collector that never reads
        /// must not slow the program down.
        static inline std::atomic<std::uint32_t> StuckAfterMs{500};

        /// Lost rows go to aLosses (a report of the adapter's own, written to standard error,
        /// when null). aOwner is the logger thread the worker serves.
        explicit TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender,
                                  std::shared_ptr<TLossReport> aLosses = nullptr,
                                  const void* aOwner = nullptr);
        TAppenderAdapter(const TAppenderAdapter&) = delete;
        TAppenderAdapter& operator=(const TAppenderAdapter&) = delete;
        /// Stop, if it has not been done yet.
        virtual ~TAppenderAdapter();

        TLogType GetLogLevel() const { return FLogAppender->GetLogLevel(); }
        bool TakesRow(const TLogItem& aLogItem) const noexcept {
            return FLogAppender->TakesRow(aLogItem);
        }
        /// Queues a copy of aLogItem; false (and one more in FailsCount) when refused. A full
        /// queue is waited on while its worker takes items; a paused or stuck worker's full
        /// queue refuses at once.
        bool EnqueueLog(const TLogItem& aLogItem);
        /// The batch form: a copy of aLogItem joins the pending batch (the item itself when
        /// aTake holds it: this is its last appender); QueuePending hands the batch over.
        void AddPending(const TLogItem& aLogItem, std::unique_ptr<TLogItem>* aTake);
        bool HasPending() const noexcept { return !FPending.empty(); }
        /// Queues the pending batch with one turn of the queue's lock, and what did not fit
        /// one by one as EnqueueLog does; aRefused receives each copy that was refused.
        template <class Refused>
        void QueuePending(Refused&& aRefused);

        /// For a process that ends from inside a handler on the logger thread: queues the
        /// pending copies, waiting for room as EnqueueLog does, and reports what is refused.
        /// With aReporting (the handler was told of a refused copy of this batch) only the
        /// copies after that one are left, and they are reported.
        void HandOverPending(bool aReporting) noexcept;

        /// A later Stop finds the worker stalled once it has made no progress for
        /// StallTimeoutMs from now (the start of the process's end), not from when Stop
        /// begins to wait.
        void WatchFromNow() noexcept;

        /// Asks the worker to end; it writes what is queued first when it is running.
        void RequestStop() noexcept;
        /// RequestStop, then waits for the worker; what it could not write is reported with
        /// aReason. A worker stuck in one call is left to end by itself. Called from the
        /// adapter's own worker (an appender removing itself), it does not wait: the worker
        /// writes what is queued once the call it is in returns.
        void Stop(TLogErrorReason aReason = TLogErrorReason::DiscardedAtRelease);

        TAppenderQueue& Queue() noexcept { return *FAppenderQueue; }
        /// The copies that the worker has written, to fill again.
        TItemPool& Pool() noexcept { return *FPool; }
        const std::shared_ptr<ILogAppender>& Appender() const noexcept { return FLogAppender; }
        /// The class name of the appender, as reports give it.
        const std::string& ClassName() const noexcept { return FClassName; }
        std::uint32_t FailsCount() const noexcept { return FFailsCount; }
        bool Failing() const noexcept { return FAppenderThread->Failing(); }
        /// Set once the adapter has left the adapter list; the logger thread then skips it.
        bool Removed() const noexcept { return FRemoved.load(std::memory_order_acquire); }
        void MarkRemoved() noexcept;
        /// What this appender's queue took and what its worker has done of it (Flush).
        const std::shared_ptr<TAppenderProgress>& Progress() const noexcept { return FProgress; }

    private:
        /// The queue is full: waits for room while the worker takes items. True once aCopy
        /// is queued.
        bool WaitForRoom(std::unique_ptr<TLogItem>& aCopy);
        /// The logger thread's view: the queue is full and the worker has taken nothing for
        /// StuckAfterMs. Stays true until the worker moves again.
        bool WorkerStuck();
        /// One waiting thread's view of the worker's progress: each thread that waits on the
        /// worker (the logger thread for room in the queue, the stopping thread for the end)
        /// keeps its own, so that no two threads share one.
        struct TStallWatch {
            std::uint64_t Progress = 0;
            platform::TMonotonicClock::time_point Since{};
        };
        /// True once the worker has made no progress for StallTimeoutMs as aWatch saw it, or
        /// once any waiter has found it stalled before; stays true from then on.
        bool WorkerStalled(TStallWatch& aWatch);

        // Set in the constructor and never changed: read by every thread.
        std::shared_ptr<TItemPool> FPool;
        std::shared_ptr<TAppenderQueue> FAppenderQueue;
        std::shared_ptr<TLossReport> FLosses;
        std::shared_ptr<ILogAppender> FLogAppender;
        std::string FClassName;
        std::shared_ptr<TAppenderProgress> FProgress;
        std::shared_ptr<TAppenderThread> FAppenderThread;
        /// Puts aCopy in the queue, waiting for room as EnqueueLog does; false when refused.
        bool Offer(std::unique_ptr<TLogItem>& aCopy);

        // The logger thread's (EnqueueLog): refusals, and whether the worker is stuck.
        std::vector<std::unique_ptr<TLogItem>> FPending;
        std::size_t FPendingAt = 0; ///< the copy of FPending being refused
        std::uint32_t FFailsCount = 0;
        bool FWatching = false;
        bool FStuck = false;
        TStallWatch FStuckWatch;
        // Written by whoever stops the adapter, read by the logger thread.
        std::atomic<bool> FRemoved{false};
        // WatchFromNow's start (nanoseconds of the monotonic clock; 0: none).
        std::atomic<std::uint64_t> FWatchProgress{0};
        std::atomic<std::int64_t> FWatchSinceNs{0};
        // Published by the first waiter that finds the worker stalled; read by all.
        std::atomic<bool> FStalled{false};
        // The stopping thread's: Stop runs once, on one thread (the adapter has left the
        // list under its monitor, or is being destroyed).
        bool FStopped = false;
    };

    using TAppenderAdaptersList = std::vector<std::shared_ptr<TAppenderAdapter>>;

    /// Most items the logger thread takes off the main queue at a time.
    static constexpr std::size_t cDispatchBatch = 256;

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

    void SetEventsHandlers(TQuillonEventsHandler* Value) noexcept { FEventsHandlers = Value; }
    TQuillonEventsHandler* EventsHandlers() const noexcept { return FEventsHandlers; }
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
    /// Dispatches a batch taken off the main queue: each appender's copies go to its queue
    /// together, in order; a flush marker in the batch sees every row before it queued.
    void DispatchBatch(std::vector<std::unique_ptr<TLogItem>>& aItems);
    /// Dispatches the row that PutFirst handed over, if there is one.
    void DispatchFirst();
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
    void QueuePending();
    /// Hands the callers spare items to fill: what aBatch left over and what the workers
    /// have written.
    void ReturnSpares(std::vector<std::unique_ptr<TLogItem>>& aBatch);
    /// Frees what the adapters' pools hold beyond their limit (TItemPool::Trim).
    void TrimPools() noexcept;
    void ReachFlush(TFlushTicket& aTicket);
    /// Whether aAdapter's level admits aItem; a level that raises is reported and admits
    /// nothing.
    bool Wants(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void AddCopy(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void RejectFor(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    /// Reports one row that did not reach an appender: to OnAppenderError when it is set
    /// (and the row is not one the handler itself logged), otherwise to standard error.
    void ReportLoss(const std::string& aClassName, const TLogItem& aItem, TLogErrorReason aReason,
                    TLogErrorAction& aAction);
    void DoOnAppenderError(const std::string& FailAppenderClassName, const TLogItem& aFailedLogItem,
                           TLogErrorReason aReason, TLogErrorAction& aAction);
    /// Reports a change of an appender's state: to OnAppenderFault when it is set, otherwise
    /// (or when the handler raises) to standard error.
    void ReportFault(const TLossReport::TFault& aFault) noexcept;

    // The logger thread's, for EndOnOwnThread: the adapter whose refused row the handler is
    // being told of, the rows of the batch being dispatched that are not yet, and whether the
    // process is ending on this thread.
    TAppenderAdapter* FReportingFor = nullptr;
    std::vector<std::unique_ptr<TLogItem>>* FBatchRest = nullptr;
    std::size_t FBatchRestFrom = 0;
    bool FEndingHere = false;

    TThreadSafeQueue<TLogItem> FQueue; // callers enqueue, the logger thread takes; locks itself
    std::shared_ptr<TRingSet> FRings;  // null: every row comes through FQueue
    std::chrono::microseconds FRingIdlePoll{0};
    std::vector<std::unique_ptr<TLogItem>> FRingSpares; // the logger thread's (RingItem)
    std::vector<std::unique_ptr<TLogItem>> FSpares;     // the logger thread's (ReturnSpares)
    TCallerSpares FCallerSpares;                        // filled by ReturnSpares
    TFlushMarks FFlushMarks;
    std::shared_ptr<TAppenderList> FAppenders;
    // Set before Start (by BuildLogWriter), read by the logger thread from then on.
    TQuillonEventsHandler* FEventsHandlers = nullptr;
    std::shared_ptr<TLossReport> FLosses = std::make_shared<TLossReport>();
    std::atomic<TLogItem*> FFirst{nullptr}; ///< PutFirst's one slot, owned while set
    std::atomic<std::uint32_t> FOwnThreadId{0};

    // Guarded by FAppenders->Monitor. The logger thread works on a snapshot of the adapter
    // list that it renews when FAdaptersVersion moves.
    TAppenderAdaptersList FAppendersDecorators;
    bool FAdaptersBuilt = false;
    bool FRunEnded = false;
    bool FShuttingDown = false;
    std::shared_ptr<const TAppenderAdaptersList> FSnapshotSource;
    std::atomic<std::uint64_t> FAdaptersVersion{0};
    // The logger thread's own copy of FSnapshotSource, and the version it was taken at,
    // announced through FSnapshotSeen to a DelAppender that waits for it.
    std::shared_ptr<const TAppenderAdaptersList> FSnapshot;
    std::uint64_t FSnapshotVersion = 0;
    std::mutex FSeenLock;
    std::condition_variable FSeenChanged;
    std::uint64_t FSnapshotSeen = 0; ///< under FSeenLock
};

template <class Refused>
void TLoggerThread::TAppenderAdapter::QueuePending(Refused&& aRefused) {
    if (FPending.empty()) {
        return;
    }
    const std::size_t queued = FAppenderQueue->TryEnqueueBatch(FPending, 0);
    std::size_t accepted = 0;
    bool refusing = false; // a refusal of this batch for a worker that does not move
    for (std::unique_ptr<TLogItem>& copy : FPending) {
        if (!copy) {
            ++accepted; // taken by the batch
        } else if (!refusing && Offer(copy)) {
            ++accepted;
        } else {
            // The rest of the batch would meet the same full queue: refused as cheaply as
            // the batch was queued, without a try each, unless the refusal made room (the
            // handler had the oldest row dropped).
            refusing = refusing || FStuck || FAppenderThread->Failing();
            FPendingAt = static_cast<std::size_t>(&copy - FPending.data());
            if (aRefused(*this, copy)) {
                refusing = false;
            }
        }
    }
    if (queued > 0 && !FStuck) {
        FWatching = false; // the next full queue starts a new watch
    }
    FPending.clear();
    if (accepted > 0) {
        FProgress->Accepted.fetch_add(accepted, std::memory_order_release);
    }
}

} // namespace quillon
