#pragma once

// The row time stamp that appenders render for every row, beside the pattern code whose
// rules (rounding to the millisecond, the time left out at exact midnight) it follows.

#include <cstdint>
#include <string>

#include "quillon/platform/DateTime.h"

namespace quillon::platform {

/// Sets aText to DateTimeToString(aText, "", aDateTime, aSettings). For settings whose long
/// time pattern is empty and whose short date pattern ends in a "ZZZ" run (the appenders'
/// default ones), the text before the milliseconds is rendered once a second: the caller
/// keeps it in aCachedPrefix with its second in aCachedSecond (-1 at first) from one call to
/// the next. Other settings, and moments before 1899-12-30 or from year 10000 on, take the
/// full path.
void RowStampText(std::string& aText, TDateTime aDateTime, const TFormatSettings& aSettings,
                  std::int64_t& aCachedSecond, std::string& aCachedPrefix);

} // namespace quillon::platform
