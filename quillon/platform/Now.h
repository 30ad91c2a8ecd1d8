#pragma once

// The library's date and time value and the system clock's reading of it: what the clock,
// its replaceable time source and the text runtime's date-time patterns have in common.

#include <cstdint>

#include "quillon/export.h"

namespace quillon::platform {

/// Days since 1899-12-30 00:00 local time; the fraction is the time of day (milliseconds).
/// Before that day the integer part counts backwards and the fraction is still the time of
/// day: 1899-12-29 06:00 is -1.25.
using TDateTime = double;

/// The current local date and time, truncated to milliseconds.
QUILLON_API TDateTime Now();

/// Stands for a UTC offset that is not known: the time was not read from the clock.
inline constexpr std::int32_t cUnknownUtcOffset = INT32_MIN;

/// Now, with aUtcOffsetSeconds set to the offset (seconds east of UTC) that the local time was
/// made with: the one moment it names, also in the hour that repeats when summer time ends.
/// cUnknownUtcOffset while a replaced time source (Clock.h) is installed.
QUILLON_API TDateTime Now(std::int32_t& aUtcOffsetSeconds);

} // namespace quillon::platform
