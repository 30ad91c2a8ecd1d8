#pragma once

// Character helpers of the platform layer. Patterns, format specifiers and code set names are
// ASCII, so these never depend on the process's locale.

#include <cstddef>
#include <string_view>

namespace quillon::platform {

constexpr bool IsAsciiByte(unsigned char aByte) noexcept {
    return aByte < 0x80;
}
constexpr bool IsAsciiDigit(char aChar) noexcept {
    return aChar >= '0' && aChar <= '9';
}
constexpr bool IsAsciiLetter(char aChar) noexcept {
    return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z');
}
/// Visible ASCII that is neither a letter nor a digit.
constexpr bool IsAsciiPunct(char aChar) noexcept {
    return aChar > ' ' && aChar < 0x7F && !IsAsciiLetter(aChar) && !IsAsciiDigit(aChar);
}
constexpr char AsciiUpper(char aChar) noexcept {
    return (aChar >= 'a' && aChar <= 'z') ? static_cast<char>(aChar - ('a' - 'A')) : aChar;
}
constexpr char AsciiLower(char aChar) noexcept {
    return (aChar >= 'A' && aChar <= 'Z') ? static_cast<char>(aChar + ('a' - 'A')) : aChar;
}
/// Whether aText starts with aUpperPrefix (given in upper case), ignoring the case of aText.
constexpr bool StartsWithNoCase(std::string_view aText, std::string_view aUpperPrefix) noexcept {
    if (aText.size() < aUpperPrefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < aUpperPrefix.size(); ++i) {
        if (AsciiUpper(aText[i]) != aUpperPrefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace quillon::platform
