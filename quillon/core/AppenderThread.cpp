#include "quillon/core/internal/AppenderThread.h"

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "quillon/core/internal/CrashStack.h"
#include "quillon/core/internal/Timing.h"
#include "quillon/platform/Calendar.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/Socket.h"

namespace quillon {

namespace {

using timing::cFailPauseMs;
using timing::cRestartAfterSeconds;
using timing::cSetupPauseMs;
using timing::cSetupRetries;

/// Whole seconds between two moments, as the restart cycle counts them.
std::int64_t SecondsBetween(TDateTime aNow, TDateTime aThen) {
    return platform::MillisecondsBetween(aNow, aThen) / 1000;
}

/// The text of the exception being handled; call it inside a catch block.
std::string CurrentExceptionText() noexcept {
    try {
        try {
            throw;
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "an exception that is not a std::exception";
        }
    } catch (...) {
        return {}; // no memory for the text
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ServedLogger

namespace {
thread_local const void* tServedLogger = nullptr;
thread_local TAppenderThread* tCurrentWorker = nullptr;
} // namespace

const void* ServedLogger() noexcept {
    return tServedLogger;
}

TServedLoggerScope::TServedLoggerScope(const void* aLogger) noexcept : FPrevious(tServedLogger) {
    tServedLogger = aLogger;
}

TServedLoggerScope::~TServedLoggerScope() {
    tServedLogger = FPrevious;
}

// ---------------------------------------------------------------------------------------------
// TAppenderThread

TAppenderThread::TAppenderThread(std::shared_ptr<ILogAppender> aLogAppender,
                                 std::shared_ptr<TAppenderQueue> aAppenderQueue,
                                 std::shared_ptr<TItemPool> aPool, TRowLost aRowLost,
                                 const void* aOwner)
    : FLogAppender(std::move(aLogAppender)), FAppenderQueue(std::move(aAppenderQueue)),
      FPool(std::move(aPool)), FRowLost(std::move(aRowLost)), FOwner(aOwner) {
    FBatch.reserve(cBatchRows);
    FRows.reserve(cBatchRows);
}

TAppenderThread::~TAppenderThread() {
    TerminateAndWait();
}

const TAppenderThread* TAppenderThread::Current() noexcept {
    return tCurrentWorker;
}

bool TAppenderThread::Notice(std::string_view aText) noexcept {
    TAppenderThread* worker = tCurrentWorker;
    if (worker == nullptr || !worker->FFaultReport) {
        return false;
    }
    try {
        const std::string text(aText);
        worker->FFaultReport(TFaultKind::Notice, text, ": " + text);
        return true;
    } catch (...) {
        return false; // no memory for the report: the caller writes it itself
    }
}

void TAppenderThread::NoteRestartFault(std::string_view aText) noexcept {
    if (tCurrentWorker != nullptr) {
        try {
            tCurrentWorker->FRestartText.assign(aText);
        } catch (...) {
            // no memory for the text: the pause keeps the text it has
        }
    }
}

void TAppenderThread::MarkCurrentEndingProcess() noexcept {
    if (tCurrentWorker != nullptr) {
        tCurrentWorker->FEndsProcess.store(true, std::memory_order_release);
    }
}

void TAppenderThread::NoteProgress() noexcept {
    if (tCurrentWorker != nullptr) {
        // Only the worker's own thread writes the count (the loop does, and this thread is
        // the loop's), so no locked read-modify-write is needed.
        std::atomic<std::uint64_t>& progress = tCurrentWorker->FProgress;
        progress.store(progress.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
}

void TAppenderThread::HandOverLeftOver(TLogErrorReason aReason) noexcept {
    FLeftOverReason.store(aReason, std::memory_order_release);
    FHandOverLeftOver.store(true, std::memory_order_release);
}

void TAppenderThread::TerminateRequested() noexcept {
    FStopRequested.SetEvent();
    FAppenderQueue->Wake();
}

void TAppenderThread::Lost(std::unique_ptr<TLogItem> aLogItem, TLogErrorReason aReason) noexcept {
    if (!FRowLost || !aLogItem) {
        return;
    }
    try {
        FRowLost(std::move(aLogItem), aReason);
    } catch (...) {
        // no memory to report it: the row is gone either way
    }
}

void TAppenderThread::Fault(TAppenderFaultKind aKind, const std::string& aText) noexcept {
    using enum TAppenderFaultKind;
    try {
        std::string line;
        switch (aKind) {
        case SetupFailed:
            if (FFaultState == SetupFailed) {
                return;
            }
            line = " setup failed: " + aText + "; retrying every " +
                   std::to_string(cSetupPauseMs / 1000) + " s";
            break;
        case Paused:
            if (FFaultState == Paused && aText == FFaultText) {
                return;
            }
            // A worker that is stopping makes one more attempt at most, and only for queued rows.
            line =
                " paused: " + aText +
                (Terminated() ? std::string("; stopping")
                              : "; retrying every " + std::to_string(cRestartAfterSeconds) + " s");
            break;
        case RowRejected:
            if (aText == FRejectedText) {
                return;
            }
            FRejectedText = aText;
            line = " rejected a row: " + aText;
            break;
        case Resumed:
            if (FFaultState == Resumed) {
                return;
            }
            line = " resumed";
            break;
        }
        if (aKind != RowRejected) {
            FFaultState = aKind;
            FFaultText = aText;
        }
        if (FFaultReport) {
            FFaultReport(static_cast<TFaultKind>(aKind), aText, line);
        }
    } catch (...) {
        // no memory for the report: the state still holds, the rows are still counted
    }
}

bool TAppenderThread::WriteOne(std::unique_ptr<TLogItem>& aLogItem) {
    try {
        FLogAppender->WriteLog(*aLogItem);
    } catch (const ELogRowRejected& e) {
        Fault(TAppenderFaultKind::RowRejected, e.what());
        Lost(std::move(aLogItem), TLogErrorReason::RowRejected);
        CountDone(false);
        return true;
    } catch (...) {
        // The appender failed as a whole; this row is lost with the failure.
        Fault(TAppenderFaultKind::Paused, CurrentExceptionText());
        Lost(std::move(aLogItem), TLogErrorReason::RowRejected);
        CountDone(false);
        return false;
    }
    CountDone(true);
    if (FPool) {
        FPool->Recycle(std::move(aLogItem));
    }
    return true;
}

void TAppenderThread::CountDone(bool aWritten, std::size_t aRows) noexcept {
    if (FDone && aRows > 0) {
        if (!aWritten) {
            FDone->Failures.fetch_add(aRows, std::memory_order_release);
        }
        FDone->Done.fetch_add(aRows, std::memory_order_release);
    }
}

void TAppenderThread::RecordErrorTime(TDateTime aValue) {
    FErrorTime = aValue;
    try {
        FLogAppender->SetLastErrorTimeStamp(aValue);
        FOwnErrorTime = false;
    } catch (...) {
        FOwnErrorTime = true;
    }
}

TDateTime TAppenderThread::LastErrorTime() const {
    return FOwnErrorTime ? FErrorTime : FLogAppender->GetLastErrorTimeStamp();
}

bool TAppenderThread::WritesBatches() noexcept {
    try {
        std::size_t written = 0;
        return FLogAppender->WriteLogs({}, written);
    } catch (...) {
        return false;
    }
}

void TAppenderThread::SetLeftOverReason(TLogErrorReason aReason) noexcept {
    FLeftOverReason.store(aReason, std::memory_order_release);
}

bool TAppenderThread::WriteBatch() {
    TAppenderQueue& queue = *FAppenderQueue;
    FBatch.clear();
    if (queue.DequeueBatch(FBatch, cBatchRows) != wrSignaled) {
        return true;
    }
    std::erase_if(FBatch, [](const std::unique_ptr<TLogItem>& aItem) { return !aItem; });
    FRows.clear();
    for (const std::unique_ptr<TLogItem>& item : FBatch) {
        FRows.push_back(item.get());
    }
    const std::span<const TLogItem* const> rows(FRows);
    std::size_t done = 0; // rows handled: written, or lost with an exception
    bool ok = true;
    // The rest follows in the next call, unless the queue was shut down meanwhile: then it
    // goes as what the queue held went.
    while (ok && done < rows.size() && (done == 0 || !queue.IsShutDown())) {
        // The rows behind the one being written still count as queued.
        queue.SetInHand(rows.size() - done - 1);
        std::size_t written = 0;
        try {
            if (!FLogAppender->WriteLogs(rows.subspan(done), written) || written == 0) {
                FLogAppender->WriteLog(*rows[done]); // it must write at least one
                written = 1;
            }
            written = std::min(written, rows.size() - done);
            CountDone(true, written);
            done += written;
            continue;
        } catch (const ELogRowRejected& e) {
            // That row alone is rejected; the appender goes on with the next one.
            Fault(TAppenderFaultKind::RowRejected, e.what());
        } catch (...) {
            // The appender failed as a whole; this row is lost with the failure.
            Fault(TAppenderFaultKind::Paused, CurrentExceptionText());
            ok = false;
        }
        written = std::min(written, rows.size() - done - 1);
        CountDone(true, written);
        done += written;
        Lost(std::move(FBatch[done]), TLogErrorReason::RowRejected);
        CountDone(false);
        ++done;
    }
    queue.SetInHand(0);
    if (FPool) {
        FPool->RecycleBatch(FBatch, done); // one turn of the pool's lock for the whole run
    }
    // Untouched rows go back to the head of the queue, as if never taken.
    if (!queue.PutBack(FBatch, done)) {
        const TLogErrorReason reason = FLeftOverReason.load(std::memory_order_acquire);
        for (std::size_t i = done; i < FBatch.size(); ++i) {
            Lost(std::move(FBatch[i]), reason);
        }
    }
    return ok;
}

void TAppenderThread::Execute() {
    using enum TAppenderStatus;
    const TServedLoggerScope served(FOwner);
    struct TCurrent {
        explicit TCurrent(TAppenderThread* aWorker) noexcept { tCurrentWorker = aWorker; }
        ~TCurrent() { tCurrentWorker = nullptr; }
        TCurrent(const TCurrent&) = delete;
        TCurrent& operator=(const TCurrent&) = delete;
    } current(this);
    platform::tPeerWaitFlag = &FWaitsForPeer; // the thread ends with the run
    TAppenderStatus lStatus = BeforeSetup;
    int lSetupFailCount = 0;
    bool lLastChance = false; // the one restart attempt that a stop gives a paused appender
    ILogAppender& appender = *FLogAppender;
    TAppenderQueue& queue = *FAppenderQueue;

    // A terminate request ends the loop once the queue is empty, or at once when the queue
    // was shut down (nothing more can come out of it).
    while (!Terminated() || (queue.QueueSize() > 0 && !queue.IsShutDown())) {
        if (Terminated() && (lStatus == WaitAfterFail || lStatus == ToRestart)) {
            // Rows are waiting: one more restart attempt, and they are written if it works.
            if (lLastChance) {
                break;
            }
            lLastChance = true;
            lStatus = ToRestart;
        }
        // Only this thread writes the count: no locked read-modify-write needed.
        FProgress.store(FProgress.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        // An appender that runs out of stack still gets its crash handled (the fatal row).
        EnsureCrashStack();
        try {
            switch (lStatus) {
            case BeforeSetup:
                try {
                    appender.Setup();
                    lStatus = Running;
                    Fault(TAppenderFaultKind::Resumed, {});
                } catch (...) {
                    if (lSetupFailCount == cSetupRetries || Terminated()) {
                        Fault(TAppenderFaultKind::Paused, CurrentExceptionText());
                        lStatus = WaitAfterFail;
                    } else {
                        Fault(TAppenderFaultKind::SetupFailed, CurrentExceptionText());
                        ++lSetupFailCount;
                        platform::SleepUnlessSet(cSetupPauseMs, FStopRequested);
                    }
                }
                break;
            case Running: {
                if (!FBatchesKnown) {
                    FBatches = WritesBatches();
                    FBatchesKnown = true;
                }
                bool written = true;
                if (FBatches) {
                    written = WriteBatch();
                } else {
                    std::unique_ptr<TLogItem> lLogItem;
                    if (queue.Dequeue(lLogItem) != wrSignaled || !lLogItem) {
                        break;
                    }
                    written = WriteOne(lLogItem);
                }
                if (!written) {
                    SetFailing(true);
                    lStatus = WaitAfterFail;
                    RecordErrorTime(platform::Now());
                }
                break;
            }
            case WaitAfterFail:
                platform::SleepUnlessSet(cFailPauseMs, FStopRequested);
                if (SecondsBetween(platform::Now(), LastErrorTime()) >= cRestartAfterSeconds) {
                    lStatus = ToRestart;
                }
                break;
            case ToRestart: {
                bool lRestarted = false;
                FRestartText.clear();
                try {
                    appender.TryToRestart(lRestarted);
                    if (!lRestarted && !FRestartText.empty()) {
                        Fault(TAppenderFaultKind::Paused, FRestartText);
                    }
                } catch (...) {
                    lRestarted = false; // a restart that raises failed like one that says so
                    Fault(TAppenderFaultKind::Paused, CurrentExceptionText());
                }
                if (lRestarted) {
                    Fault(TAppenderFaultKind::Resumed, {});
                }
                // Whatever happens from here, the next attempt comes after a pause.
                lStatus = lRestarted ? Running : WaitAfterFail;
                SetFailing(!lRestarted);
                RecordErrorTime(lRestarted ? 0.0 : platform::Now());
                break;
            }
            case BeforeTearDown:
                break;
            }
        } catch (...) {
            // Whatever an appender raises turns into the pause-and-restart cycle above; it
            // never ends the worker.
        }
        FStatus.store(lStatus, std::memory_order_release);
        if (lStatus == BeforeTearDown) {
            break;
        }
    }
    if (FHandOverLeftOver.load(std::memory_order_acquire)) {
        const TLogErrorReason reason = FLeftOverReason.load(std::memory_order_acquire);
        for (auto& item : queue.ShutDownTaking()) {
            Lost(std::move(item), reason);
        }
    }
    appender.TearDown();
}

} // namespace quillon
