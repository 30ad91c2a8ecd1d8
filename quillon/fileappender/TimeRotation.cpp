/*
 * Turns a local time stamp into a numbered day or hour with its date text, and turns such text
 * back into the same period. Both directions go through PeriodOf, so a period rebuilt from text
 * has the key that a time stamp inside it would get. The time of a file's last write comes out as
 * local time too, the form PeriodOf takes. Nothing here changes the object's state.
 */
#include "quillon/fileappender/TimeRotation.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "quillon/platform/LocalTime.h"
#include "quillon/platform/Path.h"

namespace quillon {

namespace {

constexpr std::int64_t cMsPerMinute = 60'000;
constexpr std::int64_t cMsPerHour = 60 * cMsPerMinute;
constexpr std::int64_t cMsPerDay = 24 * cMsPerHour;
/// Beyond year 9999 either way: no calendar date, a single period.
constexpr double cLimitDays = 3'000'000.0;

// Rounds towards minus infinity, where plain division rounds towards zero and would merge the
// periods on both sides of day 0. FloorDiv(-1, 24) gives quotient 0 with remainder -1, hence -1.
std::int64_t FloorDiv(std::int64_t aValue, std::int64_t aDivisor) noexcept {
    const std::int64_t quotient = aValue / aDivisor;
    return (aValue % aDivisor != 0 && aValue < 0) ? quotient - 1 : quotient;
}

// Pads with zeros on the left, so 7 in two digits becomes "07"; a longer number is kept whole.
void AppendDigits(std::string& aText, int aValue, int aDigits) {
    std::string digits = std::to_string(aValue < 0 ? 0 : aValue);
    if (digits.size() < static_cast<std::size_t>(aDigits)) {
        digits.insert(0, static_cast<std::size_t>(aDigits) - digits.size(), '0');
    }
    aText += digits;
}

} // namespace

// Must agree with the digits PeriodOf appends, since PeriodOfText refuses other lengths before
// parsing.
std::size_t TTimeRotation::TextLength() const noexcept {
    switch (fPeriod) {
    case TRotationPeriod::Daily:
        return 8;
    case TRotationPeriod::Hourly:
        return 10;
    case TRotationPeriod::None:
        break;
    }
    return 0;
}

TPeriod TTimeRotation::PeriodOf(platform::TDateTime aTimeStamp) const {
    TPeriod period;
    if (!Enabled()) {
        return period;
    }
    // Negated because NaN fails every comparison and must not reach llround.
    if (!(std::fabs(aTimeStamp) < cLimitDays)) {
        aTimeStamp = 0; // NaN and the far past or future: one period of their own
    }
    // Milliseconds of local wall time: a day of a change to summer time is still one day.
    const auto ms = static_cast<std::int64_t>(std::llround(aTimeStamp * double(cMsPerDay)));
    std::int64_t start;
    if (fPeriod == TRotationPeriod::Hourly) {
        period.Key = FloorDiv(ms, cMsPerHour);
        start = period.Key * cMsPerHour;
    } else {
        // With a day start of 360 minutes, 05:59 on the 10th still counts as the 9th. The shift is
        // not added back, so start is midnight of the date to print.
        period.Key = FloorDiv(ms - fDayStartMinute * cMsPerMinute, cMsPerDay);
        start = period.Key * cMsPerDay;
    }
    const platform::TDateTimeParts parts =
        platform::DecodeDateTime(static_cast<double>(start) / double(cMsPerDay));
    AppendDigits(period.Text, parts.Year, 4);
    AppendDigits(period.Text, parts.Month, 2);
    AppendDigits(period.Text, parts.Day, 2);
    if (fPeriod == TRotationPeriod::Hourly) {
        AppendDigits(period.Text, parts.Hour, 2);
    }
    return period;
}

std::optional<TPeriod> TTimeRotation::PeriodOfText(std::string_view aText) const {
    if (!Enabled() || aText.size() != TextLength()) {
        return std::nullopt;
    }
    int values[4] = {0, 0, 0, 0};
    const int widths[4] = {4, 2, 2, 2};
    std::size_t at = 0;
    // Daily text ends after three parts, leaving the hour at 0.
    for (std::size_t part = 0; part < 4 && at < aText.size(); ++part) {
        for (int digit = 0; digit < widths[part]; ++digit, ++at) {
            const char c = aText[at];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            values[part] = values[part] * 10 + (c - '0');
        }
    }
    const bool hourly = fPeriod == TRotationPeriod::Hourly;
    // A daily period is probed at its own beginning; midnight would fall into the previous day
    // whenever the day starts later.
    const int hour = hourly ? values[3] : fDayStartMinute / 60;
    const int minute = hourly ? 0 : fDayStartMinute % 60;
    TPeriod period =
        PeriodOf(platform::EncodeDateTime(values[0], values[1], values[2], hour, minute, 0, 0));
    if (period.Text != aText) {
        return std::nullopt; // no such day or hour
    }
    return period;
}

std::optional<platform::TDateTime> TTimeRotation::LastWriteTime(const std::string& aFileName) {
    const auto info = platform::PathInfo(aFileName, true);
    if (!info || info->Size == 0) {
        return std::nullopt;
    }
    constexpr std::int64_t cNsPerSecond = 1'000'000'000;
    std::int64_t seconds = info->ModifiedNs / cNsPerSecond;
    // The remainder takes the sign of the dividend: -1 ns gives 0 s and -1 ns, corrected below to
    // -1 s and 999999999 ns.
    std::int64_t nanoseconds = info->ModifiedNs % cNsPerSecond;
    if (nanoseconds < 0) { // before 1970: the seconds round down
        --seconds;
        nanoseconds += cNsPerSecond;
    }
    std::tm local{};
    long offset = 0;
    if (!platform::ToLocalTime(static_cast<std::time_t>(seconds), local, offset)) {
        return std::nullopt;
    }
    return platform::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec,
                                    static_cast<int>(nanoseconds / 1'000'000));
}

} // namespace quillon
