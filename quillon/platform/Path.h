#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/platform/FileStream.h"

namespace quillon::platform {

// Paths and files.
//
// Both '/' and '\' separate path parts, so a folder written as "..\.." means two levels up:
// every call that reaches the operating system reads '\' as '/'. Paths are never made
// absolute or normalised here; a relative path is resolved by the operating system against
// the current directory of the moment.

/// Whether aChar separates path parts ('/' or '\').
constexpr bool IsPathSeparator(char aChar) noexcept {
    return aChar == '/' || aChar == '\\';
}

/// The path as the operating system takes it: every '\' turned into '/'.
std::string NativePath(std::string_view aPath);

/// Joins a folder and a name:
/// - a folder or a name holding a character that paths may not contain (codes 0 to 31, '"',
///   '<', '>', '|') raises EArgumentException;
/// - an empty folder yields the name, an empty name the folder;
/// - a rooted name (starting with a separator) yields the name alone; a colon means nothing
///   here, so "C:x" is a name like any other;
/// - otherwise folder + name, with a '/' between them unless the folder already ends in a
///   separator.
/// Nothing else is touched: ".." parts, doubled separators and letter case stay.
std::string PathCombine(std::string_view aFolder, std::string_view aName);

/// Whether a part put into a file name (a log tag) could lead the name out of its folder:
/// it holds a separator or is "." or "..", and on Windows also when it holds a colon, which
/// makes a drive of what comes before it or a stream of the file named so far.
bool LeadsOutOfItsFolder(std::string_view aNamePart) noexcept;

/// The part after the last separator (the whole path when it has none).
std::string ExtractFileName(std::string_view aPath);
/// The part before the last separator, without that separator; the root keeps its "/".
/// Empty when the path has no separator.
std::string ExtractFileDir(std::string_view aPath);
/// A file name without its last extension: the last dot and what follows it are dropped; a
/// name without a dot is returned whole.
std::string RemoveFileExt(std::string_view aFileName);
/// The running executable's file name without its extension.
std::string ModuleName();

/// True only for an existing regular file (also when reached through a symbolic link).
bool FileExists(std::string_view aPath);

/// What a name leads to, a symbolic link there not followed.
enum class TPathKind : unsigned char {
    None,        ///< nothing
    RegularFile, ///< a regular file
    Other,       ///< a folder, a link, a FIFO, a device or a socket
};
TPathKind PathKind(std::string_view aPath);
/// What the file system tells of a name: its kind, size and last write time (nanoseconds
/// since 1970 UTC). A symbolic link at the name is followed only with aFollowLink (not
/// followed, it is Other). Nothing when the name leads nowhere or cannot be read.
struct TPathInfo {
    TPathKind Kind = TPathKind::None;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0;
};
std::optional<TPathInfo> PathInfo(std::string_view aPath, bool aFollowLink);
/// True only for an existing directory.
bool DirectoryExists(std::string_view aPath);
/// Whether a new file can be created in an existing directory right now.
bool DirectoryIsWritable(std::string_view aPath);
/// Creates a directory with every missing parent, each one made here with aPermissions.
/// Returns whether the directory exists afterwards; raises EPathError for a path the system
/// refuses outright (a forbidden character, a name too long).
bool ForceDirectories(std::string_view aPath, TPermissions aPermissions = {});

/// Moves a file, never replacing an existing one. Raises
/// - EInOutError when the destination exists or the system refuses the move (access
///   denied, busy, read-only, another device, ...): a condition that may pass;
/// - EFileNotFoundException when the source file does not exist;
/// - EPathError when a folder of either path does not exist, a path is too long or holds a
///   forbidden character.
void MoveFile(std::string_view aSource, std::string_view aDestination);
/// Deletes a file. Raises EInOutError when the system refuses (the file does not exist,
/// access is denied, it is a folder, ...), and EPathError for a path that it refuses (a
/// missing folder, a path too long, a forbidden character).
void DeleteFile(std::string_view aPath);

/// An advisory lock on a folder, shared by the writers of its files across processes: any
/// number of shared holders, or one exclusive holder, at a time. Waits up to aTimeoutMs in a
/// blocking flock (on a helper thread, which bounds the wait), so that the lock goes to a
/// waiter as soon as its holder lets go; in pauses of 10 ms only when no helper can be had.
/// Waiters take turns: the first one that finds the lock taken creates the empty file
/// ".quillon-lock-queue" in the folder, and from then on every writer there locks that
/// file before the folder and lets go of it once it holds the folder, so that a writer
/// letting go cannot take the lock again ahead of one that waits. Let go when it goes out
/// of scope. Unsupported when the folder cannot be opened or its file system has no such
/// locks.
class TFolderLock {
public:
    enum class TKind : unsigned char { Shared, Exclusive };

    TFolderLock(std::string_view aFolder, TKind aKind, std::uint32_t aTimeoutMs);
    ~TFolderLock();
    TFolderLock(const TFolderLock&) = delete;
    TFolderLock& operator=(const TFolderLock&) = delete;

    TLockResult Result() const noexcept { return fResult; }

private:
    int fHandle = -1;
    TLockResult fResult = TLockResult::Unsupported;
};

/// The operating system's text for an errno value.
std::string SysErrorMessage(int aErrorCode);

} // namespace quillon::platform
