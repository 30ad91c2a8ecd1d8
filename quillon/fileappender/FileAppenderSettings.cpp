/*
 * Fills in the settings object through chainable setters: each returns the object itself, so calls
 * can follow one another. Numeric arguments and permission modes are checked before anything is
 * stored, so a refused value raises EArgumentException and leaves the settings as they were. A
 * free function beside them builds numbered file names and touches no settings.
 */
#include "quillon/fileappender/FileAppenderSettings.h"

#include <cstdio>
#include <limits>
#include <string>

#include "quillon/platform/Exceptions.h"

namespace quillon {

namespace {

// Both bounds are allowed values; the message names the setting, the value and the range.
void CheckRange(std::int64_t aValue, std::int64_t aLow, std::int64_t aHigh, const char* aWhat) {
    if (aValue < aLow || aValue > aHigh) {
        throw platform::EArgumentException(std::string(aWhat) + " " + std::to_string(aValue) +
                                           " is out of range " + std::to_string(aLow) + ".." +
                                           std::to_string(aHigh));
    }
}

std::string Octal(unsigned aMode) {
    char text[16];
    std::snprintf(text, sizeof(text), "0%o", aMode);
    return text;
}

// 2^40 megabytes are 2^60 bytes, which still fits a signed 64-bit count.
constexpr std::int64_t cMaxMegaBytes = std::int64_t{1} << 40; // no overflow in bytes

} // namespace

// Replaces an hourly choice. The time is kept as minutes since midnight: 23:59 becomes 23 * 60 +
// 59 = 1439.
TFileAppenderSettings& TFileAppenderSettings::RotateDaily(int aHour, int aMinute) {
    CheckRange(aHour, 0, 23, "The hour of daily rotation");
    CheckRange(aMinute, 0, 59, "The minute of daily rotation");
    fRotation = TRotationPeriod::Daily;
    fDailyMinute = aHour * 60 + aMinute;
    return *this;
}

// Clears the minute too, so that an earlier RotateDaily(3, 30) leaves no 210 behind.
TFileAppenderSettings& TFileAppenderSettings::RotateHourly() {
    fRotation = TRotationPeriod::Hourly;
    fDailyMinute = 0;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::KeepBackupsForDays(int aDays) {
    CheckRange(aDays, 0, 1'000'000, "The days to keep backups");
    fMaxAgeDays = aDays;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::KeepBackupsUnderMegaBytes(std::int64_t aMegaBytes) {
    CheckRange(aMegaBytes, 0, cMaxMegaBytes, "The megabytes of backups to keep");
    fMaxMegaBytes = aMegaBytes;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::CompressBackups(bool aCompress) {
    fCompress = aCompress;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::LineEnd(platform::TLineEnd aLineEnd) {
    fLineEnd = aLineEnd;
    return *this;
}

// The appender reopens its files, reads their last bytes and compresses its backups as
// their owner, and creates, moves and deletes files in its folder: bits that shut the owner
// out would fail rows later, far from the setting, so they are refused here.
TFileAppenderSettings& TFileAppenderSettings::FileMode(unsigned aMode) {
    // Both owner bits must be present: 0640 passes, while 0440 & 0600 gives 0400 and is refused.
    if (aMode > 0777 || (aMode & 0600) != 0600) {
        throw platform::EArgumentException(
            "The file mode " + Octal(aMode) +
            " must let the owner read and write (0600) and be 0777 at most");
    }
    fFileMode = aMode;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::FolderMode(unsigned aMode) {
    // Unlike file modes, the set-id and sticky bits are accepted here, so 02750 passes; 0600 lacks
    // the owner's search bit and is refused.
    if (aMode > 07777 || (aMode & 0700) != 0700) {
        throw platform::EArgumentException("The folder mode " + Octal(aMode) +
                                           " must let the owner in (0700) and be 07777 at most");
    }
    fFolderMode = aMode;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::KeepFilesOpenAtMost(int aCount) {
    CheckRange(aCount, 1, 1'000'000, "The number of log files kept open");
    fMaxOpenFiles = aCount;
    return *this;
}

TFileAppenderSettings& TFileAppenderSettings::SizeLimitInBytes(std::int64_t aBytes) {
    // The upper bound is the type's own maximum, so only zero and negative sizes can fail.
    CheckRange(aBytes, 1, std::numeric_limits<std::int64_t>::max(), "Size limit in bytes");
    fSizeLimitBytes = aBytes;
    return *this;
}

// With number 3, "logs/app.log" becomes "logs/app.3.log".
std::string NumberBeforeExtension(std::string_view aName, int aNumber) {
    const std::size_t slash = aName.find_last_of("/\\");
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = aName.rfind('.');
    // A dot in a folder name or at the very start of the file name begins no extension, so the
    // number goes last: "logs.d/app" gives "logs.d/app.3" and ".log" gives ".log.3".
    if (dot == std::string_view::npos || dot <= start) {
        dot = aName.size();
    }
    std::string name(aName.substr(0, dot));
    name += '.';
    name += std::to_string(aNumber);
    name += aName.substr(dot);
    return name;
}

} // namespace quillon
