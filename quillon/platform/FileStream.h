#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillon/export.h"

namespace quillon::platform {

/// How a file stream opens its file.
enum class TFileMode : std::uint8_t {
    OpenWrite,       ///< an existing file
    CreateReadWrite, ///< created when missing; a file that appeared meanwhile is kept whole
};

/// The permission bits (POSIX, e.g. 0640) that a file or folder gets when it is created here,
/// whatever the process's umask; nothing leaves them to the umask, as open and mkdir do. A
/// file or folder that exists already keeps its own. Ignored on Windows, where a new file or
/// folder takes the permissions that its folder passes on.
using TPermissions = std::optional<std::uint32_t>;

/// The outcome of taking a file's advisory lock.
enum class TLockResult : std::uint8_t {
    Locked,      ///< this stream holds it
    Busy,        ///< another handle holds it, in this process or another
    Unsupported, ///< the file system offers no such locks
};

/// What the file itself reports about an open stream.
struct QUILLON_API TFileStatus {
    std::int64_t Size = 0; ///< bytes in the file, whoever wrote them
    /// The device that holds the file.
    std::uint64_t Device = 0;
    /// The file's number on that device.
    std::uint64_t Inode = 0;
    bool Removed = false; ///< no name leads to the file any more (it was deleted)

    /// Whether both describe one and the same file, whatever names lead to it.
    bool SameFile(const TFileStatus& aOther) const noexcept {
        return Device == aOther.Device && Inode == aOther.Inode;
    }
};

/// A log file open for writing at its end. Every write goes to the end of the file as it is
/// at that moment, so several handles on one file, in this process or others, never
/// overwrite each other's bytes. Others may read, write, move or delete the file while it is
/// open.
///
/// Only a regular file is opened, and a symbolic link as the last part of the name is never
/// followed: a link (dangling or not), a folder, a FIFO or a device at the name is refused
/// at once, without waiting for a FIFO's reader and without creating a link's target.
class QUILLON_API TFileStream {
public:
    /// Opens aFileName ('\' read as '/'). Raises EFOpenError (OpenWrite) or EFCreateError
    /// (CreateReadWrite), naming the full path of the file and the system's reason, with its
    /// errno in ErrorCode(): ELOOP for a link, EISDIR for a folder, ENXIO for anything else
    /// that is not a regular file. A file that CreateReadWrite creates gets aPermissions.
    TFileStream(std::string aFileName, TFileMode aMode, TPermissions aPermissions = {});
    TFileStream(const TFileStream&) = delete;
    TFileStream& operator=(const TFileStream&) = delete;
    ~TFileStream();

    /// The name the stream was opened with.
    const std::string& FileName() const noexcept { return fFileName; }
    /// The file's current length, asked from the file each time. Cheaper than Status: it
    /// does not make the system stamp every following write with a fine-grained time.
    std::int64_t Size() const;
    /// The file's length and identity, asked from the file each time.
    TFileStatus Status() const;
    /// Hands all aCount bytes to the system, in one call unless the system takes fewer.
    /// Raises EInOutError with the system's reason when it refuses them (a full disk, an
    /// input/output error).
    void Write(const void* aData, std::size_t aCount);
    /// Up to aCount of the file's last bytes; fewer when the file is shorter, none when the
    /// stream may not read it.
    std::string ReadLastBytes(std::size_t aCount) const;

    /// Whether aPath (a link there not followed) names this very file.
    bool IsAt(std::string_view aPath) const;
    /// Whether no name leads to the file any more (it was deleted). Asks for the link count
    /// alone, which stamps no later write with a fine-grained time; false when the system
    /// cannot tell.
    bool IsRemoved() const noexcept;
    /// The time of the file's last write, in nanoseconds since the epoch (0 when unknown),
    /// and the same set back: a marker added to a file of an earlier run leaves its time.
    std::int64_t LastWriteNs() const noexcept;
    /// Sets the file's last write time, in nanoseconds since the epoch.
    void SetLastWriteNs(std::int64_t aNs) noexcept;

    /// Takes the file's exclusive advisory lock, held by one handle on the file at a time
    /// across all processes, waiting up to aTimeoutMs; woken the moment the holder lets go.
    /// Closing the stream lets go of it.
    TLockResult Lock(std::uint32_t aTimeoutMs);
    /// Lets go of the lock that Lock took.
    void Unlock() noexcept;
    /// The same; aWritten receives how many bytes the system took, also when it raises.
    void Write(const void* aData, std::size_t aCount, std::size_t& aWritten);

private:
    std::string fFileName;
    int fHandle;
};

} // namespace quillon::platform
