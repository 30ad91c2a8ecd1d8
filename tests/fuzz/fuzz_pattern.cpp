// Fuzzes PatternRow. Input: the pattern on the first line, the message on the second, the
// tag on the third, the rest a field's value.
//
// Properties: PatternRow returns or raises EArgumentException, nothing else; a pattern whose
// own text holds no control character renders, with the default options, rows of valid
// UTF-8 without a single control character, whatever the values hold; with KeepMarked every
// line break of such a row is followed by the continuation mark.

#include <string>

#include "FuzzInput.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/rows/PatternRow.h"

using namespace quillon;
using quillon::fuzz::NextLine;
using quillon::fuzz::Require;

namespace {

bool HasControl(std::string_view aText) {
    for (const char c : aText) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
    std::string_view input(reinterpret_cast<const char*>(aData), aSize);
    const std::string_view pattern = NextLine(input);
    const std::string message(NextLine(input));
    const std::string tag(NextLine(input));
    TLogItem item(TLogType::Warning, message, tag,
                  platform::EncodeDateTime(2027, 1, 5, 14, 7, 9, 45), 7, 3600,
                  1'799'154'429'045'123'456);
    static const TSourceLocation site{"dir/file.cpp", 12, "Function"};
    item.SetExtras(TLogItemExtrasRef(&site, {{"key", std::string(input), TLogField::TKind::Text}}));
    const bool plainPattern = !HasControl(pattern) && fuzz::IsValidUtf8(pattern);
    for (const TLineBreaks breaks :
         {TLineBreaks::Escape, TLineBreaks::KeepMarked, TLineBreaks::Keep}) {
        TOnAppenderLogRow render;
        try {
            render =
                PatternRow(pattern, {.Utc = breaks == TLineBreaks::Keep, .LineBreaks = breaks});
        } catch (const platform::EArgumentException&) {
            return 0;
        }
        std::string row;
        render(item, row);
        if (!plainPattern || breaks == TLineBreaks::Keep) {
            continue;
        }
        Require(fuzz::IsValidUtf8(row), "a row is valid UTF-8");
        if (breaks == TLineBreaks::Escape) {
            Require(!HasControl(row), "an escaped row holds no control character");
            continue;
        }
        for (std::size_t at = 0; at < row.size(); ++at) {
            const auto byte = static_cast<unsigned char>(row[at]);
            if (byte == '\n') {
                Require(row.compare(at + 1, cContinuationMark.size(), cContinuationMark) == 0,
                        "a continuation line starts with the mark");
                at += cContinuationMark.size();
            } else {
                Require(byte >= 0x20 && byte != 0x7F, "a marked row holds no other control");
            }
        }
    }
    return 0;
}
