#pragma once

// The local time of the system's time zone, one source per system.

#include <ctime>

namespace quillon::platform {

/// aMoment in local time, and the local time's offset from UTC in seconds (east positive).
/// False when the system cannot tell; aLocal and aUtcOffsetSeconds are untouched then.
bool ToLocalTime(std::time_t aMoment, std::tm& aLocal, long& aUtcOffsetSeconds) noexcept;

} // namespace quillon::platform
