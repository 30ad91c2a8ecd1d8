#pragma once

// The dispatcher: the logger thread's hand-over of each row to the queues of the appenders
// that take it, through their adapters, with the accounting of the copies they refuse.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/AppenderThread.h"
#include "quillon/core/internal/FlushMarks.h"
#include "quillon/core/internal/ItemPool.h"
#include "quillon/core/internal/LossReport.h"
#include "quillon/platform/Clock.h"

namespace quillon {

/// Most items the logger thread takes off the main queue at a time.
inline constexpr std::size_t cDispatchBatch = 256;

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

/// Hands rows to the adapters of one logger thread. Used on the logger thread only (or on
/// the thread that ends the process for it, once the logger thread no longer dispatches).
class TDispatcher {
public:
    /// aFirst is the logger thread's slot for a fatal row, looked at before each row;
    /// aOwnThread the logger thread's system id (rows its handlers log are not handed back).
    TDispatcher(TFlushMarks& aFlushMarks, TLossReport& aLosses, std::atomic<TLogItem*>& aFirst,
                const std::atomic<std::uint32_t>& aOwnThread) noexcept
        : FFlushMarks(aFlushMarks), FLosses(aLosses), FFirst(aFirst), FOwnThread(aOwnThread) {}

    void SetEventsHandlers(TQuillonEventsHandler* Value) noexcept { FEventsHandlers = Value; }
    TQuillonEventsHandler* EventsHandlers() const noexcept { return FEventsHandlers; }
    /// The adapter list rows go to (null: none yet).
    void SetAdapters(std::shared_ptr<const TAppenderAdaptersList> aAdapters) noexcept {
        FSnapshot = std::move(aAdapters);
    }
    const std::shared_ptr<const TAppenderAdaptersList>& Adapters() const noexcept {
        return FSnapshot;
    }

    /// Dispatches a batch taken off the main queue: each appender's copies go to its queue
    /// together, in order; a flush marker in the batch sees every row before it queued.
    void DispatchBatch(std::vector<std::unique_ptr<TLogItem>>& aItems);
    /// Dispatches the row in the fatal slot, if there is one.
    void DispatchFirst();
    /// Reports one row that did not reach an appender: to OnAppenderError when it is set
    /// (and the row is not one the handler itself logged), otherwise to standard error.
    void ReportLoss(const std::string& aClassName, const TLogItem& aItem, TLogErrorReason aReason,
                    TLogErrorAction& aAction);

    /// The process ends from inside a handler: handlers are not called again.
    void BeginEnding() noexcept { FEndingHere = true; }
    bool Ending() const noexcept { return FEndingHere; }
    /// Moves the rows of the batch being dispatched that are not yet to the end of aRest.
    void TakeBatchRest(std::vector<std::unique_ptr<TLogItem>>& aRest);
    /// The end's hand-over: aRest to every adapter that takes it, waiting for room; the copies
    /// after the one the handler was told of are reported.
    void HandOver(const std::vector<std::unique_ptr<TLogItem>>& aRest);

private:
    void QueuePending();
    void ReachFlush(TFlushTicket& aTicket);
    /// Whether aAdapter's level admits aItem; a level that raises is reported and admits
    /// nothing.
    bool Wants(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void AddCopy(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void RejectFor(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void DoOnAppenderError(const std::string& FailAppenderClassName, const TLogItem& aFailedLogItem,
                           TLogErrorReason aReason, TLogErrorAction& aAction);

    TFlushMarks& FFlushMarks;
    TLossReport& FLosses;
    std::atomic<TLogItem*>& FFirst;
    const std::atomic<std::uint32_t>& FOwnThread;
    // Set before the logger thread starts, read by it from then on.
    TQuillonEventsHandler* FEventsHandlers = nullptr;
    std::shared_ptr<const TAppenderAdaptersList> FSnapshot;
    // For the end's hand-over: the adapter whose refused row the handler is being told of,
    // the rows of the batch being dispatched that are not yet, and whether the process is
    // ending on this thread.
    TAppenderAdapter* FReportingFor = nullptr;
    std::vector<std::unique_ptr<TLogItem>>* FBatchRest = nullptr;
    std::size_t FBatchRestFrom = 0;
    bool FEndingHere = false;
};

template <class Refused>
void TAppenderAdapter::QueuePending(Refused&& aRefused) {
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
