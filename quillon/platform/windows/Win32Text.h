#pragma once

// UTF-8 to and from the UTF-16 of the Windows API.

#include <string>
#include <string_view>

namespace quillon::platform {

/// aUtf8 as UTF-16; broken UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view aUtf8);
/// aWide as UTF-8; a lone surrogate becomes U+FFFD.
std::string Narrow(std::wstring_view aWide);

} // namespace quillon::platform
