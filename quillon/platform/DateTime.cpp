/*
 * Converts between TDateTime values and calendar fields, reads the local time, and prints a moment
 * through a pattern such as "yyyy/mm/dd hh:nn". Text output runs from FormatDateTime through
 * DateTimeToString to a renderer that decodes the moment once and then walks the pattern, entering
 * one further level for patterns held in the settings. The default settings come from the user's
 * locale, whose strftime formats are first translated into this pattern language. Calls share two
 * things: those settings, built on first use and constant afterwards, and a UTC offset that each
 * thread caches for a minute.
 */
#include "quillon/platform/DateTime.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <langinfo.h>
#include <limits>
#include <locale.h>

#include "quillon/platform/Clock.h"

namespace quillon::platform {

namespace {

constexpr std::int64_t cMSecsPerDay = 86'400'000;
constexpr std::int64_t cUnixEpoch = 25'569; // 1970-01-01 as a day number of TDateTime

// Built-in division truncates towards zero, so one is taken off when there is a remainder and the
// signs differ: FloorDiv(-1, 60) is -1, not 0. With a positive divisor, value minus quotient times
// divisor then lies in 0 .. divisor - 1, which the callers rely on for moments before 1970.
constexpr std::int64_t FloorDiv(std::int64_t aValue, std::int64_t aDivisor) noexcept {
    const std::int64_t quotient = aValue / aDivisor;
    return (aValue % aDivisor != 0 && (aValue < 0) != (aDivisor < 0)) ? quotient - 1 : quotient;
}

// Days from 1970-01-01 to a proleptic Gregorian date; aDay may lie outside the month.
constexpr std::int64_t DaysFromCivil(std::int64_t aYear, int aMonth, std::int64_t aDay) noexcept {
    // Years are counted from March, so January and February belong to the year before. A leap day
    // is then the last day of its year and shifts no month after it.
    const std::int64_t year = aYear - (aMonth <= 2 ? 1 : 0);
    const std::int64_t era = FloorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31
    // for April, 61 for May.
    const std::int64_t dayOfYear =
        (153 * (aMonth > 2 ? aMonth - 3 : aMonth + 9) + 2) / 5 + aDay - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 Gregorian years have 146'097 days, and 719'468 days lie between 0000-03-01 and
    // 1970-01-01. For 1970-01-01 the era is 4 and dayOfEra 135'080, so 584'388 + 135'080 - 719'468
    // gives 0.
    return era * 146'097 + dayOfEra - 719'468;
}

struct TCivilDate {
    std::int64_t Year;
    int Month;
    int Day;
};

constexpr TCivilDate CivilFromDays(std::int64_t aDays) noexcept {
    const std::int64_t z = aDays + 719'468;
    const std::int64_t era = FloorDiv(z, 146'097);
    const std::int64_t dayOfEra = z - era * 146'097;
    // Leap days are taken out before dividing by 365: one per four years off, one per century
    // back, and the era's last day off. Without the last term day 146'096 would give 146'000 / 365
    // = 400, a year outside the era, instead of 399.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverts the month formula of DaysFromCivil; mp counts from March. Day of year 306 gives mp
    // 10, hence day 306 - 306 + 1 = 1 and month 10 - 9 = 1, January 1st.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February were counted with the previous year, so they get the one back here.
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// Before day 0 the integer part counts days backwards while the fraction stays the time of
// day: 1899-12-29 06:00 is -1.25.
TDateTime FromDayAndMSecs(std::int64_t aDay, std::int64_t aMSecs) noexcept {
    // aMSecs must be in 0 .. cMSecsPerDay - 1; both callers reduce it with FloorDiv first. A
    // larger value would spill into the integer part, and before day 0 it would do so in the wrong
    // direction.
    const double time = static_cast<double>(aMSecs) / static_cast<double>(cMSecsPerDay);
    const auto day = static_cast<double>(aDay);
    return aDay >= 0 ? day + time : day - time;
}

// ---- Locale -----------------------------------------------------------------------------

constexpr const char* cFallbackDatePattern = "yyyy/mm/dd";
constexpr const char* cFallbackTimePattern = "hh:nn:ss";
constexpr const char* cFallbackShortTimePattern = "hh:nn";

bool IsAsciiLetter(char aChar) noexcept {
    return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}

// Bytes of multi-byte UTF-8 characters fail one of the two bounds whether char is signed or not,
// so no part of such a character is taken for a separator.
bool IsAsciiPunct(char aChar) noexcept {
    return aChar > ' ' && aChar < 0x7F && !IsAsciiLetter(aChar) && !(aChar >= '0' && aChar <= '9');
}

// Turns a strftime date or time format (a locale's D_FMT or T_FMT) into a date-time pattern.
// The first punctuation character outside the fields is the separator: it is reported and
// written as the placeholder ("/" or ":") that prints it. Fails on a conversion it does not
// know, which leaves the caller's fallback in place.
class TStrftimeTranslator {
public:
    // aAmPmFormat is kept as a pointer and read when %r is expanded, so the string must outlive
    // the translator.
    TStrftimeTranslator(const char* aAmPmFormat, char aPlaceholder, bool aDropSeconds)
        : fAmPmFormat(aAmPmFormat), fPlaceholder(aPlaceholder), fDropSeconds(aDropSeconds) {}

    // The outputs are written only on success. A format without any punctuation reports the
    // placeholder itself as its separator.
    bool Translate(std::string_view aFormat, std::string& aPattern, char& aSeparator) {
        fPattern.clear();
        fSeparator = 0;
        if (!Append(aFormat, 0) || fPattern.empty()) {
            return false; // an empty pattern would stand for "C"
        }
        aPattern = fPattern;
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
        // %r expands a format supplied by the locale, which could name %r again; the limit of two
        // nested expansions ends such a loop with a failure.
        if (aDepth > 2) {
            return false;
        }
        for (std::size_t i = 0; i < aFormat.size(); ++i) {
            if (aFormat[i] != '%') {
                AppendLiteral(aFormat[i]);
                continue;
            }
            // A lone % at the end fails like an unknown conversion. Flags and modifiers, as in %-d
            // or %Ey, are not parsed and end in the same failure.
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
            // Only a separator directly before the seconds goes with them, while text behind them
            // stays: "%I:%M:%S %p" becomes "hh:nn AMPM".
            if (fDropSeconds) {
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
        // The first match fixes the separator for the whole format: "%d.%m.%Y" gives '.' and the
        // pattern "dd/mm/yyyy". Quotes and percent signs are passed over and stay literal text.
        if (fSeparator == 0 && IsAsciiPunct(aChar) && aChar != '\'' && aChar != '"' &&
            aChar != '%') {
            fSeparator = aChar;
        }
        // Tested before the quoting below, so a '/' or ':' that is the separator itself becomes
        // the placeholder instead of quoted text.
        if (aChar == fSeparator) {
            fPattern += fPlaceholder;
        } else if (aChar == '"') {
            // A quoted section ends at the next quote of its own kind, so a double quote has to be
            // wrapped in single ones.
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

std::string LangInfo(nl_item aItem, locale_t aLocale) {
    // The text belongs to the C library and may be overwritten by a later call, so it is copied at
    // once.
    const char* text = nl_langinfo_l(aItem, aLocale);
    return text != nullptr ? std::string(text) : std::string();
}

TFormatSettings SettingsOfLocale(locale_t aLocale) {
    TFormatSettings settings;
    for (int i = 0; i < 12; ++i) {
        settings.ShortMonthNames[i] = LangInfo(static_cast<nl_item>(ABMON_1 + i), aLocale);
        settings.LongMonthNames[i] = LangInfo(static_cast<nl_item>(MON_1 + i), aLocale);
    }
    // DAY_1 is Sunday, which matches DayOfWeek, where Sunday is 1; the renderer indexes these
    // arrays with DayOfWeek - 1.
    for (int i = 0; i < 7; ++i) {
        settings.ShortDayNames[i] = LangInfo(static_cast<nl_item>(ABDAY_1 + i), aLocale);
        settings.LongDayNames[i] = LangInfo(static_cast<nl_item>(DAY_1 + i), aLocale);
    }
    settings.TimeAMString = LangInfo(AM_STR, aLocale);
    settings.TimePMString = LangInfo(PM_STR, aLocale);

    const std::string amPmFormat = LangInfo(T_FMT_AMPM, aLocale);
    const std::string dateFormat = LangInfo(D_FMT, aLocale);
    const std::string timeFormat = LangInfo(T_FMT, aLocale);
    if (!TStrftimeTranslator(amPmFormat.c_str(), '/', false)
             .Translate(dateFormat, settings.ShortDateFormat, settings.DateSeparator)) {
        settings.ShortDateFormat = cFallbackDatePattern;
        settings.DateSeparator = '/';
    }
    char timeSeparator = 0;
    // The same format is translated twice, with and without its seconds. If either pass fails,
    // both patterns and the separator are replaced together, so the long and the short time always
    // fit each other. A format of "%r" over "%I:%M:%S %p" gives "hh:nn:ss AMPM" and "hh:nn AMPM".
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

// A locale_t that is freed with its owner.
class TLocale {
public:
    // newlocale returns null for a locale it cannot load, so Get must be checked before use. The
    // process's own locale is not changed.
    explicit TLocale(const char* aName) noexcept
        : fLocale(newlocale(LC_ALL_MASK, aName, nullptr)) {}
    ~TLocale() {
        if (fLocale != nullptr) {
            freelocale(fLocale);
        }
    }
    TLocale(const TLocale&) = delete;
    TLocale& operator=(const TLocale&) = delete;

    locale_t Get() const noexcept { return fLocale; }

private:
    locale_t fLocale;
};

TFormatSettings BuildDefaultFormatSettings() {
    // The empty name selects the locale named by the environment. If it cannot be loaded, "C" is
    // tried, and after that the fixed patterns below.
    TLocale user("");
    if (user.Get() != nullptr) {
        return SettingsOfLocale(user.Get());
    }
    TLocale classic("C");
    if (classic.Get() != nullptr) {
        return SettingsOfLocale(classic.Get());
    }
    // Only separators and patterns are set here; the month, day and AM/PM names keep the values a
    // new TFormatSettings has.
    TFormatSettings settings;
    settings.DateSeparator = '/';
    settings.TimeSeparator = ':';
    settings.ShortDateFormat = settings.LongDateFormat = cFallbackDatePattern;
    settings.LongTimeFormat = cFallbackTimePattern;
    settings.ShortTimeFormat = cFallbackShortTimePattern;
    return settings;
}

// ---- Pattern rendering ------------------------------------------------------------------

char ToUpper(char aChar) noexcept {
    return (aChar >= 'a' && aChar <= 'z') ? static_cast<char>(aChar - ('a' - 'A')) : aChar;
}

// Only aText is folded, so aPrefix must be given in upper case or its letters never match.
bool StartsWithNoCase(std::string_view aText, std::string_view aPrefix) noexcept {
    if (aText.size() < aPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < aPrefix.size(); ++i) {
        if (ToUpper(aText[i]) != aPrefix[i]) {
            return false;
        }
    }
    return true;
}

// Gathers the output in a small buffer and hands it on in large pieces: a time stamp is a
// score of pieces of one to four characters, each too small to be worth a string append.
class TOutput {
public:
    explicit TOutput(std::string& aTarget) noexcept : fTarget(aTarget) {}

    void operator+=(char aChar) {
        if (fLength == sizeof fBuffer) {
            Flush();
        }
        fBuffer[fLength++] = aChar;
    }
    void operator+=(std::string_view aText) {
        // What is already buffered is flushed first, so a text too long for the buffer still lands
        // behind it when appended directly.
        if (aText.size() > sizeof fBuffer - fLength) {
            Flush();
            if (aText.size() > sizeof fBuffer) {
                fTarget.append(aText);
                return;
            }
        }
        for (const char c : aText) {
            fBuffer[fLength++] = c;
        }
    }
    /// Room for aCount (at most the buffer's size) characters, made visible by Advance.
    char* Room(std::size_t aCount) {
        // The pointer is good only until the next output call, and at most aCount characters may
        // be written through it before Advance.
        if (aCount > sizeof fBuffer - fLength) {
            Flush();
        }
        return fBuffer + fLength;
    }
    void Advance(std::size_t aCount) noexcept { fLength += aCount; }
    // There is no flush on destruction: text still in the buffer reaches the target only through
    // this call, which the renderer makes in Finish.
    void Flush() {
        fTarget.append(fBuffer, fLength);
        fLength = 0;
    }

private:
    std::string& fTarget;
    char fBuffer[128];
    std::size_t fLength = 0;
};

class TPatternRenderer {
public:
    // Keeps references to the result and the settings, so both must outlive the renderer. The
    // moment is decoded once, so all fields, also those of nested patterns, show the same rounded
    // time.
    TPatternRenderer(std::string& aResult, TDateTime aDateTime, const TFormatSettings& aSettings)
        : fResult(aResult), fSettings(aSettings), fParts(DecodeDateTime(aDateTime)) {}

    void Finish() { fResult.Flush(); }

    // aLevel 0 is the caller's pattern, 1 a pattern it names; deeper ones print nothing.
    void Render(std::string_view aPattern, int aLevel) {
        if (aLevel > 1) {
            return;
        }
        // Both states are local to one call: a nested pattern neither inherits the 12-hour clock
        // or the last letter nor changes them for its caller.
        char lastToken = ' ';
        bool use12Hour = false;
        std::size_t pos = 0;
        while (pos < aPattern.size()) {
            const char starter = aPattern[pos++];
            char token = ToUpper(starter);
            if (IsAsciiLetter(token)) {
                // An M right after an hour field means minutes. Separators and quoted text leave
                // lastToken alone, so in "hh:mm" the second field is minutes, while in "hh:nn mm"
                // the M follows N and prints the month.
                if (token == 'M' && lastToken == 'H') {
                    token = 'N';
                }
                lastToken = token;
            }
            // The run of characters exactly equal to the starter, the starter included.
            const auto runLength = [&]() {
                // pos already stands behind the starter, hence the - 1. The call also consumes the
                // run, which is why G and C make it without using the count. The comparison is
                // exact, so "Dd" is two fields of one character.
                const std::size_t start = pos - 1;
                while (pos < aPattern.size() && aPattern[pos] == starter) {
                    ++pos;
                }
                return static_cast<int>(pos - start);
            };
            switch (token) {
            case 'Y':
            case 'E': { // the Gregorian era counts years as Y does
                const int count = runLength();
                if (count <= 2) {
                    AppendNumber(static_cast<int>(fParts.Year % 100), 2);
                } else {
                    AppendNumber(fParts.Year, 4);
                }
                break;
            }
            case 'G': // no era names in the settings
                runLength();
                break;
            case 'M': {
                const int count = runLength();
                if (count <= 2) {
                    AppendNumber(fParts.Month, count);
                } else {
                    const auto& names =
                        count == 3 ? fSettings.ShortMonthNames : fSettings.LongMonthNames;
                    fResult += names[static_cast<std::size_t>(fParts.Month - 1)];
                }
                break;
            }
            case 'D': {
                const int count = runLength();
                const auto weekDay = static_cast<std::size_t>(fParts.DayOfWeek - 1);
                switch (count) {
                case 1:
                case 2:
                    AppendNumber(fParts.Day, count);
                    break;
                case 3:
                    fResult += fSettings.ShortDayNames[weekDay];
                    break;
                case 4:
                    fResult += fSettings.LongDayNames[weekDay];
                    break;
                // Five letters name the short date pattern, six or more the long one. Inside a
                // pattern that was itself named, both print nothing because of the level limit.
                case 5:
                    Render(fSettings.ShortDateFormat, aLevel + 1);
                    break;
                default:
                    Render(fSettings.LongDateFormat, aLevel + 1);
                    break;
                }
                break;
            }
            case 'H': {
                const int count = runLength();
                // Looks ahead because the marker usually stands behind the hour. Once set, the
                // 12-hour clock holds for the rest of this pattern: hour 0 prints as 12, 12 stays
                // 12 and 13 becomes 1.
                use12Hour = use12Hour || AmPmFollows(aPattern.substr(pos));
                int hour = fParts.Hour;
                if (use12Hour) {
                    hour = hour == 0 ? 12 : (hour > 12 ? hour - 12 : hour);
                }
                AppendNumber(hour, std::min(count, 2));
                break;
            }
            case 'N':
                AppendNumber(fParts.Minute, std::min(runLength(), 2));
                break;
            case 'S':
                AppendNumber(fParts.Second, std::min(runLength(), 2));
                break;
            case 'Z':
                // The count is a minimum width, not a precision: 7 ms prints as "7" for z and
                // "007" for zzz, and 125 ms prints as "125" for either.
                AppendNumber(fParts.Millisecond, std::min(runLength(), 3));
                break;
            case 'T':
                Render(runLength() == 1 ? fSettings.ShortTimeFormat : fSettings.LongTimeFormat,
                       aLevel + 1);
                break;
            case 'C':
                runLength();
                Render(fSettings.ShortDateFormat, aLevel + 1);
                // The time is left out at exact midnight, so a pure date prints without a row of
                // zeros.
                if (fParts.Hour != 0 || fParts.Minute != 0 || fParts.Second != 0 ||
                    fParts.Millisecond != 0) {
                    fResult += ' ';
                    Render(fSettings.LongTimeFormat, aLevel + 1);
                }
                break;
            case 'A':
                // AppendMarker needs the starting letter too, so the view begins one back; its
                // result leaves that letter out because pos has already passed it.
                pos += AppendMarker(aPattern.substr(pos - 1), use12Hour);
                break;
            case '/':
                if (fSettings.DateSeparator != 0) {
                    fResult += fSettings.DateSeparator;
                }
                break;
            case ':':
                if (fSettings.TimeSeparator != 0) {
                    fResult += fSettings.TimeSeparator;
                }
                break;
            case '\'':
            case '"': {
                // Only the same kind of quote closes the text, so the other kind can be printed
                // inside it. Without a closing quote the rest of the pattern is literal.
                const std::size_t close = aPattern.find(starter, pos);
                const std::size_t end = close == std::string_view::npos ? aPattern.size() : close;
                fResult += aPattern.substr(pos, end - pos);
                pos = close == std::string_view::npos ? end : end + 1;
                break;
            }
            default:
                // Prints the original character, not its upper-case token.
                fResult += starter;
                break;
            }
        }
    }

private:
    TOutput fResult;
    const TFormatSettings& fSettings;
    TDateTimeParts fParts;

    // aValue in decimal, zero-padded to at least aDigits (at most four) digits.
    void AppendNumber(std::int64_t aValue, int aDigits) {
        // Twenty digits hold the largest 64-bit value. They are produced last digit first and
        // copied out in reverse; a negative value prints as 0.
        char digits[20];
        std::size_t count = 0;
        auto value = static_cast<std::uint64_t>(aValue < 0 ? 0 : aValue);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        // Pads but never cuts: 7 with three digits gets two zeros, while a five-digit year keeps
        // all its digits.
        const std::size_t zeros = static_cast<std::size_t>(aDigits) > count
                                      ? static_cast<std::size_t>(aDigits) - count
                                      : 0;
        char* out = fResult.Room(zeros + count);
        char* p = out;
        for (std::size_t i = 0; i < zeros; ++i) {
            *p++ = '0';
        }
        while (count > 0) {
            *p++ = digits[--count];
        }
        fResult.Advance(static_cast<std::size_t>(p - out));
    }

    // An hour is on a 12-hour clock when an AM/PM marker comes before the next hour field;
    // quoted text is skipped, and the first unquoted "A" decides.
    static bool AmPmFollows(std::string_view aRest) noexcept {
        bool quoted = false;
        for (std::size_t i = 0; i < aRest.size(); ++i) {
            const char c = aRest[i];
            if (c == '\'' || c == '"') {
                quoted = !quoted;
            } else if (!quoted && (c == 'A' || c == 'a')) {
                const std::string_view marker = aRest.substr(i);
                return StartsWithNoCase(marker, "AM/PM") || StartsWithNoCase(marker, "A/P") ||
                       StartsWithNoCase(marker, "AMPM");
            } else if (!quoted && (c == 'H' || c == 'h')) {
                return false;
            }
        }
        return false;
    }

    // Prints the marker at the start of aMarker; returns how many characters after its first
    // it used. "AM/PM" and "A/P" print their own letters in their own case.
    std::size_t AppendMarker(std::string_view aMarker, bool& aUse12Hour) {
        const bool afternoon = fParts.Hour >= 12;
        if (StartsWithNoCase(aMarker, "AM/PM")) {
            // At 14:00 "am/pm" gives the two characters from index 3, "pm"; before noon it gives
            // those from index 0.
            fResult += aMarker.substr(afternoon ? 3 : 0, 2);
            aUse12Hour = true;
            return 4;
        }
        if (StartsWithNoCase(aMarker, "A/P")) {
            fResult += aMarker[afternoon ? 2 : 0];
            aUse12Hour = true;
            return 2;
        }
        if (StartsWithNoCase(aMarker, "AMPM")) {
            fResult += afternoon ? fSettings.TimePMString : fSettings.TimeAMString;
            aUse12Hour = true;
            return 3;
        }
        const auto weekDay = static_cast<std::size_t>(fParts.DayOfWeek - 1);
        // Must be tested before "AAA", which would also match here and leave the fourth letter to
        // be printed.
        if (StartsWithNoCase(aMarker, "AAAA")) {
            fResult += fSettings.LongDayNames[weekDay];
            return 3;
        }
        if (StartsWithNoCase(aMarker, "AAA")) {
            fResult += fSettings.ShortDayNames[weekDay];
            return 2;
        }
        fResult += aMarker[0];
        return 0;
    }
};

} // namespace

const TFormatSettings& DefaultFormatSettings() {
    // Built once, on the first call, even when several threads arrive together. A later change of
    // the environment's locale has no effect.
    static const TFormatSettings settings = BuildDefaultFormatSettings();
    return settings;
}

TDateTime Now() {
    // The local shared_ptr keeps the source alive during the call, even if another thread replaces
    // it meanwhile.
    if (auto source = InstalledTimeSource()) {
        return source->Now();
    }
    return RealNow();
}

TDateTime RealNow() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;

    // The UTC offset only changes on a whole minute, so each thread asks the time zone
    // database once a minute rather than on every call.
    struct TOffsetCache {
        // No real minute has this value, so a thread's first call always looks the offset up.
        std::int64_t Minute = std::numeric_limits<std::int64_t>::min();
        std::int64_t OffsetSeconds = 0;
    };
    thread_local TOffsetCache cache;
    const std::int64_t minute = FloorDiv(seconds, 60);
    if (minute != cache.Minute) {
        const auto asTimeT = static_cast<std::time_t>(seconds);
        std::tm local{};
        // If the conversion fails, the offset is 0 and the result is UTC, until the next minute
        // brings a new lookup.
        cache.OffsetSeconds = localtime_r(&asTimeT, &local) != nullptr ? local.tm_gmtoff : 0;
        cache.Minute = minute;
    }

    // The offset is added before the split into days, so the day changes at local midnight: 23:00
    // UTC on 1970-01-01 with an offset of 7200 s gives day 1 and 3'600'000 ms, 01:00 on the 2nd.
    const std::int64_t localMSecs =
        (seconds + cache.OffsetSeconds) * 1000 + now.tv_nsec / 1'000'000;
    const std::int64_t days = FloorDiv(localMSecs, cMSecsPerDay);
    return FromDayAndMSecs(cUnixEpoch + days, localMSecs - days * cMSecsPerDay);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond) noexcept {
    // Months outside 1 .. 12 carry into the year: month 14 of 2023 gives 24'289 months, which is
    // February 2024, and month 0 is December of the year before.
    const std::int64_t months = static_cast<std::int64_t>(aYear) * 12 + (aMonth - 1);
    const std::int64_t year = FloorDiv(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const std::int64_t msecs =
        ((static_cast<std::int64_t>(aHour) * 60 + aMinute) * 60 + aSecond) * 1000 + aMillisecond;
    // Times outside the day carry into the date: hour -1 is -3'600'000 ms, which gives -1 day and
    // 82'800'000 ms, 23:00 of the previous day.
    const std::int64_t extraDays = FloorDiv(msecs, cMSecsPerDay);
    const std::int64_t day = cUnixEpoch + DaysFromCivil(year, month, aDay) + extraDays;
    return FromDayAndMSecs(day, msecs - extraDays * cMSecsPerDay);
}

TDateTimeParts DecodeDateTime(TDateTime aDateTime) noexcept {
    // Far outside years 1..9999 the value means nothing; keep the arithmetic defined.
    constexpr double cLimit = 1e8;
    // Written as a negated <= so that NaN, for which every comparison is false, is replaced as
    // well.
    if (!(std::fabs(aDateTime) <= cLimit)) {
        aDateTime = 0;
    }
    // Truncation fits the way JoinDateTime-style values count before day 0: -1.25 gives day -1 and
    // a fraction of 0.25, 06:00 on 1899-12-29.
    std::int64_t day = static_cast<std::int64_t>(aDateTime); // towards zero
    const auto whole = static_cast<double>(day);
    // Round half up; the product is never negative.
    const double msecsExact = std::fabs(aDateTime - whole) * cMSecsPerDay;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto msecs = static_cast<std::int64_t>(msecsExact + 0.5);
    if (msecs >= cMSecsPerDay) { // rounding reached the next midnight
        msecs -= cMSecsPerDay;
        ++day;
    }
    const TCivilDate date = CivilFromDays(day - cUnixEpoch);
    TDateTimeParts parts{};
    parts.Year = static_cast<int>(date.Year);
    parts.Month = date.Month;
    parts.Day = date.Day;
    parts.Hour = static_cast<int>(msecs / 3'600'000);
    parts.Minute = static_cast<int>(msecs / 60'000 % 60);
    parts.Second = static_cast<int>(msecs / 1000 % 60);
    parts.Millisecond = static_cast<int>(msecs % 1000);
    // Day 0, 1899-12-30, was a Saturday.
    parts.DayOfWeek = static_cast<int>((day % 7 + 7 + 6) % 7) + 1;
    return parts;
}

void DateTimeToString(std::string& aResult, std::string_view aFormat, TDateTime aDateTime,
                      const TFormatSettings& aSettings) {
    // The result is cleared before the pattern is read, so aFormat must not point into aResult.
    aResult.clear();
    TPatternRenderer renderer(aResult, aDateTime, aSettings);
    renderer.Render(aFormat.empty() ? "C" : aFormat, 0);
    renderer.Finish();
}

std::string FormatDateTime(std::string_view aFormat, TDateTime aDateTime,
                           const TFormatSettings& aSettings) {
    std::string result;
    result.reserve(32 + aFormat.size());
    DateTimeToString(result, aFormat, aDateTime, aSettings);
    return result;
}

std::string FormatDateTime(std::string_view aFormat, TDateTime aDateTime) {
    return FormatDateTime(aFormat, aDateTime, DefaultFormatSettings());
}

std::string TimeToStr(TDateTime aDateTime) {
    // The default long time pattern is never empty, since a failed or empty translation is
    // replaced by a fallback; an empty one would print the date as well.
    return FormatDateTime(DefaultFormatSettings().LongTimeFormat, aDateTime);
}

} // namespace quillon::platform
