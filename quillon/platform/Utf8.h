#pragma once

// The one UTF-8 decoder of the library. Formatting measures and cuts text with it and the
// encodings convert with it, so a width counts exactly the characters that end up written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quillon::platform {

inline constexpr std::string_view cReplacementUtf8 = "\xEF\xBF\xBD"; // U+FFFD
inline constexpr char32_t cReplacementChar = 0xFFFD;

/// One step of decoding. An invalid sequence covers its longest prefix that could still have
/// become valid (at least one byte), so each broken piece is one character: one U+FFFD.
struct TUtf8Step {
    char32_t CodePoint; ///< U+FFFD when not Valid
    std::size_t Length; ///< bytes taken, at least 1
    bool Valid;
};

/// Decodes the character at aText[aPos] (aPos < aText.size()).
constexpr TUtf8Step DecodeUtf8(std::string_view aText, std::size_t aPos) noexcept {
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(aText[i]); };
    const unsigned char lead = byteAt(aPos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t count = 0;
    char32_t codePoint = 0;
    unsigned char low = 0x80; // allowed range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        count = 2;
        codePoint = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        count = 3;
        codePoint = lead & 0x0F;
        if (lead == 0xE0) {
            low = 0xA0; // no overlong forms
        } else if (lead == 0xED) {
            high = 0x9F; // no surrogates
        }
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        count = 4;
        codePoint = lead & 0x07;
        if (lead == 0xF0) {
            low = 0x90;
        } else if (lead == 0xF4) {
            high = 0x8F; // nothing above U+10FFFF
        }
    } else {
        return {cReplacementChar, 1, false};
    }
    for (std::size_t i = 1; i < count; ++i) {
        if (aPos + i >= aText.size()) {
            return {cReplacementChar, i, false};
        }
        const unsigned char next = byteAt(aPos + i);
        const unsigned char min = i == 1 ? low : 0x80;
        const unsigned char max = i == 1 ? high : 0xBF;
        if (next < min || next > max) {
            return {cReplacementChar, i, false};
        }
        codePoint = (codePoint << 6) | (next & 0x3F);
    }
    return {codePoint, count, true};
}

/// Bytes of the character at aText[aPos], as DecodeUtf8 takes it.
constexpr std::size_t Utf8CharBytes(std::string_view aText, std::size_t aPos) noexcept {
    return static_cast<unsigned char>(aText[aPos]) < 0x80 ? 1 : DecodeUtf8(aText, aPos).Length;
}

/// The end of the run of ASCII bytes that starts at aPos, looked at eight bytes at a time.
inline std::size_t AsciiRunEnd(std::string_view aText, std::size_t aPos) noexcept {
    constexpr std::uint64_t cHighBits = 0x8080808080808080ULL;
    while (aPos + sizeof(std::uint64_t) <= aText.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, aText.data() + aPos, sizeof word);
        if ((word & cHighBits) != 0) {
            break;
        }
        aPos += sizeof word;
    }
    while (aPos < aText.size() && static_cast<unsigned char>(aText[aPos]) < 0x80) {
        ++aPos;
    }
    return aPos;
}

/// aText appended to aBytes with its ASCII kept and every other character (a broken one
/// too) as one '?': what a code set without a converter can show.
inline void AppendAsciiOnly(std::string_view aText, std::string& aBytes) {
    for (std::size_t pos = 0; pos < aText.size(); pos += Utf8CharBytes(aText, pos)) {
        aBytes += static_cast<unsigned char>(aText[pos]) < 0x80 ? aText[pos] : '?';
    }
}

/// Whether aText holds no broken sequence, as DecodeUtf8 judges them.
inline bool IsValidUtf8(std::string_view aText) noexcept {
    std::size_t pos = 0;
    while ((pos = AsciiRunEnd(aText, pos)) < aText.size()) {
        const TUtf8Step step = DecodeUtf8(aText, pos);
        if (!step.Valid) {
            return false;
        }
        pos += step.Length;
    }
    return true;
}

} // namespace quillon::platform
