// Row patterns against hostile values: every row stays one line (or marks its continuation
// lines), a forged row never reads as a row, printable text is kept.

#include <gtest/gtest.h>

#include <string>

#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/Escape.h"
#include "support/EscapeCases.h"

namespace quillon {
namespace {

using test::EscapeCases;

TLogItem Item(std::string aMessage, std::string aTag = "T") {
    return TLogItem(TLogType::Info, std::move(aMessage), std::move(aTag),
                    platform::EncodeDateTime(2027, 1, 5, 14, 7, 9, 45), 7, 3600);
}

std::string Render(const TOnAppenderLogRow& aRow, const TLogItem& aItem) {
    std::string text;
    aRow(aItem, text);
    return text;
}

TEST(RowEscaping, EscapeKeepsEveryRowOnOneLine) {
    const TOnAppenderLogRow row = PatternRow("%H:%M:%S [%l] %v [%n]");
    for (const auto& value : EscapeCases()) {
        EXPECT_EQ(Render(row, Item(value.Raw)), "14:07:09 [info] " + value.Escaped + " [T]")
            << value.Name;
        EXPECT_EQ(Render(row, Item("m", value.Raw)), "14:07:09 [info] m [" + value.Escaped + "]")
            << value.Name;
    }
}

TEST(RowEscaping, KeepMarkedStartsEveryContinuationLineWithTheMark) {
    const TOnAppenderLogRow row =
        PatternRow("%H:%M:%S %v", {.LineBreaks = TLineBreaks::KeepMarked});
    for (const auto& value : EscapeCases()) {
        const std::string text = Render(row, Item(value.Raw));
        EXPECT_EQ(text, "14:07:09 " + value.Marked) << value.Name;
        // A reader that splits rows by their first character finds one row.
        for (std::size_t end = text.find('\n'); end != std::string::npos;
             end = text.find('\n', end + 1)) {
            EXPECT_EQ(text.substr(end + 1, cContinuationMark.size()), cContinuationMark)
                << value.Name;
        }
    }
    const std::string trace = "boom\n\tat a()\r\n\tat b()";
    EXPECT_EQ(Render(row, Item(trace)), "14:07:09 boom\n\t\\tat a()\n\t\\tat b()");
}

// A width that cuts a value right after a marked line break cuts the break too: a line may
// never begin without the mark (found by fuzz_pattern).
TEST(RowEscaping, ACutNeverSeparatesALineBreakFromItsMark) {
    const TOnAppenderLogRow row =
        PatternRow("%-3!v|%-4!v|", {.LineBreaks = TLineBreaks::KeepMarked});
    EXPECT_EQ(Render(row, Item("ab\ncd")), "ab|ab\n\t|");
}

TEST(RowEscaping, KeepWritesValuesAsGiven) {
    const TOnAppenderLogRow row = PatternRow("%v|%n", {.LineBreaks = TLineBreaks::Keep});
    for (const auto& value : EscapeCases()) {
        EXPECT_EQ(Render(row, Item(value.Raw, value.Raw)), value.Raw + "|" + value.Raw)
            << value.Name;
    }
}

TEST(RowEscaping, FieldsAndSourceAreValuesToo) {
    static const TSourceLocation site{"dir/evil\nfile.cpp", 3, "f\x1b[2J"};
    TLogItem item = Item("m");
    item.SetExtras(TLogItemExtrasRef(&site, {{"user", "bob\r\nx", TLogField::TKind::Text},
                                             {"na\nme", "v", TLogField::TKind::Text}}));
    EXPECT_EQ(Render(PatternRow("%v %& %s %!"), item),
              R"(m user="bob\x0d\nx" na\nme=v evil\nfile.cpp f\x1b[2J)");
}

TEST(RowEscaping, NeedsEscapingFindsWhatAppendEscapedChanges) {
    for (const auto& value : EscapeCases()) {
        EXPECT_EQ(platform::NeedsEscaping(value.Raw), value.Raw != value.Escaped) << value.Name;
    }
}

TEST(RowEscaping, ControlCharactersAreFoundAtEveryPlaceOfALongText) {
    // Long runs are looked at eight bytes at a time: each place of a word must count.
    const std::pair<std::string, std::string> hostile[] = {
        {"\x1b", "\\x1b"}, {"\x7f", "\\x7f"}, {"\x1f", "\\x1f"}, {"\xC2\x9B", "\\u009b"}};
    for (const auto& [raw, shown] : hostile) {
        for (std::size_t at = 0; at < 24; ++at) {
            const std::string text = std::string(at, 'a') + raw + std::string(24 - at, '~');
            std::string escaped;
            platform::AppendEscaped(escaped, text);
            EXPECT_EQ(escaped, std::string(at, 'a') + shown + std::string(24 - at, '~')) << at;
            EXPECT_TRUE(platform::NeedsEscaping(text)) << at;
        }
    }
    EXPECT_FALSE(platform::NeedsEscaping(std::string(40, '~') + " !} \xC2\xA0"));
}

} // namespace
} // namespace quillon
