#include "quillon/runtime/Rfc3339.h"

#include <cstdlib>
#include <ctime>

#include "quillon/platform/LocalTime.h"

namespace quillon::platform {

namespace {

void AppendDigits(std::string& aText, long aValue, int aDigits) {
    char digits[8];
    for (int i = aDigits - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + aValue % 10);
        aValue /= 10;
    }
    aText.append(digits, static_cast<std::size_t>(aDigits));
}

/// A moment that the clock skipped or passed twice (a change to or from summer time) takes
/// one of the two offsets.
long UtcOffsetAt(const TDateTimeParts& aParts) noexcept {
    std::tm local{};
    local.tm_year = aParts.Year - 1900;
    local.tm_mon = aParts.Month - 1;
    local.tm_mday = aParts.Day;
    local.tm_hour = aParts.Hour;
    local.tm_min = aParts.Minute;
    local.tm_sec = aParts.Second;
    local.tm_isdst = -1;
    const std::time_t moment = std::mktime(&local);
    std::tm back{};
    long offset = 0;
    if (moment == static_cast<std::time_t>(-1) || !ToLocalTime(moment, back, offset)) {
        return 0;
    }
    return offset;
}

} // namespace

long TUtcOffsetCache::OffsetAt(const TDateTimeParts& aParts) noexcept {
    const std::int64_t minute =
        ((((std::int64_t{aParts.Year} * 13 + aParts.Month) * 32 + aParts.Day) * 24 + aParts.Hour) *
         60) +
        aParts.Minute;
    if (minute != fMinute) {
        fOffset = UtcOffsetAt(aParts);
        fMinute = minute;
    }
    return fOffset;
}

void AppendRfc3339(std::string& aText, TDateTime aTimeStamp, TUtcOffsetCache& aOffsets,
                   bool aZuluForUtc) {
    AppendRfc3339(aText, aTimeStamp, cUnknownUtcOffset, aOffsets, aZuluForUtc);
}

void AppendRfc3339(std::string& aText, TDateTime aTimeStamp, std::int32_t aUtcOffsetSeconds,
                   TUtcOffsetCache& aOffsets, bool aZuluForUtc) {
    const TDateTimeParts parts = DecodeDateTime(aTimeStamp);
    AppendDigits(aText, parts.Year < 0 ? 0 : parts.Year % 10000, 4);
    aText += '-';
    AppendDigits(aText, parts.Month, 2);
    aText += '-';
    AppendDigits(aText, parts.Day, 2);
    aText += 'T';
    AppendDigits(aText, parts.Hour, 2);
    aText += ':';
    AppendDigits(aText, parts.Minute, 2);
    aText += ':';
    AppendDigits(aText, parts.Second, 2);
    aText += '.';
    AppendDigits(aText, parts.Millisecond, 3);
    const long offset =
        aUtcOffsetSeconds == cUnknownUtcOffset ? aOffsets.OffsetAt(parts) : aUtcOffsetSeconds;
    if (offset == 0 && aZuluForUtc) {
        aText += 'Z';
        return;
    }
    const long minutes = std::labs(offset) / 60;
    aText += offset < 0 ? '-' : '+';
    AppendDigits(aText, minutes / 60 % 100, 2);
    aText += ':';
    AppendDigits(aText, minutes % 60, 2);
}

} // namespace quillon::platform
