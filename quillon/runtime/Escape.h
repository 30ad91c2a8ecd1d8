#pragma once

// Text that must stay on one line and must not steer a terminal: control characters of
// logged values written visibly, so that a value can neither start a row of its own (a
// forged row) nor clear or recolour the screen of whoever reads the log.

#include <string>
#include <string_view>

namespace quillon::platform {

/// Whether aText holds anything AppendEscaped would change: a control character (C0, DEL,
/// C1), U+2028/U+2029 or a broken UTF-8 sequence.
bool NeedsEscaping(std::string_view aText) noexcept;

/// aText appended to aOut with LF, CR and TAB written as the two characters \n, \r and \t,
/// every other C0 control and DEL as \xHH (ESC is \x1b), the C1 controls and the line and
/// paragraph separators U+2028/U+2029 as \uHHHH, and every broken UTF-8 sequence as U+FFFD.
/// Printable text, backslashes and UTF-8 beyond ASCII are kept as they are.
void AppendEscaped(std::string& aOut, std::string_view aText);

/// The same, except that every line break (LF, CR LF or a lone CR) becomes aBreak: a line
/// end followed by a mark, so that a continuation line never reads as a row of its own.
void AppendEscapedMarked(std::string& aOut, std::string_view aText, std::string_view aBreak);

/// aText appended with its line breaks (LF, CR LF, a lone CR) as given and every other
/// control character escaped as AppendEscaped does: for a terminal, which must see no
/// escape sequence of logged data.
void AppendEscapedKeepingBreaks(std::string& aOut, std::string_view aText);

} // namespace quillon::platform
