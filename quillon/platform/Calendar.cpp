#include "quillon/platform/Calendar.h"

#include <cmath>
#include <limits>

namespace quillon::platform {

// Years are counted from March, so a leap day comes last and cannot shift the months before it.
// aMonth must be 1..12; aDay is merely added, so day 0 is the last day of the previous month. For
// 1970-01-01: year 1969, era 4, dayOfYear 306, dayOfEra 135080, and 584388 + 135080 - 719468 = 0.
std::int64_t DaysFromCivil(std::int64_t aYear, int aMonth, std::int64_t aDay) noexcept {
    const std::int64_t year = aYear - (aMonth <= 2 ? 1 : 0);
    const std::int64_t era = FloorDiv(year, 400);
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear =
        (153 * (aMonth > 2 ? aMonth - 3 : aMonth + 9) + 2) / 5 + aDay - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146'097 + dayOfEra - 719'468;
}

TCivilDate CivilFromDays(std::int64_t aDays) noexcept {
    const std::int64_t z = aDays + 719'468;
    const std::int64_t era = FloorDiv(z, 146'097);
    const std::int64_t dayOfEra = z - era * 146'097;
    // The corrections take out the leap days before dividing by 365. The last day of an era,
    // 146096, gives (146096 - 100 + 4 - 1) / 365 = 399; without the final term it would give 400,
    // a year outside the era.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Months from March, 0..11; 10 and 11 are January and February, which belong to the next
    // calendar year, hence the added 1 in the result.
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

TDayTime SplitDateTime(TDateTime aDateTime) noexcept {
    // Far outside years 1..9999 the value means nothing; keep the arithmetic defined.
    constexpr double cLimit = 1e8;
    // Negated so that NaN, which fails every comparison, is caught too; casting it to an integer
    // would be undefined.
    if (!(std::fabs(aDateTime) <= cLimit)) {
        aDateTime = 0;
    }
    std::int64_t day = static_cast<std::int64_t>(aDateTime); // towards zero
    // Round half up; the product is never negative.
    const double msecsExact = std::fabs(aDateTime - static_cast<double>(day)) * cMSecsPerDay;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto msecs = static_cast<std::int64_t>(msecsExact + 0.5);
    // Counting up is right before day 0 as well: the midnight that ends day -1 starts day 0.
    if (msecs >= cMSecsPerDay) { // rounding reached the next midnight
        msecs -= cMSecsPerDay;
        ++day;
    }
    return {day, msecs};
}

// Before day 0 the integer part counts days backwards while the fraction stays the time of
// day: 1899-12-29 06:00 is -1.25.
TDateTime JoinDateTime(std::int64_t aDay, std::int64_t aMSecs) noexcept {
    const double time = static_cast<double>(aMSecs) / static_cast<double>(cMSecsPerDay);
    const auto day = static_cast<double>(aDay);
    return aDay >= 0 ? day + time : day - time;
}

std::int64_t MillisecondsBetween(TDateTime aOne, TDateTime aOther) noexcept {
    // A moment's place on one line of milliseconds: before day 0 the fraction still counts
    // forwards from that day's midnight.
    const auto line = [](TDateTime aDateTime) {
        const TDayTime split = SplitDateTime(aDateTime);
        return split.Day * cMSecsPerDay + split.MSecs;
    };
    // Subtracting the raw doubles would be wrong across day 0: -1.25 and 0.25 are both 06:00, one
    // day apart, and give -64800000 and 21600000, a difference of 86400000.
    const std::int64_t difference = line(aOne) - line(aOther);
    return difference < 0 ? -difference : difference;
}

} // namespace quillon::platform
