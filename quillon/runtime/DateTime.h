#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/export.h"
#include "quillon/platform/Now.h"

namespace quillon::platform {

/// The settings that date-time patterns use.
struct QUILLON_API TFormatSettings {
    char DateSeparator = 0; ///< printed for "/"; nothing when 0
    char TimeSeparator = 0; ///< printed for ":"; nothing when 0
    /// The date pattern of "c" and "ddddd".
    std::string ShortDateFormat;
    /// The date pattern of "dddddd".
    std::string LongDateFormat;
    /// The time pattern of "t".
    std::string ShortTimeFormat;
    /// The time pattern of "tt" and of "c".
    std::string LongTimeFormat;
    /// What "ampm" prints before noon.
    std::string TimeAMString;
    /// What "ampm" prints from noon on.
    std::string TimePMString;
    /// What "mmm" prints, January first.
    std::array<std::string, 12> ShortMonthNames;
    /// What "mmmm" prints, January first.
    std::array<std::string, 12> LongMonthNames;
    std::array<std::string, 7> ShortDayNames; ///< Sunday first
    std::array<std::string, 7> LongDayNames;  ///< Sunday first
};

/// The process's default settings, read once from the user's locale (the C locale when that
/// one is not installed) without changing the process's global locale: month and day names,
/// AM/PM strings, and the short date and long time patterns with their separators taken
/// from the locale's date and time formats ("yyyy/mm/dd" and "hh:nn:ss" when those use a
/// form that has no pattern equivalent). The long date pattern is the short one.
QUILLON_API const TFormatSettings& DefaultFormatSettings();

/// Builds a TDateTime from its parts (no range check beyond what the calendar needs): parts
/// outside their range carry over, so month 13 is January of the next year and hour 24 the
/// next day's midnight. Exact for years 1 to 9999 of the Gregorian calendar.
QUILLON_API TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute,
                                     int aSecond, int aMillisecond) noexcept;

/// The calendar parts of a TDateTime.
struct QUILLON_API TDateTimeParts {
    /// @{
    /// The date (Month 1..12, Day 1..31) and the time of day (Hour 0..23).
    int Year, Month, Day, Hour, Minute, Second, Millisecond;
    /// @}
    int DayOfWeek; ///< 1 = Sunday ... 7 = Saturday
};
/// Splits a TDateTime into its parts after rounding it to the nearest millisecond.
QUILLON_API TDateTimeParts DecodeDateTime(TDateTime aDateTime) noexcept;

/// Renders aDateTime through a date-time pattern:
/// - runs of Y, M, D, H, N, S, Z (any case; a run joins only equal characters) print year,
///   month, day, hour, minutes, seconds and milliseconds with at least as many digits as the
///   run (YY the year modulo 100, YYY and longer at least four digits; H, N, S capped at two,
///   Z at three); MMM and MMMM print the month names, DDD and DDDD the day names, DDDDD and
///   DDDDDD the short and long date patterns; an M run right after an H run (the nearest
///   letter run) prints minutes;
/// - ":" and "/" print the settings' separators; quoted text is copied without its quotes;
///   "C" and an empty pattern print the short date pattern and, unless the time is exactly
///   midnight, a space and the long time pattern; "T" and "TT" the short and long time
///   patterns; an "AM/PM", "A/P" or "AMPM" marker switches the nearest H before it and
///   every H after it to a 12-hour clock;
/// - E prints the year as Y does and G prints nothing (there are no era names);
/// - a nested pattern inside a nested pattern prints nothing; any other character is copied.
/// aResult is replaced by the text; its capacity is reused.
QUILLON_API void DateTimeToString(std::string& aResult, std::string_view aFormat,
                                  TDateTime aDateTime, const TFormatSettings& aSettings);
QUILLON_API std::string FormatDateTime(std::string_view aFormat, TDateTime aDateTime,
                                       const TFormatSettings& aSettings);
/// FormatDateTime with the process's default settings.
QUILLON_API std::string FormatDateTime(std::string_view aFormat, TDateTime aDateTime);
/// The time of day in the default settings' long time pattern.
QUILLON_API std::string TimeToStr(TDateTime aDateTime);

} // namespace quillon::platform
