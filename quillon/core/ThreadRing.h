#pragma once

// The calling thread's side of a writer built with thread rings (TWriterOptions::ThreadRingBytes):
// one bounded single-producer, single-consumer ring of bytes per calling thread and writer,
// which the logger thread reads and merges in stamp order. A row is one record: a fixed
// header, then its argument bytes (formatted by the logger thread) or its text.
//
// What the front end (quillon/log) and the writer share; users do not call any of it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <x86intrin.h>
#define QUILLON_RING_COUNTER 1
#else
#define QUILLON_RING_COUNTER 0
#endif

namespace quillon {

class TThreadRing;

namespace detail {

/// What a record carries after its header.
enum class TRingKind : std::uint8_t {
    Deferred = 0, ///< argument bytes, formatted by TRingRecord::Decode
    Text = 1,     ///< the message, formatted on the caller
    Item = 2,     ///< a TLogItem* whose ownership the record holds (rows with fields)
};

/// Formats the argument bytes at aArgs into aOut (appending), and destroys any copied
/// object among them. Raises what a formatter raises.
using TRingDecode = void (*)(const std::byte* aArgs, std::string& aOut);

/// The header of one record; records start and end on 8 bytes. Kept to five words, since the
/// caller writes every one of them on every row.
struct TRingRecord {
    std::uint32_t Size;          ///< the whole record in bytes; 0 marks the jump back to the start
    TRingKind Kind;              ///< what follows
    TLogType Level;              ///< the row's level
    std::uint16_t Flags;         ///< cRingSkipped: a TRingSkipped opens the payload
    std::uint64_t Stamp;         ///< ticks of the ring's clock (RingStamp)
    TRingDecode Decode;          ///< Deferred: formats the bytes
    const TSourceLocation* Site; ///< the call site, or nullptr
    const void* Tag;             ///< the writer's tag key (IRowSink::TagKey), or nullptr: Text
                                 ///< records then carry the tag's bytes before the message
};
static_assert(sizeof(TRingRecord) == 40);

/// TRingRecord::Flags: the payload starts with a TRingSkipped.
constexpr std::uint16_t cRingSkipped = 1;

/// Rows a rate limit held back before this one (rare, so not in every header).
struct TRingSkipped {
    std::uint64_t Count; ///< how many
};

/// What opens a Text record's payload; the tag's bytes (without a tag key) and the message
/// follow.
struct TRingText {
    std::uint32_t Bytes;    ///< the message's length
    std::uint32_t TagBytes; ///< the tag's length (0 with a tag key)
};

/// The first word of a record's header as one value: size, kind, level, flags.
constexpr std::uint64_t RingWord(std::uint32_t aSize, TRingKind aKind, TLogType aLevel,
                                 std::uint16_t aFlags = 0) noexcept {
    return std::uint64_t{aSize} | (std::uint64_t{static_cast<std::uint8_t>(aKind)} << 32) |
           (std::uint64_t{static_cast<std::uint8_t>(aLevel)} << 40) | (std::uint64_t{aFlags} << 48);
}

/// The smallest ring's largest record (rings are at least 4 KB and take a quarter of that):
/// a record no larger fits every ring.
constexpr std::uint32_t cRingRecordAlways = 1024;

/// Rounds a record's size up to whole 8 bytes.
constexpr std::uint32_t RingRound(std::size_t aBytes) noexcept {
    return static_cast<std::uint32_t>((aBytes + 7) & ~std::size_t{7});
}

#if QUILLON_RING_COUNTER
/// The processor's time-stamp counter, read after every earlier load of this thread
/// (rdtscp); the processor number it also gives is not kept.
[[gnu::always_inline]] inline std::uint64_t RingCounter() noexcept {
    std::uint32_t low = 0;
    std::uint32_t high = 0;
    asm volatile("rdtscp" : "=a"(low), "=d"(high) : : "rcx");
    return (std::uint64_t{high} << 32) | low;
}
#endif

/// A tick of the clock that every core shares: the processor's time-stamp counter where it
/// runs at one rate on every core (read after every earlier load of this thread has
/// completed, so that a stamp is never taken before what the thread saw), otherwise the
/// monotonic clock in nanoseconds. Which one is fixed for the process (RingUsesCounter).
inline std::uint64_t RingStamp(bool aCounter) noexcept {
#if QUILLON_RING_COUNTER
    if (aCounter) [[likely]] {
        return RingCounter();
    }
#endif
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

/// The key of a ring that the fast path does not take (TRingHead::Key).
constexpr std::uint64_t cNoRingKey = ~std::uint64_t{0};

/// The calling thread's line of a ring: everything a row's common case reads and writes, so
/// that the call touches one line of its own. Part of TThreadRing.
struct alignas(64) TRingHead {
    /// The writer's serial while rows may take the fast path (open, ready, stamped by the
    /// counter), otherwise cNoRingKey. Cleared by other threads (Close, SlowDownRings).
    std::atomic<std::uint64_t> Key{cNoRingKey};
    std::uint64_t Sink = 0;              ///< the writer's serial (0: none)
    std::atomic<std::uint64_t> Write{0}; ///< the end of the last committed record
    /// The first position the fast path may not write to: the end of the room last seen,
    /// or of the lap, whichever comes first. 0 sends the first row through ReserveSlow.
    std::uint64_t Limit = 0;
    std::byte* Bytes = nullptr; ///< the ring's bytes (the caller's copy)
    std::uint64_t Mask = 0;     ///< capacity - 1 (the caller's copy)
    /// The logger thread's "I sleep" flag: a commit then wakes it.
    const std::atomic<bool>* ConsumerSleeping = nullptr;
    std::uint64_t ReadSeen = 0;            ///< the logger thread's read position as last seen
    std::atomic<std::uint64_t> Dropped{0}; ///< rows dropped because the ring was full
    std::atomic<bool> Waiting{false};      ///< the calling thread waits for room
};

/// What a calling thread's cache points at before its first ring: never the key of a writer.
inline constinit TRingHead cNoRing{};

/// The calling thread's last ring (a thread logging into two writers in turn takes the slow
/// path at each change).
struct TRingCache {
    TRingCache() noexcept = default;
    /// The ring aRing; its writer (aSink) is the ring's own.
    TRingCache(std::uint64_t aSink, TRingHead* aRing) noexcept
        : Head(aRing != nullptr ? aRing : &cNoRing) {
        static_cast<void>(aSink);
    }
    TRingHead* Head = &cNoRing; ///< this thread's last ring, never null
};

/// The calling thread's cache (one per thread).
QUILLON_API extern constinit thread_local TRingCache tRingCache;

} // namespace detail

/// One calling thread's ring into one writer. The calling thread writes records
/// (TryReserve, Commit); the logger thread reads them (Front, Pop). Lives until the thread
/// has ended and the logger thread has read everything in it.
class QUILLON_API TThreadRing : public detail::TRingHead {
public:
    /// A ring of aBytes (a power of two, at least 4 KB) for the thread aThreadId; aCounter:
    /// stamps from the processor's counter (see detail::RingStamp). aSink: the writer's
    /// serial (IRowSink::Serial, 0: none, which keeps rows off the fast path); aSleeping: the
    /// logger thread's "I sleep" flag (nullptr: it never sleeps).
    TThreadRing(std::size_t aBytes, std::uint32_t aThreadId, bool aCounter, std::uint64_t aSink = 0,
                const std::atomic<bool>* aSleeping = nullptr);
    TThreadRing(const TThreadRing&) = delete;
    TThreadRing& operator=(const TThreadRing&) = delete;
    /// Frees the bytes; records still held are not formatted (the writer reads them first).
    ~TThreadRing();

    // The calling thread's side.

    /// Room for a record of aSize bytes (a multiple of 8, at most MaxRecord()), or nullptr
    /// when the ring is full; aEnd receives what Commit takes. Nothing is visible to the
    /// logger thread before Commit.
    [[gnu::always_inline]] std::byte* TryReserve(std::uint32_t aSize,
                                                 std::uint64_t& aEnd) noexcept {
        const std::uint64_t write = Write.load(std::memory_order_relaxed);
        aEnd = write + aSize;
        // The common case: the record fits before the end of the lap, in room already seen.
        if (aEnd <= Limit) [[likely]] {
            return Bytes + (write & Mask);
        }
        const TReserved reserved = ReserveSlow(aSize); // by value: aEnd stays in a register
        aEnd = reserved.End;
        return reserved.Room;
    }
    /// Makes the record reserved last (aEnd from TryReserve) visible to the logger thread.
    [[gnu::always_inline]] void Commit(std::uint64_t aEnd) noexcept {
        Write.store(aEnd, std::memory_order_release);
    }
    /// Whether rows may go in: the writer is running in this process.
    bool Open() const noexcept { return fOpen.load(std::memory_order_relaxed); }
    /// Whether the calling thread may write without asking its writer first (open, and the
    /// thread ready for what the process's handlers want of it, such as a crash stack).
    bool Fast() const noexcept { return fFast.load(std::memory_order_relaxed); }
    /// Sets what Fast says; the writer's slow path sets it, Close and new handlers clear it.
    void SetFast(bool aFast) noexcept;
    /// Whether the stamps come from the processor's counter.
    bool Counter() const noexcept { return fCounter; }
    /// The largest record the ring takes.
    std::uint32_t MaxRecord() const noexcept { return fMaxRecord; }
    /// Waits until aSize bytes are free, the ring closes or aDeadline passes (a short spin,
    /// then a sleep that the logger thread ends as soon as it makes room); true when there
    /// is room.
    bool AwaitRoom(std::uint32_t aSize, std::chrono::steady_clock::time_point aDeadline) noexcept;
    /// Counts a row that was dropped because the ring was full.
    void CountDropped() noexcept { Dropped.fetch_add(1, std::memory_order_relaxed); }

    // The logger thread's side.

    /// The oldest committed record, or nullptr when there is none.
    const detail::TRingRecord* Front() noexcept;
    /// Frees the record that Front returned.
    void Pop(const detail::TRingRecord& aRecord) noexcept;
    /// Tells a thread waiting for room that there is some (after a run of Pops).
    void NotifyRoom() noexcept;
    /// Rows dropped since the last call.
    std::uint64_t TakeDropped() noexcept { return Dropped.exchange(0, std::memory_order_relaxed); }
    /// Whether no record is committed (as the logger thread last looked).
    bool Empty() noexcept { return Front() == nullptr; }
    /// The thread whose rows these are.
    std::uint32_t ThreadId() const noexcept { return fThreadId; }
    /// Refuses further rows (the writer drains or was inherited) and wakes a waiting thread.
    void Close() noexcept;
    /// The thread has ended: once empty, the ring can go.
    void MarkEnded() noexcept { fEnded.store(true, std::memory_order_release); }
    /// Whether MarkEnded was called.
    bool Ended() const noexcept { return fEnded.load(std::memory_order_acquire); }
    /// The ring's size in bytes.
    std::size_t Capacity() const noexcept { return fCapacity; }

private:
    struct TWaitState;
    /// TryReserve past the end of the lap or of the room seen: reads the logger thread's
    /// position again, and leaves the rest of the lap empty when the record does not fit.
    struct TReserved {
        std::byte* Room;
        std::uint64_t End;
    };
    TReserved ReserveSlow(std::uint32_t aSize) noexcept;

    // Set once.
    std::byte* fBytes;
    std::uint64_t fCapacity;
    std::uint64_t fMask;
    std::uint32_t fMaxRecord;
    std::uint32_t fThreadId;
    bool fCounter;
    std::unique_ptr<TWaitState> fWait;
    std::atomic<bool> fOpen{true};
    std::atomic<bool> fEnded{false};
    std::atomic<bool> fFast{false};

    // The logger thread's line.
    alignas(64) std::atomic<std::uint64_t> fRead{0};
    std::uint64_t fWriteSeen = 0; ///< fWrite as the logger thread last read it
};

struct TFaultReport;

/// The door that both the ILogWriter calls and quillon::Logger submit through: every writer
/// that BuildLogWriter makes implements it (RowSinkOf finds it); records go through it on a
/// writer built with thread rings, whole items on every writer.
class QUILLON_API IRowSink {
public:
    /// Takes the next serial.
    IRowSink() noexcept;
    IRowSink(const IRowSink&) = delete;
    IRowSink& operator=(const IRowSink&) = delete;
    virtual ~IRowSink() = default;
    /// Unique for the process's life, never 0: the key of its rings (detail::TRingHead::Key).
    std::uint64_t Serial() const noexcept { return FSerial; }
    /// The calling thread's ring, made and registered at its first row; nullptr when the
    /// writer does not take rows now (drained, inherited through fork): the row then goes
    /// through SubmitItem, which refuses it as the writer does.
    virtual TThreadRing* AttachRing() = 0;
    /// The key that records carry for aTag's rows; lives as long as the writer.
    virtual const void* TagKey(std::string_view aTag) = 0;
    /// What RoomFor found.
    enum class TRoom : std::uint8_t {
        Room,    ///< there is room for the record now
        Dropped, ///< the row was dropped and counted, as the full-ring policy says
        Closed,  ///< the ring takes no more rows: submit the row as an item instead
    };
    /// A full ring: waits or drops as the writer's options say. Raises EQuillon where the
    /// specified interface would (the wait for room ran out).
    virtual TRoom RoomFor(TThreadRing& aRing, std::uint32_t aSize) = 0;
    /// RoomFor for the front end's calls, which never raise: a wait for room that runs out
    /// drops the row and counts it with the rows that the Drop policy drops.
    TRoom RoomForWithoutRaising(TThreadRing& aRing, std::uint32_t aSize) noexcept {
        try {
            return RoomFor(aRing, aSize);
        } catch (...) {
            aRing.CountDropped();
            return TRoom::Dropped;
        }
    }
    /// Queues a whole item (the paths that do not write a record: rows with fields, records
    /// too large for a ring, a closed ring); stamped and numbered by the writer.
    virtual void SubmitItem(std::unique_ptr<TLogItem> aItem) = 0;
    /// Whether the writer takes records through the calling threads' rings; without them
    /// every row goes through SubmitItem.
    virtual bool TakesRecords() const noexcept = 0;
    /// The level test of aTag's loggers (rows below it are not even formatted); lives as long
    /// as the writer.
    virtual const std::atomic<TLogType>& LevelGate(std::string_view aTag) = 0;
    /// An item of aType and aTag with an empty message, for SubmitItem: a spare of the
    /// calling thread's when it has one.
    virtual std::unique_ptr<TLogItem> MakeRowItem(TLogType aType, std::string_view aTag) = 0;
    /// The message of an item from MakeRowItem, to be filled before it is submitted.
    virtual std::string& RowMessage(TLogItem& aItem) noexcept = 0;
    /// Takes back an item from MakeRowItem that was not submitted.
    virtual void KeepRowItem(std::unique_ptr<TLogItem> aItem) noexcept = 0;
    /// Hands a report to the writer's fault channel (see quillon::SubmitFault).
    virtual void SubmitFault(const TFaultReport& aReport) noexcept = 0;

    /// After a Commit: wakes the logger thread when it sleeps.
    void AfterCommit() {
        if (FSleeping->load(std::memory_order_relaxed)) [[unlikely]] {
            WakeConsumer();
        }
    }
    /// This thread's open ring of this sink, through the cache; nullptr: use SubmitItem.
    TThreadRing* CurrentRing() {
        detail::TRingHead* head = detail::tRingCache.Head;
        if (head->Key.load(std::memory_order_relaxed) == Serial()) [[likely]] {
            return static_cast<TThreadRing*>(head);
        }
        // A ring stamped by the monotonic clock is fast without a key.
        if (head->Sink == Serial() && static_cast<TThreadRing*>(head)->Fast()) {
            return static_cast<TThreadRing*>(head);
        }
        return AttachRing();
    }

protected:
    /// Wakes the logger thread, which sleeps (AfterCommit).
    virtual void WakeConsumer() = 0;
    /// The logger thread's "I sleep" flag, set once before the first row (a flag that stays
    /// false until then).
    const std::atomic<bool>* FSleeping;

private:
    const std::uint64_t FSerial;
};

/// The door of aWriter when BuildLogWriter made it; nullptr for a writer of the program's
/// own, which is then reached through its ILogWriter calls. Lock-free, safe in a child of a
/// fork.
QUILLON_API IRowSink* RowSinkOf(const ILogWriter& aWriter) noexcept;

} // namespace quillon
