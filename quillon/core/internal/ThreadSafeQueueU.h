#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "quillon/core/internal/Assert.h"
#include "quillon/platform/Event.h"
#include "quillon/platform/Prefetch.h"
#include "quillon/platform/Sleep.h"
#include "quillon/platform/SpinMutex.h"

namespace quillon {

using platform::TWaitResult;
using platform::wrAbandoned;
using platform::wrError;
using platform::wrIOCompletion;
using platform::wrSignaled;
using platform::wrTimeout;

/// A bounded FIFO of owned items between producer threads and one consumer.
///
/// A producer that finds the queue full backs off: 20 attempts, sleeping 10 * k^3 ms before
/// attempt k (0, 10, 80, ... 68590 ms: 361 s in all), then gives up and keeps its item.
/// A consumer waits up to PopTimeout for the queue's manual-reset event, which every
/// successful Enqueue sets and only a Dequeue that finds the queue empty resets, so no
/// signal is lost. Shutting the queue down destroys what it holds.
///
/// How it is built (the Architecture section of the docs draws an item's way through it):
///
///   producers --locked---> fQueue (vector, under fCriticalSection) --swap---+
///             --ring-----> fRing (MaxSize slots, one CAS a push) --drain---+--> fTaken
///                                                                           |
///   consumer <-- Dequeue: one item / DequeueBatch: many, one turn of the locks
///
/// - The consumer serves its items from fTaken, which it fills with everything queued at
///   once, so that producers and consumer share a lock once per batch, not once per item.
/// - The count that MaxSize bounds is what producers queued, plus what waits in fTaken, plus
///   what a consumer took in a batch and still holds (fInHand, SetInHand): items count as
///   queued until the consumer is done with them, as they would had they stayed in place.
///   Locked: fQueue.size() + fTakenCount + fInHand. LockFree: fTail - fLeft + fInHand
///   (tickets claimed minus items that left the consumer's side).
/// - Room: the logger thread, the one producer of an appender queue, waits in WaitForRoom;
///   callers of a main queue, any number of them, in AwaitRoomUntil.
///
/// Invariants (checked by QUILLON_ASSERT in builds without NDEBUG):
/// - Lock order: fTakenLock, then fCallersRoomLock, then fCriticalSection (the spin lock is
///   always the innermost), never the other way round. No lock is held across a sleep or a
///   wait, but for fCallersRoomLock, which the condition variable lets go while it waits.
/// - Whenever fTakenLock is free, fTakenCount == fTaken.size().
/// - Locked: under fCriticalSection, fQueue is empty or the event is set (fEventReset false);
///   fTakenCount <= fTakenAtSwap, so HasRoom's quick test never says "room" wrongly.
/// - LockFree: fLeft <= fHead <= fTail: an item leaves only after it was drained, and the
///   consumer never drains a ticket nobody claimed. Hence a producer's claimed slot is free
///   (its Seq is 0): the ticket one lap earlier, below fLeft, has been drained.
/// - LockFree: fRoomEnd is fLeft + MaxSize - fInHand as the consumer last changed either,
///   and a push claims only tickets below it: never more than MaxSize past fLeft.
/// - A shut-down queue stays shut down; only a producer that passed its first look before
///   the shutdown can still leave an item in it, which the next shutdown hands over.
/// - Only the consumer resets the event, and only after a last look found nothing queued
///   (ResetUnlessPushed); a consumer watching or polling an empty queue (SetIdlePoll) has
///   the event set, so that producers wake nobody then.
/// - Behind waiters (TryEnqueue's aBehindWaiters): while a caller waits in AwaitRoomUntil,
///   such a push leaves the last RoomWakeSlots() slots free; the woken callers' own pushes
///   take them.
template <class T>
class TThreadSafeQueue {
public:
    /// The back-off's attempts: with 10 * k^3 ms before attempt k, 20 attempts hold a caller
    /// for 361 s before the queue refuses.
    static constexpr std::uint8_t cRetryCount = 20;

    /// The ring is allocated whole when the queue is made, 16 bytes a slot: up to 16 MB. A
    /// larger MaxSize keeps the locked vector, which grows only as far as it is used.
    static constexpr std::uint64_t cMaxRingSlots = std::uint64_t{1} << 20;

    /// A queue that many threads fill at once (the main queue): a push claims a slot of a
    /// ring of MaxSize slots with one compare-and-swap; a MaxSize above cMaxRingSlots keeps
    /// the producers behind the queue's lock instead.
    TThreadSafeQueue(std::uint64_t MaxSize, std::uint64_t PopTimeout)
        : fPopTimeout(PopTimeout), fMaxSize(MaxSize) {
        if (MaxSize > 0 && MaxSize <= cMaxRingSlots) {
            fRing = std::make_unique<TSlot[]>(MaxSize);
            fTaken.Reserve(MaxSize); // a drain never needs memory
            fRoomEnd.store(MaxSize, std::memory_order_relaxed);
        }
    }
    TThreadSafeQueue(const TThreadSafeQueue&) = delete;
    TThreadSafeQueue& operator=(const TThreadSafeQueue&) = delete;
    virtual ~TThreadSafeQueue() { DoShutDown(); }

protected:
    /// Selects the queue that one producer fills a batch at a time (the appender queue).
    struct TLockedProducers {};
    /// That queue: producers put their items in under the queue's lock.
    TThreadSafeQueue(std::uint64_t MaxSize, std::uint64_t PopTimeout, TLockedProducers)
        : fPopTimeout(PopTimeout), fMaxSize(MaxSize) {}

public:
    /// Takes Item (leaving it null) and returns true, or returns false and leaves Item with
    /// the caller: when the queue is shut down (at once), when it stays full through the
    /// back-off, or when it is full after StopBackOff.
    /// Without aYield the first attempt comes at once instead of after a yield.
    bool Enqueue(std::unique_ptr<T>& Item, bool aYield = true) {
        if (fShutDown.load(std::memory_order_acquire)) {
            return false;
        }
        for (std::uint32_t k = 0; k < cRetryCount; ++k) {
            // Attempt 0 sleeps 0 ms, which only yields.
            if (k > 0 || aYield) {
                platform::SleepUnlessSet(10 * k * k * k, fStopBackOff);
            }
            const TPush pushed = PushOnce(Item);
            if (pushed != TPush::Full) {
                return pushed == TPush::Pushed;
            }
            if (fStopBackOff.IsSet()) {
                return false;
            }
        }
        return false;
    }

    /// One attempt, without yielding or backing off.
    /// With aBehindWaiters the last slots before a wake-up of the waiting callers (see
    /// AwaitRoomUntil) are left to them while any waits: a caller that comes then is refused
    /// and waits for their next wake-up too, so that callers who keep finding room cannot
    /// take every slot from under the woken ones, who would otherwise wait wake-up after
    /// wake-up for a slot.
    bool TryEnqueue(std::unique_ptr<T>& Item, bool aBehindWaiters = false) {
        if (fShutDown.load(std::memory_order_acquire)) {
            return false;
        }
        return PushOnce(Item, aBehindWaiters) == TPush::Pushed;
    }

    /// TryEnqueue for aItems[aFrom..] in order, with one turn of the lock: takes items while
    /// there is room and returns how many it took (their places are left null). Stops at the
    /// first item that does not fit; takes none when the queue is shut down.
    std::size_t TryEnqueueBatch(std::vector<std::unique_ptr<T>>& aItems, std::size_t aFrom) {
        if (aFrom >= aItems.size() || fShutDown.load(std::memory_order_acquire)) {
            return 0;
        }
        std::size_t taken = 0;
        if (fRing) {
            while (aFrom + taken < aItems.size() &&
                   RingPush(aItems[aFrom + taken]) == TPush::Pushed) {
                ++taken;
            }
            return taken;
        }
        {
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            if (fShutDown.load(std::memory_order_acquire)) {
                return 0;
            }
            for (std::size_t i = aFrom; i < aItems.size() && HasRoom(); ++i) {
                Push(aItems[i]);
                ++taken;
            }
        }
        if (taken > 0) {
            Signal();
        }
        return taken;
    }

    /// Takes the oldest item into Item (wrSignaled); otherwise Item is null and the result
    /// says why: wrTimeout (nothing within PopTimeout, or the event was set on an empty
    /// queue), wrAbandoned (shut down). QueueSize receives the count seen before the removal;
    /// asking it takes the producers' lock every time, so ask only when it is needed.
    TWaitResult Dequeue(std::uint64_t& QueueSize, std::unique_ptr<T>& Item) {
        return Take(&QueueSize, Item, fPopTimeout);
    }

    TWaitResult Dequeue(std::unique_ptr<T>& Item) { return Take(nullptr, Item, fPopTimeout); }

    /// Takes up to aMax of the oldest items (at least one), appended to aItems in order, with
    /// one wait as Dequeue's and one turn of the lock for all of them; wrSignaled when some
    /// came, otherwise the reason as for Dequeue. Never waits for more items than are there.
    /// The items after the first count as in the consumer's hands (SetInHand) unless
    /// aInHand is false: a consumer that hands them straight on lets them leave the count.
    TWaitResult DequeueBatch(std::vector<std::unique_ptr<T>>& aItems, std::size_t aMax,
                             bool aInHand = true) {
        aItems.reserve(aItems.size() + std::max<std::size_t>(aMax, 1)); // no push_back throws
        std::unique_ptr<T> first;
        const TWaitResult result = Take(nullptr, first, fPopTimeout);
        if (result != wrSignaled) {
            return result;
        }
        const std::size_t start = aItems.size();
        const std::size_t end = start + std::max<std::size_t>(aMax, 1);
        aItems.push_back(std::move(first));
        std::lock_guard<std::mutex> takenLock(fTakenLock);
        CheckTaken();
        bool refilled = false;
        while (aItems.size() < end) {
            if (fTaken.empty()) {
                // What producers added meanwhile, once per batch, so that the consumer
                // shares their lock only so often.
                if (refilled) {
                    break;
                }
                refilled = true;
                std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
                if (QueuedEmpty()) {
                    break;
                }
                TakeQueued();
            }
            aItems.push_back(std::move(fTaken.front()));
            fTaken.pop_front();
        }
        // Counted in the consumer's hands before they leave the count of fTaken.
        if (aInHand) {
            StoreInHand(aItems.size() - start - 1);
        }
        fTakenCount.store(fTaken.size(), std::memory_order_release);
        Leave(aItems.size() - start - 1);
        RoomFreed();
        return wrSignaled;
    }

    /// How many items that the consumer took in a batch are still waiting in its hands
    /// behind the one it works on: they count towards MaxSize and QueueSize, as they would
    /// had they stayed queued. DequeueBatch sets it; the consumer lowers it as it goes.
    void SetInHand(std::uint64_t aCount) noexcept {
        StoreInHand(aCount);
        // A read-modify-write, paired with WaitForRoom's on the same flag: either this one
        // comes later and sees that the producer waits, or the producer's comes later and
        // sees the room made here. With a plain load both could read the old values, and
        // the producer would sleep its whole time-out.
        if (fRoomWanted.exchange(false, std::memory_order_seq_cst)) {
            fRoom.SetEvent();
        }
        RoomFreed();
    }

    /// Puts aItems[aFrom..] back at the head of the queue, in their order, ahead of every
    /// queued item: what a consumer took but could not handle. Clears the count in hand;
    /// the queue may hold one item above MaxSize for a while (the one that was being worked
    /// on). False (aItems untouched) when the queue is shut down.
    bool PutBack(std::vector<std::unique_ptr<T>>& aItems, std::size_t aFrom) {
        if (aFrom >= aItems.size()) {
            return true;
        }
        std::lock_guard<std::mutex> takenLock(fTakenLock);
        CheckTaken();
        if (fShutDown.load(std::memory_order_acquire)) {
            return false;
        }
        const std::uint64_t back = aItems.size() - aFrom;
        fTaken.PushFront(aItems, aFrom);
        aItems.erase(aItems.begin() + aFrom, aItems.end());
        if (fRing) {
            QUILLON_ASSERT(fLeft.load(std::memory_order_relaxed) >= back,
                           "more put back than ever left the ring");
            fLeft.store(fLeft.load(std::memory_order_relaxed) - back, std::memory_order_release);
        }
        {
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            fTakenAtSwap = std::max<std::uint64_t>(fTakenAtSwap, fTaken.size());
            fTakenCount.store(fTaken.size(), std::memory_order_release);
            fInHand.store(0, std::memory_order_release);
            PublishRoomEnd();
            CheckLocked();
            fEvent.SetEvent();
            fEventReset = false;
            Signal();
        }
        return true;
    }

    /// The oldest item, or null when none was obtained.
    std::unique_ptr<T> Dequeue() {
        std::unique_ptr<T> item;
        Take(nullptr, item, fPopTimeout);
        return item;
    }

    /// The oldest item if one is there now, or null; never waits.
    std::unique_ptr<T> TryDequeue() {
        std::unique_ptr<T> item;
        Take(nullptr, item, 0);
        return item;
    }

    std::uint64_t QueueSize() const {
        if (fRing) {
            if (fShutDown.load(std::memory_order_acquire)) {
                return 0; // it holds nothing; late producers take their items back
            }
            const std::uint64_t left = fLeft.load(std::memory_order_acquire);
            return fTail.load(std::memory_order_acquire) - left +
                   fInHand.load(std::memory_order_acquire);
        }
        std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
        return fQueue.size() + fTakenCount.load(std::memory_order_acquire) +
               fInHand.load(std::memory_order_acquire);
    }

    /// Puts the queue out of service for good and destroys every item it holds.
    void DoShutDown() { ShutDownTaking(); }

    /// Puts the queue out of service for good and hands over what it held, oldest first,
    /// so that the owner can account for every item that will never come out.
    std::deque<std::unique_ptr<T>> ShutDownTaking() {
        // Before the ring is drained: a producer that claims a slot after the drain looked
        // sees it and takes its item back.
        fShutDown.store(true, std::memory_order_seq_cst);
        std::deque<std::unique_ptr<T>> left;
        {
            std::lock_guard<std::mutex> takenLock(fTakenLock);
            CheckTaken();
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            while (!fTaken.empty()) {
                left.push_back(std::move(fTaken.front()));
                fTaken.pop_front();
            }
            for (auto& item : fQueue) {
                left.push_back(std::move(item));
            }
            fQueue.clear();
            if (fRing) {
                DrainRing([&](std::unique_ptr<T> aItem) { left.push_back(std::move(aItem)); });
            }
            fTakenCount.store(0, std::memory_order_release);
            fInHand.store(0, std::memory_order_release);
            PublishRoomEnd();
            fTakenAtSwap = 0;
            // A consumer waiting without a time limit must see the shutdown.
            fEvent.SetEvent();
            fEventReset = false;
            Signal();
        }
        fRoom.SetEvent();
        WakeRoomWaiters();
        return left; // destroyed outside the lock: an item's destructor may be user code
    }

    /// Waits up to aTimeoutMs (through the replaceable sleep) until the queue has room, which
    /// the consumer announces once it has taken half of what it holds; true when there is
    /// room. Neither SetInHand's answer nor TakeFront's (given once half a batch is out)
    /// can slip past: both sides change the same flag.
    bool WaitForRoom(std::uint32_t aTimeoutMs) {
        // Reset before the wish is announced: a consumer that answers it at once then sets
        // the event after the reset, never before.
        fRoom.ResetEvent();
        fRoomWanted.exchange(true, std::memory_order_seq_cst); // paired with SetInHand's
        {
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            if (HasRoom() || fShutDown.load(std::memory_order_acquire)) {
                return true;
            }
        }
        platform::SleepUnlessSet(aTimeoutMs, fRoom);
        std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
        return HasRoom();
    }

    /// For any number of producers: sleeps until the consumer has freed room (it wakes every
    /// waiter once its takings have left cRoomWakeSlots free, or half a smaller queue), the
    /// queue is shut down, its back-off is stopped, or aDeadline (real time) passes. True
    /// when there is room now; the caller then tries again, and may find it taken by another
    /// producer.
    /// With aForWake (after a TryEnqueue behind waiters was refused) it waits for the room
    /// that wakes the waiters (RoomFreed's), or for their next wake-up, not for any room.
    bool AwaitRoomUntil(std::chrono::steady_clock::time_point aDeadline, bool aForWake = false) {
        std::unique_lock<std::mutex> lock(fCallersRoomLock);
        // Paired with RoomFreed's read-modify-write of the same count: either the consumer's
        // comes later and sees this waiter, or this one reads it and so sees the room the
        // consumer made before it.
        fCallersWaiting.fetch_add(1, std::memory_order_acq_rel);
        const std::uint64_t wakes = fRoomWakes;
        bool room = false;
        for (;;) {
            room = aForWake ? RoomToWake() || fRoomWakes != wakes : RoomNow();
            if (room || IsShutDown() || BackOffStopped()) {
                break;
            }
            if (fCallersRoom.wait_until(lock, aDeadline) == std::cv_status::timeout) {
                room = RoomNow();
                break;
            }
        }
        fCallersWaiting.fetch_sub(1, std::memory_order_relaxed);
        return room;
    }

    /// Whether a producer waits in WaitForRoom for an answer that has not come yet.
    bool RoomWanted() const noexcept { return fRoomWanted.load(std::memory_order_acquire); }

    /// Releases a consumer waiting on an empty queue: its Dequeue returns wrTimeout at once.
    void Wake() {
        std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
        fEvent.SetEvent();
        fEventReset = false;
        Signal();
    }

    bool IsShutDown() const noexcept { return fShutDown.load(std::memory_order_acquire); }

    /// For how long a consumer whose queue emptied keeps looking at it every cPollPause
    /// (instead of its watch of cSpin) before it sleeps until a producer wakes it. While it
    /// polls, the event stays set and a push costs its producer no wake-up (no system call);
    /// a row pushed then waits up to a pause (and the timer's slack) to be taken. Between
    /// looks the consumer reads none of the producers' lines, so their pushes find them
    /// where they left them, and it spins for nothing. Zero (the default): no polling, the
    /// consumer watches for cSpin and then sleeps.
    void SetIdlePoll(std::chrono::microseconds aWindow) noexcept {
        fIdlePollNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::max(aWindow, std::chrono::microseconds::zero()))
                              .count(),
                          std::memory_order_relaxed);
    }

    std::chrono::microseconds IdlePoll() const noexcept {
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::nanoseconds(fIdlePollNs.load(std::memory_order_relaxed)));
    }

    /// From now on a full queue refuses at once, and a producer backing off gives up now.
    /// Used while a writer is being released, so that a stuck consumer cannot hold it.
    void StopBackOff() noexcept {
        fStopBackOff.SetEvent();
        WakeRoomWaiters();
    }
    bool BackOffStopped() const noexcept { return fStopBackOff.IsSet(); }

private:
    /// The consumer's side of the queue: a vector served from its front, which trades places
    /// with the producers' vector in one swap, so that both keep their room and neither
    /// side allocates per item.
    class TTaken {
    public:
        bool empty() const noexcept { return fHead == fItems.size(); }
        std::size_t size() const noexcept { return fItems.size() - fHead; }
        std::unique_ptr<T>& front() noexcept {
            QUILLON_ASSERT(!empty(), "front of an empty fTaken");
            return fItems[fHead];
        }
        void pop_front() noexcept {
            QUILLON_ASSERT(!empty(), "pop_front of an empty fTaken");
            ++fHead;
        }
        void Reserve(std::size_t aCount) { fItems.reserve(aCount); }
        void Clear() noexcept {
            fItems.clear();
            fHead = 0;
        }
        /// Within the reserved room (the ring's drain): never allocates.
        void Add(std::unique_ptr<T> aItem) noexcept { fItems.push_back(std::move(aItem)); }
        /// Takes what aFull holds (this being empty) and leaves aFull empty with this one's
        /// room.
        void TradeWith(std::vector<std::unique_ptr<T>>& aFull) noexcept {
            fItems.clear();
            fHead = 0;
            fItems.swap(aFull);
        }
        /// Puts aItems[aFrom..] ahead of what is left, in their order.
        void PushFront(std::vector<std::unique_ptr<T>>& aItems, std::size_t aFrom) {
            fItems.erase(fItems.begin(), fItems.begin() + static_cast<std::ptrdiff_t>(fHead));
            fHead = 0;
            fItems.insert(
                fItems.begin(),
                std::make_move_iterator(aItems.begin() + static_cast<std::ptrdiff_t>(aFrom)),
                std::make_move_iterator(aItems.end()));
        }

    private:
        std::vector<std::unique_ptr<T>> fItems;
        std::size_t fHead = 0;
    };

    // Producers push onto fQueue under fCriticalSection (or claim slots of fRing without it).
    // A consumer takes everything that is there at once into fTaken and serves its next items from
    // there, so producers and consumer meet on the shared lock once per batch rather than once per
    // item. Items in fTaken still count towards MaxSize and QueueSize until they are handed out.

    /// Under fCriticalSection. fTakenAtSwap only ever overstates what is left in fTaken,
    /// so the exact count is needed only when the quick test says "full".
    bool HasRoom() const noexcept {
        if (fRing) {
            return QueueSize() < fMaxSize;
        }
        const std::uint64_t queued = fQueue.size() + fInHand.load(std::memory_order_acquire);
        return queued + fTakenAtSwap < fMaxSize ||
               queued + fTakenCount.load(std::memory_order_acquire) < fMaxSize;
    }

    /// Under fCriticalSection. The event is reset only by a Dequeue that finds the queue
    /// empty, so it stays set from one push until then: only the first push after a reset
    /// needs to touch it, which spares the consumer a shared cache line on every item.
    void Push(std::unique_ptr<T>& Item) {
        fQueue.push_back(std::move(Item));
        if (fEventReset) {
            fEvent.SetEvent();
            fEventReset = false;
        }
        CheckLocked();
    }

    /// Under fCriticalSection: the producers' side is as the invariants above say.
    void CheckLocked() const noexcept {
        if (!fRing) {
            QUILLON_ASSERT(fQueue.empty() || !fEventReset.load(std::memory_order_relaxed),
                           "items queued with the event reset: the consumer could sleep past them");
            QUILLON_ASSERT(fTakenCount.load(std::memory_order_acquire) <= fTakenAtSwap,
                           "fTakenAtSwap understates fTaken: HasRoom could let MaxSize be passed");
        }
    }

    /// Under fTakenLock, between two changes of fTaken.
    void CheckTaken() const noexcept {
        QUILLON_ASSERT(fTakenCount.load(std::memory_order_relaxed) == fTaken.size(),
                       "fTakenCount is published with every change of fTaken");
    }

    void PublishRoomEnd() noexcept {
        if (fRing) {
            fRoomEnd.store(fLeft.load(std::memory_order_relaxed) + fMaxSize -
                               fInHand.load(std::memory_order_relaxed),
                           std::memory_order_release);
        }
    }

    void StoreInHand(std::uint64_t aCount) noexcept {
        if (fInHand.load(std::memory_order_relaxed) != aCount) {
            fInHand.store(aCount, std::memory_order_release);
            PublishRoomEnd();
        }
    }

    TWaitResult Take(std::uint64_t* QueueSize, std::unique_ptr<T>& Item, std::uint64_t aTimeoutMs) {
        Item.reset();
        // Right after items the next one is usually close behind. A consumer that finds the
        // queue empty then first watches it for a moment with the event left set, so that
        // producers neither set it nor wake anyone; only after a watch in vain does it reset
        // the event and sleep. An idle consumer never spins. With an idle poll window it
        // polls instead of watching (PollIdle).
        bool watched = aTimeoutMs == 0 || !fSpinNext.load(std::memory_order_relaxed);
        for (;;) {
            if (fShutDown.load(std::memory_order_acquire)) {
                return wrAbandoned;
            }
            // A time-out past 32 bits of milliseconds waits for ever rather than being cut
            // short.
            const TWaitResult waited = fEvent.WaitFor(static_cast<std::uint32_t>(
                std::min<std::uint64_t>(aTimeoutMs, platform::INFINITE)));
            if (waited != wrSignaled) {
                return waited;
            }
            if (fShutDown.load(std::memory_order_acquire)) {
                return wrAbandoned;
            }
            std::uint64_t signals = 0;
            {
                std::lock_guard<std::mutex> takenLock(fTakenLock);
                CheckTaken();
                if (fTaken.empty() || QueueSize != nullptr) {
                    std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
                    if (QueueSize != nullptr) {
                        *QueueSize = QueuedCount() + fTaken.size();
                    }
                    if (fTaken.empty() && QueuedEmpty()) {
                        if (watched && ResetUnlessPushed()) {
                            fTakenAtSwap = 0;
                            return wrTimeout;
                        }
                        signals = Signals();
                    }
                    if (fTaken.empty() && !QueuedEmpty()) {
                        TakeQueued();
                    }
                }
                if (!fTaken.empty()) {
                    TakeFront(Item, aTimeoutMs);
                    return wrSignaled;
                }
            }
            // Until a push, a wake or a shutdown; whatever comes, the next look decides.
            watched = true;
            if (const std::int64_t window = fIdlePollNs.load(std::memory_order_relaxed);
                window > 0) {
                if (!PollIdle(signals, window)) {
                    fSpinNext.store(false, std::memory_order_relaxed); // sleeps at the next look
                }
                continue;
            }
            if (!platform::SpinUntil(
                    [&] {
                        return Signals() != signals || fShutDown.load(std::memory_order_relaxed);
                    },
                    cSpin)) {
                fSpinNext.store(false, std::memory_order_relaxed);
                continue;
            }
            // Rows came within the watch: producers are in a burst. Each look takes shared
            // cache lines from them, so let more come first: a moment's spin, then a short
            // sleep, which also spares the processor what watching row by row would cost.
            // After a quiet spell the first row is taken at once, as above. Real time on
            // purpose, as the spins: a replaced sleep must not stretch it.
            if (!platform::SpinUntil(
                    [&] {
                        return Signals() - signals >= cGatherCount ||
                               fShutDown.load(std::memory_order_relaxed);
                    },
                    cGatherSpin)) {
                std::this_thread::sleep_for(cGatherPause);
            }
        }
    }

    /// With an idle poll window set (SetIdlePoll), once the queue was found empty: looks at
    /// it every cPollPause until something happens (a push, a wake, a shutdown) or the window
    /// has passed; the caller's next look then takes what came or sleeps. The event is left
    /// set meanwhile, which is what spares the producers their wake-up: a producer sets it
    /// only once it was reset, and only the consumer resets it (ResetUnlessPushed), so no
    /// push can be missed whatever the window (aWindowNs). Real time, as the spins. False
    /// when the window passed with nothing.
    bool PollIdle(std::uint64_t aSignals, std::int64_t aWindowNs) {
        QUILLON_ASSERT(!fEventReset.load(std::memory_order_relaxed),
                       "polling with the event reset: every push would pay a wake-up");
        const auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(aWindowNs);
        for (;;) {
            if (Signals() != aSignals || fShutDown.load(std::memory_order_relaxed)) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(cPollPause);
        }
    }

    /// Under fTakenLock, with fTaken not empty.
    void TakeFront(std::unique_ptr<T>& Item, std::uint64_t aTimeoutMs) {
        Item = std::move(fTaken.front());
        fTaken.pop_front();
        fTakenCount.store(fTaken.size(), std::memory_order_release);
        Leave(1);
        if (aTimeoutMs > 0) {
            fSpinNext.store(true, std::memory_order_relaxed);
        }
        // A producer waiting for room is woken once half of the batch is out, not on every
        // item: it then fills the room in one go instead of trading places with us per item.
        // A read-modify-write, paired with WaitForRoom's, as in SetInHand: a plain load could
        // read the wish before it was made while the producer read the count before this
        // taking, and the producer would sleep its whole time-out. It costs the one-row
        // consumer one locked instruction per item, beside the row's own system call.
        if (fTaken.size() <= fMaxSize / 2 &&
            fRoomWanted.exchange(false, std::memory_order_seq_cst)) {
            fRoom.SetEvent();
        }
        RoomFreed();
    }

    /// How much room a taking must have left before it wakes the callers that wait for room
    /// (at most half the queue, at least one slot). A full queue frees room a batch at a
    /// time; a wake-up costs each woken caller far more than a push, and the woken callers
    /// share the room, so it waits until there is enough room to spread that cost thinly
    /// over their rows while the wait stays short beside the queue's length.
    static constexpr std::uint64_t cRoomWakeSlots = 1024;

    /// Whether a push would find room now (one look, no promise).
    bool RoomNow() const {
        if (fRing) {
            return QueueSize() < fMaxSize;
        }
        std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
        return HasRoom();
    }

    /// Items have left the count: wakes the producers in AwaitRoomUntil, if any. Costs the
    /// consumer one read-modify-write when none waits (a plain load could be ordered before
    /// the stores that made the room, and miss a waiter that missed the room).
    void RoomFreed() {
        if (fCallersWaiting.fetch_add(0, std::memory_order_acq_rel) > 0 && RoomToWake()) {
            WakeRoomWaiters();
        }
    }

    /// The room at which the waiting callers are woken: cRoomWakeSlots, or half a smaller
    /// queue, at least one slot.
    std::uint64_t RoomWakeSlots() const noexcept {
        return std::clamp<std::uint64_t>(fMaxSize / 2, 1, cRoomWakeSlots);
    }
    bool RoomToWake() const { return QueueSize() + RoomWakeSlots() <= fMaxSize; }

    /// Whether a push behind waiters must leave a slot to them: the queue is within the
    /// waiters' room of full and a caller waits. Read only then, so that a push into a queue
    /// with room to spare never touches the waiters' line.
    bool LeftToWaiters(std::uint64_t aCount) const noexcept {
        return aCount + RoomWakeSlots() > fMaxSize &&
               fCallersWaiting.load(std::memory_order_acquire) > 0;
    }

    void WakeRoomWaiters() {
        // Counted under the lock, so that a waiter between its look and its wait gets the
        // call, and one waiting for the next wake-up sees that it came.
        {
            const std::lock_guard<std::mutex> lock(fCallersRoomLock);
            ++fRoomWakes;
        }
        fCallersRoom.notify_all();
    }

    enum class TPush { Pushed, Full, ShutDown };

    /// One attempt to queue Item.
    TPush PushOnce(std::unique_ptr<T>& Item, bool aBehindWaiters = false) {
        if (fRing) {
            return RingPush(Item, aBehindWaiters);
        }
        {
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            // Asked again under the lock: a shutdown that took the queue's items between the
            // first look and here would otherwise leave this one behind, accepted and never
            // handed over.
            if (fShutDown.load(std::memory_order_acquire)) {
                return TPush::ShutDown;
            }
            if (!HasRoom() ||
                (aBehindWaiters &&
                 LeftToWaiters(fQueue.size() + fTakenCount.load(std::memory_order_acquire) +
                               fInHand.load(std::memory_order_acquire)))) {
                return TPush::Full;
            }
            Push(Item);
        }
        Signal();
        return TPush::Pushed;
    }

    /// A slot of the ring: Seq is the ticket that filled it plus one once its item is there,
    /// 0 when it is free, cWithdrawn when its producer took the item back (a shutdown).
    struct TSlot {
        std::atomic<std::uint64_t> Seq{0};
        T* Item = nullptr;
    };
    /// A Seq no ticket reaches (a ticket would need 2^64 pushes).
    static constexpr std::uint64_t cWithdrawn = ~std::uint64_t{0};
    /// How far ahead of its ticket a producer fetches the ring: a cache line's worth (4
    /// slots), so that the next producers find their slots' line already on its way.
    static constexpr std::uint64_t cSlotsAhead = 64 / sizeof(TSlot);
    /// A slot being filled is a few instructions of its producer away; after this many
    /// pauses (about 1-3 us) its producer has most likely lost the processor, and the
    /// drain yields to let it finish.
    static constexpr int cFillSpins = 64;

    /// Claims the next ticket while the count leaves room, then fills its slot. The slot is
    /// free: the count (tickets minus items that have left) stays below the ring's size, so
    /// the ticket one round earlier has been read. A shutdown seen after the slot was filled
    /// races the drain for the item through the slot's Seq: whoever changes it first has it.
    TPush RingPush(std::unique_ptr<T>& Item, bool aBehindWaiters = false) {
        std::uint64_t ticket = fTail.load(std::memory_order_relaxed);
        for (;;) {
            const std::uint64_t end = fRoomEnd.load(std::memory_order_acquire);
            if (ticket + fMaxSize < end) { // a stale ticket: the consumer is past it
                ticket = fTail.load(std::memory_order_relaxed);
                continue;
            }
            const std::uint64_t count = ticket + fMaxSize - end;
            if (count >= fMaxSize || (aBehindWaiters && LeftToWaiters(count))) {
                return TPush::Full;
            }
            if (fTail.compare_exchange_weak(ticket, ticket + 1, std::memory_order_seq_cst,
                                            std::memory_order_relaxed)) {
                break;
            }
        }
        const std::uint64_t index = ticket % fMaxSize;
        TSlot& slot = fRing[index];
        QUILLON_ASSERT(slot.Seq.load(std::memory_order_relaxed) == 0,
                       "a claimed slot still holds the item of the lap before");
        // The slots of the next tickets, last written by the consumer that emptied them.
        const std::uint64_t ahead = index + cSlotsAhead; // divided only where it wraps
        platform::PrefetchForWrite(&fRing[ahead < fMaxSize ? ahead : ahead % fMaxSize]);
        slot.Item = Item.get();
        slot.Seq.store(ticket + 1, std::memory_order_seq_cst);
        if (fShutDown.load(std::memory_order_seq_cst)) {
            std::uint64_t filled = ticket + 1;
            if (slot.Seq.compare_exchange_strong(filled, cWithdrawn, std::memory_order_acq_rel)) {
                return TPush::ShutDown; // nobody took it: it stays with the caller
            }
        }
        static_cast<void>(Item.release()); // the queue's now
        // The consumer marks the event reset before it looks at the tail for the last time,
        // and we claimed the ticket before we look at the mark: one of us sees the other.
        if (fEventReset.load(std::memory_order_seq_cst)) {
            std::lock_guard<platform::TSpinMutex> lock(fCriticalSection);
            if (fEventReset.load(std::memory_order_relaxed)) {
                fEvent.SetEvent();
                fEventReset.store(false, std::memory_order_relaxed);
            }
        }
        return TPush::Pushed;
    }

    /// Takes every claimed ticket's item in order into aSink; waits for a slot still being
    /// filled (its producer is a few instructions away from it). Tickets taken back count as
    /// having left. Under fTakenLock.
    template <class Sink>
    void DrainRing(Sink&& aSink) {
        const std::uint64_t tail = fTail.load(std::memory_order_seq_cst);
        std::uint64_t withdrawn = 0;
        for (; fHead < tail; ++fHead) {
            TSlot& slot = fRing[fHead % fMaxSize];
            std::uint64_t seq = slot.Seq.load(std::memory_order_acquire);
            for (int spins = 0; seq != fHead + 1 && seq != cWithdrawn; ++spins) {
                if (spins >= cFillSpins) {
                    std::this_thread::yield(); // its producer lost the processor
                } else {
                    platform::CpuRelax();
                }
                seq = slot.Seq.load(std::memory_order_acquire);
            }
            if (seq == fHead + 1 &&
                slot.Seq.compare_exchange_strong(seq, 0, std::memory_order_acq_rel)) {
                aSink(std::unique_ptr<T>(slot.Item));
            } else {
                slot.Seq.store(0, std::memory_order_relaxed);
                ++withdrawn;
            }
        }
        QUILLON_ASSERT(fHead == tail, "the drain stops at the tail it saw");
        Leave(withdrawn);
    }

    /// Whether producers queued items that the consumer has not taken into fTaken yet.
    bool QueuedEmpty() const noexcept {
        return fRing ? fTail.load(std::memory_order_seq_cst) == fHead : fQueue.empty();
    }
    std::uint64_t QueuedCount() const noexcept {
        return fRing ? fTail.load(std::memory_order_acquire) - fHead : fQueue.size();
    }

    /// Moves what producers queued into the empty fTaken. Under both locks.
    void TakeQueued() {
        if (fRing) {
            // The ring's count does not change (its items leave it as they are handed out),
            // and the locked producers' fields stay untouched: their line holds the event
            // mark that every ring push reads.
            fTaken.Clear();
            DrainRing([this](std::unique_ptr<T> aItem) { fTaken.Add(std::move(aItem)); });
            return;
        }
        fTaken.TradeWith(fQueue);
        fTakenAtSwap = fTaken.size();
        // Counted before the lock is let go: a producer must never see the batch in neither
        // place.
        fTakenCount.store(fTakenAtSwap, std::memory_order_release);
        CheckLocked();
    }

    /// Under fCriticalSection, with nothing queued: resets the event for the consumer to
    /// sleep on; false (the event set again) when a ring push came in meanwhile.
    bool ResetUnlessPushed() {
        fEventReset.store(true, std::memory_order_seq_cst);
        fEvent.ResetEvent();
        if (QueuedEmpty()) {
            return true;
        }
        fEvent.SetEvent();
        fEventReset.store(false, std::memory_order_relaxed);
        return false;
    }

    /// What a watching consumer compares: it moves with every push, wake and shutdown.
    std::uint64_t Signals() const noexcept {
        return fSignals.load(std::memory_order_relaxed) +
               (fRing ? fTail.load(std::memory_order_relaxed) : 0);
    }

    /// aCount items left the consumer's side of the ring: their room is free again.
    void Leave(std::uint64_t aCount) noexcept {
        QUILLON_ASSERT(!fRing || fLeft.load(std::memory_order_relaxed) + aCount <= fHead,
                       "an item left the ring before it was drained");
        if (fRing && aCount > 0) {
            fLeft.store(fLeft.load(std::memory_order_relaxed) + aCount, std::memory_order_release);
            PublishRoomEnd();
        }
    }

    /// Something a watching consumer must look at has happened (after the lock is let go:
    /// the consumer then takes it and finds what changed).
    void Signal() noexcept { fSignals.fetch_add(1, std::memory_order_release); }

    // Grouped by who writes them, each group on cache lines of its own, so that a field one
    // side writes all the time does not slow down the other side's reads.

    // Set once, read by everyone.
    const std::uint64_t fPopTimeout;
    const std::uint64_t fMaxSize;
    std::unique_ptr<TSlot[]> fRing; // LockFree producers only
    std::atomic<bool> fShutDown{false};
    platform::TEvent fStopBackOff;

    // The producers' side: the lock alone on its line (threads that wait for it keep
    // reading it), then what it guards.
    alignas(64) mutable platform::TSpinMutex fCriticalSection;
    alignas(64) std::vector<std::unique_ptr<T>> fQueue;
    // The event is not known to be set. Under the lock, but producers of the ring read it
    // without (RingPush).
    std::atomic<bool> fEventReset{true};
    std::uint64_t fTakenAtSwap = 0; // fTaken's size when it was last filled

    // Pushes, wakes and shutdowns so far, counted after each: a consumer that watches the
    // queue (Take) reads it without the lock.
    alignas(64) std::atomic<std::uint64_t> fSignals{0};

    alignas(64) platform::TEvent fEvent;
    // A producer waiting for room (WaitForRoom) and the consumer's answer.
    std::atomic<bool> fRoomWanted{false};
    platform::TEvent fRoom;
    // Producers waiting for room in AwaitRoomUntil, and their wake-up call: a line apart, as
    // the consumer writes the count once per taking.
    alignas(64) std::atomic<std::uint32_t> fCallersWaiting{0};
    std::mutex fCallersRoomLock;
    std::uint64_t fRoomWakes = 0; // under fCallersRoomLock
    std::condition_variable fCallersRoom;

    /// How long a consumer that found the queue empty watches it before it sleeps: about
    /// what a futex sleep and the producer's wake-up cost the two threads together (2-3 us
    /// each side), so a watch in vain costs no more than sleeping at once would have, and a
    /// row that comes within it is taken without any wake-up.
    static constexpr std::chrono::nanoseconds cSpin{5000};
    /// In a burst a consumer takes what came once cGatherCount pushes came within
    /// cGatherSpin, or else after a pause of cGatherPause. Each look takes shared cache lines
    /// from the producers, so it looks once per 16 pushes rather than per push; 16 pushes of
    /// a fast burst (about 100 ns each) take under 2 us, so a burst that does not make them
    /// within cGatherSpin is slow, and the pause gathers its rows instead of a spin.
    static constexpr std::uint64_t cGatherCount = 16;
    static constexpr std::chrono::nanoseconds cGatherSpin{2000};
    /// The shortest sleep worth asking for: the timer slack (50 us by default) stretches it
    /// to about 70 us, which gathers some 70 rows at 1M rows/s into one batch while the
    /// queue (50000 rows) holds 50 ms at that rate.
    static constexpr std::chrono::microseconds cGatherPause{20};
    /// The idle poll's pause (SetIdlePoll): the timer's slack (50 us by default) makes it
    /// about 60-110 us, so a row that comes while the consumer polls is taken within about
    /// 0.1 ms, and a polling consumer wakes some 10,000 times a second (each wake-up a few
    /// microseconds of its processor) until its window ends.
    static constexpr std::chrono::microseconds cPollPause{50};
    /// The idle poll window in nanoseconds; 0: none. Set once, before the queue is used.
    std::atomic<std::int64_t> fIdlePollNs{0};

    // The ring's tickets, claimed by producers; and the items that have left the consumer's
    // side (written by the consumer, read by every push).
    alignas(64) std::atomic<std::uint64_t> fTail{0};
    alignas(64) std::atomic<std::uint64_t> fLeft{0};
    // The first ticket without room (fLeft + fMaxSize - fInHand), kept by the consumer with
    // every change of either, so that a push reads one of the consumer's lines, not two.
    alignas(64) std::atomic<std::uint64_t> fRoomEnd{0};

    // The consumer's side.
    alignas(64) std::mutex fTakenLock;
    std::uint64_t fHead = 0;            // the next ticket to take from the ring
    std::atomic<bool> fSpinNext{false}; // a consumer took an item since one last slept
    TTaken fTaken;
    std::atomic<std::uint64_t> fTakenCount{0};
    // Read by producers on every push, written by the consumer only when it changes.
    alignas(64) std::atomic<std::uint64_t> fInHand{0};
};

} // namespace quillon
