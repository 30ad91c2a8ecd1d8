// Fuzzes DateTimeToString, FormatDateTime and DecodeDateTime. Input: the moment on the
// first line (a number as strtod reads it: decimal, hexadecimal, "nan", "inf"), the settings
// on the second (r: the row time stamp settings, l: the user's locale, anything else:
// settings with every name and pattern filled), the pattern in the rest.
//
// Properties: the parts of every moment are in range; both routines render the same text;
// DateTimeToString replaces what its result held.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "quillon/core/Quillon.h"
#include "quillon/runtime/DateTime.h"

using namespace quillon;
using quillon::fuzz::NextLine;
using quillon::fuzz::Require;

namespace {

platform::TFormatSettings FilledSettings() {
    platform::TFormatSettings settings;
    settings.DateSeparator = '.';
    settings.TimeSeparator = 'h';
    settings.ShortDateFormat = "dd/mm/yyyy";
    settings.LongDateFormat = "dddd d mmmm yyyy 'LD'";
    settings.ShortTimeFormat = "h:nn AM/PM";
    settings.LongTimeFormat = "hh:nn:ss.zzz ampm";
    settings.TimeAMString = "vorm.";
    settings.TimePMString = "nachm.";
    for (std::size_t i = 0; i < 12; ++i) {
        settings.ShortMonthNames[i] = "m" + std::to_string(i + 1);
        settings.LongMonthNames[i] = "Month" + std::to_string(i + 1);
    }
    for (std::size_t i = 0; i < 7; ++i) {
        settings.ShortDayNames[i] = "d" + std::to_string(i + 1);
        settings.LongDayNames[i] = "Day" + std::to_string(i + 1);
    }
    return settings;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    static const platform::TFormatSettings cRow = GetDefaultFormatSettings();
    static const platform::TFormatSettings cFilled = FilledSettings();

    std::string_view input(reinterpret_cast<const char*>(aData), aSize);
    const std::string moment(NextLine(input));
    const std::string_view which = NextLine(input);
    const std::string_view pattern = input;
    const platform::TDateTime value = std::strtod(moment.c_str(), nullptr);
    const platform::TFormatSettings& settings =
        which == "r" ? cRow : (which == "l" ? platform::DefaultFormatSettings() : cFilled);

    const platform::TDateTimeParts parts = platform::DecodeDateTime(value);
    Require(parts.Month >= 1 && parts.Month <= 12, "month in range");
    Require(parts.Day >= 1 && parts.Day <= 31, "day in range");
    Require(parts.Hour >= 0 && parts.Hour <= 23, "hour in range");
    Require(parts.Minute >= 0 && parts.Minute <= 59, "minute in range");
    Require(parts.Second >= 0 && parts.Second <= 59, "second in range");
    Require(parts.Millisecond >= 0 && parts.Millisecond <= 999, "millisecond in range");
    Require(parts.DayOfWeek >= 1 && parts.DayOfWeek <= 7, "day of week in range");

    const std::string formatted = platform::FormatDateTime(pattern, value, settings);
    std::string replaced = "left over from before";
    platform::DateTimeToString(replaced, pattern, value, settings);
    Require(replaced == formatted, "DateTimeToString renders what FormatDateTime renders");
    return 0;
}
