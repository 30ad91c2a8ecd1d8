#pragma once

// The system's own code sets, behind TEncoding::Default and TEncoding::ForCodeSet: iconv on
// POSIX, the code pages of the Windows API there.

#include <memory>
#include <string>
#include <string_view>

namespace quillon::platform {

class TEncoding;

/// The Windows code page number of a code set name ("ISO-8859-1", "CP1252", ...); 0 when
/// unknown.
int CodePageOf(std::string_view aCodeSet);
/// The code set of the user's locale (POSIX) or the ANSI code page (Windows, as "CP1252").
std::string UserCodeSet();
/// An encoding into aCodeSet. Never fails: a character the code set lacks becomes its nearest
/// equivalent where the system offers one, otherwise '?'; without any converter for the code
/// set, ASCII stays and everything else becomes '?'.
std::unique_ptr<TEncoding> MakeCodeSetEncoding(std::string aCodeSet);

} // namespace quillon::platform
