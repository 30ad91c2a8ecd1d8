#pragma once

// The logger thread: takes items off the main queue and offers a copy to every appender
// through its adapter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/AppenderThread.h"
#include "quillon/core/internal/ThreadSafeQueueU.h"
#include "quillon/platform/Clock.h"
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

        explicit TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender);
        TAppenderAdapter(const TAppenderAdapter&) = delete;
        TAppenderAdapter& operator=(const TAppenderAdapter&) = delete;
        /// Stop, if it has not been done yet.
        virtual ~TAppenderAdapter();

        TLogType GetLogLevel() const { return FLogAppender->GetLogLevel(); }
        /// Queues a copy of aLogItem; false (and one more in FailsCount) when refused.
        /// Once the writer is being released (the queue's back-off stopped), a full queue
        /// waits only while its worker runs and makes progress.
        bool EnqueueLog(const TLogItem& aLogItem);

        /// Asks the worker to end; it writes what is queued first when it is running.
        void RequestStop() noexcept;
        /// RequestStop, then waits for the worker; what a failing worker left queued is
        /// discarded. A worker stuck in one call is left to end by itself.
        void Stop();

        TAppenderQueue& Queue() noexcept { return *FAppenderQueue; }
        const std::shared_ptr<ILogAppender>& Appender() const noexcept { return FLogAppender; }
        std::uint32_t FailsCount() const noexcept { return FFailsCount; }
        bool Failing() const noexcept { return FAppenderThread->Failing(); }
        /// Set once the adapter has left the adapter list; the logger thread then skips it.
        bool Removed() const noexcept { return FRemoved.load(std::memory_order_acquire); }
        void MarkRemoved() noexcept { FRemoved.store(true, std::memory_order_release); }

    private:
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
        std::shared_ptr<TAppenderThread> FAppenderThread;
        std::shared_ptr<ILogAppender> FLogAppender;
        // The logger thread's (EnqueueLog).
        std::uint32_t FFailsCount = 0;
        // Written by whoever stops the adapter, read by the logger thread.
        std::atomic<bool> FRemoved{false};
        // Published by the first waiter that finds the worker stalled; read by all.
        std::atomic<bool> FStalled{false};
        // The stopping thread's: Stop runs once, on one thread (the adapter has left the
        // list under its monitor, or is being destroyed).
        bool FStopped = false;
    };

    using TAppenderAdaptersList = std::vector<std::shared_ptr<TAppenderAdapter>>;

    /// The appender list that a writer and its logger thread share, with its monitor.
    struct TAppenderList {
        mutable std::recursive_mutex Monitor;
        std::vector<std::shared_ptr<ILogAppender>> Items;
    };

    /// Creates the main queue (DefaultQuillonMainQueueSize, 500 ms pop timeout); the run
    /// begins with Start.
    explicit TLoggerThread(TAppenderList& aAppenders);
    ~TLoggerThread() override;

    void SetEventsHandlers(TQuillonEventsHandler* Value) noexcept { FEventsHandlers = Value; }
    TQuillonEventsHandler* EventsHandlers() const noexcept { return FEventsHandlers; }
    TThreadSafeQueue<TLogItem>& LogWriterQueue() noexcept { return FQueue; }

    void AddAppender(std::shared_ptr<ILogAppender> aAppender);
    void DelAppender(const std::shared_ptr<ILogAppender>& aAppender);
    /// Terminate, and from now on refuse copies that a full appender queue cannot take.
    void BeginShutdown();

protected:
    void Execute() override;

private:
    void BuildAppendersDecorator();
    /// A new adapter, its back-off already stopped when the writer is being released.
    /// Called with the monitor held.
    std::shared_ptr<TAppenderAdapter> MakeAdapter(std::shared_ptr<ILogAppender> aAppender) const;
    void FreeAppendersDecorator();
    /// Makes the adapter list as it now stands the one the logger thread dispatches to.
    /// Called with the monitor held.
    void PublishAdapters();
    static void StopAdapters(const TAppenderAdaptersList& aAdapters);
    void Dispatch(const TLogItem& aItem);
    void OfferTo(TAppenderAdapter& aAdapter, const TLogItem& aItem);
    void DoOnAppenderError(const std::string& FailAppenderClassName, const TLogItem& aFailedLogItem,
                           TLogErrorReason aReason, TLogErrorAction& aAction);

    TThreadSafeQueue<TLogItem> FQueue;
    TAppenderList& FAppenders;
    TQuillonEventsHandler* FEventsHandlers = nullptr;

    // Guarded by FAppenders.Monitor. The logger thread works on a snapshot of the adapter
    // list that it renews when FAdaptersVersion moves.
    TAppenderAdaptersList FAppendersDecorators;
    bool FAdaptersBuilt = false;
    bool FRunEnded = false;
    bool FShuttingDown = false;
    std::shared_ptr<const TAppenderAdaptersList> FSnapshotSource;
    std::atomic<std::uint64_t> FAdaptersVersion{0};
    // The logger thread's own copy of FSnapshotSource, and the version it was taken at.
    std::shared_ptr<const TAppenderAdaptersList> FSnapshot;
    std::uint64_t FSnapshotVersion = 0;
};

} // namespace quillon
