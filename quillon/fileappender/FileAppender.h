#pragma once

// File appenders: every row becomes one line of a log file, one current file per tag, each
// rotated into numbered backups once it has grown past a size limit.
//
//   auto appender = std::make_shared<quillon::TQuillonFileAppender>(
//       90, 10000, "logs", quillon::TFileAppenderOptions{}, "%0:s %2:s %1:2.2d.log",
//       std::string(quillon::DEFAULT_LOG_FORMAT), &quillon::platform::TEncoding::UTF8());
//
// A log file's name is the name layout (a Format layout) filled with its arguments:
//   %0 the module name (the executable's file name without its extension),
//   %1 the file number: 0 the current file, 1 the newest backup, up to the highest backup
//      number the oldest,
//   %2 the tag,
//   %3 with rotation by time only, the tag's period (TFileAppenderSettings::RotateDaily,
//      RotateHourly).

#include <array>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"
#include "quillon/fileappender/FileAppenderSettings.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/StreamWriter.h"

namespace quillon {

struct TFileFeatures;

enum class TFileAppenderOption : std::uint8_t {
    IncludePID, ///< the module name in file names ends in "_pid_" and the 6-digit process id
};

/// A set of TFileAppenderOption; empty by default.
class QUILLON_API TFileAppenderOptions {
public:
    constexpr TFileAppenderOptions() noexcept = default;
    /// The set of the options listed.
    constexpr TFileAppenderOptions(std::initializer_list<TFileAppenderOption> aOptions) noexcept {
        for (TFileAppenderOption option : aOptions) {
            Include(option);
        }
    }

    /// Whether aOption is in the set.
    constexpr bool Contains(TFileAppenderOption aOption) const noexcept {
        return (fBits & Bit(aOption)) != 0;
    }
    /// Whether the set holds no option.
    constexpr bool Empty() const noexcept { return fBits == 0; }
    /// Adds aOption to the set.
    constexpr TFileAppenderOptions& Include(TFileAppenderOption aOption) noexcept {
        fBits = static_cast<std::uint8_t>(fBits | Bit(aOption));
        return *this;
    }
    /// Takes aOption out of the set.
    constexpr TFileAppenderOptions& Exclude(TFileAppenderOption aOption) noexcept {
        fBits = static_cast<std::uint8_t>(fBits & ~Bit(aOption));
        return *this;
    }
    friend constexpr bool operator==(TFileAppenderOptions, TFileAppenderOptions) noexcept = default;

private:
    static constexpr std::uint8_t Bit(TFileAppenderOption aOption) noexcept {
        return static_cast<std::uint8_t>(1u << static_cast<unsigned>(aOption));
    }
    std::uint8_t fBits = 0;
};

/// Attempts of one file move during a rotation.
inline constexpr int MAX_RETRIES = 5;

/// Base of file appenders: file names, the logs folder, opening files, writing one row, and
/// the rotation of a tag's files. Everything but the constructor runs on the appender's own
/// worker thread.
class QUILLON_API TQuillonFileAppenderBase : public TQuillonAppenderBase {
public:
    /// Touches no file or folder.
    /// - aMaxBackupFileCount: highest backup number, at least 1 (smaller values give 1);
    /// - aMaxFileSizeInKiloByte: a current file longer than this many KB (1024 bytes) after a
    ///   row is rotated;
    /// - aLogsFolder: folder of the log files, may be relative (resolved against the current
    ///   directory at each file operation); empty means the executable's folder;
    /// - aLogFileNameFormat: the name layout (its arguments: see the top of this header);
    /// - aLogFormat: the row layout (see TQuillonAppenderBase);
    /// - aEncoding: encoding of the files, nullptr for TEncoding::Default(); it must outlive
    ///   the appender (the shared instances always do).
    TQuillonFileAppenderBase(int aMaxBackupFileCount, int aMaxFileSizeInKiloByte,
                             std::string aLogsFolder, TFileAppenderOptions aFileAppenderOptions,
                             std::string aLogFileNameFormat, std::string aLogFormat,
                             const platform::TEncoding* aEncoding);
    /// The same, with the settings beside rotation by size (see TFileAppenderSettings).
    TQuillonFileAppenderBase(int aMaxBackupFileCount, int aMaxFileSizeInKiloByte,
                             std::string aLogsFolder, TFileAppenderOptions aFileAppenderOptions,
                             std::string aLogFileNameFormat, std::string aLogFormat,
                             const platform::TEncoding* aEncoding,
                             const TFileAppenderSettings& aSettings);
    ~TQuillonFileAppenderBase() override;

    /// Base Setup, then fills in an empty folder with the executable's folder and creates it
    /// with its parents when missing. Raises EPathError for a folder the system refuses; a
    /// folder that merely cannot be created shows up when a file cannot be opened. With
    /// retention or compression set, then applies them to the backups already there.
    void Setup() override;

    /// The path of a tag's file with a number. Raises EArgumentException for a tag that holds
    /// '/' or '\' or is "." or "..", and for a folder or name with a forbidden character;
    /// EConvertError for a name layout that does not fit its arguments (the tag's current
    /// period among them with rotation by time).
    std::string GetLogFileName(std::string_view aTag, int aFileNumber) const;
    /// The path in a given period (YYYYMMDD or YYYYMMDDHH) with rotation by time.
    std::string GetLogFileName(std::string_view aTag, int aFileNumber,
                               std::string_view aPeriod) const;
    /// Opens aFileName for appending, creating it when missing (6 attempts, 200 ms apart).
    /// After the last failed attempt raises its error (EFOpenError, EFCreateError, ...).
    /// What no second attempt can mend is raised at once: a link, a folder, a FIFO or any
    /// other entry that is no regular file at the name (see TFileStream), a name too long,
    /// and a process out of file descriptors.
    std::unique_ptr<platform::TStreamWriter> CreateWriter(const std::string& aFileName) const;
    /// Renders the item and writes it as one line.
    void InternalWriteLog(platform::TStreamWriter& aStreamWriter, const TLogItem& aLogItem);

    /// Retires the tag's current file into the backups: the oldest backup is deleted, every
    /// other one moves one number up, the current file becomes number 1. aNewFileName
    /// receives the path of number 0 before any file is touched. Only regular files move or
    /// go: a backup number taken by anything else (a folder, a link, a FIFO) is left as it
    /// is and passed by, the next free number taking its turn. Raises EQuillon "Cannot
    /// rename %s to %s" when a move keeps failing, EQuillon when no backup number is free of
    /// such entries, and the platform's error when a file is missing or a path is refused;
    /// what moved stays moved.
    virtual void RotateFile(const std::string& aLogTag, std::string& aNewFileName);
    /// Moves one file, never replacing one. The first attempt comes at once; a move that
    /// fails with an input/output error is tried again after 50 ms, up to MAX_RETRIES
    /// attempts in all, then raises EQuillon "Cannot rename %s to %s". Other failures raise
    /// at once.
    void RetryMove(const std::string& aFileSrc, const std::string& aFileDest);

    /// How many numbered backups a tag keeps.
    int MaxBackupFileCount() const noexcept { return fMaxBackupFileCount; }
    /// The size limit of a file in KB, at which it rotates.
    int MaxFileSizeInKiloByte() const noexcept { return fMaxFileSizeInKiloByte; }
    /// The size limit in bytes, in 64 bits (TFileAppenderSettings::SizeLimitInBytes when
    /// set).
    std::int64_t MaxFileSizeInBytes() const noexcept { return fMaxFileSizeInBytes; }
    /// The folder of the log files.
    const std::string& LogsFolder() const noexcept { return fLogsFolder; }
    /// The name layout.
    const std::string& LogFileNameFormat() const noexcept { return fLogFileNameFormat; }
    /// The options given to the constructor.
    TFileAppenderOptions FileAppenderOptions() const noexcept { return fFileAppenderOptions; }
    /// The encoding of the files.
    const platform::TEncoding& Encoding() const noexcept { return *fEncoding; }
    /// The settings beside rotation by size (time rotation, retention, compression...).
    const TFileAppenderSettings& Settings() const noexcept;

protected:
    /// Escapes the control characters of the row that starts at aFrom in aText, in place,
    /// as TFileAppenderSettings::EscapeControlCharacters asks (nothing when it is off).
    void EscapeRow(std::string& aText, std::size_t aFrom);
    /// Fills in and creates the logs folder (the second half of Setup).
    void PrepareLogsFolder();
    /// One attempt of CreateWriter.
    std::unique_ptr<platform::TStreamWriter> OpenWriter(const std::string& aFileName,
                                                        platform::TFileMode aMode) const;

    // Settings beside rotation by size: the state they keep, and what rotations call.
    /// The state of those settings, for descendants.
    TFileFeatures& Features() const noexcept { return *fFeatures; }
    /// The module name as file names take it (with the process suffix when chosen).
    std::string FileModuleName() const;
    /// At Setup: compression of the backups (and what a crash left half done), retention.
    void StartBackupWork();
    /// Held around the moves of a rotation while backups are compressed beside it.
    std::unique_lock<std::mutex> LockBackups();
    /// After a rotation: compression and retention of the backups.
    void BackupsChanged();
    /// Waits for the compression of the backups asked for so far and ends its thread.
    void StopBackupWork() noexcept;
    /// Reports, through ReportFault, what the compression met since the last call.
    void ReportBackupFaults() noexcept;

private:
    int fMaxBackupFileCount;
    int fMaxFileSizeInKiloByte;
    std::int64_t fMaxFileSizeInBytes;
    std::string fLogFileNameFormat;
    TFileAppenderOptions fFileAppenderOptions;
    std::string fLogsFolder;
    const platform::TEncoding* fEncoding;
    std::unique_ptr<TFileFeatures> fFeatures;
};

/// The file appender: writes each row into the current file of its tag and rotates that
/// file once a row has carried it past the size limit, writing "#[ROTATE LOG <time stamp>]"
/// as the last line of the old file and "#[START LOG <time stamp>]" as the first line of the
/// new one.
///
/// Tags are compared exactly, letter case included. Tags whose names lead to one and the
/// same file share one open writer: their rows reach the file whole and in queue order, and
/// a rotation through any of them rotates the file once. At most
/// TFileAppenderSettings::MaxOpenFiles() files (64 by default) stay open: opening one more
/// closes the one written longest ago, which its tag's next row opens again.
///
/// Faults of one row stay with that row: a tag that cannot name a file in the logs folder
/// (a separator, ".", "..", a forbidden character, a name too long), or whose file name is
/// taken by a folder, a link, a FIFO or anything else that is no regular file, and a process
/// out of file descriptors, make WriteLog raise ELogRowRejected for that row; the other rows
/// and tags go on.
///
/// A rotation that cannot be done (a backup name that stays taken, a folder locked by
/// another program) leaves the rows flowing into the current file; it is reported once
/// through ReportFault and tried again after 1 s, then after twice as long each time up
/// to 32 s. Writers of one file name in other appenders or other processes coordinate
/// through an advisory lock on the folder: one rotation at a time, no file opened while a
/// rotation runs, and a writer that finds its file rotated by another one opens the new
/// current file instead of rotating again.
///
/// Other programs may move or delete the current file. Every write is followed by a look at
/// the file's link count: rows written into a deleted file go again, in one write, into a
/// new file of its name, so none is lost and the appender goes on. A file moved away (as
/// logrotate's "create" does it) keeps the rows written into it; once a second the name is
/// compared with the open file (device and inode), and when it leads to another file, or
/// to none at two looks in a row, the name is opened again.
///
/// A write the system refuses (a full disk), or a deleted file whose name cannot take a new
/// one, fails the row. After a failure TryToRestart closes every file, prepares the folder
/// again and reports success once log files can be opened there again.
///
/// With JSON rows (OnLogRow = JsonLinesRow(), or TFileAppenderSettings::JsonMarkers) the
/// markers are JSON objects too: {"marker":"ROTATE LOG","time":"2024-03-05T14:07:09.045+01:00"}.
class QUILLON_API TQuillonFileAppender : public TQuillonFileAppenderBase {
public:
    using TQuillonFileAppenderBase::TQuillonFileAppenderBase;

    /// Prepares the folder (see TQuillonFileAppenderBase::Setup); no file is open yet.
    void Setup() override;
    /// Writes the item into its tag's current file (opening it with the tag's first row), then
    /// rotates the file when it is longer than the limit. Raises ELogRowRejected for a row
    /// that its tag's file cannot take (see above), and otherwise what opening, rendering or
    /// writing raises; the appender thread then pauses the appender.
    void WriteLog(const TLogItem& aLogItem) override;
    /// Writes the items as that many WriteLog calls would, file by file: the rows of each
    /// file in their order with one write (up to 64 KB, and up to the row that carries the
    /// file past the limit, which then rotates), the files in the order of their first rows.
    /// The same rows, markers and rotations in every file, each row handed to the system
    /// before the call returns; only the order between files changes. A tag without an open
    /// file ends the call's rows (unless it is the first row): the worker hands it back.
    /// When a write fails, the rows before the failed one are written (into the files still
    /// to come) and the rows of files written before it that come after it are written
    /// already: the appender remembers them and skips them when the worker hands them back
    /// (see ILogAppender::WriteLogs). A subclass that wraps WriteLog wraps this too.
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override;
    /// Closes every file. No marker is written.
    void TearDown() override;
    /// Closes every file and prepares the folder again; Restarted becomes true when the
    /// files that were open can be opened again or, with none open, when the folder takes
    /// new files. Never raises.
    void TryToRestart(bool& Restarted) override;

    /// Opens the tag's current file, or joins the writer already open on that file, and
    /// enters it for the tag. aLogFileName receives the file's path.
    platform::TStreamWriter& AddWriter(const std::string& aLogTag, std::string& aLogFileName);
    /// Rotates the current file of aLogTag, whose writer is aWriter, between the two markers;
    /// when another writer of the file has rotated it already, opens the new current file
    /// instead. Raises when the rotation fails: the file then stays the tag's current file,
    /// unless it is gone (deleted), when number 0 is opened anew without a marker.
    void RotateLog(const std::string& aLogTag, platform::TStreamWriter& aWriter);

private:
    using TMonotonic = std::chrono::steady_clock::time_point;

    struct TLogFile {
        std::string FileName;
        std::unique_ptr<platform::TStreamWriter> Writer;
        platform::TFileStatus Identity;
        std::int64_t PeriodKey = 0; ///< with rotation by time: the period of its rows
        bool PeriodKnown = false;
        std::uint64_t LastUsed = 0; ///< the appender's row count at its last row
        TMonotonic NextNameCheck{}; ///< when to look at its name again
        bool NameMissing = false;   ///< nothing at its name at the last look
        TMonotonic NextRotation{};  ///< no rotation before, after a failed one
        std::chrono::milliseconds RotationRetryDelay{0}; ///< 0 while rotations succeed
        /// The last write of a file of an earlier period before this run wrote into it (0
        /// otherwise): its ROTATE marker leaves that time, by which retention goes.
        std::int64_t EarlierWriteNs = 0;
        std::uint64_t BatchStamp = 0; ///< the WriteLogs call that gave it BatchIndex
        std::uint32_t BatchIndex = 0; ///< its place among that call's files
    };

    /// Writes the rows aLogItems[aRows[aAt]], aLogItems[aRows[aAt + 1]], ... that go into
    /// one file, up to the row that carries it past the limit (which it then rotates), with
    /// one write; aAt moves past them and fDone marks them. Raises as WriteLog would for the
    /// row at aAt.
    void WriteGroup(std::span<const TLogItem* const> aLogItems,
                    std::span<const std::uint32_t> aRows, std::size_t& aAt);
    /// Marks in fDone the rows of aLogItems written ahead by the call before, when the worker
    /// hands them back.
    void TakeWrittenAhead(std::span<const TLogItem* const> aLogItems);
    /// Remembers the rows from aFrom on when some of them are written (fDone).
    void KeepWrittenAhead(std::span<const TLogItem* const> aLogItems, std::size_t aFrom);
    TLogFile& LogFileOf(const std::string& aLogTag);
    /// The tag's open file, nullptr when it has none; looked up in fTagSlots first.
    TLogFile* OpenFileOfTag(const std::string& aLogTag);
    TLogFile* FindLogFile(const std::string& aFileName) noexcept;
    /// AddWriter, within the folder's lock when the caller holds it already.
    platform::TStreamWriter& AddWriter(const std::string& aLogTag, std::string& aLogFileName,
                                       bool aFolderLocked);
    /// Opens a file, closing the least recently used ones when the limit or the process's
    /// descriptors are reached.
    std::unique_ptr<platform::TStreamWriter> OpenWithinLimit(const std::string& aFileName,
                                                             bool aFolderLocked);
    void CloseLeastRecentlyUsed();
    /// Closes a file and forgets it for every tag that wrote into it.
    void CloseLogFile(TLogFile& aLogFile);
    /// What FollowTheName found: the file at its name still, a file moved away (its name
    /// opened again), or a file deleted (a new one of its name opened, which the write's
    /// rows must go into again).
    enum class TFollowed : std::uint8_t { Same, Reopened, WriteAgain };
    /// After a write into aLogFile, which may be gone afterwards: a file deleted meanwhile
    /// is replaced by a new one of its name; a file that another program moved away, or
    /// replaced, is left to its rows and its name opened again (looked at once a second).
    /// Returns the tag's file now, nullptr when the name could not be opened again after a
    /// move. aNow: the monotonic clock's time of the write.
    TLogFile* FollowTheName(const std::string& aLogTag, TLogFile& aLogFile, TFollowed& aFollowed,
                            TMonotonic aNow);
    /// Rotates unless a failed rotation is too recent; reports a failure instead of raising.
    /// aLogFile may be gone afterwards: the tag's file is looked up again.
    void RotateWhenDue(const std::string& aLogTag, TLogFile& aLogFile);
    /// Whether a backup of aLogFile would have a name of its own; when not, the file is never
    /// rotated, which is reported once.
    bool BackupsHaveOwnNames(const std::string& aLogTag, TLogFile& aLogFile);
    /// One rotation under the folder's lock.
    void RotateLogFile(const std::string& aLogTag, TLogFile& aLogFile);
    /// The file went away under the tag: number 0 anew, without a marker.
    void ReopenLogFile(const std::string& aLogTag, TLogFile& aLogFile);
    std::string MarkerLine(std::string_view aKind) const;
    // Rotation by time.
    void EnterRowPeriod(const std::string& aLogTag, TDateTime aTimeStamp);
    TLogFile& RotateIfPeriodEnded(const std::string& aLogTag, TLogFile& aFile,
                                  TDateTime aTimeStamp);
    /// The period of a file about to be opened: that of its last row when it has rows.
    std::int64_t OpeningPeriod(const std::string& aLogTag, const std::string& aFileName) const;
    void EnterNextPeriod(const std::string& aLogTag);
    /// With dated names, at a tag's first row: the current files of the tag's earlier
    /// periods become backup 1 of their own periods, the latest one through the rotation
    /// that the row brings about (the tag opens it).
    void RetireEarlierPeriods(const std::string& aLogTag);

    /// tag -> its current file; the files are owned by fLogFiles.
    std::unordered_map<std::string, TLogFile*> fWritersDictionary;
    std::vector<std::unique_ptr<TLogFile>> fLogFiles;
    /// Files that were open when the appender failed, for the restart to open again.
    std::vector<std::string> fReopenOnRestart;
    std::uint64_t fRowCount = 0;
    /// Files that are not rotated since their backups would take their own name.
    std::unordered_set<std::string> fUnnumberedFiles;
    /// The encoded rows of one write, and where each row ends in it; reused.
    std::string fGroup;
    std::vector<std::size_t> fRowEnds;
    /// One WriteLogs call: each row's file (by its first row), the rows file by file, where
    /// each file's rows begin there, and which rows are written; reused.
    std::vector<std::uint32_t> fRowFile;
    std::vector<std::uint32_t> fOrder;
    std::vector<std::size_t> fFileRuns;
    std::vector<std::size_t> fNextSlot;
    std::vector<TLogFile*> fBatchFiles;
    std::vector<char> fDone;
    std::uint64_t fBatchStamp = 0;
    /// Counts the changes of fWritersDictionary; fClassifiedVersion is its count when the
    /// current WriteLogs call had sorted its rows by file.
    std::uint64_t fWritersVersion = 0;
    std::uint64_t fClassifiedVersion = 0;
    /// Tags and their files as lookups of the dictionary found them, a slot for each hash of
    /// a tag: a batch of many tags finds each row's file without hashing and probing the
    /// dictionary for every row. A slot counts while fWritersVersion is its Version.
    struct TTagSlot {
        std::uint64_t Hash = 0;
        std::uint64_t Version = ~std::uint64_t{0};
        std::string Tag;
        TLogFile* File = nullptr;
    };
    std::array<TTagSlot, 64> fTagSlots{};
    /// After a failed write: the rows after the failed one, and which of them were written
    /// (into files written before it), to be skipped when the worker hands them back.
    std::vector<const TLogItem*> fAhead;
    std::vector<char> fAheadDone;
    /// Whether rows are rendered straight into fGroup: FormatLog is known not to be replaced
    /// (this very class); otherwise every row goes through FormatLog.
    bool fOwnRows = false;
    /// Whether markers are JSON objects: the rows are (see TFileAppenderSettings::JsonMarkers).
    bool fJsonMarkers = false;
};

} // namespace quillon
