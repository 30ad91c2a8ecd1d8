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

#include "quillon/core/JsonRow.h"
#include "quillon/core/PatternRow.h"
#include "quillon/core/internal/AppenderThread.h"
#include "quillon/fileappender/FileFeatures.h"
#include "quillon/fileappender/Retention.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/Escape.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Format.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"

namespace quillon {

namespace {

constexpr int cOpenRetryCount = 5;
constexpr std::uint32_t cOpenRetryPauseMs = 200;
constexpr std::uint32_t cMovePauseMs = 50;
constexpr std::size_t cPidDigits = 6;
constexpr auto cNameCheckInterval = std::chrono::seconds(1);
constexpr auto cRotationRetryFirst = std::chrono::milliseconds(1000);
constexpr auto cRotationRetryLast = std::chrono::milliseconds(32000);
/// How long a rotation waits for other writers in the folder to finish theirs, and an open
/// for a rotation to finish.
constexpr std::uint32_t cRotationLockTimeoutMs = 5000;
constexpr std::uint32_t cOpenLockTimeoutMs = 5000;
/// A run of rows of one file is written once it holds this many bytes.
constexpr std::size_t cGroupBytes = std::size_t{64} * 1024;
/// How many rows ahead of the one being rendered a run asks for its item and text: they were
/// written on other threads, and waiting for each in turn would cost a memory trip per row.
constexpr std::size_t cPrefetchItems = 8;
constexpr std::size_t cPrefetchTexts = 4;
/// The same for the pass that sorts a batch's rows by file, whose steps are a few
/// nanoseconds each: a load takes that many of them to arrive.
constexpr std::size_t cClassifyPrefetchItems = 16;
constexpr std::size_t cClassifyPrefetchTexts = 8;

/// Starts loading a row's item (or its message text) into this thread's cache.
void PrefetchItem(const TLogItem* aItem) noexcept {
    const auto* bytes = reinterpret_cast<const char*>(aItem);
    __builtin_prefetch(bytes);
    __builtin_prefetch(bytes + sizeof(TLogItem) - 1);
}

void PrefetchText(const TLogItem* aItem) noexcept {
    __builtin_prefetch(aItem->LogMessage().data());
}

/// Whether two tags are the same, without a library call for the short ones most tags are.
bool SameTag(const std::string& aOne, const std::string& aOther) noexcept {
    const std::size_t size = aOne.size();
    if (size != aOther.size()) {
        return false;
    }
    if (size > 16) {
        return std::memcmp(aOne.data(), aOther.data(), size) == 0;
    }
    unsigned char differ = 0;
    for (std::size_t i = 0; i < size; ++i) {
        differ |= static_cast<unsigned char>(aOne[i] ^ aOther[i]);
    }
    return differ == 0;
}

/// FNV-1a over the tag's bytes: a few steps for a short tag, and every byte counts, so
/// that tags with a long common beginning spread over the slots as well.
std::uint64_t TagHash(std::string_view aTag) noexcept {
    constexpr std::uint64_t cBasis = 14695981039346656037ull;
    constexpr std::uint64_t cPrime = 1099511628211ull;
    std::uint64_t hash = cBasis;
    for (const char c : aTag) {
        hash = (hash ^ static_cast<unsigned char>(c)) * cPrime;
    }
    return hash ^ (hash >> 32); // the slot is taken from the low bits
}

/// A tag becomes part of a file name: it must not lead out of the logs folder.
void CheckLogTag(std::string_view aTag) {
    if (platform::LeadsOutOfItsFolder(aTag)) {
        throw platform::EArgumentException("Invalid log tag \"" + std::string(aTag) +
                                           "\": a tag cannot name a folder");
    }
}

std::string ProcessSuffix() {
    std::string digits = std::to_string(platform::CurrentProcessId());
    if (digits.size() < cPidDigits) {
        digits.insert(0, cPidDigits - digits.size(), '0');
    }
    return "_pid_" + digits;
}

/// An open that failed for a reason of that one name, which no second attempt mends: a
/// folder, a link, a FIFO or a device in the way, a name too long.
bool IsFaultOfTheName(int aErrorCode) noexcept {
    return aErrorCode == EISDIR || aErrorCode == ELOOP || aErrorCode == ENXIO ||
           aErrorCode == ENAMETOOLONG;
}

bool IsOutOfDescriptors(int aErrorCode) noexcept {
    return aErrorCode == EMFILE || aErrorCode == ENFILE;
}

/// The clock of the once-a-second and retry intervals: tests may replace it.
std::chrono::steady_clock::time_point Monotonic() {
    return platform::MonotonicNow();
}

platform::TFileMode ModeFor(const std::string& aFileName) {
    return platform::FileExists(aFileName) ? platform::TFileMode::OpenWrite
                                           : platform::TFileMode::CreateReadWrite;
}

} // namespace

// ---------------------------------------------------------------------------------------
// TQuillonFileAppenderBase

TQuillonFileAppenderBase::TQuillonFileAppenderBase(
    int aMaxBackupFileCount, int aMaxFileSizeInKiloByte, std::string aLogsFolder,
    TFileAppenderOptions aFileAppenderOptions, std::string aLogFileNameFormat,
    std::string aLogFormat, const platform::TEncoding* aEncoding)
    : TQuillonFileAppenderBase(aMaxBackupFileCount, aMaxFileSizeInKiloByte, std::move(aLogsFolder),
                               aFileAppenderOptions, std::move(aLogFileNameFormat),
                               std::move(aLogFormat), aEncoding, TFileAppenderSettings{}) {}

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

TQuillonFileAppenderBase::~TQuillonFileAppenderBase() = default;

const TFileAppenderSettings& TQuillonFileAppenderBase::Settings() const noexcept {
    return fFeatures->Settings;
}

void TQuillonFileAppenderBase::Setup() {
    TQuillonAppenderBase::Setup();
    TFileFeatures& features = *fFeatures;
    features.EscapeRows = features.Settings.ControlCharactersChosen() != TLineBreaks::Keep &&
                          !IsPatternRow(OnLogRow) && !IsJsonLinesRow(OnLogRow);
    features.MarkedBreak =
        features.Settings.LineBreak() == platform::TLineEnd::CRLF ? "\r\n" : "\n";
    features.MarkedBreak += cContinuationMark;
    PrepareLogsFolder();
    StartBackupWork();
}

void TQuillonFileAppenderBase::PrepareLogsFolder() {
    if (fLogsFolder.empty()) {
        fLogsFolder = platform::ExtractFileDir(platform::ExecutablePath());
    }
    if (!platform::DirectoryExists(fLogsFolder)) {
        // A folder that cannot be created shows up when its first file cannot be opened.
        platform::ForceDirectories(fLogsFolder, fFeatures->Settings.FolderPermissions());
    }
}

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
    // The period is an argument only with rotation by time: otherwise %3 raises as before.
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

void TQuillonFileAppenderBase::StartBackupWork() {
    const TFileAppenderSettings& settings = fFeatures->Settings;
    if (!settings.Compressed() && !settings.Retains()) {
        return;
    }
    TLogFileNames names(fLogsFolder, fLogFileNameFormat, FileModuleName(), fMaxBackupFileCount,
                        fFeatures->Time.TextLength(), settings.NumberedBeforeExtension());
    const std::int64_t maxBytes = settings.MaxBackupsSizeInMegaBytes() * 1024 * 1024;
    if (settings.Compressed()) {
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
        fFeatures->Compressor->Stop();
        ReportBackupFaults();
    }
}

void TQuillonFileAppenderBase::ReportBackupFaults() noexcept {
    TBackupCompressor* compressor = fFeatures->Compressor.get();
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
    for (int lRetries = 0;; ++lRetries) {
        try {
            return OpenWriter(aFileName, mode);
        } catch (const platform::EFileStreamError& e) {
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

void TQuillonFileAppenderBase::EscapeRow(std::string& aText, std::size_t aFrom) {
    TFileFeatures& features = *fFeatures;
    const std::string_view row = std::string_view(aText).substr(aFrom);
    if (!features.EscapeRows || !platform::NeedsEscaping(row)) {
        return;
    }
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

// ---------------------------------------------------------------------------------------
// TQuillonFileAppender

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

bool TQuillonFileAppender::WriteLogs(std::span<const TLogItem* const> aLogItems,
                                     std::size_t& aWritten) {
    aWritten = 0;
    ReportBackupFaults();
    const std::size_t count = aLogItems.size();
    fDone.assign(count, 0);
    TakeWrittenAhead(aLogItems);
    if (Features().Time.Enabled()) {
        // Rotation by time decides row by row: one row at a time.
        try {
            for (; aWritten < count; ++aWritten) {
                if (fDone[aWritten] == 0) {
                    WriteLog(*aLogItems[aWritten]);
                }
            }
        } catch (...) {
            KeepWrittenAhead(aLogItems, aWritten + 1);
            throw;
        }
        return true;
    }
    // Rows [0, taken) are in this call's groups, a group for each file in the order of its
    // first row; a tag without an open file ends them (but for the first row), so that no
    // file opened here closes one a group holds (the limit of open files).
    std::size_t taken = 0;
    fBatchFiles.clear();
    fRowFile.resize(count);
    const std::string* lastTag = nullptr;
    std::uint32_t lastFile = 0;
    ++fBatchStamp;
    // This pass is the first to touch the items, written on other threads: their loads are
    // started well ahead, so that they overlap instead of waiting one after the other, and
    // the texts' too, which the rendering reads next.
    for (std::size_t i = 0; i < std::min(count, cClassifyPrefetchItems); ++i) {
        PrefetchItem(aLogItems[i]);
    }
    try {
        for (; taken < count; ++taken) {
            if (taken + cClassifyPrefetchItems < count) {
                PrefetchItem(aLogItems[taken + cClassifyPrefetchItems]);
            }
            if (taken + cClassifyPrefetchTexts < count) {
                PrefetchText(aLogItems[taken + cClassifyPrefetchTexts]);
            }
            if (fDone[taken] != 0) {
                continue;
            }
            const std::string& tag = aLogItems[taken]->LogTag();
            if (lastTag == nullptr || !SameTag(tag, *lastTag)) {
                TLogFile* file = OpenFileOfTag(tag);
                if (file == nullptr) {
                    if (!fBatchFiles.empty()) {
                        break;
                    }
                    file = &LogFileOf(tag);
                }
                if (file->BatchStamp != fBatchStamp) {
                    file->BatchStamp = fBatchStamp;
                    file->BatchIndex = static_cast<std::uint32_t>(fBatchFiles.size());
                    fBatchFiles.push_back(file);
                }
                lastTag = &tag;
                lastFile = file->BatchIndex;
            }
            fRowFile[taken] = lastFile;
        }
    } catch (...) {
        KeepWrittenAhead(aLogItems, taken + 1);
        aWritten = taken;
        throw;
    }
    fClassifiedVersion = fWritersVersion;
    // Each file's rows in their order, the files one after the other (a counting sort).
    fFileRuns.assign(fBatchFiles.size() + 1, 0);
    for (std::size_t i = 0; i < taken; ++i) {
        if (fDone[i] == 0) {
            ++fFileRuns[fRowFile[i] + 1];
        }
    }
    for (std::size_t f = 1; f < fFileRuns.size(); ++f) {
        fFileRuns[f] += fFileRuns[f - 1];
    }
    fOrder.resize(fFileRuns.back());
    {
        std::vector<std::size_t>& next = fNextSlot;
        next.assign(fFileRuns.begin(), fFileRuns.end() - 1);
        for (std::size_t i = 0; i < taken; ++i) {
            if (fDone[i] == 0) {
                fOrder[next[fRowFile[i]]++] = static_cast<std::uint32_t>(i);
            }
        }
    }
    fBatchFiles.clear(); // a rotation or a reopening may replace them: only the rows count
    // A failure at a row leaves the rows before it to be written (into the files still to
    // come), so that the rows before it are written and it fails as it would alone.
    std::size_t failedRow = taken;
    std::exception_ptr failure;
    for (std::size_t f = 0; f + 1 < fFileRuns.size(); ++f) {
        std::size_t end = fFileRuns[f + 1];
        std::size_t pos = fFileRuns[f];
        while (end > pos && fOrder[end - 1] >= failedRow) {
            --end;
        }
        const std::span<const std::uint32_t> rows(fOrder.data() + pos, end - pos);
        std::size_t at = 0;
        try {
            while (at < rows.size()) {
                WriteGroup(aLogItems, rows, at);
            }
        } catch (...) {
            failedRow = rows[at];
            failure = std::current_exception();
        }
    }
    if (failure) {
        aWritten = failedRow;
        KeepWrittenAhead(aLogItems, failedRow + 1);
        std::rethrow_exception(failure);
    }
    aWritten = taken;
    KeepWrittenAhead(aLogItems, taken);
    return true;
}

TQuillonFileAppender::TLogFile* TQuillonFileAppender::OpenFileOfTag(const std::string& aLogTag) {
    const std::uint64_t hash = TagHash(aLogTag);
    TTagSlot& slot = fTagSlots[hash % fTagSlots.size()];
    if (slot.Version == fWritersVersion && slot.Hash == hash && SameTag(slot.Tag, aLogTag)) {
        return slot.File;
    }
    const auto entry = fWritersDictionary.find(aLogTag);
    if (entry == fWritersDictionary.end()) {
        return nullptr;
    }
    slot.Tag = aLogTag;
    slot.Hash = hash;
    slot.Version = fWritersVersion;
    slot.File = entry->second;
    return entry->second;
}

void TQuillonFileAppender::TakeWrittenAhead(std::span<const TLogItem* const> aLogItems) {
    if (fAhead.empty()) {
        return;
    }
    // The worker hands the rows after a failed one back first, in their order; rows that
    // come otherwise (the queue was shut down meanwhile) are not those rows.
    if (fAhead.size() <= aLogItems.size() &&
        std::equal(fAhead.begin(), fAhead.end(), aLogItems.begin())) {
        std::copy(fAheadDone.begin(), fAheadDone.end(), fDone.begin());
    }
    fAhead.clear();
    fAheadDone.clear();
}

void TQuillonFileAppender::KeepWrittenAhead(std::span<const TLogItem* const> aLogItems,
                                            std::size_t aFrom) {
    fAhead.clear();
    fAheadDone.clear();
    if (aFrom >= aLogItems.size() || std::find(fDone.begin() + static_cast<std::ptrdiff_t>(aFrom),
                                               fDone.end(), 1) == fDone.end()) {
        return;
    }
    fAhead.assign(aLogItems.begin() + static_cast<std::ptrdiff_t>(aFrom), aLogItems.end());
    fAheadDone.assign(fDone.begin() + static_cast<std::ptrdiff_t>(aFrom), fDone.end());
}

void TQuillonFileAppender::WriteGroup(std::span<const TLogItem* const> aLogItems,
                                      std::span<const std::uint32_t> aRows, std::size_t& aAt) {
    const std::size_t first = aAt;
    const std::string& firstTag = aLogItems[aRows[first]]->LogTag();
    TLogFile& file = LogFileOf(firstTag);
    // While no file was opened or closed since the batch was sorted, every row of aRows has
    // its tag still in this file: no row needs its tag looked up again.
    const bool classified = fWritersVersion == fClassifiedVersion;
    platform::TStreamWriter& writer = *file.Writer;
    // The length is asked once; each row's bytes tell where the file stands after it, so the
    // row that carries it past the limit is the same one as when every row asks. After a
    // failed rotation, until the next attempt is due, the limit ends no run.
    const std::int64_t before = writer.FileSize();
    const std::int64_t limit = MaxFileSizeInBytes();
    const TMonotonic now = Monotonic(); // once per run: the name's check goes by it too
    const bool canRotate = now >= file.NextRotation;
    fGroup.clear();
    fRowEnds.clear();
    std::size_t end = first; // rows aRows[first, end) are in fGroup
    bool rotate = false;
    std::exception_ptr renderFailure;
    const std::string* groupTag = &firstTag;
    for (std::size_t i = first; i < std::min(aRows.size(), first + cPrefetchItems); ++i) {
        PrefetchItem(aLogItems[aRows[i]]);
    }
    while (end < aRows.size() && !rotate && fGroup.size() < cGroupBytes) {
        if (end + cPrefetchItems < aRows.size()) {
            PrefetchItem(aLogItems[aRows[end + cPrefetchItems]]);
        }
        if (end + cPrefetchTexts < aRows.size()) {
            PrefetchText(aLogItems[aRows[end + cPrefetchTexts]]);
        }
        const TLogItem& item = *aLogItems[aRows[end]];
        if (!classified && item.LogTag() != *groupTag) {
            const auto entry = fWritersDictionary.find(item.LogTag());
            if (entry == fWritersDictionary.end() || entry->second != &file) {
                break; // another file, or one not open yet: the next run
            }
        }
        groupTag = &item.LogTag();
        try {
            if (fOwnRows) {
                // Rendered where it is written, and encoded there.
                const std::size_t start = fGroup.size();
                AppendLogRow(item, fGroup);
                EscapeRow(fGroup, start);
                writer.EncodeLineInPlace(fGroup, start);
            } else {
                std::string row = FormatLog(item);
                EscapeRow(row, 0);
                writer.EncodeLine(row, fGroup);
            }
        } catch (...) {
            // The rows before it are written first; then it fails as it would alone.
            fGroup.resize(fRowEnds.empty() ? 0 : fRowEnds.back());
            renderFailure = std::current_exception();
            break;
        }
        fRowEnds.push_back(fGroup.size());
        ++end;
        rotate = canRotate && before + static_cast<std::int64_t>(fGroup.size()) > limit;
    }
    file.LastUsed = fRowCount += end - first;
    const auto markDone = [&](std::size_t aEnd) {
        for (std::size_t i = first; i < aEnd; ++i) {
            fDone[aRows[i]] = 1;
        }
    };
    std::size_t bytes = 0;
    TLogFile* current = &file;
    try {
        writer.WriteEncoded(fGroup, bytes);
        if (end > first) {
            bytes = 0; // from here on: what a new file took of the rows again
            TFollowed followed = TFollowed::Same;
            current = FollowTheName(*groupTag, file, followed, now);
            if (followed == TFollowed::WriteAgain) {
                // Deleted under the rows: they go again, whole, into a new file of the name.
                current->Writer->WriteEncoded(fGroup, bytes);
            }
            if (followed != TFollowed::Same) {
                rotate = current != nullptr && canRotate && current->Writer->FileSize() > limit;
            }
        }
    } catch (...) {
        // The rows that reached the system whole are written; the first one cut short fails.
        aAt = first +
              static_cast<std::size_t>(std::upper_bound(fRowEnds.begin(), fRowEnds.end(), bytes) -
                                       fRowEnds.begin());
        markDone(aAt);
        throw;
    }
    aAt = end;
    TAppenderThread::NoteProgress(); // a batch of many rotations is slow, not stuck
    if (renderFailure) {
        markDone(end);
        std::rethrow_exception(renderFailure);
    }
    if (end == first) {
        return;
    }
    // What follows concerns the run's last row, as it would that row alone.
    aAt = end - 1;
    markDone(aAt);
    if (rotate && current != nullptr) {
        RotateWhenDue(*groupTag, *current);
    }
    aAt = end;
    fDone[aRows[end - 1]] = 1;
}

void TQuillonFileAppender::WriteLog(const TLogItem& aLogItem) {
    ReportBackupFaults();
    const std::string& tag = aLogItem.LogTag();
    const bool byTime = Features().Time.Enabled();
    if (byTime) {
        EnterRowPeriod(tag, aLogItem.TimeStamp());
    }
    TLogFile* opened = &LogFileOf(tag);
    if (byTime) {
        opened = &RotateIfPeriodEnded(tag, *opened, aLogItem.TimeStamp());
    }
    opened->LastUsed = ++fRowCount;
    opened->EarlierWriteNs = 0; // a row of this run: the file's time is its own
    InternalWriteLog(*opened->Writer, aLogItem);
    TFollowed followed = TFollowed::Same;
    TLogFile* file = FollowTheName(tag, *opened, followed, Monotonic());
    if (followed == TFollowed::WriteAgain) {
        InternalWriteLog(*file->Writer, aLogItem); // deleted under the row: into a new file
    }
    if (file != nullptr && file->Writer->FileSize() > MaxFileSizeInBytes()) {
        RotateWhenDue(tag, *file);
    }
}

void TQuillonFileAppender::TearDown() {
    StopBackupWork();
    fWritersDictionary.clear();
    ++fWritersVersion;
    fLogFiles.clear();
    fReopenOnRestart.clear();
    fAhead.clear();
    fAheadDone.clear();
}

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
        if (fReopenOnRestart.empty()) {
            Restarted = platform::DirectoryIsWritable(LogsFolder());
            if (!Restarted) {
                const int error = errno;
                RestartFailed("Cannot write to the logs folder \"" + LogsFolder() +
                              "\": " + std::strerror(error));
            }
            return;
        }
        for (const std::string& fileName : fReopenOnRestart) {
            std::unique_ptr<platform::TStreamWriter> writer;
            try {
                const platform::TFolderLock lock(platform::ExtractFileDir(fileName),
                                                 platform::TFolderLock::TKind::Shared,
                                                 cOpenLockTimeoutMs);
                writer = OpenWriter(fileName, ModeFor(fileName));
            } catch (const platform::EFileStreamError& e) {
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
        fWritersDictionary.clear();
        ++fWritersVersion;
        fLogFiles.clear();
        RestartFailed(e.what());
    }
}

platform::TStreamWriter& TQuillonFileAppender::AddWriter(const std::string& aLogTag,
                                                         std::string& aLogFileName) {
    return AddWriter(aLogTag, aLogFileName, false);
}

platform::TStreamWriter& TQuillonFileAppender::AddWriter(const std::string& aLogTag,
                                                         std::string& aLogFileName,
                                                         bool aFolderLocked) {
    aLogFileName = GetLogFileName(aLogTag, 0);
    TLogFile* file = FindLogFile(aLogFileName);
    if (file == nullptr) {
        const std::int64_t period = OpeningPeriod(aLogTag, aLogFileName);
        std::unique_ptr<platform::TStreamWriter> writer =
            OpenWithinLimit(aLogFileName, aFolderLocked);
        const platform::TFileStatus identity = writer->FileStatus();
        // Another name may lead to a file already open (letter case, hard links): share it.
        for (const std::unique_ptr<TLogFile>& open : fLogFiles) {
            if (open->Identity.SameFile(identity)) {
                file = open.get();
                break;
            }
        }
        if (file == nullptr) {
            fLogFiles.push_back(
                std::make_unique<TLogFile>(TLogFile{aLogFileName, std::move(writer), identity}));
            file = fLogFiles.back().get();
            file->PeriodKey = period;
            file->PeriodKnown = Features().Time.Enabled();
            if (file->PeriodKnown && identity.Size > 0) {
                // Written before, by an earlier run maybe: a rotation ahead of this run's
                // first row leaves the file its time.
                file->EarlierWriteNs = file->Writer->Stream().LastWriteNs();
            }
        }
    }
    fWritersDictionary.insert_or_assign(aLogTag, file);
    ++fWritersVersion;
    file->LastUsed = ++fRowCount;
    return *file->Writer;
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

TQuillonFileAppender::TLogFile& TQuillonFileAppender::LogFileOf(const std::string& aLogTag) {
    const auto entry = fWritersDictionary.find(aLogTag);
    if (entry != fWritersDictionary.end()) {
        return *entry->second;
    }
    // What keeps this tag from having a file costs its own rows only.
    const auto rejected = [&](const std::exception& aCause) {
        return ELogRowRejected("Row of log tag \"" + aLogTag + "\" rejected: " + aCause.what());
    };
    std::string fileName;
    try {
        AddWriter(aLogTag, fileName);
    } catch (const platform::EArgumentException& e) {
        throw rejected(e);
    } catch (const platform::EFileStreamError& e) {
        if (IsFaultOfTheName(e.ErrorCode()) || IsOutOfDescriptors(e.ErrorCode())) {
            throw rejected(e);
        }
        throw;
    }
    return *fWritersDictionary.at(aLogTag);
}

TQuillonFileAppender::TLogFile*
TQuillonFileAppender::FindLogFile(const std::string& aFileName) noexcept {
    for (const std::unique_ptr<TLogFile>& file : fLogFiles) {
        if (file->FileName == aFileName) {
            return file.get();
        }
    }
    return nullptr;
}

std::unique_ptr<platform::TStreamWriter>
TQuillonFileAppender::OpenWithinLimit(const std::string& aFileName, bool aFolderLocked) {
    while (!fLogFiles.empty() &&
           fLogFiles.size() >= static_cast<std::size_t>(Settings().MaxOpenFiles())) {
        CloseLeastRecentlyUsed();
    }
    // Not while another writer rotates a file of the folder: it may be between moving the
    // current file away and beginning the new one, which this open would begin instead.
    std::optional<platform::TFolderLock> lock;
    if (!aFolderLocked) {
        lock.emplace(platform::ExtractFileDir(aFileName), platform::TFolderLock::TKind::Shared,
                     cOpenLockTimeoutMs);
    }
    try {
        return CreateWriter(aFileName);
    } catch (const platform::EFileStreamError& e) {
        // The process is out of descriptors: one of ours makes room.
        if (!IsOutOfDescriptors(e.ErrorCode()) || fLogFiles.empty()) {
            throw;
        }
    }
    CloseLeastRecentlyUsed();
    return CreateWriter(aFileName);
}

void TQuillonFileAppender::CloseLeastRecentlyUsed() {
    const auto oldest = std::min_element(
        fLogFiles.begin(), fLogFiles.end(),
        [](const auto& aLeft, const auto& aRight) { return aLeft->LastUsed < aRight->LastUsed; });
    if (oldest != fLogFiles.end()) {
        CloseLogFile(**oldest);
    }
}

TQuillonFileAppender::TLogFile* TQuillonFileAppender::FollowTheName(const std::string& aLogTag,
                                                                    TLogFile& aLogFile,
                                                                    TFollowed& aFollowed,
                                                                    TMonotonic aNow) {
    aFollowed = TFollowed::Same;
    platform::TFileStream& stream = aLogFile.Writer->Stream();
    // The link count alone, after every write: rows written into a deleted file are lost to
    // every reader unless they go again into a new one.
    if (stream.IsRemoved()) {
        CloseLogFile(aLogFile);
        std::string fileName;
        AddWriter(aLogTag, fileName);
        aFollowed = TFollowed::WriteAgain;
        return fWritersDictionary.at(aLogTag);
    }
    // A file moved away by another program (logrotate's "create", a rename) keeps the rows
    // written into it; the name takes the next ones. Asked once a second of the clock, not
    // of the rows' stamps, as the name is a lookup of its own.
    if (aNow < aLogFile.NextNameCheck) {
        return &aLogFile;
    }
    aLogFile.NextNameCheck = aNow + cNameCheckInterval;
    const platform::TPathKind kind = platform::PathKind(aLogFile.FileName);
    if (kind == platform::TPathKind::RegularFile && stream.IsAt(aLogFile.FileName)) {
        aLogFile.NameMissing = false;
        return &aLogFile;
    }
    // A name left empty waits one more check: a program that moves the file and then
    // creates its successor is given the moment between the two.
    if (kind == platform::TPathKind::None && !std::exchange(aLogFile.NameMissing, true)) {
        return &aLogFile;
    }
    CloseLogFile(aLogFile);
    aFollowed = TFollowed::Reopened;
    try {
        std::string fileName;
        AddWriter(aLogTag, fileName);
    } catch (const std::exception&) {
        return nullptr; // the rows are in; the tag's next row opens the name, or fails
    }
    return fWritersDictionary.at(aLogTag);
}

void TQuillonFileAppender::CloseLogFile(TLogFile& aLogFile) {
    std::erase_if(fWritersDictionary, [&](const auto& entry) { return entry.second == &aLogFile; });
    ++fWritersVersion;
    std::erase_if(fLogFiles, [&](const auto& file) { return file.get() == &aLogFile; });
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
