#pragma once

// Values an attacker who controls one logged value would try: a forged row after CR LF, lone
// line breaks, NUL, terminal escape sequences, a backslash and an n, broken UTF-8. Each with
// what a one-line row shows for it, and what a row with marked continuation lines shows.

#include <string>
#include <vector>

namespace quillon::test {

/// One hostile value and how the text outputs show it.
struct TEscapeCase {
    const char* Name;
    std::string Raw;
    std::string Escaped; ///< every control character written visibly
    std::string Marked;  ///< line breaks as LF + TAB, the rest as Escaped
};

/// A row that never happened, as the specified layout writes rows.
inline const std::string cForgedRow =
    "2027-01-05 00:00:00:000  [TID 1       ][ERROR     ] admin logged in [AUTH]";

/// The hostile values, each with its shown forms.
inline const std::vector<TEscapeCase>& EscapeCases() {
    static const std::vector<TEscapeCase> values = {
        {"forged row", "bob\r\n" + cForgedRow, "bob\\r\\n" + cForgedRow, "bob\n\t" + cForgedRow},
        {"lone CR", "a\rb", "a\\rb", "a\n\tb"},
        {"lone LF", "a\nb", "a\\nb", "a\n\tb"},
        {"NUL", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        {"ESC sequences", "\x1b[2J\x1b[31mred\x07", "\\x1b[2J\\x1b[31mred\\x07",
         "\\x1b[2J\\x1b[31mred\\x07"},
        {"C1 CSI and DEL",
         "\xC2\x9B"
         "2J\x7F",
         "\\u009b2J\\x7f", "\\u009b2J\\x7f"},
        {"backslash n", "C:\\new\\table", "C:\\new\\table", "C:\\new\\table"},
        {"broken UTF-8", "bad \xFF\xC3 end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end",
         "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
        {"tab and separator",
         "a\tb\xE2\x80\xA8"
         "c",
         "a\\tb\\u2028c", "a\\tb\\u2028c"},
        {"UTF-8 text", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    return values;
}

} // namespace quillon::test
