#pragma once

// Shared by the fuzz targets: inputs are plain text, split into lines, so that the seed
// corpus stays readable and a crash file tells what it did.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quillon::fuzz {

/// Takes the text up to the next line feed off aInput (all of it when there is none).
inline std::string_view NextLine(std::string_view& aInput) {
    const std::size_t end = aInput.find('\n');
    const std::string_view line = aInput.substr(0, end);
    aInput.remove_prefix(end == std::string_view::npos ? aInput.size() : end + 1);
    return line;
}

/// Stops the run: a property of the routine under test does not hold.
[[noreturn]] inline void Broken(const char* aWhat) {
    std::fprintf(stderr, "property broken: %s\n", aWhat);
    std::abort();
}

inline void Require(bool aCondition, const char* aWhat) {
    if (!aCondition) {
        Broken(aWhat);
    }
}

/// Whether aText is well-formed UTF-8 (no overlong forms, surrogates or values past
/// U+10FFFF); written here independently of the library's own decoder.
inline bool IsValidUtf8(std::string_view aText) {
    for (std::size_t i = 0; i < aText.size();) {
        const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(aText[k]); };
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            codePoint = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            codePoint = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            codePoint = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > aText.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace quillon::fuzz
