#pragma once

// Periods of rotation by time: which day or hour a row's time stamp belongs to, and the
// text that dated file names carry for it.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/fileappender/FileAppenderSettings.h"
#include "quillon/runtime/DateTime.h"

namespace quillon {

/// One period of rotation. Keys grow with time; a later period has a greater key.
struct TPeriod {
    static constexpr std::int64_t cUnknown = std::numeric_limits<std::int64_t>::min();

    std::int64_t Key = cUnknown;
    std::string Text; ///< YYYYMMDD (daily) or YYYYMMDDHH (hourly)
};

class TTimeRotation {
public:
    explicit TTimeRotation(const TFileAppenderSettings& aSettings) noexcept
        : fPeriod(aSettings.Rotation()), fDayStartMinute(aSettings.DailyRotationMinute()) {}

    bool Enabled() const noexcept { return fPeriod != TRotationPeriod::None; }
    /// The period of a local moment (a daily period begins at the chosen time of day and
    /// carries the date of that beginning). Nothing for a moment that has no calendar date.
    TPeriod PeriodOf(platform::TDateTime aTimeStamp) const;
    /// The period whose text (as PeriodOf writes it) is aText; none for another text.
    std::optional<TPeriod> PeriodOfText(std::string_view aText) const;
    /// Characters of a period's text: 8 daily, 10 hourly, 0 without rotation by time.
    std::size_t TextLength() const noexcept;

    /// The local time at which a file was last written; none when it is empty or missing.
    static std::optional<platform::TDateTime> LastWriteTime(const std::string& aFileName);

private:
    TRotationPeriod fPeriod;
    int fDayStartMinute;
};

} // namespace quillon
