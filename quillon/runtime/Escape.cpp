#include "quillon/runtime/Escape.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quillon/platform/Utf8.h"

namespace quillon::platform {

namespace {

constexpr char cHex[] = "0123456789abcdef";

enum class TBreaks : std::uint8_t { Escape, Mark, Keep };

/// A byte that ends the plain run: a C0 control, DEL, or a lead byte beyond ASCII (which
/// may start a C1 control, a separator or a broken sequence).
constexpr bool Special(unsigned char aByte) noexcept {
    return aByte < 0x20 || aByte >= 0x7F;
}

/// The end of the run of bytes that need no escaping from aPos, looked at eight at a time
/// (a word with a byte below 0x20 or from 0x7F up ends the fast part).
std::size_t PlainRunEnd(std::string_view aText, std::size_t aPos) noexcept {
    constexpr std::uint64_t cOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t cHighs = 0x8080808080808080ULL;
    while (aPos + sizeof(std::uint64_t) <= aText.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, aText.data() + aPos, sizeof word);
        if ((((word - cOnes * 0x20) & ~word) | word | (word + cOnes)) & cHighs) {
            break;
        }
        aPos += sizeof word;
    }
    while (aPos < aText.size() && !Special(static_cast<unsigned char>(aText[aPos]))) {
        ++aPos;
    }
    return aPos;
}

void AppendHexEscape(std::string& aOut, unsigned aValue) {
    aOut += "\\x";
    aOut += cHex[(aValue >> 4) & 0xF];
    aOut += cHex[aValue & 0xF];
}

void AppendUnicodeEscape(std::string& aOut, char32_t aCodePoint) {
    aOut += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        aOut += cHex[(aCodePoint >> shift) & 0xF];
    }
}

void Append(std::string& aOut, std::string_view aText, TBreaks aBreaks, std::string_view aBreak) {
    std::size_t pos = 0;
    while (pos < aText.size()) {
        const std::size_t plain = PlainRunEnd(aText, pos);
        aOut.append(aText.substr(pos, plain - pos));
        pos = plain;
        if (pos == aText.size()) {
            break;
        }
        const auto byte = static_cast<unsigned char>(aText[pos]);
        if (byte == '\n' || byte == '\r') {
            if (aBreaks == TBreaks::Escape) {
                aOut += byte == '\n' ? "\\n" : "\\r";
                ++pos;
                continue;
            }
            const bool crlf = byte == '\r' && pos + 1 < aText.size() && aText[pos + 1] == '\n';
            if (aBreaks == TBreaks::Keep) {
                aOut.append(aText.substr(pos, crlf ? 2 : 1));
            } else {
                aOut.append(aBreak);
            }
            pos += crlf ? 2 : 1;
            continue;
        }
        if (byte == '\t') {
            aOut += "\\t";
            ++pos;
            continue;
        }
        if (byte < 0x80) { // the other C0 controls and DEL
            AppendHexEscape(aOut, byte);
            ++pos;
            continue;
        }
        const TUtf8Step step = DecodeUtf8(aText, pos);
        if (!step.Valid) {
            aOut += cReplacementUtf8;
        } else if ((step.CodePoint >= 0x80 && step.CodePoint <= 0x9F) || step.CodePoint == 0x2028 ||
                   step.CodePoint == 0x2029) {
            // C1 controls include the one-byte CSI that some terminals obey; the separators
            // are line breaks to readers that follow Unicode.
            AppendUnicodeEscape(aOut, step.CodePoint);
        } else {
            aOut.append(aText.substr(pos, step.Length));
        }
        pos += step.Length;
    }
}

} // namespace

bool NeedsEscaping(std::string_view aText) noexcept {
    std::size_t pos = 0;
    while ((pos = PlainRunEnd(aText, pos)) < aText.size()) {
        const auto byte = static_cast<unsigned char>(aText[pos]);
        if (byte < 0x80) {
            return true;
        }
        const TUtf8Step step = DecodeUtf8(aText, pos);
        if (!step.Valid || step.CodePoint <= 0x9F || step.CodePoint == 0x2028 ||
            step.CodePoint == 0x2029) {
            return true;
        }
        pos += step.Length;
    }
    return false;
}

void AppendEscaped(std::string& aOut, std::string_view aText) {
    Append(aOut, aText, TBreaks::Escape, {});
}

void AppendEscapedMarked(std::string& aOut, std::string_view aText, std::string_view aBreak) {
    Append(aOut, aText, TBreaks::Mark, aBreak);
}

void AppendEscapedKeepingBreaks(std::string& aOut, std::string_view aText) {
    Append(aOut, aText, TBreaks::Keep, {});
}

} // namespace quillon::platform
