#include "quillon/core/internal/LoggerThread.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "quillon/core/internal/CrashStack.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Prefetch.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/TypeName.h"

namespace quillon {

namespace {

constexpr std::uint64_t cMainQueuePopTimeoutMs = 500;
/// With rings, the logger thread's longest sleep: a caller's wake-up that crossed the
/// logger thread's last look (a window of a few instructions) is late by at most this.
constexpr std::uint64_t cRingsPopTimeoutMs = 100;
/// Rows of the rings taken in one round at most, so that the main queue is looked at often.
constexpr std::size_t cRingRound = 1024;
/// The pause between looks at empty rings while the idle poll lasts.
constexpr std::chrono::microseconds cRingPollPause{50};
/// How often a stopping adapter looks at its worker.
constexpr std::uint32_t cStopPollMs = 100;
/// How long the logger thread waits for room at a time before it looks at the worker again.
constexpr std::uint32_t cRoomWaitMs = 10;
/// How many items ahead of the one it dispatches the logger thread fetches: a miss costs
/// about as long as dispatching a few items, so eight ahead are there in time.
constexpr std::size_t cDispatchAhead = 8;

} // namespace

// ---------------------------------------------------------------------------------------------
// TLoggerThread::TAppenderAdapter

TLoggerThread::TAppenderAdapter::TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender,
                                                  std::shared_ptr<TLossReport> aLosses,
                                                  const void* aOwner)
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

TLoggerThread::TAppenderAdapter::~TAppenderAdapter() {
    Stop();
}

bool TLoggerThread::TAppenderAdapter::EnqueueLog(const TLogItem& aLogItem) {
    std::unique_ptr<TLogItem> copy = FPool->Copy(aLogItem);
    if (!Offer(copy)) {
        return false;
    }
    FProgress->Accepted.fetch_add(1, std::memory_order_release);
    return true;
}

void TLoggerThread::TAppenderAdapter::AddPending(const TLogItem& aLogItem,
                                                 std::unique_ptr<TLogItem>* aTake) {
    if (aTake != nullptr) {
        FPending.push_back(std::move(*aTake));
    } else {
        FPending.push_back(FPool->Copy(aLogItem));
    }
}

bool TLoggerThread::TAppenderAdapter::Offer(std::unique_ptr<TLogItem>& aCopy) {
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

bool TLoggerThread::TAppenderAdapter::WaitForRoom(std::unique_ptr<TLogItem>& aCopy) {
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

bool TLoggerThread::TAppenderAdapter::WorkerStuck() {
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

void TLoggerThread::TAppenderAdapter::HandOverPending(bool aReporting) noexcept {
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

void TLoggerThread::TAppenderAdapter::WatchFromNow() noexcept {
    FWatchProgress.store(FAppenderThread->Progress(), std::memory_order_relaxed);
    const auto since = platform::MonotonicNow().time_since_epoch();
    FWatchSinceNs.store(std::max<std::int64_t>(
                            1, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()),
                        std::memory_order_release);
}

void TLoggerThread::TAppenderAdapter::MarkRemoved() noexcept {
    FRemoved.store(true, std::memory_order_release);
    FProgress->Gone.store(true, std::memory_order_release);
}

void TLoggerThread::TAppenderAdapter::RequestStop() noexcept {
    FAppenderQueue->StopBackOff();
    FAppenderThread->Terminate();
}

void TLoggerThread::TAppenderAdapter::Stop(TLogErrorReason aReason) {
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
// TLoggerThread

TLoggerThread::TLoggerThread(std::shared_ptr<TAppenderList> aAppenders)
    : FQueue(DefaultQuillonMainQueueSize.load(), cMainQueuePopTimeoutMs),
      FAppenders(std::move(aAppenders)) {
    FLosses->SetWake([this] { FQueue.Wake(); });
}

TLoggerThread::TLoggerThread(std::shared_ptr<TAppenderList> aAppenders,
                             std::shared_ptr<TRingSet> aRings)
    : FQueue(DefaultQuillonMainQueueSize.load(),
             aRings ? cRingsPopTimeoutMs : cMainQueuePopTimeoutMs),
      FRings(std::move(aRings)), FAppenders(std::move(aAppenders)) {
    FLosses->SetWake([this] { FQueue.Wake(); });
}

TLoggerThread::~TLoggerThread() {
    BeginShutdown();
    WaitFor();
    // The run has ended, so its adapter list is gone; adapters built before a run that never
    // began are freed here.
    FreeAppendersDecorator();
    std::unique_ptr<TLogItem>(FFirst.exchange(nullptr)); // a fatal row nobody took
}

bool TLoggerThread::PutFirst(std::unique_ptr<TLogItem>& aItem) noexcept {
    TLogItem* none = nullptr;
    if (!aItem || !FFirst.compare_exchange_strong(none, aItem.get(), std::memory_order_acq_rel)) {
        return false;
    }
    static_cast<void>(aItem.release()); // the slot owns it now
    FQueue.Wake();
    return true;
}

void TLoggerThread::EndOnOwnThread() noexcept {
    FEndingHere = true;
    try {
        // What the handler's caller had still to dispatch: the fatal row, the rest of the
        // batch, then the main queue (shut: later rows are refused as late).
        std::vector<std::unique_ptr<TLogItem>> rest;
        if (std::unique_ptr<TLogItem> first(FFirst.exchange(nullptr)); first) {
            rest.push_back(std::move(first));
        }
        if (FBatchRest != nullptr) {
            for (std::size_t i = FBatchRestFrom; i < FBatchRest->size(); ++i) {
                if ((*FBatchRest)[i]) {
                    rest.push_back(std::move((*FBatchRest)[i]));
                }
            }
        }
        for (std::unique_ptr<TLogItem>& item : FQueue.ShutDownTaking()) {
            rest.push_back(std::move(item));
        }
        if (FRings) {
            // What the closed rings still hold, in merge order after the main queue's rows.
            for (;;) {
                std::uint64_t dropped = 0;
                std::optional<std::uint64_t> now;
                const std::size_t taken = FRings->Merge(
                    rest, cRingRound, [this] { return RingItem(); }, dropped, now);
                if (dropped > 0) {
                    FLosses->Count("any appender", TLogErrorReason::MainQueueFull, dropped);
                }
                if (taken == 0) {
                    break;
                }
            }
        }
        if (FSnapshot) {
            for (const auto& adapter : *FSnapshot) {
                const bool reporting = adapter.get() == FReportingFor;
                for (const std::unique_ptr<TLogItem>& item : rest) {
                    if (item && !adapter->Removed() && Wants(*adapter, *item)) {
                        AddCopy(*adapter, *item);
                    }
                }
                // The one whose refused copies were told: the rows after them are reported.
                adapter->HandOverPending(reporting);
            }
            StopAdapters(*FSnapshot, TLogErrorReason::DiscardedAtRelease);
        }
        DeliverPosted();
        FLosses->Close();
    } catch (...) {
        // No memory for the lists: the process ends with what was written.
    }
}

void TLoggerThread::WatchWorkersFromNow() noexcept {
    if (const std::shared_ptr<const TAppenderAdaptersList> adapters = Adapters()) {
        for (const auto& adapter : *adapters) {
            adapter->WatchFromNow();
        }
    }
}

void TLoggerThread::DispatchFirst() {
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

void TLoggerThread::BeginShutdown() {
    Terminate();
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
        FShuttingDown = true;
        for (const auto& adapter : FAppendersDecorators) {
            adapter->Queue().StopBackOff();
        }
    }
    FQueue.Wake();
}

void TLoggerThread::BuildAppendersDecorator() {
    std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
    if (FAdaptersBuilt) {
        return;
    }
    TAppenderAdaptersList built;
    try {
        for (const auto& appender : FAppenders->Items) {
            built.push_back(MakeAdapter(appender));
        }
    } catch (...) {
        StopAdapters(built, TLogErrorReason::DiscardedAtRelease);
        throw;
    }
    FAdaptersBuilt = true;
    FAppendersDecorators = std::move(built);
    PublishAdapters();
}

std::shared_ptr<TLoggerThread::TAppenderAdapter>
TLoggerThread::MakeAdapter(std::shared_ptr<ILogAppender> aAppender) {
    auto adapter = std::make_shared<TAppenderAdapter>(std::move(aAppender), FLosses, this);
    // The worker polls its queue as the logger thread polls the main queue.
    adapter->Queue().SetIdlePoll(FQueue.IdlePoll());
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

void TLoggerThread::StopAdapters(const TAppenderAdaptersList& aAdapters, TLogErrorReason aReason) {
    // Ask every worker first, so that they drain their queues side by side.
    for (const auto& adapter : aAdapters) {
        adapter->MarkRemoved();
        adapter->RequestStop();
    }
    for (const auto& adapter : aAdapters) {
        adapter->Stop(aReason);
    }
}

void TLoggerThread::FreeAppendersDecorator() {
    TAppenderAdaptersList adapters;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
        FRunEnded = true;
        adapters.swap(FAppendersDecorators);
        FSnapshot.reset();
        PublishAdapters();
    }
    {
        std::lock_guard<std::mutex> lock(FSeenLock);
        FSnapshotSeen = std::numeric_limits<std::uint64_t>::max();
    }
    FSeenChanged.notify_all();
    StopAdapters(adapters, TLogErrorReason::DiscardedAtRelease);
    adapters.clear();
    DeliverPosted();
    FLosses->Close();
}

std::shared_ptr<const TLoggerThread::TAppenderAdaptersList> TLoggerThread::Adapters() const {
    std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
    return FSnapshotSource;
}

void TLoggerThread::AddAppender(std::shared_ptr<ILogAppender> aAppender) {
    std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
    // Before the run has built its adapters the build takes the new entry along; after the
    // run has ended nothing is dispatched any more. A worker the system refuses raises
    // here, before the appender is listed.
    if (FAdaptersBuilt && !FRunEnded) {
        FAppendersDecorators.push_back(MakeAdapter(aAppender));
        PublishAdapters();
    }
    FAppenders->Items.push_back(std::move(aAppender));
}

void TLoggerThread::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    TAppenderAdaptersList removed;
    std::uint64_t version = 0;
    bool dispatching = false;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
        auto& items = FAppenders->Items;
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
        auto& adapters = FAppendersDecorators;
        auto keep = std::stable_partition(adapters.begin(), adapters.end(), [&](const auto& a) {
            return a->Appender() != aAppender;
        });
        removed.assign(std::make_move_iterator(keep), std::make_move_iterator(adapters.end()));
        adapters.erase(keep, adapters.end());
        if (removed.empty()) {
            return;
        }
        for (const auto& adapter : removed) {
            adapter->MarkRemoved();
        }
        PublishAdapters();
        version = FAdaptersVersion.load(std::memory_order_acquire);
        dispatching = !FRunEnded;
    }
    // Once the logger thread has let go of its old list, it holds no reference to the
    // removed appender and offers it nothing more. From its own threads it cannot be waited
    // for; it lets go at its next item.
    if (dispatching && !ServesCurrentThread()) {
        AwaitSnapshot(version);
    }
    StopAdapters(removed, TLogErrorReason::DiscardedAtRemoval);
}

void TLoggerThread::AwaitSnapshot(std::uint64_t aVersion) {
    FQueue.Wake();
    std::unique_lock<std::mutex> lock(FSeenLock);
    FSeenChanged.wait_for(lock, std::chrono::milliseconds(TAppenderAdapter::StallTimeoutMs.load()),
                          [&] { return FSnapshotSeen >= aVersion; });
}

void TLoggerThread::Execute() {
    const TServedLoggerScope served(this);
    FOwnThreadId.store(platform::CurrentThreadId(), std::memory_order_relaxed);
    struct FreeOnExit {
        TLoggerThread& Self;
        ~FreeOnExit() { Self.FreeAppendersDecorator(); }
    } freeOnExit{*this};

    BuildAppendersDecorator();
    if (FRings) {
        ExecuteRings();
        return;
    }
    std::vector<std::unique_ptr<TLogItem>> batch;
    for (;;) {
        batch.clear();
        // Rows in the logger thread's hands have left the main queue: they do not hold back
        // callers while they wait for room in an appender's queue.
        const TWaitResult waited = FQueue.DequeueBatch(batch, cDispatchBatch, /*aInHand=*/false);
        EnsureCrashStack(); // a handler running out of stack still gets its crash handled
        Housekeeping();
        if (FFirst.load(std::memory_order_acquire) != nullptr) [[unlikely]] {
            DispatchFirst(); // before the batch it woke
        }
        switch (waited) {
        case wrSignaled:
            DispatchBatch(batch);
            ReturnSpares(batch);
            break;
        case wrTimeout:
        case wrAbandoned:
        case wrError:
            TrimPools(); // idle: what the workers handed back after the last batch
            if (Terminated()) {
                // From now on a Log raises instead of queuing what nobody would take; what
                // slipped in meanwhile is still dispatched.
                std::deque<std::unique_ptr<TLogItem>> late = FQueue.ShutDownTaking();
                batch.assign(std::make_move_iterator(late.begin()),
                             std::make_move_iterator(late.end()));
                DispatchFirst();
                DispatchBatch(batch);
                return;
            }
            break;
        case wrIOCompletion:
            throw EQuillon("Unhandled WaitResult: wrIOCompletition");
        }
    }
}

std::unique_ptr<TLogItem> TLoggerThread::RingItem() {
    if (FRingSpares.empty() && FSnapshot) {
        for (const auto& adapter : *FSnapshot) {
            adapter->Pool().TakeSpares(FRingSpares, cDispatchBatch);
            if (!FRingSpares.empty()) {
                break;
            }
        }
    }
    if (FRingSpares.empty()) {
        return std::make_unique<TLogItem>(TLogType::Debug, std::string(), std::string(), 0.0, 0);
    }
    std::unique_ptr<TLogItem> item = std::move(FRingSpares.back());
    FRingSpares.pop_back();
    return item;
}

bool TLoggerThread::RingRound(std::vector<std::unique_ptr<TLogItem>>& aMain,
                              std::vector<std::unique_ptr<TLogItem>>& aBatch) {
    while (aMain.size() < cDispatchBatch) {
        std::unique_ptr<TLogItem> item = FQueue.TryDequeue();
        if (!item) {
            break;
        }
        aMain.push_back(std::move(item));
    }
    EnsureCrashStack(); // a handler running out of stack still gets its crash handled
    Housekeeping();
    const bool first = FFirst.load(std::memory_order_acquire) != nullptr;
    if (first) [[unlikely]] {
        DispatchFirst(); // a fatal row goes before every row of this round
    }
    // Rows of the main queue first (the fatal rows among them), then the rings' rows, then
    // the flush markers: a marker taken now was queued after every row that its flush must
    // cover was committed, and the merge below, which looks at the rings after the marker
    // was taken, takes them all.
    aBatch.clear();
    std::vector<std::unique_ptr<TLogItem>> markers;
    for (std::unique_ptr<TLogItem>& item : aMain) {
        if (FFlushMarks.Pending() && FFlushMarks.IsMarker(*item)) {
            markers.push_back(std::move(item));
        } else {
            aBatch.push_back(std::move(item));
        }
    }
    const bool fromMain = !aMain.empty();
    aMain.clear();
    std::size_t merged = 0;
    // While markers wait, every merge of this round stops at the first merge's bound: a
    // thread that logs faster than the rounds go cannot keep them full and hold the flush.
    std::optional<std::uint64_t> bound;
    for (;;) {
        std::uint64_t dropped = 0;
        if (markers.empty()) {
            bound.reset();
        }
        const std::size_t taken = FRings->Merge(
            aBatch, cRingRound, [this] { return RingItem(); }, dropped, bound);
        merged += taken;
        if (dropped > 0) {
            FLosses->Count("any appender", TLogErrorReason::MainQueueFull, dropped);
        }
        // An appender added after the look at the list above and before a row that the merge
        // took: the row must reach it, so the list is looked at again after the rings.
        RefreshSnapshot();
        // A flush marker waits until the rings hold nothing from before it: a round takes
        // at most cRingRound rows, so with a marker the rounds go on until one is short.
        const bool more = !markers.empty() && taken == cRingRound;
        if (!more) {
            for (std::unique_ptr<TLogItem>& marker : markers) {
                aBatch.push_back(std::move(marker));
            }
        }
        DispatchRingBatch(aBatch);
        if (!more) {
            break;
        }
    }
    return fromMain || merged > 0;
}

void TLoggerThread::DispatchRingBatch(std::vector<std::unique_ptr<TLogItem>>& aBatch) {
    if (aBatch.empty()) {
        return;
    }
    DispatchBatch(aBatch);
    // What no appender took, and the copies the workers have written, serve the next rows.
    for (std::unique_ptr<TLogItem>& item : aBatch) {
        if (item && FRingSpares.size() < TSpareRule::cMaxSpares && TSpareRule::Keeps(*item)) {
            FRingSpares.push_back(std::move(item));
        }
    }
    aBatch.clear();
    TrimPools();
}

void TLoggerThread::ExecuteRings() {
    std::vector<std::unique_ptr<TLogItem>> main;
    std::vector<std::unique_ptr<TLogItem>> batch;
    main.reserve(cDispatchBatch);
    batch.reserve(cDispatchBatch + cRingRound);
    FRingSpares.reserve(TSpareRule::cMaxSpares);
    auto lastRow = std::chrono::steady_clock::now();
    for (;;) {
        if (RingRound(main, batch)) {
            lastRow = std::chrono::steady_clock::now();
            continue;
        }
        if (Terminated()) {
            break;
        }
        if (std::chrono::steady_clock::now() - lastRow < FRingIdlePoll) {
            std::this_thread::sleep_for(cRingPollPause);
            continue;
        }
        // Asleep until a caller, a flush or a release wakes it (or the pop time-out).
        FRings->SetSleeping(true);
        if (FRings->AnyCommitted()) {
            FRings->SetSleeping(false);
            continue;
        }
        const TWaitResult waited = FQueue.DequeueBatch(main, cDispatchBatch, /*aInHand=*/false);
        FRings->SetSleeping(false);
        if (waited == wrSignaled) {
            lastRow = std::chrono::steady_clock::now();
        }
        TrimPools();
    }
    // The end: from now on rows are refused (the main queue raises, the rings send their
    // callers to the writer's refusal); what came before is dispatched. A caller between its
    // look at its ring and its commit is a few instructions from the commit: the rings are
    // read until a round and one a moment later find nothing.
    FRings->CloseAll();
    std::deque<std::unique_ptr<TLogItem>> late = FQueue.ShutDownTaking();
    main.assign(std::make_move_iterator(late.begin()), std::make_move_iterator(late.end()));
    for (int quiet = 0; quiet < 2;) {
        if (RingRound(main, batch)) {
            quiet = 0;
        } else {
            ++quiet;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void TLoggerThread::Housekeeping() {
    RefreshSnapshot();
    DeliverPosted();
    FLosses->WriteDue();
}

void TLoggerThread::RefreshSnapshot() {
    const std::uint64_t version = FAdaptersVersion.load(std::memory_order_acquire);
    if (FSnapshot && version == FSnapshotVersion) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
        FSnapshot = FSnapshotSource;
        FSnapshotVersion = FAdaptersVersion.load(std::memory_order_acquire);
    }
    {
        std::lock_guard<std::mutex> lock(FSeenLock);
        FSnapshotSeen = std::max(FSnapshotSeen, FSnapshotVersion);
    }
    FSeenChanged.notify_all();
}

void TLoggerThread::DeliverPosted() {
    if (!FLosses->HasPosted()) {
        return;
    }
    // The state an appender is in comes before the rows it cost.
    for (const TLossReport::TFault& fault : FLosses->TakeFaults()) {
        ReportFault(fault);
    }
    for (TLossReport::TLoss& loss : FLosses->TakePosted()) {
        TLogErrorAction action = TLogErrorAction::SkipNewest;
        ReportLoss(loss.ClassName, *loss.Item, loss.Reason, action);
    }
}

void TLoggerThread::ReachFlush(TFlushTicket& aTicket) {
    std::vector<std::shared_ptr<TAppenderProgress>> progress;
    if (FSnapshot) {
        for (const auto& adapter : *FSnapshot) {
            progress.push_back(adapter->Progress());
        }
    }
    aTicket.Reach(progress);
}

void TLoggerThread::DispatchBatch(std::vector<std::unique_ptr<TLogItem>>& aItems) {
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

bool TLoggerThread::Wants(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    try {
        return aItem.LogType() >= aAdapter.GetLogLevel() && aAdapter.TakesRow(aItem);
    } catch (...) {
        // The appender's level raised: this appender misses this row, the others and the
        // rows after it are still dispatched.
        RejectFor(aAdapter, aItem);
        return false;
    }
}

void TLoggerThread::AddCopy(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    try {
        aAdapter.AddPending(aItem, nullptr);
    } catch (...) {
        RejectFor(aAdapter, aItem); // no memory for the copy
    }
}

void TLoggerThread::RejectFor(TAppenderAdapter& aAdapter, const TLogItem& aItem) {
    TLogErrorAction ignored = TLogErrorAction::SkipNewest;
    ReportLoss(aAdapter.ClassName(), aItem, TLogErrorReason::RowRejected, ignored);
}

void TLoggerThread::ReturnSpares(std::vector<std::unique_ptr<TLogItem>>& aBatch) {
    // In handfuls: each hand-over takes the callers' lock.
    std::size_t wanted = FCallerSpares.Wanted();
    if (wanted < TItemPool::cBatch) {
        TrimPools();
        return;
    }
    try {
        FSpares.reserve(TSpareRule::cMaxSpares);
        for (std::unique_ptr<TLogItem>& item : aBatch) {
            if (item && wanted > 0 && TSpareRule::Keeps(*item)) {
                FSpares.push_back(std::move(item));
                --wanted;
            }
        }
        if (FSnapshot) {
            for (const auto& adapter : *FSnapshot) {
                if (wanted == 0) {
                    break;
                }
                const std::size_t before = FSpares.size();
                adapter->Pool().TakeSpares(FSpares, wanted);
                wanted -= FSpares.size() - before;
            }
        }
        FCallerSpares.Give(FSpares);
    } catch (...) {
        // no memory for the lists: the spares go back to the heap
    }
    FSpares.clear();
    TrimPools();
}

void TLoggerThread::TrimPools() noexcept {
    // The workers never free what they wrote; what their pools hold beyond their limit is
    // freed here, a few times per batch of rows rather than on every row.
    if (FSnapshot) {
        for (const auto& adapter : *FSnapshot) {
            adapter->Pool().Trim();
        }
    }
}

void TLoggerThread::QueuePending() {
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
                FLosses->Count(adapter->ClassName(), TLogErrorReason::QueueFull, refused);
            } catch (...) {
                // no memory to count them
            }
            adapter->Appender()->RowsNotQueued(refused);
        }
    }
}

void TLoggerThread::ReportLoss(const std::string& aClassName, const TLogItem& aItem,
                               TLogErrorReason aReason, TLogErrorAction& aAction) {
    // A row that the handler logged itself is not handed back to it: a handler that logs
    // each loss would otherwise feed itself for ever.
    const bool byHandler = aItem.ThreadID() == FOwnThreadId.load(std::memory_order_relaxed);
    if (!byHandler && !FEndingHere && FEventsHandlers && FEventsHandlers->OnAppenderError) {
        try {
            DoOnAppenderError(aClassName, aItem, aReason, aAction);
            return;
        } catch (...) {
            aAction = TLogErrorAction::SkipNewest; // the report did not get through
        }
    }
    try {
        FLosses->Count(aClassName, aReason);
    } catch (...) {
        // no memory to count it
    }
}

void TLoggerThread::ReportFault(const TLossReport::TFault& aFault) noexcept {
    const TFaultReport& report = aFault.Report;
    const bool stateChange = report.Kind <= TFaultKind::Resumed;
    bool taken = false;
    if (stateChange && !FEndingHere && FEventsHandlers && FEventsHandlers->OnAppenderFault) {
        try {
            FEventsHandlers->OnAppenderFault(
                report.Appender, static_cast<TAppenderFaultKind>(report.Kind), report.Text);
            taken = true;
        } catch (...) {
            // the report did not get through: it goes on to the channel
        }
    }
    if (!taken || FLosses->HasHandler()) {
        FLosses->Deliver(aFault);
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
