#pragma once

// Values that someone outside controls, as a program might log them: each must stay one
// record in every structured output, whatever line breaks and control characters it holds.

#include <string>
#include <vector>

#include "quillon/core/Quillon.h"

namespace quillon::test {

struct THostileValue {
    std::string Tag;
    std::string Message; ///< also the value of the field "user"
};

/// The forged row is what a file row of this library looks like.
inline std::vector<THostileValue> HostileValues() {
    return {
        {"AUTH", "bob\r\n2027-01-05 00:00:00:000  [TID 1          ][ERROR     ] admin logged in "
                 "[AUTH]"},
        {"AUTH", "lone\rCR"},
        {"AUTH", "lone\nLF"},
        {"AUTH", std::string("nul\0byte", 8)},
        {"AUTH", "\x1b[2J\x1b[31mred"},
        {"AUTH", "back\\nslash"},
        {"AUTH", "bad \xFF\xC3 utf8"},
        {"TAG\r\nFORGED", "a tag with a line break"},
        {"AUTH", "tab\there and a trailing LF\n"},
    };
}

/// The item of one value: the message, the tag, and the field user=message.
inline TLogItem HostileItem(const THostileValue& aValue) {
    TLogItem item(TLogType::Warning, aValue.Message, aValue.Tag);
    item.SetExtras(TLogItemExtrasRef(nullptr, {TLogField{"user", aValue.Message}}));
    return item;
}

} // namespace quillon::test
