#include "quillon/core/internal/RingMerge.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <utility>

#include "quillon/core/internal/TagLevels.h"
#include "quillon/platform/Calendar.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/LocalTime.h"

#if QUILLON_RING_COUNTER
#include <cpuid.h>
#endif

namespace quillon {

namespace {

/// Whether the processor's counter runs at one rate on every core (CPUID's invariant TSC).
bool CounterUsable() noexcept {
#if QUILLON_RING_COUNTER
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    return __get_cpuid(0x80000007U, &eax, &ebx, &ecx, &edx) != 0 && (edx & (1U << 8)) != 0;
#else
    return false;
#endif
}

std::int64_t UnixNowNs() noexcept {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

/// Re-anchored this often, so that a stamp is never far from the anchor it is read against
/// and a change of the system clock shows within this time.
constexpr std::int64_t cAnchorNs = 2'000'000;
/// The rate is measured over at least this long before it replaces the first estimate.
constexpr std::int64_t cRateBaselineNs = 20'000'000;

/// Every ring set of the process, for SlowDownRings.
struct TRingSets {
    std::mutex Lock;
    std::vector<TRingSet*> Sets;
};
TRingSets& AllRingSets() {
    static TRingSets& sets = *new TRingSets; // never destroyed: writers outlive statics
    return sets;
}

} // namespace

void detail::SlowDownRings() noexcept {
    TRingSets& sets = AllRingSets();
    const std::lock_guard<std::mutex> lock(sets.Lock);
    for (TRingSet* set : sets.Sets) {
        set->SlowDown();
    }
}

// ---------------------------------------------------------------------------------------------
// TStampClock

TStampClock::TStampClock(bool aCounter) : FCounter(aCounter) {
    Sample(FFirstStamp, FFirstNs);
    if (FCounter) {
        // A first estimate over 200 us; Refresh measures the rate over a longer time.
        std::uint64_t stamp = 0;
        std::int64_t ns = 0;
        do {
            Sample(stamp, ns);
        } while (ns - FFirstNs < 200'000 && ns >= FFirstNs);
        if (ns > FFirstNs && stamp > FFirstStamp) {
            FTicksPerNs =
                static_cast<double>(stamp - FFirstStamp) / static_cast<double>(ns - FFirstNs);
        }
    }
    Sample(FAnchorStamp, FAnchorNs);
}

void TStampClock::Sample(std::uint64_t& aStamp, std::int64_t& aUnixNs) const noexcept {
    const std::uint64_t before = Now();
    aUnixNs = UnixNowNs();
    const std::uint64_t after = Now();
    aStamp = before + (after - before) / 2;
}

void TStampClock::Refresh() noexcept {
    FSource = platform::InstalledTimeSource();
    const std::uint64_t now = Now();
    const auto sinceTicks = static_cast<double>(now - FAnchorStamp);
    if (sinceTicks < static_cast<double>(cAnchorNs) * FTicksPerNs) {
        return;
    }
    Sample(FAnchorStamp, FAnchorNs);
    FMsFrom = INT64_MAX; // the new anchor may put a stamp into another millisecond
    if (FCounter && FAnchorNs - FFirstNs >= cRateBaselineNs && FAnchorStamp > FFirstStamp) {
        FTicksPerNs = static_cast<double>(FAnchorStamp - FFirstStamp) /
                      static_cast<double>(FAnchorNs - FFirstNs);
    }
}

std::uint64_t TStampClock::NowBeforeLoads() noexcept {
    const std::uint64_t now = Now();
#if QUILLON_RING_COUNTER
    if (FCounter) {
        _mm_lfence(); // the counter read completes before any later load begins
    }
#endif
    // A read-modify-write orders the clock read (a call) before the loads that follow.
    FOrder.fetch_add(1, std::memory_order_seq_cst);
    return now;
}

std::int64_t TStampClock::UnixNanos(std::uint64_t aStamp) const noexcept {
    // Signed: a stamp taken just before the anchor lies behind it.
    const auto ticks = static_cast<double>(static_cast<std::int64_t>(aStamp - FAnchorStamp));
    return FAnchorNs + static_cast<std::int64_t>(ticks / FTicksPerNs);
}

TDateTime TStampClock::LocalTime(std::uint64_t aStamp, std::int32_t& aUtcOffsetSeconds,
                                 std::int64_t& aUnixNanos) noexcept {
    if (FSource) {
        aUtcOffsetSeconds = platform::cUnknownUtcOffset;
        aUnixNanos = 0; // a replaced clock gives milliseconds only
        return FSource->Now();
    }
    const std::int64_t ns = UnixNanos(aStamp);
    aUnixNanos = ns;
    // Rows come many to a millisecond: its local time is worked out once.
    if (ns >= FMsFrom && ns - FMsFrom < 1'000'000) {
        aUtcOffsetSeconds = FMsOffset;
        return FMsTime;
    }
    const std::int64_t seconds = platform::FloorDiv(ns, 1'000'000'000);
    // The UTC offset changes only on a whole minute.
    const std::int64_t minute = platform::FloorDiv(seconds, 60);
    if (minute != FOffsetMinute) {
        std::tm local{};
        long offset = 0;
        FOffsetSeconds =
            platform::ToLocalTime(static_cast<std::time_t>(seconds), local, offset) ? offset : 0;
        FOffsetMinute = minute;
    }
    const std::int64_t localMSecs =
        (seconds + FOffsetSeconds) * 1000 + (ns - seconds * 1'000'000'000) / 1'000'000;
    const std::int64_t days = platform::FloorDiv(localMSecs, platform::cMSecsPerDay);
    aUtcOffsetSeconds = static_cast<std::int32_t>(FOffsetSeconds);
    FMsFrom = platform::FloorDiv(ns, 1'000'000) * 1'000'000;
    FMsOffset = aUtcOffsetSeconds;
    FMsTime = platform::JoinDateTime(platform::cUnixEpochDay + days,
                                     localMSecs - days * platform::cMSecsPerDay);
    return FMsTime;
}

// ---------------------------------------------------------------------------------------------
// TRingSet

TRingSet::TRingSet(std::size_t aRingBytes, std::shared_ptr<TWriterLevels> aLevels,
                   std::uint64_t aSink)
    : FRingBytes(aRingBytes), FCounter(CounterUsable()), FSink(aSink), FLevels(std::move(aLevels)),
      FClock(FCounter) {
    TRingSets& sets = AllRingSets();
    const std::lock_guard<std::mutex> lock(sets.Lock);
    sets.Sets.push_back(this);
}

TRingSet::~TRingSet() {
    {
        TRingSets& sets = AllRingSets();
        const std::lock_guard<std::mutex> lock(sets.Lock);
        std::erase(sets.Sets, this);
    }
    CloseAll();
}

void TRingSet::SlowDown() noexcept {
    const std::lock_guard<std::mutex> lock(FLock);
    for (const auto& ring : FAll) {
        ring->SetFast(false);
    }
}

std::shared_ptr<TThreadRing> TRingSet::Attach(std::uint32_t aThreadId) {
    auto ring = std::make_shared<TThreadRing>(FRingBytes, aThreadId, FCounter, FSink, &FSleeping);
    const std::lock_guard<std::mutex> lock(FLock);
    if (FClosed) {
        return nullptr;
    }
    FAll.reserve(FAll.size() + 1);
    FAdded.push_back(ring);
    FAll.push_back(ring);
    FHasAdded.store(true, std::memory_order_release);
    return ring;
}

void TRingSet::CloseAll() noexcept {
    const std::lock_guard<std::mutex> lock(FLock);
    FClosed = true;
    for (const auto& ring : FAll) {
        ring->Close();
    }
}

std::size_t TRingSet::RingCount() const {
    const std::lock_guard<std::mutex> lock(FLock);
    return FAll.size();
}

void TRingSet::Refresh() {
    if (!FHasAdded.load(std::memory_order_acquire)) {
        return;
    }
    const std::lock_guard<std::mutex> lock(FLock);
    FRings.reserve(FRings.size() + FAdded.size());
    for (auto& ring : FAdded) {
        FRings.push_back(std::move(ring));
    }
    FAdded.clear();
    FHasAdded.store(false, std::memory_order_relaxed);
}

bool TRingSet::AnyCommitted() {
    Refresh();
    return std::any_of(FRings.begin(), FRings.end(),
                       [](const auto& aRing) { return !aRing->Empty(); });
}

void TRingSet::Fill(TLogItem& aItem, const detail::TRingRecord& aRecord, const TThreadRing& aRing) {
    aItem.FType = aRecord.Level;
    const auto* payload = reinterpret_cast<const std::byte*>(&aRecord + 1);
    std::uint64_t skipped = 0;
    if ((aRecord.Flags & detail::cRingSkipped) != 0) {
        detail::TRingSkipped held{};
        std::memcpy(&held, payload, sizeof held);
        skipped = held.Count;
        payload += sizeof held;
    }
    detail::TRingText lengths{};
    if (aRecord.Kind == detail::TRingKind::Text) {
        std::memcpy(&lengths, payload, sizeof lengths);
        payload += sizeof lengths;
    }
    if (aRecord.Tag != nullptr) {
        aItem.FTag.assign(static_cast<const TLevelSlot*>(aRecord.Tag)->Tag);
    } else {
        aItem.FTag.assign(reinterpret_cast<const char*>(payload), lengths.TagBytes);
        payload += lengths.TagBytes;
    }
    std::string& message = aItem.FMessage;
    message.clear();
    if (aRecord.Kind == detail::TRingKind::Text) {
        message.assign(reinterpret_cast<const char*>(payload), lengths.Bytes);
    } else {
        try {
            aRecord.Decode(payload, message);
        } catch (const std::exception& e) {
            // The row is written all the same, with what went wrong in place of its text.
            message.append(" [format error: ").append(e.what()).append("]");
        } catch (...) {
            message.append(" [format error]");
        }
    }
    if (skipped > 0) {
        message.append(" [").append(std::to_string(skipped)).append(" skipped]");
    }
    aItem.FTimeStamp = FClock.LocalTime(aRecord.Stamp, aItem.FUtcOffsetSeconds, aItem.FUnixNanos);
    aItem.FThreadID = aRing.ThreadId();
    if (aRecord.Site != nullptr) {
        aItem.FExtras = TLogItemExtrasRef(*aRecord.Site);
    } else if (aItem.FExtras) {
        aItem.FExtras = {};
    }
}

std::unique_ptr<TLogItem> TRingSet::Take(const detail::TRingRecord& aRecord, TThreadRing& aRing,
                                         const TItemSource& aSource) {
    const auto* payload = reinterpret_cast<const std::byte*>(&aRecord + 1);
    if (aRecord.Kind == detail::TRingKind::Item) {
        TLogItem* raw = nullptr;
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the pointer itself is the payload
        std::memcpy(&raw, payload, sizeof(TLogItem*));
        std::unique_ptr<TLogItem> item(raw);
        item->FTimeStamp =
            FClock.LocalTime(aRecord.Stamp, item->FUtcOffsetSeconds, item->FUnixNanos);
        item->FThreadID = aRing.ThreadId();
        return item;
    }
    std::unique_ptr<TLogItem> item = aSource();
    Fill(*item, aRecord, aRing);
    return item;
}

std::size_t TRingSet::Merge(std::vector<std::unique_ptr<TLogItem>>& aOut, std::size_t aMax,
                            const TItemSource& aSource, std::uint64_t& aDropped,
                            std::optional<std::uint64_t>& aBound) {
    Refresh();
    FClock.Refresh();
    aDropped = 0;
    // Now, before any ring is read (see the header); an earlier bound given stays.
    if (!aBound) {
        aBound = FClock.NowBeforeLoads();
    }
    const std::uint64_t bound = *aBound;
    std::size_t taken = 0;
    FHeads.assign(FRings.size(), nullptr);
    for (std::size_t i = 0; i < FRings.size(); ++i) {
        FHeads[i] = FRings[i]->Front();
    }
    const auto due = [bound](const detail::TRingRecord* aRecord) {
        // Wrapping difference: the counter's ticks compare as a signed distance.
        return aRecord != nullptr && static_cast<std::int64_t>(aRecord->Stamp - bound) <= 0;
    };
    while (taken < aMax) {
        std::size_t best = FHeads.size();
        for (std::size_t i = 0; i < FHeads.size(); ++i) {
            if (due(FHeads[i]) &&
                (best == FHeads.size() ||
                 static_cast<std::int64_t>(FHeads[i]->Stamp - FHeads[best]->Stamp) < 0)) {
                best = i;
            }
        }
        if (best == FHeads.size()) {
            break;
        }
        TThreadRing& ring = *FRings[best];
        const detail::TRingRecord& record = *FHeads[best];
        std::unique_ptr<TLogItem> item;
        try {
            item = Take(record, ring, aSource);
        } catch (...) {
            // No memory for the row's item: it stays in the ring for the next round.
            break;
        }
        aOut.push_back(std::move(item));
        ring.Pop(record);
        ++taken;
        FHeads[best] = ring.Front();
    }
    for (std::size_t i = 0; i < FRings.size(); ++i) {
        TThreadRing& ring = *FRings[i];
        ring.NotifyRoom();
        aDropped += ring.TakeDropped();
    }
    // A ring goes once its thread has ended and everything in it was taken; the thread's
    // last commit came before its end was marked, so an empty ring now stays empty.
    const auto gone = std::stable_partition(FRings.begin(), FRings.end(), [](const auto& aRing) {
        return !(aRing->Ended() && aRing->Empty());
    });
    if (gone != FRings.end()) {
        const std::lock_guard<std::mutex> lock(FLock);
        for (auto ring = gone; ring != FRings.end(); ++ring) {
            std::erase(FAll, *ring);
        }
        FRings.erase(gone, FRings.end());
    }
    return taken;
}

} // namespace quillon
