#pragma once

// Text helpers of the system-log appenders: RFC 3339 time stamps with the local offset,
// valid UTF-8, cutting at character boundaries, printable US-ASCII fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Rfc3339.h"

namespace quillon::appenders {

/// Renders local moments as RFC 3339 ("2024-03-05T14:07:09.045+01:00", "Z" for UTC) and in
/// the traditional syslog form ("Mar  5 14:07:09"). Not thread-safe: one per worker.
class TTimeStampRenderer {
public:
    void Rfc3339(platform::TDateTime aTimeStamp, std::string& aOut);
    /// With the UTC offset the time stamp was made with (TLogItem::UtcOffsetSeconds).
    void Rfc3339(platform::TDateTime aTimeStamp, std::int32_t aUtcOffsetSeconds, std::string& aOut);
    void Rfc3164(platform::TDateTime aTimeStamp, std::string& aOut) const;

private:
    platform::TUtcOffsetCache fOffsets;
};

/// The text of the row that tells a collector how many rows never reached it: lost while
/// the connection was down (aAfterOutage) or turned away by the appender's full queue.
std::string UndeliveredRowsText(std::uint64_t aCount, bool aAfterOutage);

/// aText with every broken UTF-8 sequence replaced by U+FFFD, appended to aOut.
void AppendValidUtf8(std::string_view aText, std::string& aOut);

/// The longest prefix of valid UTF-8 aText that has at most aMaxBytes bytes and ends at a
/// character boundary.
std::size_t CutAtCharacter(std::string_view aText, std::size_t aMaxBytes) noexcept;

/// aText as a field of printable US-ASCII (33..126) of at most aMaxChars characters: every
/// other character (a whole UTF-8 sequence counts as one) becomes '_'; "-" when empty.
std::string PrintableAsciiField(std::string_view aText, std::size_t aMaxChars);

} // namespace quillon::appenders
