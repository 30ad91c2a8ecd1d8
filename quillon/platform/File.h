#pragma once

// Whole files read or written from their start, beside the log streams of FileStream.h: a
// backup read to be compressed, its compressed twin written, synced and given the backup's
// times.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/platform/FileStream.h"

namespace quillon::platform {

/// What names a file whatever names lead to it: its device and its number there (its file
/// index on Windows, where the device is left at 0 as in TFileStatus).
struct TFileId {
    std::uint64_t Device = 0;
    std::uint64_t Index = 0;

    friend bool operator==(const TFileId&, const TFileId&) = default;
};

/// When a file was last read and last written, in nanoseconds since 1970 UTC.
struct TFileTimes {
    std::int64_t AccessNs = 0;
    std::int64_t WriteNs = 0;
};

/// How a TFile opens its file.
enum class TFileAccess : std::uint8_t {
    Read,   ///< an existing file (a link followed), read from its start
    Create, ///< a new file, or an existing one emptied, written from its start
};

/// A file open for reading or for writing, closed when it goes. Others may read, write, move
/// and delete the file while it is open.
class TFile {
public:
    /// Opens aPath ('\' read as '/'). Raises EInOutError ("Cannot open file" or "Cannot
    /// create file", the path as given and the system's reason), its errno in ErrorCode().
    /// With TFileAccess::Create the file gets aPermissions, also when it existed: what it
    /// held is gone, and so are the rights that came with it.
    TFile(std::string aPath, TFileAccess aAccess, TPermissions aPermissions = {});
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;
    /// Closes the file; a failure to close goes unseen (Close reports it).
    ~TFile();

    /// The path the file was opened with.
    const std::string& Path() const noexcept { return fPath; }
    /// Reads up to aCount bytes at the current position: how many it read, 0 at the end.
    /// Raises EInOutError.
    std::size_t Read(void* aData, std::size_t aCount);
    /// Writes all aCount bytes at the current position. Raises EInOutError (ENOSPC when the
    /// system takes nothing).
    void Write(const void* aData, std::size_t aCount);
    /// The file's identity; nothing when the system cannot tell.
    std::optional<TFileId> Id() const noexcept;
    /// The file's permission bits (07777 at most); nothing when the system cannot tell, and
    /// always nothing on Windows.
    TPermissions Permissions() const noexcept;
    /// The file's times; nothing when the system cannot tell.
    std::optional<TFileTimes> Times() const noexcept;
    /// Sets both times (a file created with TFileAccess::Create). Whether it could.
    bool SetTimes(const TFileTimes& aTimes) noexcept;
    /// Hands what was written to the device before it returns. Raises EInOutError.
    void Sync();
    /// Closes the file now. Raises EInOutError when the system reports a failure (the file
    /// is closed all the same).
    void Close();

private:
    std::string fPath;
    std::intptr_t fHandle; ///< a descriptor on POSIX, a HANDLE on Windows; -1 when closed
};

/// The identity of what aPath names, a link there not followed; nothing when it names
/// nothing or cannot be read.
std::optional<TFileId> FileIdAt(std::string_view aPath) noexcept;

/// Hands the folder's own entries (names just created or moved there) to the device, as far
/// as the system offers it: fsync of the folder on POSIX, nothing on Windows (no folder is
/// synced there; its file systems journal their names).
void SyncFolder(std::string_view aFolder) noexcept;

} // namespace quillon::platform
