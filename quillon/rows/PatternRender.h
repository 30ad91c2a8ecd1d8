#pragma once

// The callable behind PatternRow, known to the appenders that render more than the row text:
// the console asks it for the colour range and renders values for a terminal.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/runtime/Rfc3339.h"

namespace quillon {
enum class TLineBreaks : std::uint8_t; // PatternRow.h
} // namespace quillon

namespace quillon::core {

class TCompiledPattern; ///< the pattern's flags and texts, shared by every copy

/// Where the colour range of a row lies, in bytes of the row; From == To: none.
struct TColourRange {
    std::size_t From = 0;
    std::size_t To = 0;
};

/// What one output's rows remember between rows: the time since the previous row, the
/// offsets of the time zone. Each copy of the callable (one per appender) has its own.
struct TPatternState {
    std::int64_t PreviousNanos = 0;
    bool HasPrevious = false;
    platform::TUtcOffsetCache Offsets;
    std::string Scratch; ///< the text of a flag with a width
    // The calendar parts of the second shown last (milliseconds aside).
    std::int64_t PartsSecond = INT64_MIN;
    platform::TDateTimeParts Parts{};
    int Weekday = 0;
    // The texts of the pattern's runs that change once a second, and their second.
    std::int64_t TextsSecond = INT64_MIN;
    std::vector<std::string> SecondTexts;
};

struct TPatternRender {
    std::shared_ptr<const TCompiledPattern> Pattern;
    mutable TPatternState State;

    /// Renders the row with the pattern's own line-break handling.
    void operator()(const TLogItem& aLogItem, std::string& aRow) const;
    /// Renders the row (appended to aRow) with aBreaks for the values, and where its colour
    /// range lies.
    void Render(const TLogItem& aLogItem, std::string& aRow, TLineBreaks aBreaks,
                TColourRange& aColour) const;
    /// The pattern's line-break handling.
    TLineBreaks LineBreaks() const noexcept;
    /// Whether the pattern has %^ ... %$.
    bool HasColourRange() const noexcept;
    /// Whether the pattern shows the fields (%&).
    bool ShowsFields() const noexcept;
};

/// The renderer behind a callback that PatternRow made, or nullptr.
TPatternRender* PatternRenderOf(TOnAppenderLogRow& aOnLogRow) noexcept;

} // namespace quillon::core
