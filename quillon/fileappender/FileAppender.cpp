/*
 * Writes log rows into files found by tag, asks for a rotation when a file grows too large or its
 * period ends, and has old backups compressed or pruned. Setup comes before the first row: it
 * settles escaping, the folder and the backup work, and starts with no file open. WriteLog then
 * finds the tag's file, writes the row, follows the file's name and only after that looks at the
 * size. Faults met by the compressor's thread wait there until a row or the teardown collects
 * them. TryToRestart goes through Setup again and reopens the files that were open before.
 */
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

TQuillonFileAppenderBase::TQuillonFileAppenderBase(
    int aMaxBackupFileCount, int aMaxFileSizeInKiloByte, std::string aLogsFolder,
    TFileAppenderOptions aFileAppenderOptions, std::string aLogFileNameFormat,
    std::string aLogFormat, const platform::TEncoding* aEncoding)
    : TQuillonFileAppenderBase(aMaxBackupFileCount, aMaxFileSizeInKiloByte, std::move(aLogsFolder),
                               aFileAppenderOptions, std::move(aLogFileNameFormat),
                               std::move(aLogFormat), aEncoding, TFileAppenderSettings{}) {}

// A backup count below 1 becomes 1, and a null encoding becomes the default one. The encoding is
// kept as a pointer, so it must outlive the appender. A positive byte limit in the settings wins
// over the kilobyte argument; otherwise the argument is widened before multiplying, since 2097152
// KB is already 2147483648 bytes, one more than a 32-bit int holds.
TQuillonFileAppenderBase::TQuillonFileAppenderBase(
    int aMaxBackupFileCount, int aMaxFileSizeInKiloByte, std::string aLogsFolder,
    TFileAppenderOptions aFileAppenderOptions, std::string aLogFileNameFormat,
    std::string aLogFormat, const platform::TEncoding* aEncoding,
    const TFileAppenderSettings& aSettings)
    : TQuillonAppenderBase(std::move(aLogFormat)),
      fMaxBackupFileCount(std::max(aMaxBackupFileCount, 1)),
      fMaxFileSizeInKiloByte(aMaxFileSizeInKiloByte),
      fMaxFileSizeInBytes(aSettings.SizeLimitInBytes() > 0
                              ? aSettings.SizeLimitInBytes()
                              : std::int64_t{aMaxFileSizeInKiloByte} * 1024),
      fLogFileNameFormat(std::move(aLogFileNameFormat)), fFileAppenderOptions(aFileAppenderOptions),
      fLogsFolder(std::move(aLogsFolder)),
      fEncoding(aEncoding != nullptr ? aEncoding : &platform::TEncoding::Default()),
      fFeatures(std::make_unique<TFileFeatures>(aSettings)) {}

// Defined here because deleting what fFeatures owns needs the complete TFileFeatures.
TQuillonFileAppenderBase::~TQuillonFileAppenderBase() = default;

const TFileAppenderSettings& TQuillonFileAppenderBase::Settings() const noexcept {
    return fFeatures->Settings;
}

// The folder is settled before the backup work starts, because the backup names are built from
// fLogsFolder, which may still be empty until then. A restart runs this again, so every step has
// to bear repeating.
void TQuillonFileAppenderBase::Setup() {
    TQuillonAppenderBase::Setup();
    TFileFeatures& features = *fFeatures;
    features.EscapeRows = features.Settings.ControlCharactersChosen() != TLineBreaks::Keep &&
                          !IsPatternRow(OnLogRow) && !IsJsonLinesRow(OnLogRow);
    // Assigned afresh before the mark is appended, so a second Setup does not lengthen it.
    features.MarkedBreak =
        features.Settings.LineBreak() == platform::TLineEnd::CRLF ? "\r\n" : "\n";
    features.MarkedBreak += cContinuationMark;
    PrepareLogsFolder();
    StartBackupWork();
}

void TQuillonFileAppenderBase::PrepareLogsFolder() {
    if (fLogsFolder.empty()) {
        // The result is stored, so LogsFolder and later calls see the executable's folder and not
        // an empty text.
        fLogsFolder = platform::ExtractFileDir(platform::ExecutablePath());
    }
    if (!platform::DirectoryExists(fLogsFolder)) {
        // A folder that cannot be created shows up when its first file cannot be opened.
        platform::ForceDirectories(fLogsFolder, fFeatures->Settings.FolderPermissions());
    }
}

// With compression, the helper thread does both the compressing and the pruning; with retention
// alone, the pruning runs right here on the caller's thread. With neither, nothing happens.
void TQuillonFileAppenderBase::StartBackupWork() {
    const TFileAppenderSettings& settings = fFeatures->Settings;
    if (!settings.Compressed() && !settings.Retains()) {
        return;
    }
    TLogFileNames names(fLogsFolder, fLogFileNameFormat, FileModuleName(), fMaxBackupFileCount,
                        fFeatures->Time.TextLength(), settings.NumberedBeforeExtension());
    const std::int64_t maxBytes = settings.MaxBackupsSizeInMegaBytes() * 1024 * 1024;
    if (settings.Compressed()) {
        // An existing compressor is kept across restarts. Start then only asks for another
        // recovery pass, or launches a new thread if Stop had ended the last one.
        if (!fFeatures->Compressor) {
            fFeatures->Compressor =
                std::make_unique<TBackupCompressor>(std::move(names), settings.MaxBackupAgeInDays(),
                                                    maxBytes, settings.FilePermissions());
        }
        fFeatures->Compressor->Start();
        return;
    }
    try {
        ApplyRetention(names.Backups(), settings.MaxBackupAgeInDays(), maxBytes,
                       std::time(nullptr));
    } catch (const std::exception&) {
        // Old backups that stay a while longer lose no row: never fail a row or Setup for it.
    }
}

// Hold the result while moving or deleting backups, so that the helper does not pick or rename one
// halfway. Without a compressor no other thread touches them, and the lock returned owns no mutex.
std::unique_lock<std::mutex> TQuillonFileAppenderBase::LockBackups() {
    if (fFeatures->Compressor) {
        return fFeatures->Compressor->LockFiles();
    }
    return {};
}

void TQuillonFileAppenderBase::BackupsChanged() {
    if (fFeatures->Compressor) {
        fFeatures->Compressor->RequestPass();
    } else if (fFeatures->Settings.Retains()) {
        StartBackupWork();
    }
}

void TQuillonFileAppenderBase::StopBackupWork() noexcept {
    if (fFeatures->Compressor) {
        // Stop waits until the requested passes are done, which can take as long as compressing
        // the remaining backups. Faults are collected after it, so those of the last pass are not
        // lost.
        fFeatures->Compressor->Stop();
        ReportBackupFaults();
    }
}

void TQuillonFileAppenderBase::ReportBackupFaults() noexcept {
    TBackupCompressor* compressor = fFeatures->Compressor.get();
    // HasFaults reads one atomic flag, so the usual row, with nothing to report, takes no mutex.
    if (compressor == nullptr || !compressor->HasFaults()) {
        return;
    }
    try {
        for (const std::string& fault : compressor->TakeFaults()) {
            ReportFault(fault);
        }
    } catch (...) {
        // No memory for the text: there is nobody else to tell.
    }
}

std::unique_ptr<platform::TStreamWriter>
TQuillonFileAppenderBase::OpenWriter(const std::string& aFileName,
                                     platform::TFileMode aMode) const {
    return std::make_unique<platform::TStreamWriter>(
        std::make_unique<platform::TFileStream>(aFileName, aMode,
                                                fFeatures->Settings.FilePermissions()),
        *fEncoding, fFeatures->Settings.LineBreak());
}

std::unique_ptr<platform::TStreamWriter>
TQuillonFileAppenderBase::CreateWriter(const std::string& aFileName) const {
    // The mode is fixed once: a file that vanishes after the test fails every attempt.
    const platform::TFileMode mode = ModeFor(aFileName);
    // Makes one attempt more than cOpenRetryCount: a count of 3 would give four attempts with
    // three pauses between them. This blocks the calling thread for the whole time.
    for (int lRetries = 0;; ++lRetries) {
        try {
            return OpenWriter(aFileName, mode);
        } catch (const platform::EFileStreamError& e) {
            // A bad name or a lack of descriptors is passed on at once, without spending the
            // pauses on it.
            if (lRetries == cOpenRetryCount || IsFaultOfTheName(e.ErrorCode()) ||
                IsOutOfDescriptors(e.ErrorCode())) {
                throw;
            }
        } catch (...) {
            if (lRetries == cOpenRetryCount) {
                throw;
            }
        }
        platform::Sleep(cOpenRetryPauseMs);
    }
}

// Escapes aText from aFrom to its end and leaves what stands before untouched: with aFrom 10 the
// first ten bytes stay. aFrom may equal the length, but a larger one makes substr throw.
void TQuillonFileAppenderBase::EscapeRow(std::string& aText, std::size_t aFrom) {
    TFileFeatures& features = *fFeatures;
    const std::string_view row = std::string_view(aText).substr(aFrom);
    if (!features.EscapeRows || !platform::NeedsEscaping(row)) {
        return;
    }
    // The row is a view into aText, so the escaped text is built in a separate buffer and aText is
    // cut only afterwards. The buffer is a member, so its capacity serves later rows.
    features.Escaped.clear();
    if (features.Settings.ControlCharactersChosen() == TLineBreaks::KeepMarked) {
        platform::AppendEscapedMarked(features.Escaped, row, features.MarkedBreak);
    } else {
        platform::AppendEscaped(features.Escaped, row);
    }
    aText.resize(aFrom);
    aText += features.Escaped;
}

void TQuillonFileAppenderBase::InternalWriteLog(platform::TStreamWriter& aStreamWriter,
                                                const TLogItem& aLogItem) {
    std::string row = FormatLog(aLogItem);
    EscapeRow(row, 0);
    aStreamWriter.WriteLine(row);
    aStreamWriter.Flush();
}

void TQuillonFileAppender::Setup() {
    TQuillonFileAppenderBase::Setup();
    // A descendant may render rows its own way through FormatLog.
    fOwnRows = typeid(*this) == typeid(TQuillonFileAppender);
    // Files of JSON rows stay JSON Lines from their first line to their last.
    fJsonMarkers = Settings().JsonMarkersChosen() || IsJsonLinesRow(OnLogRow);
    fWritersDictionary.clear();
    ++fWritersVersion;
    fLogFiles.clear();
}

void TQuillonFileAppender::WriteLog(const TLogItem& aLogItem) {
    ReportBackupFaults();
    const std::string& tag = aLogItem.LogTag();
    const bool byTime = Features().Time.Enabled();
    if (byTime) {
        EnterRowPeriod(tag, aLogItem.TimeStamp());
    }
    // Looked up after EnterRowPeriod, and held as a pointer because the rotation below may answer
    // with a different file.
    TLogFile* opened = &LogFileOf(tag);
    if (byTime) {
        opened = &RotateIfPeriodEnded(tag, *opened, aLogItem.TimeStamp());
    }
    // A growing row number, not a time: the file with the smallest value is the one unused for
    // longest.
    opened->LastUsed = ++fRowCount;
    opened->EarlierWriteNs = 0; // a row of this run: the file's time is its own
    InternalWriteLog(*opened->Writer, aLogItem);
    TFollowed followed = TFollowed::Same;
    TLogFile* file = FollowTheName(tag, *opened, followed, Monotonic());
    // The row is already written once at this point. WriteAgain must come with a file, while in
    // other cases the pointer may be null, which skips the size check.
    if (followed == TFollowed::WriteAgain) {
        InternalWriteLog(*file->Writer, aLogItem); // deleted under the row: into a new file
    }
    // Checked after the write, so a file can pass the limit by its last row: with a limit of 1024,
    // a file of 1000 bytes takes a row of 100 and is then due at 1100. Exactly 1024 is not due
    // yet.
    if (file != nullptr && file->Writer->FileSize() > MaxFileSizeInBytes()) {
        RotateWhenDue(tag, *file);
    }
}

void TQuillonFileAppender::TearDown() {
    // Comes first, so that the faults of the last pass are reported while the appender is still
    // whole.
    StopBackupWork();
    fWritersDictionary.clear();
    ++fWritersVersion;
    fLogFiles.clear();
    fReopenOnRestart.clear();
    fAhead.clear();
    fAheadDone.clear();
}

// Names are collected before Setup, which empties fLogFiles. They stay in fReopenOnRestart until
// an attempt succeeds, so a failed one loses none, and the search keeps a name from being listed
// twice.
void TQuillonFileAppender::TryToRestart(bool& Restarted) {
    Restarted = false;
    for (const std::unique_ptr<TLogFile>& file : fLogFiles) {
        if (std::find(fReopenOnRestart.begin(), fReopenOnRestart.end(), file->FileName) ==
            fReopenOnRestart.end()) {
            fReopenOnRestart.push_back(file->FileName);
        }
    }
    try {
        Setup(); // closes every file
        // With no file to reopen, being able to write to the folder is the test of recovery.
        if (fReopenOnRestart.empty()) {
            Restarted = platform::DirectoryIsWritable(LogsFolder());
            if (!Restarted) {
                // Copied before the message is built, since allocating the text may change errno.
                const int error = errno;
                RestartFailed("Cannot write to the logs folder \"" + LogsFolder() +
                              "\": " + std::strerror(error));
            }
            return;
        }
        for (const std::string& fileName : fReopenOnRestart) {
            std::unique_ptr<platform::TStreamWriter> writer;
            try {
                // Taken before ModeFor looks at the file and held until it is open; it goes at the
                // end of each round, also when opening throws.
                const platform::TFolderLock lock(platform::ExtractFileDir(fileName),
                                                 platform::TFolderLock::TKind::Shared,
                                                 cOpenLockTimeoutMs);
                writer = OpenWriter(fileName, ModeFor(fileName));
            } catch (const platform::EFileStreamError& e) {
                // One file with an unusable name does not hold up the others; any other error ends
                // the whole attempt.
                if (!IsFaultOfTheName(e.ErrorCode())) {
                    throw;
                }
                continue; // its tags' rows are rejected one by one, as they come
            }
            const platform::TFileStatus identity = writer->FileStatus();
            fLogFiles.push_back(
                std::make_unique<TLogFile>(TLogFile{fileName, std::move(writer), identity}));
        }
        // Tags find their files again with their next rows.
        fReopenOnRestart.clear();
        Restarted = true;
    } catch (const std::exception& e) {
        // Files reopened before the failure are closed again, so that the next attempt starts from
        // none.
        fWritersDictionary.clear();
        ++fWritersVersion;
        fLogFiles.clear();
        RestartFailed(e.what());
    }
}

} // namespace quillon
