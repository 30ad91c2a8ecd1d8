#include "quillon/runtime/DateTime.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "quillon/platform/Calendar.h"
#include "quillon/platform/Chars.h"
#include "quillon/runtime/DateTimeText.h"

// Date-time patterns: the renderer of DateTimeToString and the once-a-second row stamp.

namespace quillon::platform {

namespace {

// The empty pattern ("C") prints the time of day unless the moment is exact midnight.
constexpr bool ShowsTimeOfDay(std::int64_t aMSecsOfDay) noexcept {
    return aMSecsOfDay != 0;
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
        if (aCount > sizeof fBuffer - fLength) {
            Flush();
        }
        return fBuffer + fLength;
    }
    void Advance(std::size_t aCount) noexcept { fLength += aCount; }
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
    TPatternRenderer(std::string& aResult, TDateTime aDateTime, const TFormatSettings& aSettings)
        : fResult(aResult), fSettings(aSettings), fParts(DecodeDateTime(aDateTime)),
          fMSecsOfDay(SplitDateTime(aDateTime).MSecs) {}

    void Finish() { fResult.Flush(); }

    // aLevel 0 is the caller's pattern, 1 a pattern it names; deeper ones print nothing.
    void Render(std::string_view aPattern, int aLevel) {
        if (aLevel > 1) {
            return;
        }
        char lastToken = ' ';
        bool use12Hour = false;
        std::size_t pos = 0;
        while (pos < aPattern.size()) {
            const char starter = aPattern[pos++];
            char token = AsciiUpper(starter);
            if (IsAsciiLetter(token)) {
                if (token == 'M' && lastToken == 'H') {
                    token = 'N';
                }
                lastToken = token;
            }
            // The run of characters exactly equal to the starter, the starter included.
            const auto runLength = [&]() {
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
                AppendNumber(fParts.Millisecond, std::min(runLength(), 3));
                break;
            case 'T':
                Render(runLength() == 1 ? fSettings.ShortTimeFormat : fSettings.LongTimeFormat,
                       aLevel + 1);
                break;
            case 'C':
                runLength();
                Render(fSettings.ShortDateFormat, aLevel + 1);
                if (ShowsTimeOfDay(fMSecsOfDay)) {
                    fResult += ' ';
                    Render(fSettings.LongTimeFormat, aLevel + 1);
                }
                break;
            case 'A':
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
                const std::size_t close = aPattern.find(starter, pos);
                const std::size_t end = close == std::string_view::npos ? aPattern.size() : close;
                fResult += aPattern.substr(pos, end - pos);
                pos = close == std::string_view::npos ? end : end + 1;
                break;
            }
            default:
                fResult += starter;
                break;
            }
        }
    }

private:
    TOutput fResult;
    const TFormatSettings& fSettings;
    TDateTimeParts fParts;
    std::int64_t fMSecsOfDay;

    // aValue in decimal, zero-padded to at least aDigits (at most four) digits.
    void AppendNumber(std::int64_t aValue, int aDigits) {
        char digits[20];
        std::size_t count = 0;
        auto value = static_cast<std::uint64_t>(aValue < 0 ? 0 : aValue);
        do {
            digits[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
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

void DateTimeToString(std::string& aResult, std::string_view aFormat, TDateTime aDateTime,
                      const TFormatSettings& aSettings) {
    aResult.clear();
    TPatternRenderer renderer(aResult, aDateTime, aSettings);
    renderer.Render(aFormat.empty() ? "C" : aFormat, 0);
    renderer.Finish();
}

namespace {

constexpr double cYear10000 = 2958466.0; // 10000-01-01 as a TDateTime

/// The moments next to aDateTime that SplitDateTime rounds to its millisecond aMoment,
/// within [0, year 10000). The ends are where the rounding changes, up to the error of the
/// arithmetic, then checked: an end that does not round to aMoment moves towards aDateTime
/// one representable value at a time, and after a few steps is aDateTime itself. As the
/// rounding never decreases with the moment, everything between two ends that round to
/// aMoment rounds to it too.
TStampRange MillisecondRange(TDateTime aDateTime, TDayTime aMoment) noexcept {
    constexpr int cSteps = 16;
    const auto same = [&](TDateTime aOther) {
        const TDayTime other = SplitDateTime(aOther);
        return other.Day == aMoment.Day && other.MSecs == aMoment.MSecs;
    };
    const auto end = [&](TDateTime aEstimate) {
        for (int i = 0; i < cSteps && !same(aEstimate); ++i) {
            aEstimate = std::nextafter(aEstimate, aDateTime);
        }
        return same(aEstimate) ? aEstimate : aDateTime;
    };
    const auto day = static_cast<double>(aMoment.Day);
    const auto msecs = static_cast<double>(aMoment.MSecs);
    const double perDay = static_cast<double>(cMSecsPerDay);
    TStampRange range{end(day + (msecs - 0.5) / perDay), end(day + (msecs + 0.5) / perDay)};
    if (!(range.From >= 0.0) || range.From > aDateTime) {
        range.From = aDateTime;
    }
    if (!(range.Until < cYear10000) || range.Until < aDateTime) {
        range.Until = aDateTime;
    }
    return range;
}

} // namespace

void RowStampText(std::string& aText, TDateTime aDateTime, const TFormatSettings& aSettings,
                  std::int64_t& aCachedSecond, std::string& aCachedPrefix) {
    TStampRange range;
    RowStampText(aText, aDateTime, aSettings, aCachedSecond, aCachedPrefix, range);
}

void RowStampText(std::string& aText, TDateTime aDateTime, const TFormatSettings& aSettings,
                  std::int64_t& aCachedSecond, std::string& aCachedPrefix, TStampRange& aRange) {
    aRange = TStampRange{};
    const std::string& date = aSettings.ShortDateFormat;
    const std::size_t prefixLength = date.size() >= 3 ? date.size() - 3 : 0;
    const bool cacheable = aSettings.LongTimeFormat.empty() && date.ends_with("ZZZ") &&
                           (prefixLength == 0 || AsciiUpper(date[prefixLength - 1]) != 'Z');
    if (!cacheable || !(aDateTime >= 0.0) || aDateTime >= cYear10000) {
        DateTimeToString(aText, "", aDateTime, aSettings);
        return;
    }
    const TDayTime moment = SplitDateTime(aDateTime);
    const std::int64_t second = moment.Day * (cMSecsPerDay / 1000) + moment.MSecs / 1000;
    if (second != aCachedSecond) {
        // The short date pattern as "C" renders it (a nested pattern), its last run left out.
        aCachedPrefix.clear();
        TPatternRenderer renderer(
            aCachedPrefix, JoinDateTime(moment.Day, moment.MSecs - moment.MSecs % 1000), aSettings);
        renderer.Render(std::string_view(date).substr(0, prefixLength), 1);
        renderer.Finish();
        aCachedSecond = second;
    }
    const auto milli = static_cast<int>(moment.MSecs % 1000);
    // The milliseconds and, with a time of day, a space (and the long time pattern, which is
    // empty).
    const char tail[] = {static_cast<char>('0' + milli / 100),
                         static_cast<char>('0' + milli / 10 % 10),
                         static_cast<char>('0' + milli % 10), ' '};
    aText.assign(aCachedPrefix);
    aText.append(tail, ShowsTimeOfDay(moment.MSecs) ? 4 : 3);
    aRange = MillisecondRange(aDateTime, moment);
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
    return FormatDateTime(DefaultFormatSettings().LongTimeFormat, aDateTime);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond) noexcept {
    const std::int64_t months = static_cast<std::int64_t>(aYear) * 12 + (aMonth - 1);
    const std::int64_t year = FloorDiv(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const std::int64_t msecs =
        ((static_cast<std::int64_t>(aHour) * 60 + aMinute) * 60 + aSecond) * 1000 + aMillisecond;
    const std::int64_t extraDays = FloorDiv(msecs, cMSecsPerDay);
    const std::int64_t day = cUnixEpochDay + DaysFromCivil(year, month, aDay) + extraDays;
    return JoinDateTime(day, msecs - extraDays * cMSecsPerDay);
}

TDateTimeParts DecodeDateTime(TDateTime aDateTime) noexcept {
    const TDayTime split = SplitDateTime(aDateTime);
    const TCivilDate date = CivilFromDays(split.Day - cUnixEpochDay);
    TDateTimeParts parts{};
    parts.Year = static_cast<int>(date.Year);
    parts.Month = date.Month;
    parts.Day = date.Day;
    parts.Hour = static_cast<int>(split.MSecs / 3'600'000);
    parts.Minute = static_cast<int>(split.MSecs / 60'000 % 60);
    parts.Second = static_cast<int>(split.MSecs / 1000 % 60);
    parts.Millisecond = static_cast<int>(split.MSecs % 1000);
    // Day 0, 1899-12-30, was a Saturday.
    parts.DayOfWeek = static_cast<int>((split.Day % 7 + 7 + 6) % 7) + 1;
    return parts;
}

} // namespace quillon::platform
