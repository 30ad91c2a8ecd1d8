/*
 * Builds the process's date-time settings once, from the user's locale, and hands out the same
 * object on every later call. The locale's strftime formats go through a translator that rewrites
 * them as date-time patterns and picks out the separator; a format it cannot translate gives way
 * to a fixed pattern. The translator builds its result in members, so a conversion that expands to
 * other conversions goes on with the same pattern and separator.
 */
#include "quillon/runtime/DateTime.h"

#include <string>
#include <string_view>

#include "quillon/platform/Chars.h"
#include "quillon/platform/posix/Locale.h"

// The process's default date-time settings, read from the user's locale.

namespace quillon::platform {

namespace {

constexpr const char* cFallbackDatePattern = "yyyy/mm/dd";
constexpr const char* cFallbackTimePattern = "hh:nn:ss";
constexpr const char* cFallbackShortTimePattern = "hh:nn";

// Turns a strftime date or time format (a locale's D_FMT or T_FMT) into a date-time pattern.
// The first punctuation character outside the fields is the separator: it is reported and
// written as the placeholder ("/" or ":") that prints it. Fails on a conversion it does not
// know, which leaves the caller's fallback in place.
class TStrftimeTranslator {
public:
    // aAmPmFormat is kept as a pointer, so its text must outlive the translator. aPlaceholder is
    // '/' for dates and ':' for times.
    TStrftimeTranslator(const char* aAmPmFormat, char aPlaceholder, bool aDropSeconds)
        : fAmPmFormat(aAmPmFormat), fPlaceholder(aPlaceholder), fDropSeconds(aDropSeconds) {}

    // The result is copied out only on success, so after a failure aPattern and aSeparator still
    // hold what they held before. With '/' as the placeholder, "%d.%m.%Y" gives "dd/mm/yyyy" and
    // the separator '.'.
    bool Translate(std::string_view aFormat, std::string& aPattern, char& aSeparator) {
        fPattern.clear();
        fSeparator = 0;
        if (!Append(aFormat, 0) || fPattern.empty()) {
            return false; // an empty pattern would stand for "C"
        }
        aPattern = fPattern;
        // A format without punctuation, such as "%d %m %Y", reports the placeholder itself.
        aSeparator = fSeparator != 0 ? fSeparator : fPlaceholder;
        return true;
    }

private:
    const char* fAmPmFormat;
    char fPlaceholder;
    bool fDropSeconds;
    std::string fPattern;
    char fSeparator = 0;

    bool Append(std::string_view aFormat, int aDepth) {
        // Nested formats are followed two levels down; the limit ends the recursion when the AM/PM
        // format itself contains %r.
        if (aDepth > 2) {
            return false;
        }
        for (std::size_t i = 0; i < aFormat.size(); ++i) {
            if (aFormat[i] != '%') {
                AppendLiteral(aFormat[i]);
                continue;
            }
            if (++i == aFormat.size() || !AppendConversion(aFormat[i], aDepth)) {
                return false;
            }
        }
        return true;
    }

    bool AppendConversion(char aConversion, int aDepth) {
        switch (aConversion) {
        case 'd':
            fPattern += "dd";
            return true;
        case 'm':
            fPattern += "mm";
            return true;
        case 'Y':
            fPattern += "yyyy";
            return true;
        case 'y':
            fPattern += "yy";
            return true;
        case 'H':
        case 'I': // %p's AMPM marker turns the hour to a 12-hour clock
            fPattern += "hh";
            return true;
        case 'M':
            fPattern += "nn";
            return true;
        case 'S':
            if (fDropSeconds) {
                // The separator before the seconds has to go too: "%H:%M:%S" has become "hh:nn:"
                // here and ends as "hh:nn".
                if (!fPattern.empty() && fPattern.back() == fPlaceholder) {
                    fPattern.pop_back();
                }
            } else {
                fPattern += "ss";
            }
            return true;
        case 'p':
            fPattern += "AMPM";
            return true;
        case 'T':
            return Append("%H:%M:%S", aDepth + 1);
        case 'R':
            return Append("%H:%M", aDepth + 1);
        case 'D':
            return Append("%m/%d/%y", aDepth + 1);
        case 'r':
            return Append(fAmPmFormat, aDepth + 1);
        case '%':
            AppendLiteral('%');
            return true;
        default:
            return false;
        }
    }

    void AppendLiteral(char aChar) {
        if (fSeparator == 0 && IsAsciiPunct(aChar) && aChar != '\'' && aChar != '"' &&
            aChar != '%') {
            fSeparator = aChar;
        }
        // The character that has just set the separator matches here as well. In a format
        // separated by '.', a literal '/' is quoted below, since it would otherwise print as '.'.
        if (aChar == fSeparator) {
            fPattern += fPlaceholder;
        } else if (aChar == '"') {
            fPattern += "'\"'";
        } else if (IsAsciiLetter(aChar) || aChar == '\'' || aChar == '/' || aChar == ':') {
            // characters with a meaning of their own in patterns are quoted
            fPattern += '"';
            fPattern += aChar;
            fPattern += '"';
        } else {
            fPattern += aChar;
        }
    }
};

TFormatSettings SettingsOfLocale(const TLocale& aLocale) {
    TFormatSettings settings;
    for (int i = 0; i < 12; ++i) {
        settings.ShortMonthNames[i] = aLocale.Info(static_cast<nl_item>(ABMON_1 + i));
        settings.LongMonthNames[i] = aLocale.Info(static_cast<nl_item>(MON_1 + i));
    }
    for (int i = 0; i < 7; ++i) {
        // DAY_1 and ABDAY_1 are Sunday, so index 0 of the day names is Sunday.
        settings.ShortDayNames[i] = aLocale.Info(static_cast<nl_item>(ABDAY_1 + i));
        settings.LongDayNames[i] = aLocale.Info(static_cast<nl_item>(DAY_1 + i));
    }
    settings.TimeAMString = aLocale.Info(AM_STR);
    settings.TimePMString = aLocale.Info(PM_STR);

    const std::string amPmFormat = aLocale.Info(T_FMT_AMPM);
    const std::string dateFormat = aLocale.Info(D_FMT);
    const std::string timeFormat = aLocale.Info(T_FMT);
    if (!TStrftimeTranslator(amPmFormat.c_str(), '/', false)
             .Translate(dateFormat, settings.ShortDateFormat, settings.DateSeparator)) {
        settings.ShortDateFormat = cFallbackDatePattern;
        settings.DateSeparator = '/';
    }
    char timeSeparator = 0;
    // Both time patterns come from one format and stand or fall together: "%S" alone gives "ss"
    // for the long one but an empty short one, so both and the separator are replaced.
    if (!TStrftimeTranslator(amPmFormat.c_str(), ':', false)
             .Translate(timeFormat, settings.LongTimeFormat, settings.TimeSeparator) ||
        !TStrftimeTranslator(amPmFormat.c_str(), ':', true)
             .Translate(timeFormat, settings.ShortTimeFormat, timeSeparator)) {
        settings.LongTimeFormat = cFallbackTimePattern;
        settings.ShortTimeFormat = cFallbackShortTimePattern;
        settings.TimeSeparator = ':';
    }
    settings.LongDateFormat = settings.ShortDateFormat; // the locale offers no long form
    return settings;
}

TFormatSettings BuildDefaultFormatSettings() {
    const TLocale locale = TLocale::User(LC_ALL_MASK);
    if (locale) {
        return SettingsOfLocale(locale);
    }
    // Without a usable locale, the month and day names and the AM and PM strings stay as
    // TFormatSettings sets them up.
    TFormatSettings settings;
    settings.DateSeparator = '/';
    settings.TimeSeparator = ':';
    settings.ShortDateFormat = settings.LongDateFormat = cFallbackDatePattern;
    settings.LongTimeFormat = cFallbackTimePattern;
    settings.ShortTimeFormat = cFallbackShortTimePattern;
    return settings;
}

} // namespace

// The settings are built on the first call, and the language makes concurrent first callers wait
// for that; a later change of the locale is not picked up.
const TFormatSettings& DefaultFormatSettings() {
    // Never destroyed: writers still draining at static destruction render with it.
    static const TFormatSettings& settings = *new TFormatSettings(BuildDefaultFormatSettings());
    return settings;
}

} // namespace quillon::platform
