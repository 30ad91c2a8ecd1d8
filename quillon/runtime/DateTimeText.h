#pragma once

// The row time stamp that appenders render for every row, beside the pattern code whose
// rules (rounding to the millisecond, the time left out at exact midnight) it follows.

#include <cstdint>
#include <string>

#include "quillon/platform/Now.h"

namespace quillon::platform {

struct TFormatSettings;

/// Sets aText to DateTimeToString(aText, "", aDateTime, aSettings). For settings whose long
/// time pattern is empty and whose short date pattern ends in a "ZZZ" run (the appenders'
/// default ones), the text before the milliseconds is rendered once a second: the caller
/// keeps it in aCachedPrefix with its second in aCachedSecond (-1 at first) from one call to
/// the next. Other settings, and moments before 1899-12-30 or from year 10000 on, take the
/// full path.
void RowStampText(std::string& aText, TDateTime aDateTime, const TFormatSettings& aSettings,
                  std::int64_t& aCachedSecond, std::string& aCachedPrefix);

/// Moments from From to Until, both included, that have one and the same row time stamp
/// text; empty (From > Until) when nothing is known.
struct TStampRange {
    TDateTime From = 1;
    TDateTime Until = 0;

    bool Contains(TDateTime aDateTime) const noexcept {
        return aDateTime >= From && aDateTime <= Until;
    }
};

/// The same, and aRange receives moments around aDateTime whose text is aText too (its
/// millisecond, or part of it; empty where the text is not cached): a caller may keep
/// aText for a later moment that aRange contains, a few comparisons instead of a rendering
/// for every row.
void RowStampText(std::string& aText, TDateTime aDateTime, const TFormatSettings& aSettings,
                  std::int64_t& aCachedSecond, std::string& aCachedPrefix, TStampRange& aRange);

} // namespace quillon::platform
