#include "quillon/core/ThreadRing.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "quillon/platform/SpinMutex.h"

namespace quillon {

namespace detail {
constinit thread_local TRingCache tRingCache;
} // namespace detail

namespace {
std::atomic<std::uint64_t> gNextSerial{1};
const std::atomic<bool> gNeverSleeps{false};
/// Pauses a thread that finds its ring full spins before it sleeps: about the time the
/// logger thread takes for a round, so that a burst waits without a system call.
constexpr int cRoomSpins = 256;
} // namespace

IRowSink::IRowSink() noexcept
    : FSleeping(&gNeverSleeps), FSerial(gNextSerial.fetch_add(1, std::memory_order_relaxed)) {}

/// The sleep of a thread whose ring is full; used only then.
struct TThreadRing::TWaitState {
    std::mutex Lock;
    std::condition_variable Room;
};

TThreadRing::TThreadRing(std::size_t aBytes, std::uint32_t aThreadId, bool aCounter,
                         std::uint64_t aSink, const std::atomic<bool>* aSleeping)
    : fBytes(static_cast<std::byte*>(::operator new (aBytes, std::align_val_t{64}))),
      fCapacity(aBytes), fMask(aBytes - 1), fMaxRecord(static_cast<std::uint32_t>(aBytes / 4)),
      fThreadId(aThreadId), fCounter(aCounter), fWait(std::make_unique<TWaitState>()) {
    Sink = aSink;
    Bytes = fBytes;
    Mask = fMask;
    ConsumerSleeping = aSleeping != nullptr ? aSleeping : &gNeverSleeps;
}

void TThreadRing::SetFast(bool aFast) noexcept {
    const bool fast = aFast && Open();
    fFast.store(fast, std::memory_order_relaxed);
    // The front end's inline path stamps with the counter only.
    Key.store(fast && fCounter && Sink != 0 ? Sink : detail::cNoRingKey, std::memory_order_relaxed);
}

TThreadRing::~TThreadRing() {
    // The calling thread's cache is read before any check of whose ring it is: it must never
    // point at a freed ring. Only the ring's own thread caches it, and when that thread lets
    // go of a ring of a closed writer, it does so here.
    if (detail::tRingCache.Head == this) {
        detail::tRingCache = {};
    }
    ::operator delete (fBytes, std::align_val_t{64});
}

TThreadRing::TReserved TThreadRing::ReserveSlow(std::uint32_t aSize) noexcept {
    const std::uint64_t write = Write.load(std::memory_order_relaxed);
    const std::uint64_t pos = write & fMask;
    const std::uint64_t tail = fCapacity - pos;
    const std::uint64_t need = aSize <= tail ? aSize : aSize + tail;
    if (write + need - ReadSeen > fCapacity) {
        ReadSeen = fRead.load(std::memory_order_acquire);
        if (write + need - ReadSeen > fCapacity) {
            return {nullptr, write};
        }
    }
    const std::uint64_t end = write + need;
    // The fast path's bound: the room seen, and the end of the lap the next record starts in.
    Limit = std::min(ReadSeen + fCapacity, (end & ~fMask) + fCapacity);
    if (aSize > tail) {
        // The record does not fit before the end: a size of 0 sends the reader to the start,
        // where the record goes.
        reinterpret_cast<detail::TRingRecord*>(fBytes + pos)->Size = 0;
        return {fBytes, end};
    }
    return {fBytes + pos, end};
}

bool TThreadRing::AwaitRoom(std::uint32_t aSize,
                            std::chrono::steady_clock::time_point aDeadline) noexcept {
    const auto room = [&] {
        const std::uint64_t write = Write.load(std::memory_order_relaxed);
        const std::uint64_t tail = fCapacity - (write & fMask);
        const std::uint64_t need = aSize <= tail ? aSize : aSize + tail;
        return write + need - fRead.load(std::memory_order_seq_cst) <= fCapacity;
    };
    for (int i = 0; i < cRoomSpins; ++i) {
        if (room() || !Open()) {
            return Open();
        }
        platform::CpuRelax();
    }
    try {
        std::unique_lock<std::mutex> lock(fWait->Lock);
        for (;;) {
            // Announced before the last look, as the logger thread frees room before it looks
            // for a waiter (both sequentially consistent): one of the two sees the other.
            Waiting.store(true, std::memory_order_seq_cst);
            if (room() || !Open()) {
                break;
            }
            if (fWait->Room.wait_until(lock, aDeadline) == std::cv_status::timeout) {
                break;
            }
        }
        Waiting.store(false, std::memory_order_relaxed);
    } catch (...) {
        // a lock the system refuses: the look below decides
    }
    return room() && Open();
}

const detail::TRingRecord* TThreadRing::Front() noexcept {
    std::uint64_t read = fRead.load(std::memory_order_relaxed);
    if (read == fWriteSeen) {
        fWriteSeen = Write.load(std::memory_order_acquire);
        if (read == fWriteSeen) {
            return nullptr;
        }
    }
    const std::uint64_t pos = read & fMask;
    const auto* record = reinterpret_cast<const detail::TRingRecord*>(fBytes + pos);
    if (record->Size == 0) {
        // The rest of the lap was left empty: the record is at the start.
        read += fCapacity - pos;
        fRead.store(read, std::memory_order_release);
        record = reinterpret_cast<const detail::TRingRecord*>(fBytes);
    }
    return record;
}

void TThreadRing::Pop(const detail::TRingRecord& aRecord) noexcept {
    fRead.store(fRead.load(std::memory_order_relaxed) + aRecord.Size, std::memory_order_release);
}

void TThreadRing::NotifyRoom() noexcept {
    // The room made, then the look for a waiter, both sequentially consistent, paired with
    // AwaitRoom's announcement and look: one of the two threads sees the other.
    fRead.store(fRead.load(std::memory_order_relaxed), std::memory_order_seq_cst);
    if (Waiting.load(std::memory_order_seq_cst)) {
        try {
            const std::lock_guard<std::mutex> lock(fWait->Lock);
        } catch (...) {
            // the waiter's own time-out ends its wait
        }
        fWait->Room.notify_all();
    }
}

void TThreadRing::Close() noexcept {
    fOpen.store(false, std::memory_order_seq_cst);
    fFast.store(false, std::memory_order_relaxed);
    Key.store(detail::cNoRingKey, std::memory_order_relaxed);
    try {
        const std::lock_guard<std::mutex> lock(fWait->Lock);
    } catch (...) {
        // as above
    }
    fWait->Room.notify_all();
}

} // namespace quillon
