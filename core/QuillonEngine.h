#pragma once

// The moving parts behind ILogWriter: appender queues and workers, the logger thread and the
// writer classes. Not part of the installed interface; tests and the library use it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Quillon.h"
#include "core/ThreadSafeQueueU.h"
#include "platform/Thread.h"

namespace quillon {

/// The queue of item copies between the logger thread and one appender's worker.
class TAppenderQueue : public TThreadSafeQueue<TLogItem> {
public:
    using TThreadSafeQueue<TLogItem>::TThreadSafeQueue;
};

/// Spare item copies handed back by one appender's worker for the logger thread to fill
/// again, so that neither side goes through the allocator for every row (a copy freed on
/// another thread than the one that made it is the allocator's slow path). Both sides hand
/// items over in batches. One thread copies, one thread recycles.
class TItemPool {
public:
    static constexpr std::size_t cBatch = 32;
    static constexpr std::size_t cMaxSpares = 1024;
    /// A spare keeps the room its texts had; one that grew past this goes back to the heap.
    static constexpr std::size_t cMaxSpareText = 1024;

    /// A copy of aLogItem, in a spare when there is one.
    std::unique_ptr<TLogItem> Copy(const TLogItem& aLogItem);
    /// Takes an item that is no longer needed.
    void Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept;
    /// Spares held, handed over or not: for tests.
    std::size_t SpareCount() const;

private:
    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TLogItem>> FShared;            ///< under FLock
    std::vector<std::unique_ptr<TLogItem>> FTaken;             ///< the copying thread's
    alignas(64) std::vector<std::unique_ptr<TLogItem>> FGiven; ///< the recycling thread's
};

/// The worker of one appender: Setup (up to 11 attempts, 1 s apart), then WriteLog for every
/// queued copy in order; after a failed write a pause, with TryToRestart offered every 5 s or
/// so; TearDown as its last act. On a terminate request a running appender first writes what
/// its queue holds; a failing one stops at once.
class TAppenderThread : public platform::TThread {
public:
    enum class TAppenderStatus : std::uint8_t {
        BeforeSetup = 0,
        Running = 1,
        WaitAfterFail = 2,
        ToRestart = 3,
        BeforeTearDown = 4,
    };

    /// Written items go back to aPool when there is one.
    TAppenderThread(std::shared_ptr<ILogAppender> aLogAppender,
                    std::shared_ptr<TAppenderQueue> aAppenderQueue,
                    std::shared_ptr<TItemPool> aPool = nullptr);
    ~TAppenderThread() override;

    bool Failing() const noexcept { return FFailing.load(std::memory_order_acquire); }
    /// The state of the worker loop, as last entered.
    TAppenderStatus Status() const noexcept { return FStatus.load(std::memory_order_acquire); }
    void SetFailing(bool Value) noexcept { FFailing.store(Value, std::memory_order_release); }
    /// Grows with every pass of the loop; lets an owner tell a slow worker from a stuck one.
    std::uint64_t Progress() const noexcept { return FProgress.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    std::shared_ptr<ILogAppender> FLogAppender;
    std::shared_ptr<TAppenderQueue> FAppenderQueue;
    std::shared_ptr<TItemPool> FPool;
    std::atomic<bool> FFailing{false};
    std::atomic<std::uint64_t> FProgress{0};
    std::atomic<TAppenderStatus> FStatus{TAppenderStatus::BeforeSetup};
};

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
        bool Failing() const noexcept { return FAppenderThread && FAppenderThread->Failing(); }
        /// Set once the adapter has left the adapter list; the logger thread then skips it.
        bool Removed() const noexcept { return FRemoved.load(std::memory_order_acquire); }
        void MarkRemoved() noexcept { FRemoved.store(true, std::memory_order_release); }

    private:
        /// Called while stopping: true once the worker has made no progress for
        /// StallTimeoutMs; stays true from then on.
        bool WorkerStalled();

        std::shared_ptr<TItemPool> FPool;
        std::shared_ptr<TAppenderQueue> FAppenderQueue;
        std::shared_ptr<TAppenderThread> FAppenderThread;
        std::shared_ptr<ILogAppender> FLogAppender;
        std::uint32_t FFailsCount = 0;
        std::atomic<bool> FRemoved{false};
        // Stall tracking, used by the one thread that stops the adapter or feeds it.
        std::uint64_t FStallProgress = 0;
        std::chrono::steady_clock::time_point FStallSince{};
        bool FStalled = false;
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

/// The writer: appender list, level filter and logger thread.
class TCustomLogWriter : public ILogWriter {
public:
    explicit TCustomLogWriter(TLogType aLogLevel);
    TCustomLogWriter(std::vector<std::shared_ptr<ILogAppender>> aLogAppenders, TLogType aLogLevel);
    ~TCustomLogWriter() override;

    /// Creates the logger thread, gives it the handler and starts it. Called once.
    void Initialize(TQuillonEventsHandler* aEventsHandler);

    std::vector<std::string> GetAppendersClassNames() const override;
    std::shared_ptr<ILogAppender> GetAppenders(int aIndex) const override;
    void AddAppender(std::shared_ptr<ILogAppender> aAppender) override;
    void DelAppender(const std::shared_ptr<ILogAppender>& aAppender) override;
    int AppendersCount() const override;
    void Log(TLogType aType, std::string_view aMessage, std::string_view aTag) override;
    using ILogWriter::Log;

protected:
    /// Log with a message the writer may keep as it is.
    void LogText(TLogType aType, std::string aMessage, std::string_view aTag);

private:
    std::unique_ptr<TLoggerThread::TAppenderList> FLogAppenders;
    std::unique_ptr<TLoggerThread> FLoggerThread;
    TLogType FLogLevel;
};

class TLogWriter final : public TCustomLogWriter {
public:
    using TCustomLogWriter::Log;
    using TCustomLogWriter::TCustomLogWriter;

    void Debug(std::string_view aMessage, std::string_view aTag) override;
    void Debug(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void DebugFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Info(std::string_view aMessage, std::string_view aTag) override;
    void Info(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void InfoFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Warn(std::string_view aMessage, std::string_view aTag) override;
    void Warn(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void WarnFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Error(std::string_view aMessage, std::string_view aTag) override;
    void Error(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void ErrorFmt(std::string_view aMessage, TParams aParams, std::string_view aTag) override;
    void Log(TLogType aType, std::string_view aMessage, TParams aParams,
             std::string_view aTag) override;
    void LogFmt(TLogType aType, std::string_view aMessage, TParams aParams,
                std::string_view aTag) override;
};

} // namespace quillon
