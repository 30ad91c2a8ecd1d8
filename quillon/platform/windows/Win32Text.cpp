/*
 * Converts between UTF-8 and UTF-16 in two passes: the first call measures, the second fills a
 * string of exactly that size. Empty input returns early because the Windows calls treat a length
 * of 0 as an error.
 */
#include "quillon/platform/windows/Win32Text.h"

#include <windows.h>

namespace quillon::platform {

std::wstring Widen(std::string_view aUtf8) {
    if (aUtf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(aUtf8.size());
    // An explicit length means no terminator is counted: the three bytes of a euro sign give 1.
    const int count = ::MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(count), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, aUtf8.data(), size, wide.data(), count);
    return wide;
}

std::string Narrow(std::wstring_view aWide) {
    if (aWide.empty()) {
        return {};
    }
    const int size = static_cast<int>(aWide.size());
    const int count =
        ::WideCharToMultiByte(CP_UTF8, 0, aWide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(count), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, aWide.data(), size, text.data(), count, nullptr, nullptr);
    return text;
}

} // namespace quillon::platform
