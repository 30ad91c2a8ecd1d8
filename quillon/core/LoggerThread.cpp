#include "quillon/core/internal/LoggerThread.h"

#include <algorithm>
#include <utility>

#include "quillon/platform/Clock.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/TypeName.h"

namespace quillon {

namespace {

constexpr std::uint64_t cMainQueuePopTimeoutMs = 500;
constexpr std::uint32_t cStopPollMs = 100;

} // namespace

// ---------------------------------------------------------------------------------------------
// TLoggerThread::TAppenderAdapter

TLoggerThread::TAppenderAdapter::TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender)
    : FLogAppender(std::move(aAppender)) {
    FPool = std::make_shared<TItemPool>();
    FAppenderQueue = std::make_shared<TAppenderQueue>(DefaultQuillonAppenderQueueSize.load(),
                                                      TAppenderQueue::cPopTimeoutMs);
    FAppenderThread = std::make_shared<TAppenderThread>(FLogAppender, FAppenderQueue, FPool);
    FAppenderThread->SetName("quillon-appendr");
    FAppenderThread->Start(FAppenderThread);
}

TLoggerThread::TAppenderAdapter::~TAppenderAdapter() {
    Stop();
}

bool TLoggerThread::TAppenderAdapter::EnqueueLog(const TLogItem& aLogItem) {
    std::unique_ptr<TLogItem> copy = FPool->Copy(aLogItem);
    bool accepted = FAppenderQueue->Enqueue(copy);
    // While the writer is released, a running worker still gets what was logged: wait for
    // room as long as it makes progress, but not for one that is failing or stuck.
    TStallWatch watch;
    while (!accepted && FAppenderQueue->BackOffStopped() && !FAppenderQueue->IsShutDown()) {
        const auto status = FAppenderThread->Status();
        if (status == TAppenderThread::TAppenderStatus::WaitAfterFail ||
            status == TAppenderThread::TAppenderStatus::ToRestart || WorkerStalled(watch)) {
            break;
        }
        platform::Sleep(1);
        accepted = FAppenderQueue->TryEnqueue(copy);
    }
    if (accepted) {
        FFailsCount = 0;
        return true;
    }
    ++FFailsCount;
    return false;
}

bool TLoggerThread::TAppenderAdapter::WorkerStalled(TStallWatch& aWatch) {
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

void TLoggerThread::TAppenderAdapter::RequestStop() noexcept {
    FAppenderQueue->StopBackOff();
    FAppenderThread->Terminate();
}

void TLoggerThread::TAppenderAdapter::Stop() {
    if (FStopped) {
        return;
    }
    FStopped = true;
    RequestStop();
    // A worker stuck in one call is left to finish on its own (its run keeps the thread, the
    // queue and the appender); dropping its queue makes it end as soon as the call returns.
    // The worker object stays with the adapter: the logger thread may still be looking at it.
    TStallWatch watch;
    while (!FAppenderThread->WaitFor(cStopPollMs) && !WorkerStalled(watch)) {
    }
    FAppenderQueue->DoShutDown();
}

// ---------------------------------------------------------------------------------------------
// TLoggerThread

TLoggerThread::TLoggerThread(TAppenderList& aAppenders)
    : FQueue(DefaultQuillonMainQueueSize.load(), cMainQueuePopTimeoutMs), FAppenders(aAppenders) {}

TLoggerThread::~TLoggerThread() {
    BeginShutdown();
    WaitFor();
    // The run has ended, so its adapter list is gone; adapters that AddAppender made after
    // the run (none are made then) or before it began are freed here.
    FreeAppendersDecorator();
}

void TLoggerThread::BeginShutdown() {
    Terminate();
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        FShuttingDown = true;
        for (const auto& adapter : FAppendersDecorators) {
            adapter->Queue().StopBackOff();
        }
    }
    FQueue.Wake();
}

void TLoggerThread::BuildAppendersDecorator() {
    std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
    FAdaptersBuilt = true;
    for (const auto& appender : FAppenders.Items) {
        FAppendersDecorators.push_back(MakeAdapter(appender));
    }
    PublishAdapters();
}

std::shared_ptr<TLoggerThread::TAppenderAdapter>
TLoggerThread::MakeAdapter(std::shared_ptr<ILogAppender> aAppender) const {
    auto adapter = std::make_shared<TAppenderAdapter>(std::move(aAppender));
    // A writer released before its run began still must not back off for minutes.
    if (FShuttingDown) {
        adapter->Queue().StopBackOff();
    }
    return adapter;
}

void TLoggerThread::PublishAdapters() {
    FSnapshotSource = std::make_shared<const TAppenderAdaptersList>(FAppendersDecorators);
    FAdaptersVersion.fetch_add(1, std::memory_order_acq_rel);
}

void TLoggerThread::StopAdapters(const TAppenderAdaptersList& aAdapters) {
    // Ask every worker first, so that they drain their queues side by side.
    for (const auto& adapter : aAdapters) {
        adapter->MarkRemoved();
        adapter->RequestStop();
    }
    for (const auto& adapter : aAdapters) {
        adapter->Stop();
    }
}

void TLoggerThread::FreeAppendersDecorator() {
    TAppenderAdaptersList adapters;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        FRunEnded = true;
        adapters.swap(FAppendersDecorators);
        FSnapshot.reset();
        PublishAdapters();
    }
    StopAdapters(adapters);
}

void TLoggerThread::AddAppender(std::shared_ptr<ILogAppender> aAppender) {
    std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
    FAppenders.Items.push_back(aAppender);
    // Before the run has built its adapters the build takes the new entry along; after the
    // run has ended nothing is dispatched any more.
    if (!FAdaptersBuilt || FRunEnded) {
        return;
    }
    FAppendersDecorators.push_back(MakeAdapter(std::move(aAppender)));
    PublishAdapters();
}

void TLoggerThread::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    TAppenderAdaptersList removed;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        auto& items = FAppenders.Items;
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
        auto& adapters = FAppendersDecorators;
        auto keep = std::stable_partition(adapters.begin(), adapters.end(), [&](const auto& a) {
            return a->Appender() != aAppender;
        });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(adapters.end()));
        adapters.erase(keep, adapters.end());
        if (!removed.empty()) {
            PublishAdapters();
        }
    }
    StopAdapters(removed);
}

void TLoggerThread::Execute() {
    struct FreeOnExit {
        TLoggerThread& Self;
        ~FreeOnExit() { Self.FreeAppendersDecorator(); }
    } freeOnExit{*this};

    BuildAppendersDecorator();
    for (;;) {
        std::unique_ptr<TLogItem> item;
        // Without the count: asking it takes the producers' lock on every item.
        switch (FQueue.Dequeue(item)) {
        case wrSignaled:
            if (item) {
                Dispatch(*item);
            }
            break;
        case wrTimeout:
        case wrAbandoned:
        case wrError:
            if (Terminated()) {
                return;
            }
            break;
        case wrIOCompletion:
            throw EQuillon("Unhandled WaitResult: wrIOCompletition");
        }
    }
}

void TLoggerThread::Dispatch(const TLogItem& aItem) {
    if (!FSnapshot || FAdaptersVersion.load(std::memory_order_acquire) != FSnapshotVersion) {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        FSnapshot = FSnapshotSource;
        FSnapshotVersion = FAdaptersVersion.load(std::memory_order_acquire);
    }
    for (const auto& adapter : *FSnapshot) {
        OfferTo(*adapter, aItem);
    }
}

void TLoggerThread::OfferTo(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    if (aAdapter.Removed()) {
        return;
    }
    try {
        if (aItem.LogType() < aAdapter.GetLogLevel() || aAdapter.EnqueueLog(aItem)) {
            return;
        }
        if (aAdapter.Removed()) {
            return;
        }
        TLogErrorAction action = TLogErrorAction::SkipNewest;
        DoOnAppenderError(platform::ClassName(*aAdapter.Appender()), aItem,
                          TLogErrorReason::QueueFull, action);
        if (action == TLogErrorAction::DiscardOlder) {
            aAdapter.Queue().Dequeue();
        }
    } catch (...) {
        // A failure while offering one item to one appender costs that appender that item;
        // the other appenders and the items after it are still dispatched.
    }
}

void TLoggerThread::DoOnAppenderError(const std::string& FailAppenderClassName,
                                      const TLogItem& aFailedLogItem, TLogErrorReason aReason,
                                      TLogErrorAction& aAction) {
    if (FEventsHandlers && FEventsHandlers->OnAppenderError) {
        FEventsHandlers->OnAppenderError(FailAppenderClassName, aFailedLogItem, aReason, aAction);
    }
}

} // namespace quillon
