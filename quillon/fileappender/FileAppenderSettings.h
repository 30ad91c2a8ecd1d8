#pragma once

// What a file appender can do beside rotating by size: rotate by time as well, keep its
// backups within an age and a total size, compress them, end its lines with LF. Nothing is
// on by default, and with nothing on the files, names, markers and rows are those of an
// appender without settings.
//
//   auto appender = std::make_shared<quillon::TQuillonFileAppender>(
//       90, 10000, "logs", quillon::TFileAppenderOptions{}, "%0:s %2:s %3:s %1:2.2d.log",
//       std::string(quillon::DEFAULT_LOG_FORMAT), &quillon::platform::TEncoding::UTF8(),
//       quillon::TFileAppenderSettings()
//           .RotateDaily()               // also at the first row after midnight
//           .KeepBackupsForDays(14)      // backups older than two weeks go
//           .KeepBackupsUnderMegaBytes(500)
//           .CompressBackups());         // backups become .gz, on a helper thread

#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/export.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/StreamWriter.h"

namespace quillon {

/// When a current file also rotates because its time is up.
enum class TRotationPeriod : std::uint8_t {
    None,   ///< only by size
    Daily,  ///< at the first row of each day, a day starting at a chosen local time
    Hourly, ///< at the first row of each hour
};

/// Settings of a file appender, built with chained setters. Setters raise
/// EArgumentException for values out of range.
///
/// Retention and compression only touch the names that the appender's own layout gives a
/// backup (number 1 and up, and that name + ".gz"), for this process's module name: with
/// IncludePID, another process's files are not its own. A layout that puts the tag or the
/// period into a folder name is not searched, so its backups are neither deleted nor
/// compressed.
class QUILLON_API TFileAppenderSettings {
public:
    /// Rotates also at the first row whose time stamp falls in a new day, a day beginning
    /// at aHour:aMinute local time (0..23, 0..59). Periods are of local wall time: the hour
    /// that a change from summer time repeats belongs to one period. Rows of an earlier period (a
    /// clock that stepped back) go on into the current file. The name layout then receives a fourth
    /// argument, %3:s, the period's first day as YYYYMMDD; a layout that uses it writes one
    /// file per day, its backups numbered within that day. The current file of an earlier
    /// day (left by an earlier run) becomes backup 1 of its own day at its tag's first row,
    /// keeping its last write time, so that retention and compression take it in.
    TFileAppenderSettings& RotateDaily(int aHour = 0, int aMinute = 0);
    /// Rotates also at the first row of each hour; %3:s is the hour as YYYYMMDDHH.
    TFileAppenderSettings& RotateHourly();
    /// After every rotation and at Setup, deletes the backups (files of number 1 and more,
    /// compressed or not) last written more than aDays days ago. 0: no age limit.
    TFileAppenderSettings& KeepBackupsForDays(int aDays);
    /// After every rotation and at Setup, deletes the oldest backups of a tag until the rest
    /// take at most aMegaBytes MB (1024 × 1024 bytes) together. 0: no size limit.
    TFileAppenderSettings& KeepBackupsUnderMegaBytes(std::int64_t aMegaBytes);
    /// Compresses every backup into a gzip file of its name + ".gz", on a helper thread of
    /// the appender, so that rows never wait for it; the backup itself is deleted once the
    /// compressed file is complete on disk. Setup finishes what a crash interrupted.
    TFileAppenderSettings& CompressBackups(bool aCompress = true);
    /// The line break after every row and marker; CR LF by default.
    TFileAppenderSettings& LineEnd(platform::TLineEnd aLineEnd);
    /// Writes the rotation markers as JSON objects, {"marker":"ROTATE LOG","time":"..."},
    /// for a row callback of one's own that writes JSON rows; with OnLogRow =
    /// JsonLinesRow() they are JSON without it.
    TFileAppenderSettings& JsonMarkers(bool aJson = true) noexcept {
        fJsonMarkers = aJson;
        return *this;
    }
    /// Takes the name layout for the current file's name as it is, and names backup N by
    /// putting ".N" before the name's extension: "app.log" rotates into "app.1.log",
    /// "app.2.log", ... newest first ("app" into "app.1"). Off by default: the layout's file
    /// number argument (%1) names every file, the current one too.
    TFileAppenderSettings& NumberBeforeExtension(bool aOn = true) noexcept {
        fNumberBeforeExtension = aOn;
        return *this;
    }
    /// The size limit in bytes (1 and up), instead of the constructor's kilobytes: a current
    /// file longer than this after a row is rotated.
    TFileAppenderSettings& SizeLimitInBytes(std::int64_t aBytes);
    /// Whether rotations write their two marker lines (ROTATE LOG, START LOG); on by default.
    TFileAppenderSettings& Markers(bool aWrite) noexcept {
        fMarkers = aWrite;
        return *this;
    }
    /// Keeps at most aCount log files open at once (1..1000000; 64 by default): opening one
    /// more closes the one written longest ago, which its tag's next row opens again.
    TFileAppenderSettings& KeepFilesOpenAtMost(int aCount);
    /// Writes every row as one line, whatever its message and tag hold: line breaks, tabs,
    /// ESC and the other control characters are written visibly (`\n`, `\r`, `\t`, `\x1b`, see
    /// TLineBreaks::Escape), so that a logged value can never forge a row or steer a
    /// terminal. Off by default: rows are written as the layout renders them, line breaks
    /// included. Row callbacks of PatternRow and JsonLinesRow escape on their own.
    TFileAppenderSettings& EscapeControlCharacters(bool aEscape = true) noexcept {
        fLineBreaks = aEscape ? TLineBreaks::Escape : TLineBreaks::Keep;
        return *this;
    }
    /// The same, choosing how line breaks go: TLineBreaks::KeepMarked keeps them, each
    /// continuation line starting with cContinuationMark (a TAB) after the file's line end.
    TFileAppenderSettings& ControlCharacters(TLineBreaks aLineBreaks) noexcept {
        fLineBreaks = aLineBreaks;
        return *this;
    }

    /// The permission bits of every log file the appender creates (its current files, and
    /// the compressed backups), e.g. 0640 or 0600, whatever the process's umask; files that
    /// exist already keep theirs, and a rotation moves a file with its bits. aMode must let
    /// the owner read and write (0600) and hold nothing but permission bits (0777 at most).
    /// Not set, the umask decides (0666 less the umask), as for any file the process makes;
    /// for logs that may hold personal data or secrets choose 0640 (with FolderMode(0750))
    /// or 0600 (with FolderMode(0700)). POSIX only: on Windows a new file takes the permissions
    /// that its folder passes on.
    TFileAppenderSettings& FileMode(unsigned aMode);
    /// The permission bits of the logs folder and of every missing folder above it that the
    /// appender creates, e.g. 0750 or 0700, whatever the umask; folders that exist keep
    /// theirs. aMode must let the owner in (0700) and be 07777 at most (02750 keeps the
    /// folder's group on the files made in it). Not set, the umask decides (0777 less the
    /// umask). POSIX only, as FileMode.
    TFileAppenderSettings& FolderMode(unsigned aMode);

    /// The period of time rotation (none by default).
    TRotationPeriod Rotation() const noexcept { return fRotation; }
    /// Minutes after midnight at which a day of daily rotation begins.
    int DailyRotationMinute() const noexcept { return fDailyMinute; }
    /// Backups older than this are deleted; 0 keeps them.
    int MaxBackupAgeInDays() const noexcept { return fMaxAgeDays; }
    /// The oldest backups are deleted past this total; 0 keeps them.
    std::int64_t MaxBackupsSizeInMegaBytes() const noexcept { return fMaxMegaBytes; }
    /// Whether backups are compressed with gzip.
    bool Compressed() const noexcept { return fCompress; }
    /// The line break after every row and marker.
    platform::TLineEnd LineBreak() const noexcept { return fLineEnd; }
    /// The most log files kept open at once.
    int MaxOpenFiles() const noexcept { return fMaxOpenFiles; }
    /// Whether the markers are JSON objects (JsonMarkers()).
    bool JsonMarkersChosen() const noexcept { return fJsonMarkers; }
    /// The size limit in bytes given to SizeLimitInBytes; 0: the constructor's kilobytes.
    std::int64_t SizeLimitInBytes() const noexcept { return fSizeLimitBytes; }
    /// Whether rotations write their marker lines.
    bool MarkersWritten() const noexcept { return fMarkers; }
    /// Whether backups are named with ".N" before the extension (NumberBeforeExtension()).
    bool NumberedBeforeExtension() const noexcept { return fNumberBeforeExtension; }
    /// How control characters in rows are written (Keep: as given, the default).
    TLineBreaks ControlCharactersChosen() const noexcept { return fLineBreaks; }
    /// The bits of new log files (FileMode); nothing: the umask decides.
    platform::TPermissions FilePermissions() const noexcept { return fFileMode; }
    /// The bits of new folders (FolderMode); nothing: the umask decides.
    platform::TPermissions FolderPermissions() const noexcept { return fFolderMode; }
    /// Whether backups are deleted by age or by size.
    bool Retains() const noexcept { return fMaxAgeDays > 0 || fMaxMegaBytes > 0; }

private:
    TRotationPeriod fRotation = TRotationPeriod::None;
    int fDailyMinute = 0;
    int fMaxAgeDays = 0;
    std::int64_t fMaxMegaBytes = 0;
    bool fCompress = false;
    platform::TLineEnd fLineEnd = platform::TLineEnd::CRLF;
    int fMaxOpenFiles = 64;
    bool fJsonMarkers = false;
    bool fNumberBeforeExtension = false;
    bool fMarkers = true;
    std::int64_t fSizeLimitBytes = 0;
    TLineBreaks fLineBreaks = TLineBreaks::Keep;
    platform::TPermissions fFileMode;
    platform::TPermissions fFolderMode;
};

/// aName with ".aNumber" put before its extension (the text from the last '.' of its last
/// component, unless that '.' starts the component), or after it when it has none.
QUILLON_API std::string NumberBeforeExtension(std::string_view aName, int aNumber);

} // namespace quillon
