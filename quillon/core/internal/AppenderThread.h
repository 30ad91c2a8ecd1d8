#pragma once

// The worker of one appender, its queue, and the pool of spare copies between them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/core/Quillon.h"
#include "quillon/core/internal/FlushMarks.h"
#include "quillon/core/internal/ItemPool.h"
#include "quillon/core/internal/ThreadSafeQueueU.h"
#include "quillon/platform/Thread.h"

namespace quillon {

/// The queue of item copies between the logger thread, its one producer, and one appender's
/// worker: the logger thread puts a batch in with one turn of the lock (TryEnqueueBatch) and
/// waits for room while the worker moves (WaitForRoom).
class TAppenderQueue : public TThreadSafeQueue<TLogItem> {
public:
    /// How long the worker waits for an item at a time: until one comes, or until the
    /// terminate request or the shutdown wakes it, so that an idle worker costs nothing.
    static constexpr std::uint64_t cPopTimeoutMs = platform::INFINITE;

    TAppenderQueue(std::uint64_t aMaxSize, std::uint64_t aPopTimeout)
        : TThreadSafeQueue<TLogItem>(aMaxSize, aPopTimeout, TLockedProducers{}) {}
};

/// The logger thread that the calling thread works for (the logger thread itself, or a worker
/// of one of its appenders), or null on any other thread. A writer asks it to tell a call
/// from inside its own callbacks, which must neither wait for that thread nor block it.
const void* ServedLogger() noexcept;

/// Makes aLogger the calling thread's ServedLogger while it lives.
class TServedLoggerScope {
public:
    explicit TServedLoggerScope(const void* aLogger) noexcept;
    ~TServedLoggerScope();
    TServedLoggerScope(const TServedLoggerScope&) = delete;
    TServedLoggerScope& operator=(const TServedLoggerScope&) = delete;

private:
    const void* FPrevious;
};

/// The worker of one appender: Setup (up to 11 attempts, 1 s apart), then WriteLog for every
/// queued copy in order; after a failed write a pause, with TryToRestart offered every 5 s or
/// so; TearDown as its last act. On a terminate request a running appender first writes what
/// its queue holds; a paused one with rows queued gets one more restart attempt and writes
/// them when it succeeds. An idle worker sleeps until an item or the terminate request comes.
///
/// A row that WriteLog rejects (ELogRowRejected) is handed to the lost-row callback and the
/// appender goes on; a row whose WriteLog raised anything else is handed over too, and the
/// appender pauses.
class TAppenderThread : public platform::TThread {
public:
    enum class TAppenderStatus : std::uint8_t {
        BeforeSetup = 0,
        Running = 1,
        WaitAfterFail = 2,
        ToRestart = 3,
        BeforeTearDown = 4,
    };

    /// Receives each row that did not reach the appender, with the reason.
    using TRowLost = std::function<void(std::unique_ptr<TLogItem>, TLogErrorReason)>;

    /// Written items go back to aPool when there is one; lost rows go to aRowLost when it is
    /// set. aOwner is the logger thread this worker serves (see ServedLogger).
    TAppenderThread(std::shared_ptr<ILogAppender> aLogAppender,
                    std::shared_ptr<TAppenderQueue> aAppenderQueue,
                    std::shared_ptr<TItemPool> aPool = nullptr, TRowLost aRowLost = nullptr,
                    const void* aOwner = nullptr);
    ~TAppenderThread() override;

    bool Failing() const noexcept { return FFailing.load(std::memory_order_acquire); }
    /// The state of the worker loop, as last entered.
    TAppenderStatus Status() const noexcept { return FStatus.load(std::memory_order_acquire); }
    void SetFailing(bool Value) noexcept {
        FFailing.store(Value, std::memory_order_release);
        if (FDone) {
            FDone->Paused.store(Value, std::memory_order_release);
        }
    }
    /// Counts every copy taken off the queue into aProgress once written (or failed); set
    /// before Start.
    void SetProgress(std::shared_ptr<TAppenderProgress> aProgress) noexcept {
        FDone = std::move(aProgress);
    }
    /// Receives each change of the appender's state and each fault it works around: its
    /// kind, the text and what follows the class name on the standard error line.
    using TFaultSink =
        std::function<void(TFaultKind, const std::string& aText, const std::string& aLine)>;
    /// Set before Start.
    void SetFaultReport(TFaultSink aReport) { FFaultReport = std::move(aReport); }
    /// A fault the calling thread's appender works around (TQuillonAppenderBase::ReportFault);
    /// false on a thread that is no worker's, or when there is no sink to take it.
    static bool Notice(std::string_view aText) noexcept;
    /// Why the calling thread's appender could not restart (TQuillonAppenderBase::RestartFailed);
    /// reported as the pause's text once TryToRestart has returned.
    static void NoteRestartFault(std::string_view aText) noexcept;
    /// The calling thread, a worker, ends the process from inside its appender's call (exit
    /// in WriteLog): its owner stops it without waiting and reports what its queue holds.
    static void MarkCurrentEndingProcess() noexcept;
    bool EndsProcess() const noexcept { return FEndsProcess.load(std::memory_order_acquire); }
    /// Whether the worker now waits for a peer to take what it sends (platform::TPeerWait).
    bool WaitsForPeer() const noexcept { return FWaitsForPeer.load(std::memory_order_acquire); }
    /// Grows with every pass of the loop; lets an owner tell a slow worker from a stuck one.
    std::uint64_t Progress() const noexcept { return FProgress.load(std::memory_order_acquire); }
    /// The worker whose run is the calling thread, or null.
    static const TAppenderThread* Current() noexcept;
    /// Counts a step of the calling thread's worker into its Progress (nothing on another
    /// thread). An appender whose one call can take long (a batch that rotates its files many
    /// times on a slow disk) calls it after each write, so that a slow but working output is
    /// not taken for a stuck one and its rows discarded at a release.
    static void NoteProgress() noexcept;
    /// Rows still queued when the run ends are handed to the lost-row callback with
    /// aReason (for an owner that cannot wait for the end of the run). Set before Terminate.
    void HandOverLeftOver(TLogErrorReason aReason) noexcept;
    /// The reason given to rows of a batch that the queue's shutdown left in the worker's
    /// hands (DiscardedAtRelease unless set).
    void SetLeftOverReason(TLogErrorReason aReason) noexcept;

    /// Most rows the worker hands to an appender that writes batches in one WriteLogs call.
    /// A batch's costs (taking it, the lock of the pool, a file's write and its length and
    /// link count) are shared by its rows: with 16 files, 256 rows left 16 rows a write.
    static constexpr std::size_t cBatchRows = 1024;

protected:
    void Execute() override;
    void TerminateRequested() noexcept override;

private:
    /// One WriteLog; false when the appender failed and must pause.
    bool WriteOne(std::unique_ptr<TLogItem>& aLogItem);
    void Lost(std::unique_ptr<TLogItem> aLogItem, TLogErrorReason aReason) noexcept;
    /// Reports aKind with aText when it changes what was reported last (see
    /// TAppenderFaultKind).
    void Fault(TAppenderFaultKind aKind, const std::string& aText) noexcept;
    void CountDone(bool aWritten, std::size_t aRows = 1) noexcept;
    /// Records a failure time (or 0.0 after a restart) in the appender; when the appender
    /// cannot take it, the worker keeps it, so that the pause before the next attempt holds.
    void RecordErrorTime(TDateTime aValue);
    TDateTime LastErrorTime() const;
    /// Whether the appender writes batches (asked once, with an empty batch).
    bool WritesBatches() noexcept;
    /// Takes what the queue holds (up to cBatchRows) and hands it to WriteLogs; false when
    /// the appender failed and must pause.
    bool WriteBatch();

    // Set in the constructor and never changed: read by the worker and its adapter.
    std::shared_ptr<ILogAppender> FLogAppender;
    std::shared_ptr<TAppenderQueue> FAppenderQueue;
    std::shared_ptr<TItemPool> FPool;
    TRowLost FRowLost;
    std::shared_ptr<TAppenderProgress> FDone;
    const void* FOwner;
    platform::TEvent FStopRequested; ///< cuts the worker's pauses short
    // Written by the worker, read by the adapter on the logger thread or a stopping thread.
    std::atomic<bool> FFailing{false};
    std::atomic<std::uint64_t> FProgress{0};
    std::atomic<TAppenderStatus> FStatus{TAppenderStatus::BeforeSetup};
    std::atomic<bool> FHandOverLeftOver{false};
    std::atomic<bool> FEndsProcess{false};
    std::atomic<bool> FWaitsForPeer{false};
    std::atomic<TLogErrorReason> FLeftOverReason{TLogErrorReason::DiscardedAtRelease};
    // The worker's own copy of the last failure time, used when the appender raised instead
    // of recording it.
    bool FOwnErrorTime = false;
    TDateTime FErrorTime = 0;
    // The worker's: what Fault reported last.
    TFaultSink FFaultReport;
    TAppenderFaultKind FFaultState = TAppenderFaultKind::Resumed;
    std::string FFaultText;
    std::string FRejectedText;
    std::string FRestartText; ///< noted during the current TryToRestart
    bool FBatchesKnown = false;
    bool FBatches = false;
    // The worker's own, on cache lines apart from the fields other threads read.
    alignas(64) std::vector<std::unique_ptr<TLogItem>> FBatch;
    std::vector<const TLogItem*> FRows;
};

} // namespace quillon
