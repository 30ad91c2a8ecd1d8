#include "quillon/core/internal/AppenderThread.h"

#include <cmath>
#include <utility>

#include "quillon/platform/Sleep.h"

namespace quillon {

namespace {

constexpr int cSetupRetries = 10;
constexpr std::uint32_t cSetupPauseMs = 1000;
constexpr std::uint32_t cFailPauseMs = 500;
constexpr std::int64_t cRestartAfterSeconds = 5;

/// Whole seconds between two moments, as the restart cycle counts them.
std::int64_t SecondsBetween(TDateTime aNow, TDateTime aThen) {
    const double ms = std::fabs(aNow - aThen) * 86400000.0;
    return static_cast<std::int64_t>(std::floor(ms + 0.5)) / 1000;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TItemPool

std::unique_ptr<TLogItem> TItemPool::Copy(const TLogItem& aLogItem) {
    if (FTaken.empty()) {
        std::lock_guard<std::mutex> lock(FLock);
        FTaken.swap(FShared);
    }
    if (FTaken.empty()) {
        return aLogItem.Clone();
    }
    std::unique_ptr<TLogItem> spare = std::move(FTaken.back());
    FTaken.pop_back();
    *spare = aLogItem; // the texts reuse the room they have
    return spare;
}

void TItemPool::Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept {
    if (!aLogItem || aLogItem->LogMessage().capacity() > cMaxSpareText ||
        aLogItem->LogTag().capacity() > cMaxSpareText) {
        return;
    }
    try {
        FGiven.push_back(std::move(aLogItem));
    } catch (...) {
        return; // no room to keep it: it goes back to the heap
    }
    if (FGiven.size() < cBatch) {
        return;
    }
    try {
        std::lock_guard<std::mutex> lock(FLock);
        // Room for every spare at once, so that no push_back below can throw.
        FShared.reserve(cMaxSpares);
        while (!FGiven.empty() && FShared.size() < cMaxSpares) {
            FShared.push_back(std::move(FGiven.back()));
            FGiven.pop_back();
        }
    } catch (...) {
        // No room for the list: these go back to the heap.
    }
    FGiven.clear(); // what did not fit, outside the lock
}

std::size_t TItemPool::SpareCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FShared.size() + FTaken.size() + FGiven.size();
}

// ---------------------------------------------------------------------------------------------
// TAppenderThread

TAppenderThread::TAppenderThread(std::shared_ptr<ILogAppender> aLogAppender,
                                 std::shared_ptr<TAppenderQueue> aAppenderQueue,
                                 std::shared_ptr<TItemPool> aPool)
    : FLogAppender(std::move(aLogAppender)), FAppenderQueue(std::move(aAppenderQueue)),
      FPool(std::move(aPool)) {}

TAppenderThread::~TAppenderThread() {
    TerminateAndWait();
}

void TAppenderThread::Execute() {
    using enum TAppenderStatus;
    TAppenderStatus lStatus = BeforeSetup;
    int lSetupFailCount = 0;
    bool lRestarted = false;
    ILogAppender& appender = *FLogAppender;
    TAppenderQueue& queue = *FAppenderQueue;

    // A terminate request ends the loop once the queue is empty, or at once when the queue
    // was shut down (nothing more can come out of it) or the appender is failing.
    while (!Terminated() || (queue.QueueSize() > 0 && !queue.IsShutDown())) {
        if (Terminated() && (lStatus == WaitAfterFail || lStatus == ToRestart)) {
            break;
        }
        // Only this thread writes the count: no locked read-modify-write needed.
        FProgress.store(FProgress.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        try {
            switch (lStatus) {
            case BeforeSetup:
                try {
                    appender.Setup();
                    lStatus = Running;
                } catch (...) {
                    if (lSetupFailCount == cSetupRetries || Terminated()) {
                        lStatus = WaitAfterFail;
                    } else {
                        ++lSetupFailCount;
                        platform::Sleep(cSetupPauseMs);
                    }
                }
                break;
            case Running: {
                std::unique_ptr<TLogItem> lLogItem;
                if (queue.Dequeue(lLogItem) != wrSignaled || !lLogItem) {
                    break;
                }
                try {
                    appender.WriteLog(*lLogItem);
                } catch (...) {
                    SetFailing(true);
                    lStatus = WaitAfterFail;
                    appender.SetLastErrorTimeStamp(platform::Now());
                }
                if (FPool) {
                    FPool->Recycle(std::move(lLogItem));
                }
                break;
            }
            case WaitAfterFail:
                platform::Sleep(cFailPauseMs);
                if (SecondsBetween(platform::Now(), appender.GetLastErrorTimeStamp()) >=
                    cRestartAfterSeconds) {
                    lStatus = ToRestart;
                }
                break;
            case ToRestart:
                lRestarted = false;
                try {
                    appender.TryToRestart(lRestarted);
                    if (lRestarted) {
                        lStatus = Running;
                        appender.SetLastErrorTimeStamp(0.0);
                    } else {
                        appender.SetLastErrorTimeStamp(platform::Now());
                        lStatus = WaitAfterFail;
                    }
                } catch (...) {
                    lRestarted = false;
                }
                SetFailing(!lRestarted);
                break;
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
    appender.TearDown();
}

} // namespace quillon
