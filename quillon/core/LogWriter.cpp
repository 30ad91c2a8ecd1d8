#include "quillon/core/internal/LogWriter.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "quillon/core/internal/CrashStack.h"
#include "quillon/core/internal/RowSinks.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Prefetch.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/ThreadOwned.h"
#include "quillon/platform/TypeName.h"

namespace quillon {

namespace {

constexpr std::string_view cMainQueueFull =
    "Main logs queue is full. Hints: Are there appenders? Are these appenders fast enough "
    "considering the log item production?";
constexpr std::string_view cReleased =
    "The log writer is being released: the message was not queued";
constexpr std::string_view cInherited =
    "The log writer was inherited through fork: it does not run in this process";
/// Whom a row that never reached the main queue missed, in the loss line.
const std::string cAnyAppender = "any appender";

/// The runs of writers inherited through fork: their threads are not in this process, so
/// they are neither waited for nor freed (and stay reachable, not leaks).
struct TInheritedRun {
    std::shared_ptr<TLoggerThread> Run;
    std::shared_ptr<TLoggerThread::TAppenderList> Appenders;
    TInheritedRun* Next = nullptr;
};
std::atomic<TInheritedRun*> gInheritedRuns{nullptr};

} // namespace

// ---------------------------------------------------------------------------------------------
// TCustomLogWriter, TLogWriter

TCustomLogWriter::TCustomLogWriter(TLogType aLogLevel)
    : FLogAppenders(std::make_shared<TLoggerThread::TAppenderList>()),
      FLevels(std::make_shared<TWriterLevels>(aLogLevel)) {
    RegisterRowSink(*this, *this);
}

TCustomLogWriter::TCustomLogWriter(std::vector<std::shared_ptr<ILogAppender>> aLogAppenders,
                                   TLogType aLogLevel)
    : TCustomLogWriter(aLogLevel) {
    FLogAppenders->Items = std::move(aLogAppenders);
    for (const auto& appender : FLogAppenders->Items) {
        if (appender) {
            FLevels->AddAppender(appender);
        }
    }
    PublishAppenders();
}

void TCustomLogWriter::PublishAppenders() {
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    auto list = std::make_unique<const TAppenderVector>(FLogAppenders->Items);
    // Only a child of a fork reads it, and a fork sees either copy whole: the new one is
    // published before the old one goes.
    FPublishedList.store(list.get(), std::memory_order_release);
    FPublished = std::move(list);
}

const TCustomLogWriter::TAppenderVector& TCustomLogWriter::PublishedAppenders() const noexcept {
    static const TAppenderVector none;
    const TAppenderVector* list = FPublishedList.load(std::memory_order_acquire);
    return list != nullptr ? *list : none;
}

void TCustomLogWriter::SetLogLevel(TLogType aLevel) {
    if (Inherited()) {
        // The levels' lock may be held by a thread of the parent; rows here are only
        // counted, so nothing but the level itself is kept.
        FLevels->StoreLevel(aLevel);
        return;
    }
    FLevels->SetLevel(aLevel);
}

const TLevelSlot& TCustomLogWriter::LevelSlot(std::string_view aTag) {
    if (Inherited()) {
        // Every row passes, to be counted as inherited: no slot of the levels' is needed.
        static const TLevelSlot& everyRow = []() -> const TLevelSlot& {
            static TLevelSlot slot;
            slot.Threshold.store(TLogType::Trace, std::memory_order_relaxed);
            return slot;
        }();
        return everyRow;
    }
    return FLevels->SlotFor(aTag);
}

TCustomLogWriter::~TCustomLogWriter() {
    Shutdown();
    ForgetRowSink(*this); // after the drain, whose handlers may still report through it
    if (Inherited()) {
        return; // the registry of this process never knew it
    }
    // The end of the process waits for a release under way until here.
    TWriterRegistry::Instance().Left(this);
}

void TCustomLogWriter::Shutdown() noexcept {
    if (Inherited()) {
        // A child of a fork: the run and the workers stayed in the parent, and a lock they
        // held at the fork stays held here. The parent's files are its own.
        if (FLoggerThread) {
            try {
                // Kept for good, reachable from gInheritedRuns.
                auto* kept = new TInheritedRun{std::move(FLoggerThread), FLogAppenders, // NOLINT
                                               gInheritedRuns.load()};
                while (!gInheritedRuns.compare_exchange_weak(kept->Next, kept)) {
                }
            } catch (...) {
                // No memory: the reference goes, the run's own one still holds it.
                FLoggerThread.reset();
            }
        }
        return;
    }
    if (FLoggerThread && FLoggerThread->ServesCurrentThread()) {
        // Released from inside OnAppenderError or an appender's call: waiting for the run
        // would wait for this very thread. The run dispatches what is queued, stops the
        // appenders and frees itself once this call has returned.
        FLoggerThread->BeginShutdown();
        FLoggerThread.reset();
        return;
    }
    // Dispatches what the main queue holds, has every running appender write its queue and
    // tears every appender down, before the appender list goes.
    if (FLoggerThread) {
        FLoggerThread->BeginShutdown();
        FLoggerThread->WaitFor();
        // A worker left stuck reports to standard error from now on: the handler may hold
        // what the program frees once this release has returned.
        FLoggerThread->Losses().HandlerGone();
    }
    FLoggerThread.reset();
}

void TCustomLogWriter::Initialize(TQuillonEventsHandler* aEventsHandler) {
    if (FLoggerThread) {
        throw EQuillon("The log writer is already initialized");
    }
    if (FRingBytes > 0) {
        FRingSet = std::make_shared<TRingSet>(FRingBytes, FLevels, Serial());
        FSleeping = &FRingSet->Sleeping();
    }
    auto thread = FRingSet ? std::make_shared<TLoggerThread>(FLogAppenders, FRingSet)
                           : std::make_shared<TLoggerThread>(FLogAppenders);
    thread->SetEventsHandlers(aEventsHandler);
    thread->Losses().SetHandler(FOnFault);
    thread->SetName("quillon-logger");
    if (FRingSet) {
        // The logger thread polls the rings itself; the main queue only wakes it.
        thread->SetRingIdlePoll(FIdlePoll);
    } else {
        thread->LogWriterQueue().SetIdlePoll(FIdlePoll); // before the thread starts to take
    }
    // Here rather than in the run, so that a worker thread that the system refuses raises
    // to the caller instead of ending the run unseen.
    thread->BuildAppendersDecorator();
    try {
        thread->Start(thread); // the run holds the thread until it ends
    } catch (const std::system_error& e) {
        throw EQuillon(std::string("Cannot start the logger thread: ") + e.what());
    }
    FLoggerThread = std::move(thread);
}

std::vector<std::string> TCustomLogWriter::GetAppendersClassNames() const {
    const auto names = [](const TAppenderVector& aItems) {
        std::vector<std::string> result;
        result.reserve(aItems.size());
        for (const auto& appender : aItems) {
            result.push_back(platform::ClassName(*appender));
        }
        return result;
    };
    if (Inherited()) {
        return names(PublishedAppenders()); // the monitor may be held by a parent's thread
    }
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    return names(FLogAppenders->Items);
}

std::shared_ptr<ILogAppender> TCustomLogWriter::GetAppenders(int aIndex) const {
    std::unique_lock<std::recursive_mutex> lock(FLogAppenders->Monitor, std::defer_lock);
    if (!Inherited()) {
        lock.lock(); // in a child of a fork it may be held by a parent's thread
    }
    const auto& items = Inherited() ? PublishedAppenders() : FLogAppenders->Items;
    if (aIndex < 0 || static_cast<std::size_t>(aIndex) >= items.size()) {
        throw std::out_of_range("Appender index out of bounds (" + std::to_string(aIndex) +
                                "); appender count: " + std::to_string(items.size()));
    }
    return items[static_cast<std::size_t>(aIndex)];
}

void TCustomLogWriter::AddAppender(std::shared_ptr<ILogAppender> aAppender) {
    if (!aAppender) {
        throw std::invalid_argument("AddAppender: the appender is null");
    }
    if (Inherited()) {
        throw EQuillon(std::string(cInherited));
    }
    // Counted before it receives rows, so that no logger drops a row it wants.
    FLevels->AddAppender(aAppender);
    try {
        if (FLoggerThread) {
            FLoggerThread->AddAppender(aAppender);
        } else {
            std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
            FLogAppenders->Items.push_back(aAppender);
        }
    } catch (...) {
        FLevels->DelAppender(aAppender);
        throw;
    }
    PublishAppenders();
}

void TCustomLogWriter::DelAppender(const std::shared_ptr<ILogAppender>& aAppender) {
    if (Inherited()) {
        throw EQuillon(std::string(cInherited));
    }
    if (FLoggerThread) {
        FLoggerThread->DelAppender(aAppender);
    } else {
        std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
        auto& items = FLogAppenders->Items;
        items.erase(std::remove(items.begin(), items.end(), aAppender), items.end());
    }
    if (aAppender) {
        FLevels->DelAppender(aAppender);
    }
    PublishAppenders();
}

int TCustomLogWriter::AppendersCount() const {
    if (Inherited()) {
        // The monitor may be held by a thread of the parent.
        return static_cast<int>(PublishedAppenders().size());
    }
    std::lock_guard<std::recursive_mutex> lock(FLogAppenders->Monitor);
    return static_cast<int>(FLogAppenders->Items.size());
}

namespace {

/// The calling thread's spare items: items whose rows a writer has written, handed back to
/// be filled by this thread's next rows, so that rows are not made on one thread and freed
/// on another (the allocator's slow path). Taken a handful at a time.
using TSpareItems = std::vector<std::unique_ptr<TLogItem>>;
struct TSpareItemsKey;

TSpareItems& SpareItems() {
    return platform::ThreadOwned<TSpareItemsKey, TSpareItems>();
}

} // namespace

std::unique_ptr<TLogItem> TCustomLogWriter::NewItem(TLogType aType, std::string_view aTag) {
    TSpareItems& spares = SpareItems();
    if (spares.empty()) {
        spares.reserve(TCallerSpares::cHandful);
        return std::make_unique<TLogItem>(aType, std::string(), std::string(aTag), 0.0, 0);
    }
    std::unique_ptr<TLogItem> item = std::move(spares.back());
    spares.pop_back();
    // Spares were last touched by the threads that wrote their rows: fetch them ahead, while
    // this row is made and queued, so that no row waits for its item. The queue fetched
    // each item's first line as it handed the handful over; the spare after next is fetched
    // whole now, and the texts of the next two through their items (reading where a text
    // lives from an item not here yet would stall this row instead).
    const std::size_t left = spares.size();
    if (left >= 1) {
        platform::PrefetchForWrite(spares[left - 1]->FMessage.data());
    }
    if (left >= 2) {
        platform::PrefetchForWrite(spares[left - 2]->FMessage.data());
    }
    if (left >= 2) {
        const auto* bytes = reinterpret_cast<const char*>(spares[left - 2].get());
        platform::PrefetchForWrite(bytes);
        platform::PrefetchForWrite(bytes + sizeof(TLogItem) - 1);
    }
    item->FType = aType;
    item->FMessage.clear(); // keeps its room
    item->FTag.assign(aTag);
    if (item->FExtras) {
        item->FExtras = {}; // most spares carry none: no release then
    }
    return item;
}

void TCustomLogWriter::KeepSpare(std::unique_ptr<TLogItem> aItem) noexcept {
    TSpareItems& spares = SpareItems();
    if (spares.size() < spares.capacity()) {
        spares.push_back(std::move(aItem));
    }
}

namespace {

/// The calling thread's rings, one per writer it has logged into: marked ended when the
/// thread ends, so that the logger thread frees each once it has read it.
struct TThreadRings {
    struct TEntry {
        std::uint64_t Sink;
        std::shared_ptr<TThreadRing> Ring;
    };
    std::vector<TEntry> Entries;
    ~TThreadRings() {
        detail::tRingCache = {};
        for (const TEntry& entry : Entries) {
            entry.Ring->MarkEnded();
        }
    }
};
struct TThreadRingsKey;

/// The rows of aType that go through a Text record: a record header, the tag, the message.
std::uint32_t TextRecordSize(std::string_view aMessage, std::string_view aTag) noexcept {
    return detail::RingRound(sizeof(detail::TRingRecord) + sizeof(detail::TRingText) +
                             aMessage.size() + aTag.size());
}

} // namespace

TThreadRing* TCustomLogWriter::AttachRing() {
    if (!FRingSet || !FLoggerThread || FDrained.load(std::memory_order_acquire) != 0 ||
        Inherited() || FLoggerThread->ServesCurrentThread()) {
        return nullptr; // the writer's own threads write to the main queue, never wait
    }
    TThreadRings& rings = platform::ThreadOwned<TThreadRingsKey, TThreadRings>();
    TThreadRing* found = nullptr;
    // Rings of writers that are gone (closed) leave the list here, not one by one.
    std::erase_if(rings.Entries, [&](const TThreadRings::TEntry& aEntry) {
        if (aEntry.Sink == Serial()) {
            found = aEntry.Ring.get();
            return !aEntry.Ring->Open();
        }
        return !aEntry.Ring->Open();
    });
    if (found == nullptr || !found->Open()) {
        std::shared_ptr<TThreadRing> ring = FRingSet->Attach(platform::CurrentThreadId());
        if (!ring) {
            return nullptr;
        }
        found = ring.get();
        rings.Entries.push_back({Serial(), std::move(ring)});
    }
    EnsureCrashStack();
    found->SetFast(true);
    detail::tRingCache = {Serial(), found};
    return found;
}

IRowSink::TRoom TCustomLogWriter::RoomFor(TThreadRing& aRing, std::uint32_t aSize) {
    WakeLogger(); // a logger thread asleep past a missed wake-up must not be waited for
    if (FFullQueue == TFullQueuePolicy::Drop) {
        aRing.CountDropped();
        return TRoom::Dropped;
    }
    if (aRing.AwaitRoom(aSize, std::chrono::steady_clock::now() + FRoomWaitLimit)) {
        return TRoom::Room;
    }
    if (!aRing.Open()) {
        return TRoom::Closed;
    }
    throw EQuillon(std::string(cMainQueueFull));
}

void TCustomLogWriter::WakeLogger() {
    if (FRingSet->Sleeping().exchange(false, std::memory_order_acq_rel)) {
        FLoggerThread->WakeForRings();
    }
}

bool TCustomLogWriter::PushItem(std::unique_ptr<TLogItem>& aItem) {
    TThreadRing* ring = CurrentRing();
    if (ring == nullptr) {
        return false;
    }
    constexpr std::uint32_t size = detail::RingRound(sizeof(detail::TRingRecord) + sizeof(void*));
    std::uint64_t end = 0;
    std::byte* room = ring->TryReserve(size, end);
    if (room == nullptr) {
        switch (RoomFor(*ring, size)) {
        case TRoom::Room:
            room = ring->TryReserve(size, end);
            break;
        case TRoom::Dropped:
            aItem.reset();
            return true;
        case TRoom::Closed:
            return false;
        }
        if (room == nullptr) {
            return false;
        }
    }
    auto* record = new (room) detail::TRingRecord{}; // NOLINT(cppcoreguidelines-owning-memory)
    record->Size = size;
    record->Kind = detail::TRingKind::Item;
    record->Level = aItem->FType;
    record->Stamp = detail::RingStamp(ring->Counter());
    TLogItem* raw = aItem.release();
    // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is the payload
    std::memcpy(room + sizeof(detail::TRingRecord), &raw, sizeof(TLogItem*));
    ring->Commit(end);
    AfterCommit();
    return true;
}

void TCustomLogWriter::Log(TLogType aType, std::string_view aMessage, std::string_view aTag) {
    if (FRingSet && Admits(aType, aTag)) {
        const std::uint32_t size = TextRecordSize(aMessage, aTag);
        TThreadRing* ring = CurrentRing();
        if (ring != nullptr && size <= ring->MaxRecord()) {
            std::uint64_t end = 0;
            std::byte* room = ring->TryReserve(size, end);
            if (room == nullptr) {
                switch (RoomFor(*ring, size)) {
                case TRoom::Room:
                    room = ring->TryReserve(size, end);
                    break;
                case TRoom::Dropped:
                    return;
                case TRoom::Closed:
                    break;
                }
            }
            if (room != nullptr) {
                // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): a record in the ring's bytes
                auto* record = new (room) detail::TRingRecord{};
                record->Size = size;
                record->Kind = detail::TRingKind::Text;
                record->Level = aType;
                record->Stamp = detail::RingStamp(ring->Counter());
                const detail::TRingText lengths{static_cast<std::uint32_t>(aMessage.size()),
                                                static_cast<std::uint32_t>(aTag.size())};
                std::memcpy(room + sizeof(detail::TRingRecord), &lengths, sizeof lengths);
                char* text =
                    reinterpret_cast<char*>(room + sizeof(detail::TRingRecord) + sizeof lengths);
                std::memcpy(text, aTag.data(), aTag.size());
                std::memcpy(text + aTag.size(), aMessage.data(), aMessage.size());
                ring->Commit(end);
                AfterCommit();
                return;
            }
        }
    }
    if (Admits(aType, aTag)) {
        std::unique_ptr<TLogItem> item = NewItem(aType, aTag);
        item->FMessage.assign(aMessage);
        Submit(std::move(item));
    }
}

void TCustomLogWriter::Submit(std::unique_ptr<TLogItem> aItem) {
    if (!FLoggerThread) {
        throw EQuillon("The log writer is not initialized");
    }
    EnsureCrashStack();
    if (FDrained.load(std::memory_order_acquire) != 0 || Inherited()) [[unlikely]] {
        RefuseLate(std::move(aItem));
        return;
    }
    if (FRingSet && PushItem(aItem)) {
        return; // stamped and numbered from the ring
    }
    aItem->FTimeStamp = FCachedStamp
                            ? platform::CachedNow(aItem->FUtcOffsetSeconds, aItem->FUnixNanos)
                            : platform::StampNow(aItem->FUtcOffsetSeconds, aItem->FUnixNanos);
    aItem->FThreadID = platform::CurrentThreadId();
    TThreadSafeQueue<TLogItem>& queue = FLoggerThread->LogWriterQueue();
    // From the writer's own threads (an appender or the error handler logging through it)
    // a full queue refuses at once: backing off there would hold the very thread that
    // empties it.
    const bool queued = FLoggerThread->ServesCurrentThread() ? queue.TryEnqueue(aItem)
                                                             : EnqueueFromCaller(queue, aItem);
    if (!queued) {
        if (FFullQueue == TFullQueuePolicy::Drop && !queue.IsShutDown() &&
            FDrained.load(std::memory_order_acquire) == 0) {
            ReportDropped(std::move(aItem));
            return;
        }
        if (FDrained.load(std::memory_order_acquire) != 0) {
            RefuseLate(std::move(aItem));
            return;
        }
        KeepSpare(std::move(aItem));
        if (FLoggerThread->ServesCurrentThread()) {
            // An appender or the handler logging: raising would read as its own failure
            // (and pause the appender). The row is counted and reported with the losses.
            FLoggerThread->Losses().Count(cAnyAppender, queue.IsShutDown()
                                                            ? TLogErrorReason::DiscardedAtRelease
                                                            : TLogErrorReason::QueueFull);
            return;
        }
        if (queue.IsShutDown()) {
            throw EQuillon(std::string(cReleased));
        }
        throw EQuillon(std::string(cMainQueueFull));
    }
    FLoggerThread->CallerSpares().TakeHandful(SpareItems());
}

bool TCustomLogWriter::EnqueueFromCaller(TThreadSafeQueue<TLogItem>& aQueue,
                                         std::unique_ptr<TLogItem>& aItem) {
    if (FFullQueue == TFullQueuePolicy::BackOff) {
        return aQueue.Enqueue(aItem, FYield);
    }
    if (FYield) {
        platform::Sleep(0); // the yield the back-off's first attempt makes
    }
    // Waiting callers get the room they were woken for first: without that, callers that
    // keep finding room fill it before the woken ones run, who could then wait wake-up
    // after wake-up (tens of milliseconds) for one row.
    const bool waitForRoom = FFullQueue == TFullQueuePolicy::WaitForRoom;
    if (aQueue.TryEnqueue(aItem, waitForRoom)) {
        return true;
    }
    if (!waitForRoom) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + FRoomWaitLimit;
    bool forWake = true; // the first wait: for the waiters' next wake-up
    for (;;) {
        if (aQueue.IsShutDown() || aQueue.BackOffStopped()) {
            return false;
        }
        if (!aQueue.AwaitRoomUntil(deadline, forWake)) {
            return aQueue.TryEnqueue(aItem); // the last chance, at the bound
        }
        if (aQueue.TryEnqueue(aItem)) {
            return true;
        }
        forWake = false;
    }
}

void TCustomLogWriter::ReportDropped(std::unique_ptr<TLogItem> aItem) noexcept {
    try {
        FLoggerThread->Losses().Post(FClassName, std::move(aItem), TLogErrorReason::MainQueueFull);
    } catch (...) {
        // no memory to report it: the row is gone either way
    }
}

void TCustomLogWriter::SetWriterOptions(const TWriterOptions& aOptions) {
    FYield = aOptions.YieldBeforeEnqueue;
    FFullQueue = aOptions.FullQueue;
    // Within a year, so that the deadline it makes never overflows the clock.
    FRoomWaitLimit = std::clamp(aOptions.RoomWaitLimit, std::chrono::milliseconds(0),
                                std::chrono::milliseconds(std::chrono::hours(24 * 365)));
    // Within a second: a longer window would only keep an idle logger thread awake.
    FIdlePoll = std::clamp(aOptions.IdlePoll, std::chrono::microseconds(0),
                           std::chrono::microseconds(std::chrono::seconds(1)));
    FCachedStamp = aOptions.CachedStamp;
    FOnFault = aOptions.OnFault;
    FRingBytes = 0;
    if (aOptions.ThreadRingBytes > 0) {
        FRingBytes = 4096;
        const std::size_t wanted = std::min<std::size_t>(aOptions.ThreadRingBytes, 1U << 30);
        while (FRingBytes < wanted) {
            FRingBytes *= 2;
        }
    }
    FClassName = platform::ClassName(*this);
}

void TCustomLogWriter::RefuseLate(std::unique_ptr<TLogItem> aItem) const {
    KeepSpare(std::move(aItem));
    if (Inherited()) {
        TWriterRegistry::Instance().InheritedRow();
        return;
    }
    // The process is ending (exit, or a termination signal whose drain is done): a row now
    // cannot be written any more (the appenders are torn down), and raising would turn that
    // end into an abort.
    TWriterRegistry::Instance().LateRow(ServedLogger() != nullptr, &FLoggerThread->Losses());
}

void TCustomLogWriter::RefuseAfterDrain() const {
    throw EQuillon("The log writer has been shut down: the process is ending");
}

void TCustomLogWriter::SubmitFault(const TFaultReport& aReport) noexcept {
    if (!FLoggerThread || Inherited()) {
        return;
    }
    try {
        std::string line =
            aReport.Appender.empty() ? aReport.Text : aReport.Appender + ": " + aReport.Text;
        FLoggerThread->Losses().PostFault({aReport, std::move(line)});
    } catch (...) {
        // no memory for the report: nothing more can be done
    }
}

void SubmitFault(ILogWriter& aWriter, const TFaultReport& aReport) noexcept {
    if (IRowSink* door = RowSinkOf(aWriter)) {
        door->SubmitFault(aReport);
    }
}

void TCustomLogWriter::SetTagLogLevel(std::string_view aTag, TLogType aLevel) {
    if (Inherited()) {
        return; // rows here are only counted; the levels' lock may be a parent thread's
    }
    FLevels->SetTagLevel(aTag, aLevel);
}

void TCustomLogWriter::ApplyLevelSetting(const TLevelSetting& aSetting) {
    if (aSetting.Level) {
        FLevels->SetLevel(*aSetting.Level);
    }
    for (const auto& [tag, level] : aSetting.TagLevels) {
        FLevels->SetTagLevel(tag, level);
    }
}

void TCustomLogWriter::Flush(std::chrono::milliseconds aTimeout) {
    if (Inherited() || FDrained.load(std::memory_order_acquire) != 0) {
        return; // nothing of this process's is queued: its rows were reported instead
    }
    const TClock::time_point deadline = TClock::now() + aTimeout;
    std::shared_ptr<TFlushTicket> ticket = PostFlush(deadline);
    std::string problem;
    if (!AwaitFlush(*ticket, deadline, aTimeout, problem)) {
        throw EQuillon(problem);
    }
}

std::shared_ptr<TFlushTicket> TCustomLogWriter::PostFlush(TClock::time_point aDeadline) {
    if (!FLoggerThread) {
        throw EQuillon("The log writer is not initialized");
    }
    if (FDrained.load(std::memory_order_acquire) != 0) {
        RefuseAfterDrain();
    }
    if (FLoggerThread->ServesCurrentThread()) {
        // The rows before the marker are written by this very thread or wait for it.
        throw EQuillon("Flush: called from one of the writer's own threads");
    }
    auto ticket = std::make_shared<TFlushTicket>();
    TFlushMarks& marks = FLoggerThread->FlushMarks();
    std::unique_ptr<TLogItem> marker = marks.Prepare(ticket);
    auto& queue = FLoggerThread->LogWriterQueue();
    // The queue's own back-off lasts minutes; a flush waits for room only until its deadline.
    while (!queue.TryEnqueue(marker)) {
        if (queue.IsShutDown()) {
            marks.Cancel(ticket);
            throw EQuillon(std::string(cReleased));
        }
        if (TClock::now() >= aDeadline) {
            marks.Cancel(ticket);
            throw EQuillon("Flush: the main logs queue stayed full");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ticket;
}

bool TCustomLogWriter::AwaitFlush(const TFlushTicket& aTicket, TClock::time_point aDeadline,
                                  std::chrono::milliseconds aTimeout, std::string& aProblem) const {
    auto pause = std::chrono::microseconds(50);
    const TAppenderProgress* who = nullptr;
    for (;;) {
        if (aTicket.Reached()) {
            switch (aTicket.State(who)) {
            case TFlushTicket::TState::Written:
                return true;
            case TFlushTicket::TState::Failed:
                aProblem = "Flush: " + who->Name + " failed to write a row";
                return false;
            case TFlushTicket::TState::Waiting:
                break;
            }
        } else if (FDrained.load(std::memory_order_acquire) != 0) {
            aProblem = "Flush: the log writer has been shut down";
            return false;
        }
        if (TClock::now() >= aDeadline) {
            break;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    aProblem = "Flush timed out after " + std::to_string(aTimeout.count()) + " ms: ";
    if (!aTicket.Reached()) {
        aProblem += "the logger thread has not dispatched the rows before it";
    } else if (who->Paused.load(std::memory_order_acquire)) {
        aProblem += who->Name + " is paused after a failed write";
    } else {
        aProblem += who->Name + " has not written every row yet";
    }
    return false;
}

void TCustomLogWriter::BeginDrain(TDrainCause aCause) noexcept {
    std::uint8_t none = 0;
    if (!FDrainBegun.compare_exchange_strong(none, static_cast<std::uint8_t>(aCause),
                                             std::memory_order_acq_rel)) {
        return;
    }
    // Rows that the program's other threads log while a stuck appender is waited for still
    // reach the running appenders: the writer takes them until the rows queued so far are
    // written or the stall time-out is over. A stuck worker's stall counts from here, so
    // that the end is bounded by one time-out, as it would be without the wait.
    if (FLoggerThread && FDrained.load(std::memory_order_acquire) == 0 && !Inherited() &&
        !FLoggerThread->ServesCurrentThread()) {
        FLoggerThread->WatchWorkersFromNow();
        FDrainDeadline =
            TClock::now() +
            std::chrono::milliseconds(TLoggerThread::TAppenderAdapter::StallTimeoutMs.load());
        try {
            FDrainTicket = PostFlush(TClock::now()); // one try: a full queue ends at once
        } catch (...) {
            FDrainTicket.reset();
        }
    }
    if (!FDrainTicket) {
        CloseForDrain(aCause);
    }
}

void TCustomLogWriter::CloseForDrain(TDrainCause aCause) noexcept {
    std::uint8_t running = 0;
    if (!FDrained.compare_exchange_strong(running, static_cast<std::uint8_t>(aCause),
                                          std::memory_order_acq_rel)) {
        return;
    }
    if (FRingSet) {
        FRingSet->CloseAll();
    }
    if (FLoggerThread) {
        FLoggerThread->BeginShutdown();
    }
}

void TCustomLogWriter::FinishDrain() noexcept {
    // From the logger thread itself (the process ended from OnAppenderError) the run cannot
    // be waited for: what it had left to do is done on this thread. From one of its workers
    // (exit in WriteLog) it can: the run does not wait for that worker
    // (TAppenderThread::MarkCurrentEndingProcess), and the other appenders write what was
    // queued before the process ends.
    if (FDrainTicket) {
        std::string problem;
        (void)AwaitFlush(*FDrainTicket, FDrainDeadline, std::chrono::milliseconds(0), problem);
        FDrainTicket.reset();
        CloseForDrain(static_cast<TDrainCause>(FDrainBegun.load(std::memory_order_acquire)));
    }
    if (!FLoggerThread) {
        return;
    }
    if (FLoggerThread->IsCurrentThread()) {
        FLoggerThread->EndOnOwnThread();
        return;
    }
    FLoggerThread->WaitFor();
}

bool TCustomLogWriter::Accepting() const noexcept {
    return FLoggerThread && FDrained.load(std::memory_order_acquire) == 0 &&
           !FLoggerThread->LogWriterQueue().IsShutDown();
}

bool TCustomLogWriter::PutRow(std::unique_ptr<TLogItem>& aItem) noexcept {
    if (!FLoggerThread || FDrained.load(std::memory_order_acquire) != 0) {
        return false;
    }
    try {
        return FLoggerThread->LogWriterQueue().TryEnqueue(aItem);
    } catch (...) {
        return false;
    }
}

bool TCustomLogWriter::EndForCrashedLogger(std::unique_ptr<TLogItem>& aItem,
                                           std::uint32_t aThread) noexcept {
    if (!FLoggerThread || Inherited() || !FLoggerThread->RunsOn(aThread)) {
        return false;
    }
    (void)FLoggerThread->PutFirst(aItem);
    CloseForDrain(TDrainCause::Signal);
    FLoggerThread->EndOnOwnThread();
    return true;
}

bool TCustomLogWriter::PutFirst(std::unique_ptr<TLogItem>& aItem) noexcept {
    if (!FLoggerThread || FDrained.load(std::memory_order_acquire) != 0 ||
        FLoggerThread->LogWriterQueue().IsShutDown()) {
        return false;
    }
    return FLoggerThread->PutFirst(aItem);
}

void TLogWriter::Log(TLogType aType, std::string_view aMessage, TParams aParams,
                     std::string_view aTag) {
    if (HasRings()) {
        // Formatted into the thread's own text, which keeps its room, then copied into the
        // ring: no item and no allocation per row.
        thread_local std::string text;
        text.clear();
        platform::FormatTo(text, aMessage, aParams); // raises at every level, as below
        TCustomLogWriter::Log(aType, text, aTag);
        return;
    }
    std::unique_ptr<TLogItem> item = NewItem(aType, aTag);
    // Formatted before the filter is asked, so that a faulty call raises at every level.
    platform::FormatTo(MessageOf(*item), aMessage, aParams);
    if (!Admits(aType, aTag)) {
        KeepSpare(std::move(item));
        return;
    }
    Submit(std::move(item));
}

void TLogWriter::LogFmt(TLogType aType, std::string_view aMessage, TParams aParams,
                        std::string_view aTag) {
    Log(aType, aMessage, aParams, aTag);
}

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
    TWriterOptions options;
    options.EventsHandler = aEventsHandlers;
    options.LogLevel = aLogLevel;
    return BuildLogWriter(std::move(aAppenders), options);
}

std::shared_ptr<ILogWriter> BuildLogWriter(std::vector<std::shared_ptr<ILogAppender>> aAppenders,
                                           const TWriterOptions& aOptions) {
    platform::ReserveStandardStreams(); // before any thread of the writer opens a descriptor
    for (const auto& appender : aAppenders) {
        if (!appender) {
            throw std::invalid_argument("BuildLogWriter: an appender is null");
        }
    }
    auto writer = std::make_shared<TLogWriter>(std::move(aAppenders), aOptions.LogLevel);
    writer->ApplyLevelSetting(EnvironmentLevelSetting(aOptions.OnFault));
    writer->SetWriterOptions(aOptions);
    writer->Initialize(aOptions.EventsHandler);
    TWriterRegistry::Instance().Join(writer);
    return writer;
}

} // namespace quillon
