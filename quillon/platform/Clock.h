#pragma once

// The process's time: its sleep, its wall clock and its monotonic clock, read through one
// replaceable source so that tests can run the design's long pauses and time-outs on a fake
// time. Without a replacement everything is the real thing.

#include <chrono>
#include <cstdint>
#include <memory>

#include "quillon/platform/Now.h"

namespace quillon::platform {

/// The monotonic clock of the library: time-outs and stall detection are measured on it.
using TMonotonicClock = std::chrono::steady_clock;

/// A replacement for the process's time. Its calls come from any thread, also from threads
/// that outlive the test which installed it: the seam keeps the source alive while it is used.
class ITimeSource {
public:
    virtual ~ITimeSource() = default;
    /// Stands in for a sleep of aMilliseconds (0: a yield).
    virtual void Sleep(std::uint32_t aMilliseconds) = 0;
    /// The wall clock (what Now returns).
    virtual TDateTime Now() = 0;
    /// The monotonic clock (what MonotonicNow returns).
    virtual TMonotonicClock::time_point MonotonicNow() = 0;
};

/// Installs aSource as the time of the whole process (nullptr restores the real time) and
/// returns the one installed before.
std::shared_ptr<ITimeSource> SetTimeSource(std::shared_ptr<ITimeSource> aSource);

/// The installed replacement, or nullptr while the time is real. Cheap when none is installed.
std::shared_ptr<ITimeSource> InstalledTimeSource();

/// The monotonic time, through the installed replacement when there is one.
TMonotonicClock::time_point MonotonicNow();

/// The real local date and time, whatever is installed (what Now returns without one).
TDateTime RealNow();
/// RealNow, with the UTC offset it was made with (see Now).
TDateTime RealNow(std::int32_t& aUtcOffsetSeconds);
/// RealNow, also with the same moment as UTC nanoseconds since 1970-01-01 (aUnixNanos).
TDateTime RealNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos);
/// Now(aUtcOffsetSeconds) with the moment's UTC nanoseconds since 1970-01-01 as well; 0 for
/// them while a replacement is installed (its wall clock has milliseconds only).
TDateTime StampNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos);

/// Now(aUtcOffsetSeconds), cheaper for a thread that asks many times a millisecond: without
/// a replacement installed, a thread reuses the stamp it last read until the processor's
/// time-stamp counter says that the millisecond it fell in may have ended (a read of the
/// counter instead of the clock). The stamp is the one
/// RealNow gives but for a clock that is set back or forward: a thread may carry the
/// millisecond it read before that change for up to the rest of that millisecond. Where the
/// counter does not run at a fixed rate on every processor (or is not there), every call
/// reads the clock.
TDateTime CachedNow(std::int32_t& aUtcOffsetSeconds);
/// CachedNow with the UTC nanoseconds since 1970-01-01 (0 while a replacement is installed):
/// a reused stamp gets them from the counter, kept inside the stamp's millisecond.
TDateTime CachedNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos);

} // namespace quillon::platform
