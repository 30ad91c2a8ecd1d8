#pragma once

// The process's time: its sleep, its wall clock and its monotonic clock, read through one
// replaceable source so that tests can run the design's long pauses and time-outs on a fake
// time. Without a replacement everything is the real thing.

#include <chrono>
#include <cstdint>
#include <memory>

#include "quillon/platform/DateTime.h"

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

} // namespace quillon::platform
