#include "quillon/appenders/AppenderText.h"

#include <cmath>
#include <ctime>

#include "quillon/platform/Encoding.h"

namespace quillon::appenders {

namespace {

void AppendDigits(std::string& aOut, int aValue, int aDigits) {
    int scale = 1;
    for (int i = 1; i < aDigits; ++i) {
        scale *= 10;
    }
    for (; scale > 0; scale /= 10) {
        aOut.push_back(static_cast<char>('0' + aValue / scale % 10));
    }
}

constexpr const char* cMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

int TTimeStampRenderer::OffsetSeconds(const platform::TDateTimeParts& aParts) {
    // Offsets change on whole hours of local time in every zone in use.
    const std::int64_t hourKey =
        ((std::int64_t{aParts.Year} * 12 + aParts.Month) * 31 + aParts.Day) * 24 + aParts.Hour;
    if (hourKey != fHourKey) {
        std::tm local{};
        local.tm_year = aParts.Year - 1900;
        local.tm_mon = aParts.Month - 1;
        local.tm_mday = aParts.Day;
        local.tm_hour = aParts.Hour;
        local.tm_min = aParts.Minute;
        local.tm_sec = aParts.Second;
        local.tm_isdst = -1;
        // mktime fills in tm_gmtoff for the moment it settles on; a moment it cannot place
        // keeps the offset of the last one.
        if (std::mktime(&local) != static_cast<std::time_t>(-1)) {
            fOffset = static_cast<int>(local.tm_gmtoff);
        }
        fHourKey = hourKey;
    }
    return fOffset;
}

void TTimeStampRenderer::Rfc3339(platform::TDateTime aTimeStamp, std::string& aOut) {
    const platform::TDateTimeParts parts = platform::DecodeDateTime(aTimeStamp);
    AppendDigits(aOut, parts.Year < 0 ? 0 : parts.Year % 10000, 4);
    aOut.push_back('-');
    AppendDigits(aOut, parts.Month, 2);
    aOut.push_back('-');
    AppendDigits(aOut, parts.Day, 2);
    aOut.push_back('T');
    AppendDigits(aOut, parts.Hour, 2);
    aOut.push_back(':');
    AppendDigits(aOut, parts.Minute, 2);
    aOut.push_back(':');
    AppendDigits(aOut, parts.Second, 2);
    aOut.push_back('.');
    AppendDigits(aOut, parts.Millisecond, 3);
    const int offset = OffsetSeconds(parts);
    if (offset == 0) {
        aOut.push_back('Z');
        return;
    }
    const int minutes = std::abs(offset) / 60;
    aOut.push_back(offset < 0 ? '-' : '+');
    AppendDigits(aOut, minutes / 60 % 100, 2);
    aOut.push_back(':');
    AppendDigits(aOut, minutes % 60, 2);
}

void TTimeStampRenderer::Rfc3164(platform::TDateTime aTimeStamp, std::string& aOut) const {
    const platform::TDateTimeParts parts = platform::DecodeDateTime(aTimeStamp);
    for (const char* c = cMonths[(parts.Month + 11) % 12]; *c != 0; ++c) {
        aOut.push_back(*c);
    }
    aOut.push_back(' ');
    aOut.push_back(parts.Day < 10 ? ' ' : static_cast<char>('0' + parts.Day / 10));
    aOut.push_back(static_cast<char>('0' + parts.Day % 10));
    aOut.push_back(' ');
    AppendDigits(aOut, parts.Hour, 2);
    aOut.push_back(':');
    AppendDigits(aOut, parts.Minute, 2);
    aOut.push_back(':');
    AppendDigits(aOut, parts.Second, 2);
}

void AppendValidUtf8(std::string_view aText, std::string& aOut) {
    platform::TEncoding::UTF8().Encode(aText, aOut);
}

std::size_t CutAtCharacter(std::string_view aText, std::size_t aMaxBytes) noexcept {
    if (aText.size() <= aMaxBytes) {
        return aText.size();
    }
    std::size_t cut = aMaxBytes;
    // Back up over continuation bytes: the cut then falls before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(aText[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return cut;
}

std::string PrintableAsciiField(std::string_view aText, std::size_t aMaxChars) {
    std::string field;
    for (std::size_t i = 0; i < aText.size() && field.size() < aMaxChars;) {
        const auto byte = static_cast<unsigned char>(aText[i]);
        if (byte >= 33 && byte <= 126) {
            field.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        field.push_back('_');
        ++i;
        if (byte >= 0xC0) {
            // The rest of this character's sequence goes with it.
            while (i < aText.size() && (static_cast<unsigned char>(aText[i]) & 0xC0) == 0x80) {
                ++i;
            }
        }
    }
    if (field.empty()) {
        field.push_back('-');
    }
    return field;
}

} // namespace quillon::appenders
