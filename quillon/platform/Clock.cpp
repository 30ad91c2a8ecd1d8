#include "quillon/platform/Clock.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <limits>
#include <mutex>
#include <utility>

#include "quillon/platform/Calendar.h"
#include "quillon/platform/LocalTime.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <x86intrin.h>
#define QUILLON_HAS_TSC 1
#else
#define QUILLON_HAS_TSC 0
#endif

namespace quillon::platform {

namespace {

// The flag keeps the real path free of locks; the source itself is only read under the
// mutex, and a caller keeps its own reference while it uses it.
struct TTimeSeam {
    std::atomic<bool> Installed{false};
    std::mutex Mutex;
    std::shared_ptr<ITimeSource> Source;
};

TTimeSeam& Seam() {
    // Never destroyed: threads still running at static destruction read it.
    static TTimeSeam& seam = *new TTimeSeam;
    return seam;
}

} // namespace

std::shared_ptr<ITimeSource> SetTimeSource(std::shared_ptr<ITimeSource> aSource) {
    TTimeSeam& seam = Seam();
    std::lock_guard<std::mutex> lock(seam.Mutex);
    seam.Installed.store(aSource != nullptr, std::memory_order_release);
    std::swap(seam.Source, aSource);
    return aSource;
}

std::shared_ptr<ITimeSource> InstalledTimeSource() {
    TTimeSeam& seam = Seam();
    if (!seam.Installed.load(std::memory_order_acquire)) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(seam.Mutex);
    return seam.Source;
}

TMonotonicClock::time_point MonotonicNow() {
    if (auto source = InstalledTimeSource()) {
        return source->MonotonicNow();
    }
    return TMonotonicClock::now();
}

namespace {

#if QUILLON_HAS_TSC
std::uint64_t ReadCounter() noexcept {
    return __rdtsc();
}

/// Whether the counter runs at one rate whatever the processor's state (CPUID's invariant
/// TSC), the condition for the kernel to keep it in step across processors too.
bool CounterInvariant() noexcept {
    unsigned eax = 0;
    unsigned ebx = 0;
    unsigned ecx = 0;
    unsigned edx = 0;
    if (__get_cpuid(0x80000007u, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    return (edx & (1u << 8)) != 0;
}
#else
std::uint64_t ReadCounter() noexcept {
    return 0;
}
bool CounterInvariant() noexcept {
    return false;
}
#endif

std::int64_t MonotonicNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               TMonotonicClock::now().time_since_epoch())
        .count();
}

/// The counter's ticks per nanosecond, measured once over the first cCalibrationNs of the
/// process's stamps; 0 until then (or for good without an invariant counter).
class TCounterRate {
public:
    /// The rate, lowered by cMargin: a stamp is then kept for a little less than the rest of
    /// its millisecond, never longer, whatever the measurement's error (a few ppm) and the
    /// clock's adjustment (at most 500 ppm) are.
    double TicksPerNs() noexcept {
        const double rate = fRate.load(std::memory_order_relaxed);
        if (rate > 0 || fDisabled.load(std::memory_order_relaxed)) {
            return rate;
        }
        Calibrate();
        return fRate.load(std::memory_order_relaxed);
    }

private:
    /// Long enough that a few tens of nanoseconds of error in either end weigh under 10 ppm.
    static constexpr std::int64_t cCalibrationNs = 10'000'000;
    /// Samples whose clock read took longer than this many ticks (the thread was interrupted
    /// meanwhile) are not taken.
    static constexpr std::uint64_t cSampleTicks = 5000;
    /// The share of the measured rate that is used: a stamp is kept for a little less than
    /// the rest of its millisecond, never past it.
    static constexpr double cMargin = 0.99;

    void Calibrate() noexcept {
        const std::unique_lock<std::mutex> lock(fLock, std::try_to_lock);
        if (!lock.owns_lock() || fRate.load(std::memory_order_relaxed) > 0) {
            return;
        }
        if (!fStarted) {
            if (!CounterInvariant()) {
                fDisabled.store(true, std::memory_order_relaxed);
                return;
            }
            fStarted = Sample(fFirstTicks, fFirstNs);
            return;
        }
        std::uint64_t ticks = 0;
        std::int64_t ns = 0;
        if (!Sample(ticks, ns) || ns - fFirstNs < cCalibrationNs || ticks <= fFirstTicks) {
            return;
        }
        fRate.store(static_cast<double>(ticks - fFirstTicks) / static_cast<double>(ns - fFirstNs) *
                        cMargin,
                    std::memory_order_relaxed);
    }

    static bool Sample(std::uint64_t& aTicks, std::int64_t& aNs) noexcept {
        const std::uint64_t before = ReadCounter();
        aNs = MonotonicNs();
        const std::uint64_t after = ReadCounter();
        aTicks = before + (after - before) / 2;
        return after >= before && after - before <= cSampleTicks;
    }

    std::atomic<double> fRate{0};
    std::atomic<bool> fDisabled{QUILLON_HAS_TSC == 0};
    std::mutex fLock;
    bool fStarted = false;
    std::uint64_t fFirstTicks = 0;
    std::int64_t fFirstNs = 0;
};

TCounterRate& CounterRate() {
    static TCounterRate& rate = *new TCounterRate; // never destroyed: used at exit
    return rate;
}

/// A thread's last stamp and how long (in ticks from Ticks) it stays the real one.
struct TStampCache {
    std::uint64_t Ticks = 0;
    std::uint64_t ValidTicks = 0; // 0: nothing cached
    TDateTime Stamp = 0;
    std::int32_t UtcOffsetSeconds = 0;
    std::int64_t UnixNanos = 0;     // the clock's reading at Ticks
    std::int64_t MilliEndNanos = 0; // the last nanosecond of the stamp's millisecond
    double TicksPerNs = 1;          // the counter's rate when Ticks was read
    std::int64_t OffsetMinute = std::numeric_limits<std::int64_t>::min();
    std::int64_t OffsetSeconds = 0;
};

} // namespace

TDateTime CachedNow(std::int32_t& aUtcOffsetSeconds) {
    std::int64_t nanos = 0;
    return CachedNow(aUtcOffsetSeconds, nanos);
}

TDateTime CachedNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos) {
    if (auto source = InstalledTimeSource()) {
        aUtcOffsetSeconds = cUnknownUtcOffset;
        aUnixNanos = 0;
        return source->Now();
    }
    thread_local TStampCache cache;
    // Read before the clock: the time since then is counted from here, so the stamp is
    // given up early rather than late. A counter behind the cached one (another processor's,
    // a little off) wraps to a large difference and reads the clock.
    const std::uint64_t ticks = ReadCounter();
    if (ticks - cache.Ticks < cache.ValidTicks) {
        aUtcOffsetSeconds = cache.UtcOffsetSeconds;
        // Sub-millisecond time from the counter; never past the stamp's millisecond, so that
        // the nanoseconds and the milliseconds of one stamp agree.
        const auto since =
            static_cast<std::int64_t>(static_cast<double>(ticks - cache.Ticks) / cache.TicksPerNs);
        aUnixNanos = std::min(cache.UnixNanos + since, cache.MilliEndNanos);
        return cache.Stamp;
    }
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;
    // As RealNow: the UTC offset changes only on a whole minute.
    const std::int64_t minute = FloorDiv(seconds, 60);
    if (minute != cache.OffsetMinute) {
        std::tm local{};
        long offset = 0;
        cache.OffsetSeconds =
            ToLocalTime(static_cast<std::time_t>(seconds), local, offset) ? offset : 0;
        cache.OffsetMinute = minute;
    }
    const std::int64_t localMSecs =
        (seconds + cache.OffsetSeconds) * 1000 + now.tv_nsec / 1'000'000;
    const std::int64_t days = FloorDiv(localMSecs, cMSecsPerDay);
    cache.Stamp = JoinDateTime(cUnixEpochDay + days, localMSecs - days * cMSecsPerDay);
    cache.UtcOffsetSeconds = static_cast<std::int32_t>(cache.OffsetSeconds);
    cache.Ticks = ticks;
    cache.UnixNanos = seconds * 1'000'000'000 + now.tv_nsec;
    cache.MilliEndNanos = cache.UnixNanos - now.tv_nsec % 1'000'000 + 999'999;
    aUnixNanos = cache.UnixNanos;
    const double rate = CounterRate().TicksPerNs();
    cache.TicksPerNs = rate;
    const auto left = static_cast<double>(1'000'000 - now.tv_nsec % 1'000'000);
    cache.ValidTicks = rate > 0 ? static_cast<std::uint64_t>(left * rate) : 0;
    aUtcOffsetSeconds = cache.UtcOffsetSeconds;
    return cache.Stamp;
}

TDateTime Now() {
    if (auto source = InstalledTimeSource()) {
        return source->Now();
    }
    return RealNow();
}

TDateTime Now(std::int32_t& aUtcOffsetSeconds) {
    if (auto source = InstalledTimeSource()) {
        aUtcOffsetSeconds = cUnknownUtcOffset;
        return source->Now();
    }
    return RealNow(aUtcOffsetSeconds);
}

TDateTime RealNow() {
    std::int32_t offset = 0;
    return RealNow(offset);
}

TDateTime StampNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos) {
    if (auto source = InstalledTimeSource()) {
        aUtcOffsetSeconds = cUnknownUtcOffset;
        aUnixNanos = 0;
        return source->Now();
    }
    return RealNow(aUtcOffsetSeconds, aUnixNanos);
}

TDateTime RealNow(std::int32_t& aUtcOffsetSeconds) {
    std::int64_t nanos = 0;
    return RealNow(aUtcOffsetSeconds, nanos);
}

TDateTime RealNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;

    // The UTC offset only changes on a whole minute, so each thread asks the time zone
    // database once a minute rather than on every call.
    struct TOffsetCache {
        std::int64_t Minute = std::numeric_limits<std::int64_t>::min();
        std::int64_t OffsetSeconds = 0;
    };
    thread_local TOffsetCache cache;
    const std::int64_t minute = FloorDiv(seconds, 60);
    if (minute != cache.Minute) {
        const auto asTimeT = static_cast<std::time_t>(seconds);
        std::tm local{};
        long offset = 0;
        cache.OffsetSeconds = ToLocalTime(asTimeT, local, offset) ? offset : 0;
        cache.Minute = minute;
    }

    aUtcOffsetSeconds = static_cast<std::int32_t>(cache.OffsetSeconds);
    aUnixNanos = seconds * 1'000'000'000 + now.tv_nsec;
    const std::int64_t localMSecs =
        (seconds + cache.OffsetSeconds) * 1000 + now.tv_nsec / 1'000'000;
    const std::int64_t days = FloorDiv(localMSecs, cMSecsPerDay);
    return JoinDateTime(cUnixEpochDay + days, localMSecs - days * cMSecsPerDay);
}

} // namespace quillon::platform
