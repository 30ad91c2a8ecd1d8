/*
 * Builds the process's date-time settings once, from the user's Windows locale, and returns the
 * same object from then on. Date and time pictures are fetched as text and rewritten run by run as
 * date-time patterns, with the separator reported apart. An empty picture or result falls back to
 * a fixed pattern, or to the short date pattern in the case of the long date.
 */
#include "quillon/runtime/DateTime.h"

#include <string>
#include <string_view>
#include <windows.h>

#include "quillon/platform/Chars.h"
#include "quillon/platform/windows/Win32Text.h"

// The process's default date-time settings, read from the user's locale of Windows.

namespace quillon::platform {

namespace {

constexpr const char* cFallbackDatePattern = "yyyy/mm/dd";
constexpr const char* cFallbackTimePattern = "hh:nn:ss";
constexpr const char* cFallbackShortTimePattern = "hh:nn";

// The returned length counts the terminating null, so 1 means an empty text and 0 a failed call,
// as for a text too long for the buffer; both give an empty string.
std::string LocaleText(LCTYPE aType) {
    wchar_t buffer[128];
    const int n = ::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, aType, buffer, 128);
    return n > 1 ? Narrow(std::wstring_view(buffer, static_cast<std::size_t>(n - 1)))
                 : std::string();
}

/// Turns a Windows date or time picture ("M/d/yyyy", "h:mm:ss tt") into a date-time pattern.
/// The first character outside the fields and quotes is the separator: it is reported and
/// written as '/' (dates) or ':' (times). aShort drops the seconds. False for an empty one.
bool Translate(std::string_view aPicture, char aSeparatorPlaceholder, bool aShort,
               std::string& aPattern, char& aSeparator) {
    if (aPicture.empty()) {
        return false;
    }
    aPattern.clear();
    aSeparator = 0;
    std::size_t i = 0;
    while (i < aPicture.size()) {
        const char c = aPicture[i];
        std::size_t run = 1;
        // A run of one letter is one field, and its length chooses the form: "M/d/yyyy" becomes
        // "m/d/yyyy".
        while (i + run < aPicture.size() && aPicture[i + run] == c) {
            ++run;
        }
        const std::string repeated(run, c);
        switch (c) {
        case 'd':
        case 'y':
            aPattern += repeated;
            break;
        case 'M':
            aPattern += std::string(run, 'm');
            break;
        case 'h':
        case 'H':
            aPattern += std::string(run > 1 ? 2 : 1, 'h');
            break;
        case 'm':
            // Windows writes minutes as m, but patterns use m for the month and n for minutes:
            // "h:mm:ss tt" becomes "h:nn:ss ampm".
            aPattern += std::string(run > 1 ? 2 : 1, 'n');
            break;
        case 's':
            if (aShort) {
                // the seconds and the separator before them go
                if (!aPattern.empty() && aPattern.back() == aSeparatorPlaceholder) {
                    aPattern.pop_back();
                }
            } else {
                aPattern += std::string(run > 1 ? 2 : 1, 's');
            }
            break;
        case 't':
            aPattern += run > 1 ? "ampm" : "a/p";
            break;
        case '\'': {
            const std::size_t close = aPicture.find('\'', i + 1);
            const std::size_t end = close == std::string_view::npos ? aPicture.size() : close;
            aPattern += '"';
            aPattern += aPicture.substr(i + 1, end - i - 1);
            aPattern += '"';
            // The run now covers the text and both quotes. Without a closing quote it reaches one
            // past the end of the picture, which ends the loop.
            run = end - i + 1;
            break;
        }
        default:
            for (std::size_t k = 0; k < run; ++k) {
                // A space is not taken as the separator: "d. M. yyyy" reports '.' and becomes "d/
                // m/ yyyy".
                if (aSeparator == 0 && !IsAsciiLetter(c) && c != ' ') {
                    aSeparator = c;
                }
                if (c == aSeparator) {
                    aPattern += aSeparatorPlaceholder;
                } else if (IsAsciiLetter(c) || c == '/' || c == ':') {
                    // Unquoted, a letter could be read as a field, and '/' or ':' as a separator
                    // placeholder.
                    aPattern += '"';
                    aPattern += c;
                    aPattern += '"';
                } else {
                    aPattern += c;
                }
            }
            break;
        }
        i += run;
    }
    // Dropped seconds can leave a space behind: with aShort, "H:mm ss" is "h:nn " at this point.
    while (!aPattern.empty() && aPattern.back() == ' ') {
        aPattern.pop_back();
    }
    return !aPattern.empty();
}

TFormatSettings BuildDefaultFormatSettings() {
    TFormatSettings settings;
    for (int i = 0; i < 12; ++i) {
        settings.ShortMonthNames[i] = LocaleText(static_cast<LCTYPE>(LOCALE_SABBREVMONTHNAME1 + i));
        settings.LongMonthNames[i] = LocaleText(static_cast<LCTYPE>(LOCALE_SMONTHNAME1 + i));
    }
    // Windows counts the days from Monday, ours from Sunday.
    for (int i = 0; i < 7; ++i) {
        // Sunday, index 0, gives 6, the last Windows day; Monday, index 1, gives 0.
        const int windowsDay = (i + 6) % 7;
        settings.ShortDayNames[i] =
            LocaleText(static_cast<LCTYPE>(LOCALE_SABBREVDAYNAME1 + windowsDay));
        settings.LongDayNames[i] = LocaleText(static_cast<LCTYPE>(LOCALE_SDAYNAME1 + windowsDay));
    }
    settings.TimeAMString = LocaleText(LOCALE_S1159);
    settings.TimePMString = LocaleText(LOCALE_S2359);
    if (!Translate(LocaleText(LOCALE_SSHORTDATE), '/', false, settings.ShortDateFormat,
                   settings.DateSeparator)) {
        settings.ShortDateFormat = cFallbackDatePattern;
        settings.DateSeparator = '/';
    }
    char dateSeparator = 0;
    if (!Translate(LocaleText(LOCALE_SLONGDATE), '/', false, settings.LongDateFormat,
                   dateSeparator)) {
        // The short pattern is settled by now, fallback included, so it can be taken over here.
        settings.LongDateFormat = settings.ShortDateFormat;
    }
    const std::string timePicture = LocaleText(LOCALE_STIMEFORMAT);
    char timeSeparator = 0;
    // A picture of "ss" alone passes the long translation but leaves the short one empty; both
    // patterns and the separator are then replaced together.
    if (!Translate(timePicture, ':', false, settings.LongTimeFormat, settings.TimeSeparator) ||
        !Translate(timePicture, ':', true, settings.ShortTimeFormat, timeSeparator)) {
        settings.LongTimeFormat = cFallbackTimePattern;
        settings.ShortTimeFormat = cFallbackShortTimePattern;
        settings.TimeSeparator = ':';
    }
    return settings;
}

} // namespace

// The first call builds the settings while concurrent first callers wait; a locale changed later
// is not picked up.
const TFormatSettings& DefaultFormatSettings() {
    // Never destroyed: writers still draining at static destruction render with it.
    static const TFormatSettings& settings = *new TFormatSettings(BuildDefaultFormatSettings());
    return settings;
}

} // namespace quillon::platform
