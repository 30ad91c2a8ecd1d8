#pragma once

// RFC 3339 time stamps of local moments with their UTC offset, as the JSON rows and the
// syslog appender write them.

#include <cstdint>
#include <limits>
#include <string>

#include "quillon/runtime/DateTime.h"

namespace quillon::platform {

/// Seconds east of UTC of local moments. Offsets change at most every quarter of an hour,
/// so the system is asked once a local minute. Not thread-safe: one per thread that renders.
class TUtcOffsetCache {
public:
    long OffsetAt(const TDateTimeParts& aParts) noexcept;

private:
    std::int64_t fMinute = std::numeric_limits<std::int64_t>::min();
    long fOffset = 0;
};

/// Appends "2024-03-05T14:07:09.045+01:00"; with aZuluForUtc a zero offset is written "Z".
/// The offset is the time zone's for that local time: in the hour that repeats when summer
/// time ends, one of the two.
void AppendRfc3339(std::string& aText, TDateTime aTimeStamp, TUtcOffsetCache& aOffsets,
                   bool aZuluForUtc);
/// The same with the offset the local time was made with (seconds east of UTC, as Now gives
/// it), which tells the two moments of a repeated hour apart; cUnknownUtcOffset falls back
/// to the time zone's, as above.
void AppendRfc3339(std::string& aText, TDateTime aTimeStamp, std::int32_t aUtcOffsetSeconds,
                   TUtcOffsetCache& aOffsets, bool aZuluForUtc);

} // namespace quillon::platform
