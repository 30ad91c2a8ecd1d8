#include "quillon/core/internal/LoggerThread.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include "quillon/core/internal/CrashStack.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"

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

} // namespace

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
    FDispatcher.BeginEnding();
    try {
        // What the handler's caller had still to dispatch: the fatal row, the rest of the
        // batch, then the main queue (shut: later rows are refused as late).
        std::vector<std::unique_ptr<TLogItem>> rest;
        if (std::unique_ptr<TLogItem> first(FFirst.exchange(nullptr)); first) {
            rest.push_back(std::move(first));
        }
        FDispatcher.TakeBatchRest(rest);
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
        if (const auto& adapters = FDispatcher.Adapters()) {
            FDispatcher.HandOver(rest);
            StopAdapters(*adapters, TLogErrorReason::DiscardedAtRelease);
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
        FDispatcher.SetAdapters(nullptr);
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
            FDispatcher.DispatchFirst(); // before the batch it woke
        }
        switch (waited) {
        case wrSignaled:
            FDispatcher.DispatchBatch(batch);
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
                FDispatcher.DispatchFirst();
                FDispatcher.DispatchBatch(batch);
                return;
            }
            break;
        case wrIOCompletion:
            throw EQuillon("Unhandled WaitResult: wrIOCompletition");
        }
    }
}

std::unique_ptr<TLogItem> TLoggerThread::RingItem() {
    if (FRingSpares.empty() && FDispatcher.Adapters()) {
        for (const auto& adapter : *FDispatcher.Adapters()) {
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
        FDispatcher.DispatchFirst(); // a fatal row goes before every row of this round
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
    FDispatcher.DispatchBatch(aBatch);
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
    if (FDispatcher.Adapters() && version == FSnapshotVersion) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders->Monitor);
        FDispatcher.SetAdapters(FSnapshotSource);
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
        FDispatcher.ReportLoss(loss.ClassName, *loss.Item, loss.Reason, action);
    }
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
        if (FDispatcher.Adapters()) {
            for (const auto& adapter : *FDispatcher.Adapters()) {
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
    if (FDispatcher.Adapters()) {
        for (const auto& adapter : *FDispatcher.Adapters()) {
            adapter->Pool().Trim();
        }
    }
}

void TLoggerThread::ReportFault(const TLossReport::TFault& aFault) noexcept {
    const TFaultReport& report = aFault.Report;
    const bool stateChange = report.Kind <= TFaultKind::Resumed;
    bool taken = false;
    if (stateChange && !FDispatcher.Ending() && FDispatcher.EventsHandlers() &&
        FDispatcher.EventsHandlers()->OnAppenderFault) {
        try {
            FDispatcher.EventsHandlers()->OnAppenderFault(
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

} // namespace quillon
