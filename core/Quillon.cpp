/*
 * Carries log rows from the callers to the appenders over two stages of queues. A caller's thread
 * makes a TLogItem and puts it into the main queue; the logger thread takes items off it and
 * offers a copy to each adapter, whose own worker thread then calls the appender. The appender
 * list and the adapter list are guarded by one monitor, while dispatching reads a snapshot that is
 * renewed when a version number changes. A writer has to be initialized before a row that passes
 * its level is logged. Destroying it empties the main queue first and then stops the workers.
 * Appenders that derive from the base class here also get their rows rendered, with the time stamp
 * text cached per second.
 */
#include "core/Quillon.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/QuillonEngine.h"
#include "platform/Process.h"
#include "platform/Sleep.h"
#include "platform/TypeName.h"

namespace quillon {

// Both sizes are read when a queue is built, so a change reaches only writers initialized and
// appenders attached afterwards.
std::atomic<std::uint32_t> DefaultQuillonMainQueueSize{50000};
std::atomic<std::uint32_t> DefaultQuillonAppenderQueueSize{50000};

namespace {

constexpr std::string_view cMainQueueFull =
    "Main logs queue is full. Hints: Are there appenders? Are these appenders fast enough "
    "considering the log item production?";
// The logger thread looks at its terminate flag only when a wait ends without an item, so this
// also bounds how late it may notice a request if nothing wakes it.
constexpr std::uint64_t cMainQueuePopTimeoutMs = 500;
constexpr std::uint64_t cAppenderQueuePopTimeoutMs = 10;
// Counts the retries, not the calls: Setup runs up to 11 times with 10 pauses of one second
// between them before the worker moves to the failing state.
constexpr int cSetupRetries = 10;
constexpr std::uint32_t cSetupPauseMs = 1000;
constexpr std::uint32_t cFailPauseMs = 500;
constexpr std::int64_t cRestartAfterSeconds = 5;
constexpr std::uint32_t cStopPollMs = 100;

/// Whole seconds between two moments, as the restart cycle counts them.
std::int64_t SecondsBetween(TDateTime aNow, TDateTime aThen) {
    // The distance is rounded to whole milliseconds before it is cut to seconds, so 4999.6 ms
    // gives 5000 and thus 5, while 4999.4 ms gives 4999 and thus 4. The absolute value keeps the
    // result from going negative when the clock was set back.
    const double ms = std::fabs(aNow - aThen) * 86400000.0;
    return static_cast<std::int64_t>(std::floor(ms + 0.5)) / 1000;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TLogItem

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag)
    : TLogItem(aType, std::move(aMessage), std::move(aTag), platform::Now(),
               platform::CurrentThreadId()) {}

// The texts come in by value and are only moved, so a copy that can fail happens in the caller,
// before this noexcept body.
TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
                   std::uint32_t aThreadID) noexcept
    : FType(aType), FMessage(std::move(aMessage)), FTag(std::move(aTag)), FTimeStamp(aTimeStamp),
      FThreadID(aThreadID) {}

// Passes the stamp and thread id on explicitly; the three-argument constructor would put in the
// present moment and the copying thread instead.
std::unique_ptr<TLogItem> TLogItem::Clone() const {
    return std::make_unique<TLogItem>(FType, FMessage, FTag, FTimeStamp, FThreadID);
}

std::string_view TLogItem::LogTypeAsString() const {
    switch (FType) {
    case TLogType::Debug:
        return "DEBUG";
    case TLogType::Info:
        return "INFO";
    case TLogType::Warning:
        return "WARNING";
    case TLogType::Error:
        return "ERROR";
    }
    // Reached only with a value outside the four enumerators, for example one made by a cast.
    throw EQuillon("Invalid LogType");
}

// ---------------------------------------------------------------------------------------------
// TItemPool

std::unique_ptr<TLogItem> TItemPool::Copy(const TLogItem& aLogItem) {
    // FTaken is used by the copying side alone and needs no lock. Only when it runs dry is the
    // whole shared list swapped in, so one lock pays for many copies.
    if (FTaken.empty()) {
        std::lock_guard<std::mutex> lock(FLock);
        FTaken.swap(FShared);
    }
    // Nothing has been handed back yet, or the other side has not filled a batch, so this copy
    // comes from the heap.
    if (FTaken.empty()) {
        return aLogItem.Clone();
    }
    // The spare leaves the list before it is overwritten; if the assignment throws, it is simply
    // freed and the list holds no null entry.
    std::unique_ptr<TLogItem> spare = std::move(FTaken.back());
    FTaken.pop_back();
    *spare = aLogItem; // the texts reuse the room they have
    return spare;
}

// The worker's half of the pool. Used items gather in FGiven without a lock, and only a full batch
// of cBatch goes over to FShared, where Copy can pick it up. As it is noexcept, a failed
// allocation here costs only the reuse of the items.
void TItemPool::Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept {
    // Tests the capacity, not the length: a short text may sit in a string that once grew large,
    // and keeping it would hold that memory for as long as the pool lives.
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
    // The swap in Copy can leave FShared with storage of another size, so the room is asked for
    // with each batch; when it is already there, the call does nothing.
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

// Runs the appender as a state machine, one step or at most one item per pass: BeforeSetup leads
// to Running, a failed write to WaitAfterFail, then to ToRestart, and from there back to Running
// or to another wait. The appender's calls are made from this one thread, apart from the level and
// class name that the dispatching side reads.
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
        // A failing appender may never come back, so a stop does not wait for it; the rows still
        // in its queue are given up.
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
                    // A stop request ends the retries early; the failing state then makes the next
                    // pass leave the loop.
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
                // A timeout or a signal without an item just starts another pass. That lets an
                // idle worker look at its terminate flag and keeps its progress count moving.
                if (queue.Dequeue(lLogItem) != wrSignaled || !lLogItem) {
                    break;
                }
                try {
                    // A row whose write throws is not tried again: it is recycled below like a
                    // written one, and the worker goes on with the next row after a restart.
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
                // Looked at every 500 ms, so the restart is tried about five seconds after the
                // last error. Rows keep gathering in the queue meanwhile.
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
                        // A refused restart counts as a new error, which puts the next try another
                        // five seconds off.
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
        // Published for EnqueueLog, which runs on the logger thread and must not wait for room
        // behind a failing worker.
        FStatus.store(lStatus, std::memory_order_release);
        if (lStatus == BeforeTearDown) {
            break;
        }
    }
    // Also reached when Setup never succeeded, so an appender's TearDown has to cope with being
    // called without a completed Setup.
    appender.TearDown();
}

// ---------------------------------------------------------------------------------------------
// TLoggerThread::TAppenderAdapter

TLoggerThread::TAppenderAdapter::TAppenderAdapter(std::shared_ptr<ILogAppender> aAppender)
    : FLogAppender(std::move(aAppender)) {
    // Shared by two threads: the logger thread takes copies from the pool and the worker gives
    // them back.
    FPool = std::make_shared<TItemPool>();
    FAppenderQueue = std::make_shared<TAppenderQueue>(DefaultQuillonAppenderQueueSize.load(),
                                                      cAppenderQueuePopTimeoutMs);
    FAppenderThread = std::make_shared<TAppenderThread>(FLogAppender, FAppenderQueue, FPool);
    FAppenderThread->SetName("quillon-appendr");
    // The thread is handed a shared pointer to itself, so a run that outlasts this adapter still
    // has its members.
    FAppenderThread->Start(FAppenderThread);
}

TLoggerThread::TAppenderAdapter::~TAppenderAdapter() {
    Stop();
}

// Offers a copy, since the original goes on to the other adapters. False means that this appender
// does not get the item. In normal running a refusal is reported at once; only after StopBackOff
// does the loop below wait for room.
bool TLoggerThread::TAppenderAdapter::EnqueueLog(const TLogItem& aLogItem) {
    std::unique_ptr<TLogItem> copy = FPool->Copy(aLogItem);
    // A refused Enqueue has to leave the copy in place, because the loop offers the same object
    // again.
    bool accepted = FAppenderQueue->Enqueue(copy);
    // While the writer is released, a running worker still gets what was logged: wait for
    // room as long as it makes progress, but not for one that is failing or stuck.
    while (!accepted && FAppenderQueue->BackOffStopped() && !FAppenderQueue->IsShutDown()) {
        const auto status = FAppenderThread->Status();
        if (status == TAppenderThread::TAppenderStatus::WaitAfterFail ||
            status == TAppenderThread::TAppenderStatus::ToRestart || WorkerStalled()) {
            break;
        }
        platform::Sleep(1);
        accepted = FAppenderQueue->TryEnqueue(copy);
    }
    if (accepted) {
        // Counts refusals in a row, so one accepted item clears it.
        FFailsCount = 0;
        return true;
    }
    ++FFailsCount;
    return false;
}

// Tells whether the worker's progress count has stood still for StallTimeoutMs, measured between
// calls of this method. With a timeout of 1000 ms, calls at 0, 600 and 1000 ms that see the same
// count return false, false and true. The verdict is final: later progress does not take it back.
bool TLoggerThread::TAppenderAdapter::WorkerStalled() {
    using Clock = std::chrono::steady_clock;
    if (FStalled) {
        return true;
    }
    const std::uint64_t progress = FAppenderThread->Progress();
    const Clock::time_point now = Clock::now();
    // The first call only opens the window, as there is no earlier count to compare with; each
    // change of the count opens it anew.
    if (progress != FStallProgress || FStallSince == Clock::time_point{}) {
        FStallProgress = progress;
        FStallSince = now;
        return false;
    }
    FStalled = now - FStallSince >= std::chrono::milliseconds(StallTimeoutMs.load());
    return FStalled;
}

// Asks without waiting, so that several workers can be asked before the first one is waited for.
// After Stop it does nothing.
void TLoggerThread::TAppenderAdapter::RequestStop() noexcept {
    if (FAppenderThread) {
        FAppenderQueue->StopBackOff();
        FAppenderThread->Terminate();
    }
}

void TLoggerThread::TAppenderAdapter::Stop() {
    // The pointer is null once stopped, which makes a second call harmless, such as the one from
    // the destructor.
    if (!FAppenderThread) {
        return;
    }
    RequestStop();
    // A worker stuck in one call is left to finish on its own (its run keeps the thread, the
    // queue and the appender); dropping its queue makes it end as soon as the call returns.
    while (!FAppenderThread->WaitFor(cStopPollMs) && !WorkerStalled()) {
    }
    // Comes after the wait, because the worker leaves its loop as soon as the queue is shut down;
    // done earlier, it would lose the rows a healthy worker was still writing.
    FAppenderQueue->DoShutDown();
    FAppenderThread.reset();
}

// ---------------------------------------------------------------------------------------------
// TLoggerThread

TLoggerThread::TLoggerThread(TAppenderList& aAppenders)
    : FQueue(DefaultQuillonMainQueueSize.load(), cMainQueuePopTimeoutMs), FAppenders(aAppenders) {}

TLoggerThread::~TLoggerThread() {
    BeginShutdown();
    // The run uses the queue and the adapter lists of this object, so it has to end before they
    // are destroyed.
    WaitFor();
    // The run has ended, so its adapter list is gone; adapters that AddAppender made after
    // the run (none are made then) or before it began are freed here.
    FreeAppendersDecorator();
}

// Ends the run without dropping the main queue: the loop leaves only when a wait brings no item.
// The terminate flag is set before the wake-up, otherwise the woken thread could miss it and begin
// another wait.
void TLoggerThread::BeginShutdown() {
    Terminate();
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        // Set under the monitor, so an adapter is either in the list walked here or is made later
        // by MakeAdapter, which reads the flag.
        FShuttingDown = true;
        for (const auto& adapter : FAppendersDecorators) {
            adapter->Queue().StopBackOff();
        }
    }
    FQueue.Wake();
}

void TLoggerThread::BuildAppendersDecorator() {
    std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
    // Set in the same locked step that reads the list. An appender added at the same time is thus
    // either found here or gets its adapter from AddAppender, but not both.
    FAdaptersBuilt = true;
    for (const auto& appender : FAppenders.Items) {
        FAppendersDecorators.push_back(MakeAdapter(appender));
    }
    PublishAdapters();
}

// The caller must hold the monitor, as FShuttingDown is read here. The worker is already running
// when the adapter is returned.
std::shared_ptr<TLoggerThread::TAppenderAdapter>
TLoggerThread::MakeAdapter(std::shared_ptr<ILogAppender> aAppender) const {
    auto adapter = std::make_shared<TAppenderAdapter>(std::move(aAppender));
    // A writer released before its run began still must not back off for minutes.
    if (FShuttingDown) {
        adapter->Queue().StopBackOff();
    }
    return adapter;
}

// The caller must hold the monitor. A new list is made instead of changing the old one, because
// Dispatch may be walking that one without a lock.
void TLoggerThread::PublishAdapters() {
    FSnapshotSource = std::make_shared<const TAppenderAdaptersList>(FAppendersDecorators);
    FAdaptersVersion.fetch_add(1, std::memory_order_acq_rel);
}

// Called after the monitor is released: stopping waits for the workers to empty their queues, and
// holding the lock that long would block Dispatch and whoever reads the appender list.
void TLoggerThread::StopAdapters(const TAppenderAdaptersList& aAdapters) {
    // Ask every worker first, so that they drain their queues side by side.
    for (const auto& adapter : aAdapters) {
        // Dispatch may still hold a snapshot that lists this adapter; the mark makes it pass the
        // adapter by.
        adapter->MarkRemoved();
        adapter->RequestStop();
    }
    for (const auto& adapter : aAdapters) {
        adapter->Stop();
    }
}

// Called at the end of the run and again by the destructor. The second call normally finds an
// empty list and matters when the run never got to its own.
void TLoggerThread::FreeAppendersDecorator() {
    TAppenderAdaptersList adapters;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        FRunEnded = true;
        adapters.swap(FAppendersDecorators);
        // FSnapshot belongs to the logger thread. It may be touched here because the caller is
        // either that thread itself or the destructor after the run has ended. Left in place, it
        // would keep the adapters alive.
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

// Takes out every entry of this appender, even if it was added more than once, and returns after
// its workers have stopped or were found stuck. An unknown appender changes nothing.
void TLoggerThread::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    TAppenderAdaptersList removed;
    {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        auto& items = FAppenders.Items;
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
        auto& adapters = FAppendersDecorators;
        // Keeps the order of the remaining adapters, and so the order of dispatch: removing A from
        // A, B, A, C leaves B, C and moves both A entries to the removed list.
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
    // Declared before the adapters are built, so the workers are stopped however this function is
    // left, by return or by exception.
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
            // Checked only when no item came, so what is still queued is dispatched before the run
            // ends.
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
    // Costs one atomic load per item; the monitor is taken only after the adapter list has
    // changed.
    if (!FSnapshot || FAdaptersVersion.load(std::memory_order_acquire) != FSnapshotVersion) {
        std::lock_guard<std::recursive_mutex> lock(FAppenders.Monitor);
        FSnapshot = FSnapshotSource;
        // Read under the monitor, where list and number change together, so the number kept
        // belongs to the list just taken.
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
        // An item below the appender's level counts as handled: it is neither copied nor reported
        // as an error.
        if (aItem.LogType() < aAdapter.GetLogLevel() || aAdapter.EnqueueLog(aItem)) {
            return;
        }
        // The appender may have been removed during the attempt; a queue refusing rows for that
        // reason is not reported as full.
        if (aAdapter.Removed()) {
            return;
        }
        // Without a handler, or if it leaves this value alone, the new item is dropped. With
        // DiscardOlder one queued item is taken off, which makes room for later rows; the refused
        // item is not offered again.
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
    // Runs on the logger thread, so a slow handler holds up the rows of all appenders. An
    // exception from it ends in OfferTo's catch.
    if (FEventsHandlers && FEventsHandlers->OnAppenderError) {
        FEventsHandlers->OnAppenderError(FailAppenderClassName, aFailedLogItem, aReason, aAction);
    }
}

// ---------------------------------------------------------------------------------------------
// TCustomLogWriter, TLogWriter

TCustomLogWriter::TCustomLogWriter(TLogType aLogLevel)
    : FLogAppenders(std::make_unique<TLoggerThread::TAppenderList>()), FLogLevel(aLogLevel) {}

TCustomLogWriter::TCustomLogWriter(std::vector<std::shared_ptr<ILogAppender>> aLogAppenders,
                                   TLogType aLogLevel)
    : TCustomLogWriter(aLogLevel) {
    // No lock is needed, as the logger thread does not exist before Initialize.
    FLogAppenders->Items = std::move(aLogAppenders);
}

TCustomLogWriter::~TCustomLogWriter() {
    // Dispatches what the main queue holds, has every running appender write its queue and
    // tears every appender down, before the appender list goes.
    FLoggerThread.reset();
}

void TCustomLogWriter::Initialize(TQuillonEventsHandler* aEventsHandler) {
    if (FLoggerThread) {
        throw EQuillon("The log writer is already initialized");
    }
    FLoggerThread = std::make_unique<TLoggerThread>(*FLogAppenders);
    // Set before Start, so the run has the handlers from its first item on.
    FLoggerThread->SetEventsHandlers(aEventsHandler);
    FLoggerThread->SetName("quillon-logger");
    FLoggerThread->Start();
}

std::vector<std::string> TCustomLogWriter::GetAppendersClassNames() const {
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    std::vector<std::string> names;
    names.reserve(FLogAppenders->Items.size());
    for (const auto& appender : FLogAppenders->Items) {
        names.push_back(platform::ClassName(*appender));
    }
    return names;
}

std::shared_ptr<ILogAppender> TCustomLogWriter::GetAppenders(int aIndex) const {
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    const auto& items = FLogAppenders->Items;
    // Valid indexes run from 0 to the count less one; with two appenders, -1 and 2 both throw.
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= items.size()) {
        throw std::out_of_range("Appender index out of bounds (" + std::to_string(aIndex) +
                                "); appender count: " + std::to_string(items.size()));
    }
    return items[static_cast<std::size_t>(aIndex)];
}

void TCustomLogWriter::AddAppender(std::shared_ptr<ILogAppender> aAppender) {
    // Refused here, since the worker would later use the pointer without a check.
    if (!aAppender) {
        throw std::invalid_argument("AddAppender: the appender is null");
    }
    // Once the logger thread exists, it must also make an adapter for the appender. Before that
    // the list alone is enough, as the run builds its adapters from it.
    if (FLoggerThread) {
        FLoggerThread->AddAppender(std::move(aAppender));
    } else {
        std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
        FLogAppenders->Items.push_back(std::move(aAppender));
    }
}

void TCustomLogWriter::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    if (FLoggerThread) {
        FLoggerThread->DelAppender(aAppender);
    } else {
        std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
        auto& items = FLogAppenders->Items;
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
    }
}

int TCustomLogWriter::AppendersCount() const {
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    return static_cast<int>(FLogAppenders->Items.size());
}

void TCustomLogWriter::Log(TLogType aType, std::string_view aMessage, std::string_view aTag) {
    // Checked before the text is copied, so a filtered row costs no allocation here. LogText
    // checks again for callers that reach it directly.
    if (aType >= FLogLevel) {
        LogText(aType, std::string(aMessage), aTag);
    }
}

void TCustomLogWriter::LogText(TLogType aType, std::string aMessage, std::string_view aTag) {
    if (aType < FLogLevel) {
        return;
    }
    if (!FLoggerThread) {
        throw EQuillon("The log writer is not initialized");
    }
    // Made on the caller's thread, so the stamp and thread id are those of the log call and not of
    // the later write.
    auto item = std::make_unique<TLogItem>(aType, std::move(aMessage), std::string(aTag));
    // A refused row is reported to the caller by an exception; full appender queues go to the
    // events handler instead.
    if (!FLoggerThread->LogWriterQueue().Enqueue(item)) {
        throw EQuillon(std::string(cMainQueueFull));
    }
}

void TLogWriter::Log(TLogType aType, std::string_view aMessage, TParams aParams,
                     std::string_view aTag) {
    // The text is formatted before LogText looks at the level, so a filtered row with parameters
    // still pays for its formatting.
    LogText(aType, platform::Format(aMessage, aParams), aTag);
}

void TLogWriter::LogFmt(TLogType aType, std::string_view aMessage, TParams aParams,
                        std::string_view aTag) {
    Log(aType, aMessage, aParams, aTag);
}

// Defines three methods per level: plain text, text with parameters, and the Fmt name for the
// latter. Only the plain one is filtered before any text is built.
#define QUILLON_LEVEL_OPERATIONS(Name, Level)                                                      \
    void TLogWriter::Name(std::string_view aMessage, std::string_view aTag) {                      \
        Log(Level, aMessage, aTag);                                                                \
    }                                                                                              \
    void TLogWriter::Name(std::string_view aMessage, TParams aParams, std::string_view aTag) {     \
        Log(Level, aMessage, aParams, aTag);                                                       \
    }                                                                                              \
    void TLogWriter::Name##Fmt(std::string_view aMessage, TParams aParams,                         \
                               std::string_view aTag) {                                            \
        Log(Level, aMessage, aParams, aTag);                                                       \
    }

QUILLON_LEVEL_OPERATIONS(Debug, TLogType::Debug)
QUILLON_LEVEL_OPERATIONS(Info, TLogType::Info)
QUILLON_LEVEL_OPERATIONS(Warn, TLogType::Warning)
QUILLON_LEVEL_OPERATIONS(Error, TLogType::Error)
#undef QUILLON_LEVEL_OPERATIONS

std::shared_ptr<ILogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> aAppenders,
                                           TQuillonEventsHandler* aEventsHandlers,
                                           TLogType aLogLevel) {
    for (const auto& appender : aAppenders) {
        if (!appender) {
            throw std::invalid_argument("BuildLogWriter: an appender is null");
        }
    }
    auto writer = std::make_shared<TLogWriter>(std::move(aAppenders), aLogLevel);
    // The thread starts only after the writer is fully built, and the null check above comes
    // before either.
    writer->Initialize(aEventsHandlers);
    return writer;
}

// ---------------------------------------------------------------------------------------------
// TQuillonAppenderBase

TFormatSettings GetDefaultFormatSettings() {
    TFormatSettings settings;
    settings.DateSeparator = '-';
    settings.TimeSeparator = ':';
    // NN stands for minutes, as MM is the month. A row's stamp then reads like 2024-03-05
    // 14:07:09:045.
    settings.ShortDateFormat = "YYYY-MM-DD HH:NN:SS:ZZZ";
    settings.ShortTimeFormat = "HH:NN:SS";
    return settings;
}

TQuillonAppenderBase::TQuillonAppenderBase(std::string aLogFormat)
    : FLogFormat(std::move(aLogFormat)) {}

void TQuillonAppenderBase::Setup() {
    FFormatSettings = GetDefaultFormatSettings();
    FDefaultStamp = true;
    // No moment on the cached path gives a negative second, so the first row after Setup is sure
    // to build the prefix.
    FStampSecond = -1;
}

void TQuillonAppenderBase::TryToRestart(bool& Restarted) {
    // An appender that does not override this stays in the failing cycle once a write has thrown.
    Restarted = false;
}

std::string TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp) const {
    std::string text;
    TimeStampText(aTimeStamp, text);
    return text;
}

// Changes the cached second and prefix although it is const, so one appender must not render
// stamps on two threads at once. The negated comparison below also sends a NaN down the full path,
// before it could be cast to an integer.
void TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp, std::string& aText) const {
    constexpr double cMsPerDay = 86400000.0;
    constexpr double cYear10000 = 2958466.0; // 10000-01-01 in days since 1899-12-30
    // The once-a-second text covers the usual range; other moments take the full path.
    if (!FDefaultStamp || !(aTimeStamp >= 0.0) || aTimeStamp >= cYear10000) {
        platform::DateTimeToString(aText, "", aTimeStamp, FFormatSettings);
        return;
    }
    // "YYYY-MM-DD HH:NN:SS:" once a second, then the milliseconds and, except at exact
    // midnight, the space that the empty long time pattern leaves.
    // Split and rounded as DateTimeToString does it: whole days, then the day's milliseconds.
    const auto day = static_cast<std::int64_t>(aTimeStamp);
    // Round half up; the product is never negative here.
    const double dayMsExact = (aTimeStamp - static_cast<double>(day)) * cMsPerDay;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const auto dayMs = static_cast<std::int64_t>(dayMsExact + 0.5);
    // Joined into one count so that rounding carries over: a moment 0.4 ms before midnight rounds
    // to 86,400,000 ms of its day, which becomes second 0 of the next day.
    const std::int64_t ms = day * static_cast<std::int64_t>(cMsPerDay) + dayMs;
    const std::int64_t second = ms / 1000;
    if (second != FStampSecond) {
        // Built from the whole second without its milliseconds, so the prefix does not depend on
        // which row of that second came first.
        const std::int64_t secondDay = second / 86400;
        const double secondOfDay = static_cast<double>(second % 86400);
        FStampPrefix.clear();
        platform::DateTimeToString(FStampPrefix, "YYYY-MM-DD HH:NN:SS:",
                                   static_cast<double>(secondDay) + secondOfDay / 86400.0,
                                   FFormatSettings);
        FStampSecond = second;
    }
    // For 14:07:09.045 the day's part is 50,829,045 ms, which leaves 45 here and the digits 0, 4
    // and 5 below.
    const int milli = static_cast<int>(ms % 1000);
    aText.assign(FStampPrefix);
    aText.push_back(static_cast<char>('0' + milli / 100));
    aText.push_back(static_cast<char>('0' + milli / 10 % 10));
    aText.push_back(static_cast<char>('0' + milli % 10));
    if (ms % static_cast<std::int64_t>(cMsPerDay) != 0) {
        aText.push_back(' ');
    }
}

std::string TQuillonAppenderBase::FormatLog(const TLogItem& aLogItem) {
    // A handler replaces the whole layout: its text is returned as it is, and neither the stamp
    // nor the format is used.
    if (OnLogRow) {
        std::string row;
        OnLogRow(aLogItem, row);
        return row;
    }
    TimeStampText(aLogItem.TimeStamp(), FStampText);
    // The order is fixed by the layouts, which name the values by index: 0 stamp, 1 thread id, 2
    // level, 3 message, 4 tag. Moving an entry would change the rows of existing layouts.
    const TVarRec args[] = {
        FStampText,
        static_cast<std::int32_t>(aLogItem.ThreadID()),
        aLogItem.LogTypeAsString(),
        aLogItem.LogMessage(),
        aLogItem.LogTag(),
    };
    std::string row;
    FLogFormat.FormatTo(row, args);
    return row;
}

} // namespace quillon
