#include "quillon/core/Quillon.h"

#include <cmath>

namespace quillon {

// ---------------------------------------------------------------------------------------------
// TQuillonAppenderBase

TFormatSettings GetDefaultFormatSettings() {
    TFormatSettings settings;
    settings.DateSeparator = '-';
    settings.TimeSeparator = ':';
    settings.ShortDateFormat = "YYYY-MM-DD HH:NN:SS:ZZZ";
    settings.ShortTimeFormat = "HH:NN:SS";
    return settings;
}

TQuillonAppenderBase::TQuillonAppenderBase(std::string aLogFormat)
    : FLogFormat(std::move(aLogFormat)) {}

void TQuillonAppenderBase::Setup() {
    FFormatSettings = GetDefaultFormatSettings();
    FDefaultStamp = true;
    FStampSecond = -1;
}

void TQuillonAppenderBase::TryToRestart(bool& Restarted) {
    Restarted = false;
}

std::string TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp) const {
    std::string text;
    TimeStampText(aTimeStamp, text);
    return text;
}

void TQuillonAppenderBase::TimeStampText(TDateTime aTimeStamp, std::string& aText) const {
    constexpr double cMsPerDay = 86400000.0;
    constexpr double cYear10000 = 2958466.0; // 10000-01-01 in days since 1899-12-30
    // The once-a-second text covers the usual range; other moments take the full path.
    if (!FDefaultStamp || !(aTimeStamp >= 0.0) || aTimeStamp >= cYear10000) {
        platform::DateTimeToString(aText, "", aTimeStamp, FFormatSettings);
        return;
    }
    // "YYYY-MM-DD HH:NN:SS:" once a second, then the milliseconds and, except at exact
    // midnight, the space that the empty long time pattern leaves.
    // Split and rounded as DateTimeToString does it: whole days, then the day's milliseconds.
    const auto day = static_cast<std::int64_t>(aTimeStamp);
    // Round half up; the product is never negative here.
    const double dayMsExact = (aTimeStamp - static_cast<double>(day)) * cMsPerDay;
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const auto dayMs = static_cast<std::int64_t>(dayMsExact + 0.5);
    const std::int64_t ms = day * static_cast<std::int64_t>(cMsPerDay) + dayMs;
    const std::int64_t second = ms / 1000;
    if (second != FStampSecond) {
        const std::int64_t secondDay = second / 86400;
        const double secondOfDay = static_cast<double>(second % 86400);
        FStampPrefix.clear();
        platform::DateTimeToString(FStampPrefix, "YYYY-MM-DD HH:NN:SS:",
                                   static_cast<double>(secondDay) + secondOfDay / 86400.0,
                                   FFormatSettings);
        FStampSecond = second;
    }
    const int milli = static_cast<int>(ms % 1000);
    aText.assign(FStampPrefix);
    aText.push_back(static_cast<char>('0' + milli / 100));
    aText.push_back(static_cast<char>('0' + milli / 10 % 10));
    aText.push_back(static_cast<char>('0' + milli % 10));
    if (ms % static_cast<std::int64_t>(cMsPerDay) != 0) {
        aText.push_back(' ');
    }
}

std::string TQuillonAppenderBase::FormatLog(const TLogItem& aLogItem) {
    if (OnLogRow) {
        std::string row;
        OnLogRow(aLogItem, row);
        return row;
    }
    TimeStampText(aLogItem.TimeStamp(), FStampText);
    const TVarRec args[] = {
        FStampText,
        static_cast<std::int32_t>(aLogItem.ThreadID()),
        aLogItem.LogTypeAsString(),
        aLogItem.LogMessage(),
        aLogItem.LogTag(),
    };
    std::string row;
    FLogFormat.FormatTo(row, args);
    return row;
}

} // namespace quillon
