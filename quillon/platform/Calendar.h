#pragma once

// Day arithmetic of TDateTime: every place that turns a TDateTime into days and milliseconds
// or back goes through these, so that rounding and midnight mean the same everywhere.

#include <cstdint>

#include "quillon/platform/Now.h"

namespace quillon::platform {

inline constexpr std::int64_t cMSecsPerDay = 86'400'000;
inline constexpr std::int64_t cUnixEpochDay = 25'569; // 1970-01-01 as a day number of TDateTime

/// Division rounding towards minus infinity.
constexpr std::int64_t FloorDiv(std::int64_t aValue, std::int64_t aDivisor) noexcept {
    const std::int64_t quotient = aValue / aDivisor;
    return (aValue % aDivisor != 0 && (aValue < 0) != (aDivisor < 0)) ? quotient - 1 : quotient;
}

/// A TDateTime split into its day number and the millisecond of that day.
struct TDayTime {
    std::int64_t Day;   ///< the integer part (counting backwards before 1899-12-30)
    std::int64_t MSecs; ///< 0 .. cMSecsPerDay - 1; 0 is exact midnight
};

/// Splits aDateTime after rounding its time of day to the nearest millisecond (half up); a
/// rounding that reaches the next midnight carries into the next day. Values far outside
/// years 1..9999 (and NaN) read as day 0, midnight.
TDayTime SplitDateTime(TDateTime aDateTime) noexcept;
/// The TDateTime of a day and a millisecond of it (aMSecs in 0 .. cMSecsPerDay - 1).
TDateTime JoinDateTime(std::int64_t aDay, std::int64_t aMSecs) noexcept;
/// Milliseconds between two moments, each rounded as SplitDateTime rounds it; never negative.
std::int64_t MillisecondsBetween(TDateTime aOne, TDateTime aOther) noexcept;

/// A date of the proleptic Gregorian calendar.
struct TCivilDate {
    std::int64_t Year;
    int Month;
    int Day;
};
/// Days from 1970-01-01 to a date; aDay may lie outside the month.
std::int64_t DaysFromCivil(std::int64_t aYear, int aMonth, std::int64_t aDay) noexcept;
/// The date aDays after 1970-01-01.
TCivilDate CivilFromDays(std::int64_t aDays) noexcept;

} // namespace quillon::platform
