/*
 * Builds the text that system-log appenders send: time stamps, UTF-8 that is valid, cut positions,
 * ASCII fields and the notice of lost rows. Most functions append to the caller's string and never
 * clear it, so a prefix already there stays in front. Both RFC 3339 overloads share one offset
 * cache, which is why they are not const; the RFC 3164 form reads only the decoded local parts.
 */
#include "quillon/appenders/AppenderText.h"

#include <cmath>
#include <ctime>

#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/Rfc3339.h"

namespace quillon::appenders {

namespace {

// Writes exactly aDigits digits, zero-padded: 7 with two digits starts at scale 10 and gives "07".
// Higher digits are dropped, so 123 would give "23"; aValue must not be negative.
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

void TTimeStampRenderer::Rfc3339(platform::TDateTime aTimeStamp, std::string& aOut) {
    platform::AppendRfc3339(aOut, aTimeStamp, fOffsets, true);
}

void TTimeStampRenderer::Rfc3339(platform::TDateTime aTimeStamp, std::int32_t aUtcOffsetSeconds,
                                 std::string& aOut) {
    platform::AppendRfc3339(aOut, aTimeStamp, aUtcOffsetSeconds, fOffsets, true);
}

void TTimeStampRenderer::Rfc3164(platform::TDateTime aTimeStamp, std::string& aOut) const {
    const platform::TDateTimeParts parts = platform::DecodeDateTime(aTimeStamp);
    // Maps month 1 to index 0 and 12 to 23 % 12 = 11; the modulo keeps the index inside the table
    // for month 0 too.
    for (const char* c = cMonths[(parts.Month + 11) % 12]; *c != 0; ++c) {
        aOut.push_back(*c);
    }
    aOut.push_back(' ');
    // The day is padded with a space, not a zero, unlike the time fields.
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
    // The text is longer than aMaxBytes here, so reading aText[cut] stays in bounds. With "aé" (61
    // C3 A9) and a limit of 2, the byte at 2 is a continuation byte, so the cut moves back to 1.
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
        // One '_' stands for the whole sequence, so "é b" becomes "__b"; a stray continuation byte
        // gets its own.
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

std::string UndeliveredRowsText(std::uint64_t aCount, bool aAfterOutage) {
    return std::to_string(aCount) + " rows were not delivered" +
           (aAfterOutage ? " while the connection was down" : " (the appender's queue was full)");
}

} // namespace quillon::appenders
