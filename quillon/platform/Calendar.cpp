#include "quillon/platform/Calendar.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "quillon/platform/Clock.h"
#include "quillon/platform/LocalTime.h"

namespace quillon::platform {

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
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;
    const int day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

TDayTime SplitDateTime(TDateTime aDateTime) noexcept {
    // Far outside years 1..9999 the value means nothing; keep the arithmetic defined.
    constexpr double cLimit = 1e8;
    if (!(std::fabs(aDateTime) <= cLimit)) {
        aDateTime = 0;
    }
    std::int64_t day = static_cast<std::int64_t>(aDateTime); // towards zero
    // Round half up; the product is never negative.
    const double msecsExact = std::fabs(aDateTime - static_cast<double>(day)) * cMSecsPerDay;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    auto msecs = static_cast<std::int64_t>(msecsExact + 0.5);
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
    const std::int64_t difference = line(aOne) - line(aOther);
    return difference < 0 ? -difference : difference;
}

TDateTime Now() {
    if (auto source = InstalledTimeSource()) {
        return source->Now();
    }
    return RealNow();
}

TDateTime Now(std::int32_t& aUtcOffsetSeconds) {
    if (auto source = InstalledTimeSource()) {
        aUtcOffsetSeconds = cUnknownUtcOffset;
        return source->Now();
    }
    return RealNow(aUtcOffsetSeconds);
}

TDateTime RealNow() {
    std::int32_t offset = 0;
    return RealNow(offset);
}

TDateTime StampNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos) {
    if (auto source = InstalledTimeSource()) {
        aUtcOffsetSeconds = cUnknownUtcOffset;
        aUnixNanos = 0;
        return source->Now();
    }
    return RealNow(aUtcOffsetSeconds, aUnixNanos);
}

TDateTime RealNow(std::int32_t& aUtcOffsetSeconds) {
    std::int64_t nanos = 0;
    return RealNow(aUtcOffsetSeconds, nanos);
}

TDateTime RealNow(std::int32_t& aUtcOffsetSeconds, std::int64_t& aUnixNanos) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t seconds = now.tv_sec;

    // The UTC offset only changes on a whole minute, so each thread asks the time zone
    // database once a minute rather than on every call.
    struct TOffsetCache {
        std::int64_t Minute = std::numeric_limits<std::int64_t>::min();
        std::int64_t OffsetSeconds = 0;
    };
    thread_local TOffsetCache cache;
    const std::int64_t minute = FloorDiv(seconds, 60);
    if (minute != cache.Minute) {
        const auto asTimeT = static_cast<std::time_t>(seconds);
        std::tm local{};
        long offset = 0;
        cache.OffsetSeconds = ToLocalTime(asTimeT, local, offset) ? offset : 0;
        cache.Minute = minute;
    }

    aUtcOffsetSeconds = static_cast<std::int32_t>(cache.OffsetSeconds);
    aUnixNanos = seconds * 1'000'000'000 + now.tv_nsec;
    const std::int64_t localMSecs =
        (seconds + cache.OffsetSeconds) * 1000 + now.tv_nsec / 1'000'000;
    const std::int64_t days = FloorDiv(localMSecs, cMSecsPerDay);
    return JoinDateTime(cUnixEpochDay + days, localMSecs - days * cMSecsPerDay);
}

TDateTime EncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                         int aMillisecond) noexcept {
    const std::int64_t months = static_cast<std::int64_t>(aYear) * 12 + (aMonth - 1);
    const std::int64_t year = FloorDiv(months, 12);
    const int month = static_cast<int>(months - year * 12) + 1;
    const std::int64_t msecs =
        ((static_cast<std::int64_t>(aHour) * 60 + aMinute) * 60 + aSecond) * 1000 + aMillisecond;
    const std::int64_t extraDays = FloorDiv(msecs, cMSecsPerDay);
    const std::int64_t day = cUnixEpochDay + DaysFromCivil(year, month, aDay) + extraDays;
    return JoinDateTime(day, msecs - extraDays * cMSecsPerDay);
}

TDateTimeParts DecodeDateTime(TDateTime aDateTime) noexcept {
    const TDayTime split = SplitDateTime(aDateTime);
    const TCivilDate date = CivilFromDays(split.Day - cUnixEpochDay);
    TDateTimeParts parts{};
    parts.Year = static_cast<int>(date.Year);
    parts.Month = date.Month;
    parts.Day = date.Day;
    parts.Hour = static_cast<int>(split.MSecs / 3'600'000);
    parts.Minute = static_cast<int>(split.MSecs / 60'000 % 60);
    parts.Second = static_cast<int>(split.MSecs / 1000 % 60);
    parts.Millisecond = static_cast<int>(split.MSecs % 1000);
    // Day 0, 1899-12-30, was a Saturday.
    parts.DayOfWeek = static_cast<int>((split.Day % 7 + 7 + 6) % 7) + 1;
    return parts;
}

} // namespace quillon::platform
