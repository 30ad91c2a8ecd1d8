// The file appender's naming and rotation: file names from the layout, the moves of a
// rotation between its markers, and rotation by size and by period.

#include "quillon/fileappender/FileAppender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <optional>
#include <span>
#include <typeinfo>
#include <utility>

#include "quillon/fileappender/FileAppenderInternal.h"
#include "quillon/fileappender/FileFeatures.h"
#include "quillon/fileappender/Retention.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"
#include "quillon/rows/JsonRow.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/Escape.h"
#include "quillon/runtime/Format.h"

namespace quillon {

using namespace file_appender_detail; // NOLINT(google-build-using-namespace)

std::string TQuillonFileAppenderBase::GetLogFileName(std::string_view aTag, int aFileNumber) const {
    if (!fFeatures->Time.Enabled()) {
        return GetLogFileName(aTag, aFileNumber, {});
    }
    const auto period = fFeatures->TagPeriods.find(std::string(aTag));
    if (period != fFeatures->TagPeriods.end()) {
        return GetLogFileName(aTag, aFileNumber, period->second.Text);
    }
    return GetLogFileName(aTag, aFileNumber, fFeatures->Time.PeriodOf(platform::Now()).Text);
}

std::string TQuillonFileAppenderBase::GetLogFileName(std::string_view aTag, int aFileNumber,
                                                     std::string_view aPeriod) const {
    CheckLogTag(aTag);
    const std::string moduleName = FileModuleName();
    // The period is an argument only with rotation by time: otherwise %3 has no argument and
    // raises, as any specifier past the last argument does.
    const platform::TVarRec args[] = {platform::TVarRec(moduleName), platform::TVarRec(aFileNumber),
                                      platform::TVarRec(aTag), platform::TVarRec(aPeriod)};
    const std::size_t count = fFeatures->Time.Enabled() ? 4 : 3;
    std::string name = platform::Format(fLogFileNameFormat, std::span(args, count));
    if (aFileNumber > 0 && fFeatures->Settings.NumberedBeforeExtension()) {
        name = NumberBeforeExtension(name, aFileNumber);
    }
    return platform::PathCombine(fLogsFolder, name);
}

std::string TQuillonFileAppenderBase::FileModuleName() const {
    std::string moduleName = platform::ModuleName();
    if (fFileAppenderOptions.Contains(TFileAppenderOption::IncludePID)) {
        moduleName += ProcessSuffix();
    }
    return moduleName;
}

void TQuillonFileAppenderBase::RotateFile(const std::string& aLogTag, std::string& aNewFileName) {
    using platform::TPathKind;
    aNewFileName = GetLogFileName(aLogTag, 0);
    // Anything but a regular file at a backup name (a folder, a link) is not ours to move or
    // delete: the backups pass its number by.
    int highest = fMaxBackupFileCount;
    TPathKind kind = platform::PathKind(GetLogFileName(aLogTag, highest));
    while (kind == TPathKind::Other && --highest >= 1) {
        kind = platform::PathKind(GetLogFileName(aLogTag, highest));
    }
    if (highest < 1) {
        throw EQuillon("Cannot rotate " + aNewFileName +
                       ": every backup name is taken by something other than a file");
    }
    // Oldest first, then from the top down, so that every destination is free.
    const std::string oldest = GetLogFileName(aLogTag, highest);
    if (kind == TPathKind::RegularFile) {
        platform::DeleteFile(oldest);
    }
    // Compressed backups take their numbers along with the others.
    const bool compressed = fFeatures->Settings.Compressed();
    const auto isFile = [](const std::string& aName) {
        return platform::PathKind(aName) == TPathKind::RegularFile;
    };
    if (compressed && isFile(oldest + ".gz")) {
        platform::DeleteFile(oldest + ".gz");
    }
    int destination = highest;
    for (int i = highest - 1; i >= 1; --i) {
        const std::string source = GetLogFileName(aLogTag, i);
        kind = platform::PathKind(source);
        if (kind == TPathKind::Other) {
            continue;
        }
        const std::string target = GetLogFileName(aLogTag, destination);
        if (kind == TPathKind::RegularFile) {
            RetryMove(source, target);
        }
        if (compressed && isFile(source + ".gz")) {
            RetryMove(source + ".gz", target + ".gz");
        }
        destination = i;
    }
    RetryMove(aNewFileName, GetLogFileName(aLogTag, destination));
}

void TQuillonFileAppenderBase::RetryMove(const std::string& aFileSrc,
                                         const std::string& aFileDest) {
    // Tried at once: a pause only helps when another handle or program may let go of the
    // file, which an input/output failure hints at; anything else will not pass.
    for (int lRetries = 1;; ++lRetries) {
        try {
            platform::MoveFile(aFileSrc, aFileDest);
            return;
        } catch (const platform::EInOutError&) {
            if (lRetries == MAX_RETRIES) {
                break;
            }
        }
        platform::Sleep(cMovePauseMs);
    }
    throw EQuillon("Cannot rename " + aFileSrc + " to " + aFileDest);
}

void TQuillonFileAppender::RotateLog(const std::string& aLogTag, platform::TStreamWriter& aWriter) {
    const auto open = std::find_if(fLogFiles.begin(), fLogFiles.end(), [&](const auto& file) {
        return file->Writer.get() == &aWriter;
    });
    if (open == fLogFiles.end()) {
        throw EQuillon("Cannot rotate the log file of tag \"" + aLogTag +
                       "\": its writer is not open in this appender");
    }
    RotateLogFile(aLogTag, **open);
}

void TQuillonFileAppender::RotateWhenDue(const std::string& aLogTag, TLogFile& aLogFile) {
    if (Monotonic() < aLogFile.NextRotation) {
        return;
    }
    const std::chrono::milliseconds failedBefore = aLogFile.RotationRetryDelay;
    const std::string fileName = aLogFile.FileName;
    try {
        if (!BackupsHaveOwnNames(aLogTag, aLogFile)) {
            return;
        }
        RotateLogFile(aLogTag, aLogFile);
    } catch (const std::exception& e) {
        // The row is in: a rotation never costs one. The file takes the next rows too.
        if (failedBefore.count() == 0) {
            ReportFault("Cannot rotate \"" + fileName + "\" (" + e.what() +
                        "); its rows go on into it, and the rotation is tried again later");
        }
        const auto entry = fWritersDictionary.find(aLogTag);
        if (entry != fWritersDictionary.end()) {
            TLogFile& file = *entry->second;
            file.RotationRetryDelay = failedBefore.count() == 0
                                          ? cRotationRetryFirst
                                          : std::min(failedBefore * 2, cRotationRetryLast);
            file.NextRotation = Monotonic() + file.RotationRetryDelay;
        }
    }
}

bool TQuillonFileAppender::BackupsHaveOwnNames(const std::string& aLogTag, TLogFile& aLogFile) {
    // A layout whose file number leaves the name as it is would make the current file its own
    // backup: the rotation would delete it first. Such a file is not rotated at all.
    if (GetLogFileName(aLogTag, 1) != aLogFile.FileName &&
        GetLogFileName(aLogTag, MaxBackupFileCount()) != aLogFile.FileName) {
        return true;
    }
    aLogFile.NextRotation = TMonotonic::max();
    if (fUnnumberedFiles.insert(aLogFile.FileName).second) {
        ReportFault("Cannot rotate \"" + aLogFile.FileName +
                    "\": the name layout gives its backups the same name (it has no file "
                    "number, %1), so the file grows past its limit and keeps every row");
    }
    return false;
}

void TQuillonFileAppender::RotateLogFile(const std::string& aLogTag, TLogFile& aLogFile) {
    platform::TFileStream& stream = aLogFile.Writer->Stream();
    // Writers of this file in other appenders and processes rotate it too: one at a time,
    // under the folder's lock, which also keeps them from opening the file meanwhile, and
    // only while it is the current file still.
    const platform::TFolderLock lock(platform::ExtractFileDir(aLogFile.FileName),
                                     platform::TFolderLock::TKind::Exclusive,
                                     cRotationLockTimeoutMs);
    if (lock.Result() == platform::TLockResult::Busy) {
        throw EQuillon("another writer keeps its folder locked");
    }
    if (!stream.IsAt(aLogFile.FileName)) {
        ReopenLogFile(aLogTag, aLogFile); // rotated by another writer, or deleted
        return;
    }
    std::string lLogFileName;
    std::exception_ptr failure;
    try {
        // The file stays open while it moves: nothing here needs it closed.
        const std::unique_lock<std::mutex> backups = LockBackups();
        RotateFile(aLogTag, lLogFileName);
        // Written once the move is done, so that a failed rotation leaves no marker behind,
        // and before the backups are let go, so that their compression finds it complete.
        if (Settings().MarkersWritten()) {
            aLogFile.Writer->WriteLine(MarkerLine("ROTATE"));
            aLogFile.Writer->Flush();
        }
        if (aLogFile.EarlierWriteNs > 0) {
            stream.SetLastWriteNs(aLogFile.EarlierWriteNs); // its rows' time, for retention
        }
    } catch (...) {
        if (stream.IsAt(aLogFile.FileName)) {
            throw; // still the current file: the rows go on into it
        }
        failure = std::current_exception();
    }
    if (failure) {
        ReopenLogFile(aLogTag, aLogFile); // deleted meanwhile
        std::rethrow_exception(failure);
    }
    // Every tag of the file finds the new current file with its next row.
    CloseLogFile(aLogFile);
    EnterNextPeriod(aLogTag);
    platform::TStreamWriter& writer = AddWriter(aLogTag, lLogFileName, true);
    if (Settings().MarkersWritten()) {
        writer.WriteLine(MarkerLine("START"));
        writer.Flush();
    }
    BackupsChanged();
}

void TQuillonFileAppender::ReopenLogFile(const std::string& aLogTag, TLogFile& aLogFile) {
    CloseLogFile(aLogFile);
    std::string fileName;
    AddWriter(aLogTag, fileName, true);
}

void TQuillonFileAppender::EnterRowPeriod(const std::string& aLogTag, TDateTime aTimeStamp) {
    if (fWritersDictionary.contains(aLogTag)) {
        return; // the open file decides, see RotateIfPeriodEnded
    }
    // A tag without a file opens the file of its row's period, unless the clock went back.
    TPeriod row = Features().Time.PeriodOf(aTimeStamp);
    TPeriod& tag = Features().TagPeriods[aLogTag];
    if (tag.Key == TPeriod::cUnknown || row.Key > tag.Key) {
        tag = std::move(row);
    }
    RetireEarlierPeriods(aLogTag);
}

void TQuillonFileAppender::RetireEarlierPeriods(const std::string& aLogTag) {
    TFileFeatures& features = Features();
    if (features.EarlierFilesSought.contains(aLogTag)) {
        return;
    }
    const TPeriod current = features.TagPeriods[aLogTag];
    std::vector<TPeriod> earlier;
    try {
        const std::string zeros(current.Text.size(), '0');
        if (GetLogFileName(aLogTag, 0, zeros) == GetLogFileName(aLogTag, 0, current.Text)) {
            features.EarlierFilesSought.insert(aLogTag);
            return; // one name for every period: the file's last write tells its period
        }
        const TLogFileNames names(LogsFolder(), LogFileNameFormat(), FileModuleName(),
                                  MaxBackupFileCount(), features.Time.TextLength(),
                                  Settings().NumberedBeforeExtension());
        for (const TBackupFile& file : names.CurrentFiles()) {
            if (file.Period.size() != current.Text.size() || file.Period >= current.Text ||
                GetLogFileName(aLogTag, 0, file.Period) != file.Path) {
                continue;
            }
            if (std::optional<TPeriod> period = features.Time.PeriodOfText(file.Period)) {
                earlier.push_back(std::move(*period));
            }
        }
    } catch (const std::exception&) {
        return; // a tag that cannot name a file: its row fails as it would without this
    }
    features.EarlierFilesSought.insert(aLogTag);
    if (earlier.empty()) {
        return;
    }
    std::sort(earlier.begin(), earlier.end(),
              [](const TPeriod& aLeft, const TPeriod& aRight) { return aLeft.Key < aRight.Key; });
    // All but the latest move as they are: no row of theirs is followed by a new file. So
    // does the latest when the current period has its file already (an earlier run of
    // today): a START marker begins only a file of its own.
    const bool currentExists = platform::PathKind(GetLogFileName(aLogTag, 0, current.Text)) ==
                               platform::TPathKind::RegularFile;
    const std::size_t silent = currentExists ? earlier.size() : earlier.size() - 1;
    bool moved = false;
    for (std::size_t i = 0; i < silent; ++i) {
        features.TagPeriods[aLogTag] = earlier[i];
        try {
            const platform::TFolderLock lock(platform::ExtractFileDir(GetLogFileName(aLogTag, 0)),
                                             platform::TFolderLock::TKind::Exclusive,
                                             cRotationLockTimeoutMs);
            if (lock.Result() != platform::TLockResult::Busy &&
                platform::PathKind(GetLogFileName(aLogTag, 0)) ==
                    platform::TPathKind::RegularFile) {
                const std::unique_lock<std::mutex> backups = LockBackups();
                std::string fileName;
                RotateFile(aLogTag, fileName);
                moved = true;
            }
        } catch (const std::exception& e) {
            ReportFault("Cannot move \"" + GetLogFileName(aLogTag, 0) +
                        "\" of an earlier period to its backups (" + e.what() + ")");
        }
    }
    // The latest is the tag's file until its first row rotates it into the row's period.
    features.TagPeriods[aLogTag] = currentExists ? current : earlier.back();
    if (moved) {
        BackupsChanged();
    }
}

TQuillonFileAppender::TLogFile&
TQuillonFileAppender::RotateIfPeriodEnded(const std::string& aLogTag, TLogFile& aFile,
                                          TDateTime aTimeStamp) {
    TPeriod row = Features().Time.PeriodOf(aTimeStamp);
    if (!aFile.PeriodKnown) {
        aFile.PeriodKey = row.Key; // reopened after a failure: its rows so far are unknown
        aFile.PeriodKnown = true;
    }
    // Only a later period rotates: rows stamped earlier (a clock set back) go on here.
    if (row.Key <= aFile.PeriodKey) {
        return aFile;
    }
    // The old files keep the names of their period; the new one takes the row's.
    TFileFeatures& features = Features();
    features.NextPeriod = std::move(row);
    struct TForget {
        TFileFeatures& Features;
        ~TForget() { Features.NextPeriod.reset(); }
    } forget{features};
    RotateWhenDue(aLogTag, aFile);
    return LogFileOf(aLogTag);
}

void TQuillonFileAppender::EnterNextPeriod(const std::string& aLogTag) {
    TFileFeatures& features = Features();
    if (features.NextPeriod) {
        features.TagPeriods[aLogTag] = *features.NextPeriod;
    }
}

std::int64_t TQuillonFileAppender::OpeningPeriod(const std::string& aLogTag,
                                                 const std::string& aFileName) const {
    const TFileFeatures& features = Features();
    if (!features.Time.Enabled()) {
        return 0;
    }
    const auto tag = features.TagPeriods.find(aLogTag);
    std::int64_t period = tag != features.TagPeriods.end()
                              ? tag->second.Key
                              : features.Time.PeriodOf(platform::Now()).Key;
    // A file left by an earlier run in an earlier period rotates before the first row.
    if (const std::optional<TDateTime> written = TTimeRotation::LastWriteTime(aFileName)) {
        period = std::min(period, features.Time.PeriodOf(*written).Key);
    }
    return period;
}

std::string TQuillonFileAppender::MarkerLine(std::string_view aKind) const {
    if (fJsonMarkers) {
        // With the offset the time was made with: right in the hour that repeats.
        std::int32_t offset = platform::cUnknownUtcOffset;
        const TDateTime now = platform::Now(offset);
        return JsonMarkerLine(std::string(aKind) + " LOG", now, offset);
    }
    return "#[" + std::string(aKind) + " LOG " + TimeStampText(platform::Now()) + "]";
}

} // namespace quillon
