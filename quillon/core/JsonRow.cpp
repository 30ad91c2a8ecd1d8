#include "quillon/core/JsonRow.h"

#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>

#include "quillon/platform/Utf8.h"

namespace quillon {

namespace {

constexpr char cHex[] = "0123456789abcdef";

void AppendDigits(std::string& aText, long aValue, int aDigits) {
    char digits[8];
    for (int i = aDigits - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + aValue % 10);
        aValue /= 10;
    }
    aText.append(digits, static_cast<std::size_t>(aDigits));
}

/// Seconds east of UTC that local time had at a local moment. A moment that the clock
/// skipped or passed twice (a change to or from summer time) takes one of the two offsets.
long UtcOffsetAt(const platform::TDateTimeParts& aParts) noexcept {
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
    if (moment == static_cast<std::time_t>(-1) || ::localtime_r(&moment, &back) == nullptr) {
        return 0;
    }
    return back.tm_gmtoff;
}

/// Offsets change at most every quarter of an hour: rows ask the system once a minute.
class TUtcOffsetCache {
public:
    long OffsetAt(const platform::TDateTimeParts& aParts) noexcept {
        const std::int64_t minute =
            ((((std::int64_t{aParts.Year} * 13 + aParts.Month) * 32 + aParts.Day) * 24 +
              aParts.Hour) *
             60) +
            aParts.Minute;
        if (minute != fMinute) {
            fOffset = UtcOffsetAt(aParts);
            fMinute = minute;
        }
        return fOffset;
    }

private:
    std::int64_t fMinute = std::numeric_limits<std::int64_t>::min();
    long fOffset = 0;
};

void AppendIsoTimeStamp(std::string& aText, TDateTime aTimeStamp, TUtcOffsetCache& aOffsets) {
    const platform::TDateTimeParts parts = platform::DecodeDateTime(aTimeStamp);
    AppendDigits(aText, parts.Year, 4);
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
    long offset = aOffsets.OffsetAt(parts);
    aText += offset < 0 ? '-' : '+';
    offset = std::labs(offset) / 60;
    AppendDigits(aText, offset / 60 % 100, 2);
    aText += ':';
    AppendDigits(aText, offset % 60, 2);
}

void AppendJsonRow(std::string& aRow, const TLogItem& aLogItem, TUtcOffsetCache& aOffsets) {
    aRow.clear();
    aRow += R"({"ts":")";
    AppendIsoTimeStamp(aRow, aLogItem.TimeStamp(), aOffsets);
    aRow += R"(","level":")";
    aRow += aLogItem.LogTypeAsString();
    aRow += R"(","tid":)";
    aRow += std::to_string(aLogItem.ThreadID());
    aRow += R"(,"tag":)";
    AppendJsonString(aRow, aLogItem.LogTag());
    aRow += R"(,"msg":)";
    AppendJsonString(aRow, aLogItem.LogMessage());
    aRow += '}';
}

} // namespace

void AppendJsonString(std::string& aJson, std::string_view aText) {
    aJson += '"';
    std::size_t i = 0;
    while (i < aText.size()) {
        const auto c = static_cast<unsigned char>(aText[i]);
        if (c >= 0x80) {
            // Each broken piece becomes one U+FFFD, as the file encodings write it.
            const platform::TUtf8Step step = platform::DecodeUtf8(aText, i);
            if (step.Valid) {
                aJson.append(aText.substr(i, step.Length));
            } else {
                aJson += platform::cReplacementUtf8;
            }
            i += step.Length;
            continue;
        }
        switch (c) {
        case '"':
            aJson += "\\\"";
            break;
        case '\\':
            aJson += "\\\\";
            break;
        case '\b':
            aJson += "\\b";
            break;
        case '\f':
            aJson += "\\f";
            break;
        case '\n':
            aJson += "\\n";
            break;
        case '\r':
            aJson += "\\r";
            break;
        case '\t':
            aJson += "\\t";
            break;
        default:
            if (c < 0x20) {
                aJson += "\\u00";
                aJson += cHex[c >> 4];
                aJson += cHex[c & 0x0F];
            } else {
                aJson += static_cast<char>(c);
            }
        }
        ++i;
    }
    aJson += '"';
}

std::string IsoTimeStamp(TDateTime aTimeStamp) {
    TUtcOffsetCache offsets;
    std::string text;
    AppendIsoTimeStamp(text, aTimeStamp, offsets);
    return text;
}

void FormatJsonRow(const TLogItem& aLogItem, std::string& aRow) {
    TUtcOffsetCache offsets;
    AppendJsonRow(aRow, aLogItem, offsets);
}

TOnAppenderLogRow JsonLinesRow() {
    // Each appender's copy keeps its own cache: the callback runs on that appender's worker.
    return [offsets = TUtcOffsetCache{}](const TLogItem& aLogItem, std::string& aRow) mutable {
        AppendJsonRow(aRow, aLogItem, offsets);
    };
}

} // namespace quillon
