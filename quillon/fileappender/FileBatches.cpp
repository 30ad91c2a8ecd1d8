// The file appender's batch writer: a batch's rows sorted by file, each file's rows written
// with one write, and what a failed write leaves to be handed back.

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
    NoteProgress(); // a batch of many rotations is slow, not stuck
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

} // namespace quillon
