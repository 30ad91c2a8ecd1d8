/*
 * Finds a file appender's backups on disk from its name layout and deletes those past an age or
 * size limit. The constructor fills the layout once per file number and cuts each resulting name
 * into tokens, held in fPatterns by number. Backups and PartialFiles list the pattern folders and
 * let Identify judge each name, CurrentFiles matches against pattern 0 alone, and PathOf goes the
 * other way, from tag and period back to a path. The folders are read afresh on each call.
 * ApplyRetention needs no patterns: it works on a list like the one Backups returns, sizes and
 * write times filled in.
 */
#include "quillon/fileappender/Retention.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "quillon/fileappender/FileAppenderSettings.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/runtime/Format.h"

namespace quillon {

namespace {

// Stand-ins for the tag and the period while the layout is filled: characters that no
// file name of ours can hold, since they may not appear in paths.
constexpr char cTagMark = '\x01';
constexpr char cPeriodMark = '\x02';
constexpr std::string_view cCompressed = ".gz";
// Does not end in cCompressed, so Identify never takes an unfinished file for a compressed one.
constexpr std::string_view cPartial = ".gz.part";
constexpr std::int64_t cNsPerSecond = 1'000'000'000;
constexpr std::int64_t cSecondsPerDay = 86'400;

// True for empty text as well; the one caller passes fPeriodLength characters, which is above 0
// wherever a Period token exists.
bool IsDigits(std::string_view aText) {
    return std::all_of(aText.begin(), aText.end(), [](char c) { return c >= '0' && c <= '9'; });
}

/// A folder of ours for std::filesystem. Our names are UTF-8, which a path made from a plain
/// string would not take on Windows (it reads it in the C runtime's code page); elsewhere
/// both are the same bytes.
std::filesystem::path FileSystemPath(const std::string& aFolder) {
    const std::string native = platform::NativePath(aFolder);
    return {std::u8string(native.begin(), native.end())};
}

} // namespace

// The number is formatted for real while tag and period go in as marks, so the layout's own text
// and number end up as literal text. A filled name of tag mark plus ".3.log" becomes the tokens
// Tag, Text ".3.log".
TLogFileNames::TLogFileNames(const std::string& aLogsFolder, const std::string& aLayout,
                             const std::string& aModuleName, int aMaxBackups,
                             std::size_t aPeriodLength, bool aNumberBeforeExtension)
    : fPeriodLength(aPeriodLength) {
    const std::string tagMark(1, cTagMark);
    const std::string periodMark(aPeriodLength, cPeriodMark);
    // The index is the file number, so slot 0 is the current file. There is a slot for number 1
    // even when aMaxBackups is 0 or less.
    fPatterns.resize(static_cast<std::size_t>(std::max(aMaxBackups, 1)) + 1);
    for (int number = 0; number < static_cast<int>(fPatterns.size()); ++number) {
        TPattern& pattern = fPatterns[static_cast<std::size_t>(number)];
        std::string name;
        try {
            if (aPeriodLength == 0) {
                name = platform::Format(aLayout, {aModuleName, number, tagMark});
            } else {
                name = platform::Format(aLayout, {aModuleName, number, tagMark, periodMark});
            }
        } catch (const std::exception&) {
            // The slot stays in place with Valid false, so the later numbers keep their index.
            continue;
        }
        if (aNumberBeforeExtension && number > 0) {
            name = NumberBeforeExtension(name, number);
        }
        const std::string folderPart = platform::ExtractFileDir(name);
        // Each pattern has one fixed folder to list, which a tag or period in the folder part
        // would not give. A number there is fine, as each number has its own pattern.
        if (folderPart.find_first_of("\x01\x02") != std::string::npos) {
            continue;
        }
        const std::string filePart = platform::ExtractFileName(name);
        try {
            pattern.Folder =
                folderPart.empty() ? aLogsFolder : platform::PathCombine(aLogsFolder, folderPart);
        } catch (const std::exception&) {
            continue;
        }
        for (std::size_t i = 0; i < filePart.size();) {
            if (filePart[i] == cTagMark) {
                pattern.Tokens.push_back({TPart::Tag, {}});
                ++i;
            } else if (filePart[i] == cPeriodMark) {
                const std::size_t end = filePart.find_first_not_of(cPeriodMark, i);
                // A run of marks has to be exactly one period long. With a length of 8, two
                // periods side by side give a run of 16 and the pattern is dropped.
                const std::size_t length = (end == std::string::npos ? filePart.size() : end) - i;
                if (length != aPeriodLength) {
                    pattern.Tokens.clear(); // a cut or padded period: not a layout we read
                    break;
                }
                pattern.Tokens.push_back({TPart::Period, {}});
                i += length;
            } else {
                const std::size_t end = filePart.find_first_of("\x01\x02", i);
                const std::size_t stop = end == std::string::npos ? filePart.size() : end;
                pattern.Tokens.push_back({TPart::Text, filePart.substr(i, stop - i)});
                i = stop;
            }
        }
        // No tokens means that the file part was empty or its period was refused.
        pattern.Valid = !pattern.Tokens.empty();
    }
}

// Matches the tokens from aToken on against the name from aPos on, by recursion with backtracking.
// It succeeds only when tokens and name end together, so a name with anything left over is
// refused. A failed Tag or Period branch puts aMatch back as it was, or the next attempt would be
// held to a value that was already discarded.
bool TLogFileNames::MatchFrom(const std::vector<TToken>& aTokens, std::size_t aToken,
                              const std::string& aName, std::size_t aPos, TMatch& aMatch) const {
    if (aToken == aTokens.size()) {
        return aPos == aName.size();
    }
    const TToken& token = aTokens[aToken];
    const std::string_view rest = std::string_view(aName).substr(aPos);
    switch (token.Part) {
    case TPart::Text:
        return rest.starts_with(token.Text) &&
               MatchFrom(aTokens, aToken + 1, aName, aPos + token.Text.size(), aMatch);
    case TPart::Period: {
        if (rest.size() < fPeriodLength) {
            return false;
        }
        const std::string_view period = rest.substr(0, fPeriodLength);
        // A period that occurs twice in the layout must read the same both times.
        if (!IsDigits(period) || (aMatch.HasPeriod && period != aMatch.Period)) {
            return false;
        }
        const TMatch before = aMatch;
        aMatch.Period = std::string(period);
        aMatch.HasPeriod = true;
        if (MatchFrom(aTokens, aToken + 1, aName, aPos + fPeriodLength, aMatch)) {
            return true;
        }
        aMatch = before;
        return false;
    }
    case TPart::Tag:
        // A repeated tag must repeat its text: with the tokens Tag, "_", Tag, ".log", the name
        // "x_x.log" gives tag "x" and "x_y.log" gives no match.
        if (aMatch.HasTag) {
            return rest.starts_with(aMatch.Tag) &&
                   MatchFrom(aTokens, aToken + 1, aName, aPos + aMatch.Tag.size(), aMatch);
        }
        // Any tag at all: try every length, the shortest first.
        for (std::size_t length = 0; length <= rest.size(); ++length) {
            // For the tokens Tag, ".1.log" and the name "a.1.1.log", lengths 0 to 2 fail on the
            // text and length 3 leaves ".1.log", so the tag is "a.1". The empty tag is allowed.
            const TMatch before = aMatch;
            aMatch.Tag = std::string(rest.substr(0, length));
            aMatch.HasTag = true;
            if (aMatch.Tag != "." && aMatch.Tag != ".." &&
                MatchFrom(aTokens, aToken + 1, aName, aPos + length, aMatch)) {
                return true;
            }
            aMatch = before;
        }
        return false;
    }
    return false;
}

bool TLogFileNames::Match(const TPattern& aPattern, const std::string& aName,
                          TMatch& aMatch) const {
    aMatch = TMatch{};
    return aPattern.Valid && MatchFrom(aPattern.Tokens, 0, aName, 0, aMatch);
}

bool TLogFileNames::Identify(const std::string& aFolder, const std::string& aName,
                             TBackupFile& aBackup) const {
    // Names that paths may not hold are never ours (another program's file).
    if (aName.find_first_of(std::string_view("\"<>|\\\0", 6)) != std::string::npos ||
        std::any_of(aName.begin(), aName.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        return false;
    }
    std::string plain = aName;
    const bool compressed = plain.ends_with(cCompressed);
    if (compressed) {
        plain.resize(plain.size() - cCompressed.size());
    }
    TMatch match;
    // Number 0 goes first because one name can fit both kinds. If current files are a tag plus
    // ".log", then "a.1.log" is the current file of tag "a.1", and deleting it as backup 1 of "a"
    // would lose live rows.
    for (const std::string& candidate : {aName, plain}) {
        if (fPatterns[0].Folder == aFolder && Match(fPatterns[0], candidate, match)) {
            return false; // some tag's current file, or its compressed twin
        }
    }
    // The lowest number that matches wins, and aBackup is written only on a match. Size and
    // ModifiedNs are left for the caller to fill in.
    for (std::size_t number = 1; number < fPatterns.size(); ++number) {
        if (fPatterns[number].Folder == aFolder && Match(fPatterns[number], plain, match)) {
            aBackup.Path = platform::PathCombine(aFolder, aName);
            aBackup.Tag = match.Tag;
            aBackup.Period = match.Period;
            aBackup.Number = static_cast<int>(number);
            aBackup.Compressed = compressed;
            return true;
        }
    }
    return false;
}

// The set matters: numbers usually share a folder, and listing it once per number would report
// each backup several times.
std::vector<std::string> TLogFileNames::Folders() const {
    std::set<std::string> folders;
    for (const TPattern& pattern : fPatterns) {
        if (pattern.Valid) {
            folders.insert(pattern.Folder);
        }
    }
    return {folders.begin(), folders.end()};
}

std::vector<TBackupFile> TLogFileNames::Backups() const {
    std::vector<TBackupFile> backups;
    for (const std::string& folder : Folders()) {
        std::error_code error;
        // A folder that is missing or cannot be read sets error and adds nothing; an error midway
        // ends that folder but keeps what was found.
        for (std::filesystem::directory_iterator entry(FileSystemPath(folder), error), end;
             !error && entry != end; entry.increment(error)) {
            const std::string name = entry->path().filename().string();
            TBackupFile backup;
            if (!Identify(folder, name, backup)) {
                continue;
            }
            // The entry may have vanished since it was listed, and a folder can carry a matching
            // name; both are skipped.
            const auto info = platform::PathInfo(backup.Path, false);
            if (!info || info->Kind != platform::TPathKind::RegularFile) {
                continue;
            }
            backup.Size = info->Size;
            backup.ModifiedNs = info->ModifiedNs;
            backups.push_back(std::move(backup));
        }
    }
    return backups;
}

// Goes past Identify, which answers false for current files. Number keeps its default of 0.
std::vector<TBackupFile> TLogFileNames::CurrentFiles() const {
    std::vector<TBackupFile> current;
    const TPattern& pattern = fPatterns[0];
    if (!pattern.Valid) {
        return current;
    }
    std::error_code error;
    for (std::filesystem::directory_iterator entry(FileSystemPath(pattern.Folder), error), end;
         !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        TMatch match;
        if (!Match(pattern, name, match)) {
            continue;
        }
        TBackupFile file;
        file.Path = platform::PathCombine(pattern.Folder, name);
        file.Tag = match.Tag;
        file.Period = match.Period;
        const auto info = platform::PathInfo(file.Path, false);
        if (!info || info->Kind != platform::TPathKind::RegularFile) {
            continue;
        }
        file.Size = info->Size;
        file.ModifiedNs = info->ModifiedNs;
        current.push_back(std::move(file));
    }
    return current;
}

std::vector<std::string> TLogFileNames::PartialFiles() const {
    std::vector<std::string> partial;
    for (const std::string& folder : Folders()) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(FileSystemPath(folder), error), end;
             !error && entry != end; entry.increment(error)) {
            std::string name = entry->path().filename().string();
            if (!name.ends_with(cPartial)) {
                continue;
            }
            name.resize(name.size() - cPartial.size());
            TBackupFile backup;
            // The name is judged without its suffix: "a.1.log.gz.part" counts if "a.1.log" is a
            // backup. One that still ends in ".gz" is refused, as compression starts from a plain
            // backup.
            if (Identify(folder, name, backup) && !backup.Compressed) {
                partial.push_back(backup.Path + std::string(cPartial));
            }
        }
    }
    return partial;
}

// Returns an empty string when the number has no slot or its pattern is not valid, so callers must
// test for that before using the path. The folder is that of aNumber, which may differ from the
// backup's present one, and no ".gz" is added for a compressed backup.
std::string TLogFileNames::PathOf(const TBackupFile& aBackup, int aNumber) const {
    if (aNumber < 0 || aNumber >= static_cast<int>(fPatterns.size())) {
        return {};
    }
    const TPattern& pattern = fPatterns[static_cast<std::size_t>(aNumber)];
    if (!pattern.Valid) {
        return {};
    }
    std::string name;
    for (const TToken& token : pattern.Tokens) {
        switch (token.Part) {
        case TPart::Text:
            name += token.Text;
            break;
        case TPart::Tag:
            name += aBackup.Tag;
            break;
        case TPart::Period:
            name += aBackup.Period;
            break;
        }
    }
    return platform::PathCombine(pattern.Folder, name);
}

std::size_t ApplyRetention(std::vector<TBackupFile> aBackups, int aMaxAgeDays,
                           std::int64_t aMaxBytes, std::time_t aNow) {
    // Holds pointers into aBackups, which must not grow or be reordered from here on. Backups of a
    // layout without a tag share the empty tag and form one group.
    std::map<std::string, std::vector<TBackupFile*>> byTag;
    for (TBackupFile& backup : aBackups) {
        byTag[backup.Tag].push_back(&backup);
    }
    // For aNow 1,000,000 and 7 days this is 1,000,000 - 604,800 = 395,200 seconds, in nanoseconds.
    // A file written exactly then is kept.
    const std::int64_t oldestKeptNs =
        (static_cast<std::int64_t>(aNow) - std::int64_t{aMaxAgeDays} * cSecondsPerDay) *
        cNsPerSecond;
    std::size_t deleted = 0;
    const auto remove = [&](const TBackupFile& aBackup) {
        try {
            platform::DeleteFile(aBackup.Path);
            ++deleted;
        } catch (const std::exception&) {
            // Gone already, or not ours to delete after all: the next pass sees it again.
        }
    };
    for (auto& [tag, backups] : byTag) {
        // Newest first: last written, then the newer period, then the lower number.
        std::sort(backups.begin(), backups.end(), [](const TBackupFile* a, const TBackupFile* b) {
            if (a->ModifiedNs != b->ModifiedNs) {
                return a->ModifiedNs > b->ModifiedNs;
            }
            if (a->Period != b->Period) {
                // Comparing as text gives the order of the numbers, since periods are digits of
                // one fixed length.
                return a->Period > b->Period;
            }
            return a->Number < b->Number;
        });
        // Starts again for each tag, so aMaxBytes limits each tag and not the folder as a whole.
        std::int64_t kept = 0;
        bool full = false; // from the first backup that does not fit on, all older ones go
        for (const TBackupFile* backup : backups) {
            const bool tooOld = aMaxAgeDays > 0 && backup->ModifiedNs < oldestKeptNs;
            // With a limit of 100 and sizes 60, 50, 10 from the newest, 60 stays, 50 would make
            // 110 and goes, and 10 goes too although it would fit. This leaves no gap in the kept
            // history. A newest backup larger than the limit takes the tag's whole list with it.
            full = full || (aMaxBytes > 0 && kept + backup->Size > aMaxBytes);
            if (tooOld || full) {
                remove(*backup);
            } else {
                kept += backup->Size;
            }
        }
    }
    return deleted;
}

} // namespace quillon
