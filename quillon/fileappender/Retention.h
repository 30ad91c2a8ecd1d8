#pragma once

// The backups that an appender's own name layout gives, found in the folder, and their
// deletion by age and by total size.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace quillon {

/// A backup on disk.
struct TBackupFile {
    std::string Path;
    std::string Tag;
    std::string Period; ///< empty unless the name layout carries one
    int Number = 0;     ///< 1 (newest) and up
    bool Compressed = false;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0; ///< last write, nanoseconds since the epoch
};

/// Recognises the names that a name layout gives the files of any tag: a name counts only
/// when the layout, filled with some tag, number and period, yields it exactly. A name that
/// the layout also gives some tag's current file (number 0) is never taken for a backup.
class TLogFileNames {
public:
    /// aModuleName as the layout receives it (with the process suffix when there is one);
    /// aPeriodLength 0 when names get no period argument. A layout that puts the tag or the
    /// period into a folder part, or that Format refuses, recognises nothing.
    /// aNumberBeforeExtension: backups are named as TFileAppenderSettings::NumberBeforeExtension
    /// says.
    TLogFileNames(const std::string& aLogsFolder, const std::string& aLayout,
                  const std::string& aModuleName, int aMaxBackups, std::size_t aPeriodLength,
                  bool aNumberBeforeExtension = false);

    /// Every backup in the folder, plain or with ".gz" appended. Unreadable entries are
    /// left out.
    std::vector<TBackupFile> Backups() const;
    /// Every current file (number 0) in the folder, of any tag and period, plain only.
    std::vector<TBackupFile> CurrentFiles() const;
    /// Files of unfinished compressions: a backup's name with ".gz.part" appended.
    std::vector<std::string> PartialFiles() const;
    /// The path that the layout gives a backup's tag and period with another number.
    std::string PathOf(const TBackupFile& aBackup, int aNumber) const;
    int MaxBackups() const noexcept { return static_cast<int>(fPatterns.size()) - 1; }

private:
    enum class TPart : std::uint8_t { Text, Tag, Period };
    struct TToken {
        TPart Part;
        std::string Text;
    };
    struct TPattern {
        bool Valid = false;
        std::string Folder;
        std::vector<TToken> Tokens;
    };
    struct TMatch {
        std::string Tag, Period;
        bool HasTag = false, HasPeriod = false;
    };

    bool Match(const TPattern& aPattern, const std::string& aName, TMatch& aMatch) const;
    bool MatchFrom(const std::vector<TToken>& aTokens, std::size_t aToken, const std::string& aName,
                   std::size_t aPos, TMatch& aMatch) const;
    /// Which backup a file name of a folder is; false when none or a current file.
    bool Identify(const std::string& aFolder, const std::string& aName, TBackupFile& aBackup) const;
    std::vector<std::string> Folders() const;

    std::vector<TPattern> fPatterns; ///< by file number, 0 the current file
    std::size_t fPeriodLength;
};

/// Deletes, tag by tag, the backups last written more than aMaxAgeDays days before aNow,
/// then the oldest ones until the rest take at most aMaxBytes together (0: no limit).
/// Deletes that fail are passed over. Returns the number of files deleted.
std::size_t ApplyRetention(std::vector<TBackupFile> aBackups, int aMaxAgeDays,
                           std::int64_t aMaxBytes, std::time_t aNow);

} // namespace quillon
