#include "quillon/core/internal/Dispatcher.h"

#include <system_error>
#include <utility>

#include "quillon/platform/Clock.h"
#include "quillon/platform/Prefetch.h"
#include "quillon/platform/TypeName.h"

namespace quillon {

namespace {

/// How often a stopping adapter looks at its worker.
constexpr std::uint32_t cStopPollMs = 100;
/// How long the logger thread waits for room at a time before it looks at the worker again.
constexpr std::uint32_t cRoomWaitMs = 10;
/// How many items ahead of the one it dispatches the logger thread fetches: a miss costs
/// about as long as dispatching a few items, so eight ahead are there in time.
constexpr std::size_t cDispatchAhead = 8;

} // namespace

// ---------------------------------------------------------------------------------------------
// TAppenderAdapter

TAppenderAdapter::TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender,
                                   std::shared_ptr<TLossReport> aLosses, const void* aOwner)
    : FLosses(std::move(aLosses)), FLogAppender(std::move(aAppender)),
      FClassName(platform::ClassName(*FLogAppender)) {
    if (!FLosses) {
        FLosses = std::make_shared<TLossReport>();
        FLosses->Close(); // nobody takes posted rows: count them at once
    }
    FProgress = std::make_shared<TAppenderProgress>(FClassName);
    FPool = std::make_shared<TItemPool>();
    FPending.reserve(cDispatchBatch); // the logger thread's lists never need to grow
    FAppenderQueue = std::make_shared<TAppenderQueue>(DefaultQuillonAppenderQueueSize.load(),
                                                      TAppenderQueue::cPopTimeoutMs);
    // The worker may outlive the adapter (stuck, or removing itself): it holds what it needs.
    TAppenderThread::TRowLost rowLost = [losses = FLosses,
                                         name = FClassName](std::unique_ptr<TLogItem> aItem,
                                                            TLogErrorReason aReason) {
        losses->Post(name, std::move(aItem), aReason);
    };
    FAppenderThread = std::make_shared<TAppenderThread>(FLogAppender, FAppenderQueue, FPool,
                                                        std::move(rowLost), aOwner);
    FAppenderThread->SetProgress(FProgress);
    FAppenderThread->SetFaultReport(
        [losses = FLosses, name = FClassName](TFaultKind aKind, const std::string& aText,
                                              const std::string& aLine) {
            losses->PostFault({{aKind, name, aText, 1}, name + aLine});
        });
    FAppenderThread->SetName("quillon-appendr");
    try {
        FAppenderThread->Start(FAppenderThread);
    } catch (const std::system_error& e) {
        throw EQuillon("Cannot start the worker thread of " + FClassName + ": " + e.what());
    }
}

TAppenderAdapter::~TAppenderAdapter() {
    Stop();
}

bool TAppenderAdapter::EnqueueLog(const TLogItem& aLogItem) {
    std::unique_ptr<TLogItem> copy = FPool->Copy(aLogItem);
    if (!Offer(copy)) {
        return false;
    }
    FProgress->Accepted.fetch_add(1, std::memory_order_release);
    return true;
}

void TAppenderAdapter::AddPending(const TLogItem& aLogItem, std::unique_ptr<TLogItem>* aTake) {
    if (aTake != nullptr) {
        FPending.push_back(std::move(*aTake));
    } else {
        FPending.push_back(FPool->Copy(aLogItem));
    }
}

bool TAppenderAdapter::Offer(std::unique_ptr<TLogItem>& aCopy) {
    if (FAppenderQueue->TryEnqueue(aCopy)) {
        if (!FStuck) {
            FWatching = false; // the next full queue starts a new watch
        }
        FFailsCount = 0;
        return true;
    }
    if (WaitForRoom(aCopy)) {
        FFailsCount = 0;
        return true;
    }
    ++FFailsCount;
    return false;
}

bool TAppenderAdapter::WaitForRoom(std::unique_ptr<TLogItem>& aCopy) {
    using enum TAppenderThread::TAppenderStatus;
    for (;;) {
        const TAppenderThread::TAppenderStatus status = FAppenderThread->Status();
        // A paused worker takes nothing before a restart, which is seconds away.
        if (FAppenderQueue->IsShutDown() || status == WaitAfterFail || status == ToRestart ||
            WorkerStuck()) {
            return false;
        }
        FAppenderQueue->WaitForRoom(cRoomWaitMs);
        if (FAppenderQueue->TryEnqueue(aCopy)) {
            return true;
        }
    }
}

bool TAppenderAdapter::WorkerStuck() {
    const std::uint64_t progress = FAppenderThread->Progress();
    const platform::TMonotonicClock::time_point now = platform::MonotonicNow();
    // The watch starts when the queue is first found full, so time spent idle before a
    // burst does not count against the worker.
    if (!FWatching || progress != FStuckWatch.Progress) {
        FWatching = true;
        FStuck = false;
        FStuckWatch = {progress, now};
        return false;
    }
    FStuck = FStuck || FAppenderThread->WaitsForPeer() ||
             now - FStuckWatch.Since >= std::chrono::milliseconds(StuckAfterMs.load());
    return FStuck;
}

bool TAppenderAdapter::WorkerStalled(TStallWatch& aWatch) {
    if (FStalled.load(std::memory_order_acquire)) {
        return true;
    }
    const std::uint64_t progress = FAppenderThread->Progress();
    const platform::TMonotonicClock::time_point now = platform::MonotonicNow();
    if (progress != aWatch.Progress || aWatch.Since == platform::TMonotonicClock::time_point{}) {
        aWatch = {progress, now};
        return false;
    }
    if (now - aWatch.Since < std::chrono::milliseconds(StallTimeoutMs.load())) {
        return false;
    }
    FStalled.store(true, std::memory_order_release);
    return true;
}

void TAppenderAdapter::HandOverPending(bool aReporting) noexcept {
    // The handler's frame below this one never resumes: its batch is taken over here.
    const std::size_t from = aReporting ? std::min(FPendingAt + 1, FPending.size()) : 0;
    for (std::size_t i = from; i < FPending.size(); ++i) {
        std::unique_ptr<TLogItem>& copy = FPending[i];
        if (!copy) {
            continue;
        }
        bool queued = false;
        try {
            queued = !aReporting && Offer(copy);
        } catch (...) {
            // refused below
        }
        if (queued) {
            FProgress->Accepted.fetch_add(1, std::memory_order_release);
        } else {
            try {
                FLosses->Post(FClassName, std::move(copy), TLogErrorReason::DiscardedAtRelease);
            } catch (...) {
                // no memory to report it
            }
        }
    }
    if (!aReporting) {
        FPending.clear(); // nobody walks it now (the reporting one's is walked below us)
    }
}

void TAppenderAdapter::WatchFromNow() noexcept {
    FWatchProgress.store(FAppenderThread->Progress(), std::memory_order_relaxed);
    const auto since = platform::MonotonicNow().time_since_epoch();
    FWatchSinceNs.store(std::max<std::int64_t>(
                            1, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()),
                        std::memory_order_release);
}

void TAppenderAdapter::MarkRemoved() noexcept {
    FRemoved.store(true, std::memory_order_release);
    FProgress->Gone.store(true, std::memory_order_release);
}

void TAppenderAdapter::RequestStop() noexcept {
    FAppenderQueue->StopBackOff();
    FAppenderThread->Terminate();
}

void TAppenderAdapter::Stop(TLogErrorReason aReason) {
    if (FStopped) {
        return;
    }
    FStopped = true;
    FProgress->Gone.store(true, std::memory_order_release);
    FAppenderThread->SetLeftOverReason(aReason);
    if (TAppenderThread::Current() == FAppenderThread.get()) {
        // Called from inside one of the appender's own calls: waiting would wait for
        // ourselves. The worker writes what is queued once this call returns, then hands
        // over what it could not write and tears the appender down.
        FAppenderThread->HandOverLeftOver(aReason);
        RequestStop();
        return;
    }
    RequestStop();
    // A worker stuck in one call is left to finish on its own (its run keeps the thread, the
    // queue and the appender); taking its queue makes it end as soon as the call returns.
    // The worker object stays with the adapter: the logger thread may still be looking at it.
    // A worker that ends the process from inside its call never returns from it: its queue
    // is taken at once.
    TStallWatch watch;
    if (const std::int64_t since = FWatchSinceNs.load(std::memory_order_acquire); since != 0) {
        watch = {FWatchProgress.load(std::memory_order_relaxed),
                 platform::TMonotonicClock::time_point(
                     std::chrono::duration_cast<platform::TMonotonicClock::duration>(
                         std::chrono::nanoseconds(since)))};
    }
    while (!FAppenderThread->EndsProcess() && !FAppenderThread->WaitFor(cStopPollMs) &&
           !WorkerStalled(watch)) {
    }
    for (std::unique_ptr<TLogItem>& item : FAppenderQueue->ShutDownTaking()) {
        if (item) {
            FLosses->Post(FClassName, std::move(item), aReason);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// TDispatcher

void TDispatcher::DispatchFirst() {
    std::unique_ptr<TLogItem> first(FFirst.exchange(nullptr, std::memory_order_acq_rel));
    if (!first) {
        return;
    }
    // The rows already taken from the main queue for an appender go before it; nothing that
    // still waits in the main queue does.
    std::vector<std::unique_ptr<TLogItem>> one;
    try {
        one.push_back(std::move(first));
    } catch (...) {
        return; // no memory: the row is lost with it
    }
    DispatchBatch(one);
}

void TDispatcher::TakeBatchRest(std::vector<std::unique_ptr<TLogItem>>& aRest) {
    if (FBatchRest != nullptr) {
        for (std::size_t i = FBatchRestFrom; i < FBatchRest->size(); ++i) {
            if ((*FBatchRest)[i]) {
                aRest.push_back(std::move((*FBatchRest)[i]));
            }
        }
    }
}

void TDispatcher::HandOver(const std::vector<std::unique_ptr<TLogItem>>& aRest) {
    if (!FSnapshot) {
        return;
    }
    for (const auto& adapter : *FSnapshot) {
        const bool reporting = adapter.get() == FReportingFor;
        for (const std::unique_ptr<TLogItem>& item : aRest) {
            if (item && !adapter->Removed() && Wants(*adapter, *item)) {
                AddCopy(*adapter, *item);
            }
        }
        // The one whose refused copies were told: the rows after them are reported.
        adapter->HandOverPending(reporting);
    }
}

void TDispatcher::DispatchBatch(std::vector<std::unique_ptr<TLogItem>>& aItems) {
    std::size_t dispatched = 0;
    for (std::size_t i = 0; i < aItems.size(); ++i) {
        // The items were written on the callers' cores: fetched ahead, their reads overlap
        // instead of waiting one after the other.
        if (i + cDispatchAhead < aItems.size() && aItems[i + cDispatchAhead]) {
            platform::Prefetch(aItems[i + cDispatchAhead].get());
        }
        std::unique_ptr<TLogItem>& item = aItems[i];
        if (!item) {
            continue;
        }
        if (FFirst.load(std::memory_order_relaxed) != nullptr) [[unlikely]] {
            DispatchFirst(); // a fatal row does not wait for the rest of this batch
        }
        if (FFlushMarks.Pending()) {
            if (const std::shared_ptr<TFlushTicket> ticket = FFlushMarks.Claim(*item)) {
                FBatchRest = &aItems;
                FBatchRestFrom = i + 1;
                QueuePending(); // the marker counts every row before it as queued
                FBatchRest = nullptr;
                ReachFlush(*ticket);
                continue;
            }
        }
        if (!FSnapshot) {
            continue;
        }
        // Each appender that takes the row gets a copy, except the last, which gets the item.
        TAppenderAdapter* last = nullptr;
        for (const auto& adapter : *FSnapshot) {
            if (adapter->Removed() || !Wants(*adapter, *item)) {
                continue;
            }
            if (last != nullptr) {
                AddCopy(*last, *item);
            }
            last = adapter.get();
        }
        if (last != nullptr) {
            try {
                last->AddPending(*item, &item);
            } catch (...) {
                RejectFor(*last, *item); // no memory for the pending list
            }
        }
        // What a release hands over can be longer than a batch: pending lists stay short.
        if (++dispatched % cDispatchBatch == 0) {
            FBatchRest = &aItems;
            FBatchRestFrom = i + 1;
            QueuePending();
            FBatchRest = nullptr;
        }
    }
    QueuePending();
}

bool TDispatcher::Wants(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    try {
        return aItem.LogType() >= aAdapter.GetLogLevel() && aAdapter.TakesRow(aItem);
    } catch (...) {
        // The appender's level raised: this appender misses this row, the others and the
        // rows after it are still dispatched.
        RejectFor(aAdapter, aItem);
        return false;
    }
}

void TDispatcher::AddCopy(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    try {
        aAdapter.AddPending(aItem, nullptr);
    } catch (...) {
        RejectFor(aAdapter, aItem); // no memory for the copy
    }
}

void TDispatcher::RejectFor(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    TLogErrorAction ignored = TLogErrorAction::SkipNewest;
    ReportLoss(aAdapter.ClassName(), aItem, TLogErrorReason::RowRejected, ignored);
}

void TDispatcher::QueuePending() {
    if (!FSnapshot) {
        return;
    }
    for (const auto& adapter : *FSnapshot) {
        if (!adapter->HasPending()) {
            continue;
        }
        // Without a handler to tell each row, a run of refusals is counted and reported
        // once, so that a refused copy costs no more than a queued one.
        const bool perRow = FEventsHandlers != nullptr && FEventsHandlers->OnAppenderError;
        std::uint64_t refused = 0;
        // The callback says whether it made room in the queue.
        adapter->QueuePending([&](TAppenderAdapter& aAdapter, std::unique_ptr<TLogItem>& aCopy) {
            if (aAdapter.Removed()) {
                return false;
            }
            if (!perRow) {
                ++refused;
                return false;
            }
            TLogErrorAction action = TLogErrorAction::SkipNewest;
            FReportingFor = &aAdapter;
            ReportLoss(aAdapter.ClassName(), *aCopy, TLogErrorReason::QueueFull, action);
            FReportingFor = nullptr;
            aAdapter.Appender()->RowsNotQueued(1);
            if (action == TLogErrorAction::DiscardOlder && aAdapter.Queue().TryDequeue()) {
                aAdapter.Progress()->Done.fetch_add(1, std::memory_order_release);
                aAdapter.Appender()->RowsNotQueued(1);
                return true;
            }
            return false;
        });
        if (refused > 0) {
            try {
                FLosses.Count(adapter->ClassName(), TLogErrorReason::QueueFull, refused);
            } catch (...) {
                // no memory to count them
            }
            adapter->Appender()->RowsNotQueued(refused);
        }
    }
}

void TDispatcher::ReachFlush(TFlushTicket& aTicket) {
    std::vector<std::shared_ptr<TAppenderProgress>> progress;
    if (FSnapshot) {
        for (const auto& adapter : *FSnapshot) {
            progress.push_back(adapter->Progress());
        }
    }
    aTicket.Reach(progress);
}

void TDispatcher::ReportLoss(const std::string& aClassName, const TLogItem& aItem,
                             TLogErrorReason aReason, TLogErrorAction& aAction) {
    // A row that the handler logged itself is not handed back to it: a handler that logs
    // each loss would otherwise feed itself for ever.
    const bool byHandler = aItem.ThreadID() == FOwnThread.load(std::memory_order_relaxed);
    if (!byHandler && !FEndingHere && FEventsHandlers && FEventsHandlers->OnAppenderError) {
        try {
            DoOnAppenderError(aClassName, aItem, aReason, aAction);
            return;
        } catch (...) {
            aAction = TLogErrorAction::SkipNewest; // the report did not get through
        }
    }
    try {
        FLosses.Count(aClassName, aReason);
    } catch (...) {
        // no memory to count it
    }
}

void TDispatcher::DoOnAppenderError(const std::string& FailAppenderClassName,
                                    const TLogItem& aFailedLogItem, TLogErrorReason aReason,
                                    TLogErrorAction& aAction) {
    if (FEventsHandlers && FEventsHandlers->OnAppenderError) {
        FEventsHandlers->OnAppenderError(FailAppenderClassName, aFailedLogItem, aReason, aAction);
    }
}

} // namespace quillon
