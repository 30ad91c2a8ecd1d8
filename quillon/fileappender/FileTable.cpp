// The file appender's table of open files: a tag's current file opened, shared by the tags
// of one name, kept within the open-file limit, and followed when its name moves.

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

} // namespace quillon
