#include "quillon/platform/FileStream.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"

namespace quillon::platform {

namespace {

constexpr std::int64_t cNsPerSecond = 1'000'000'000;

/// The full path of a file, for messages.
std::string ExpandedFileName(const std::string& aNativePath) {
    if (!aNativePath.empty() && aNativePath.front() == '/') {
        return aNativePath;
    }
    // A relative path is joined to the current directory as it stands, so parts such as ".." stay
    // in the message.
    return CurrentDirectory() + "/" + aNativePath;
}

// Takes the error code as an argument because building the message makes further calls that may
// change errno. The mode alone picks the exception class.
[[noreturn]] void RaiseOpenError(const std::string& aNativePath, TFileMode aMode, int aErrorCode,
                                 const std::string& aReason) {
    const std::string reason = "\"" + ExpandedFileName(aNativePath) + "\". " + aReason;
    if (aMode == TFileMode::OpenWrite) {
        throw EFOpenError("Cannot open file " + reason, aErrorCode);
    }
    throw EFCreateError("Cannot create file " + reason, aErrorCode);
}

int OpenRetryingInterrupts(const std::string& aNativePath, int aFlags, mode_t aCreateMode = 0666) {
    int handle;
    do {
        handle = ::open(aNativePath.c_str(), aFlags, aCreateMode);
    } while (handle < 0 && errno == EINTR);
    return AboveStandardStreams(handle); // never a closed standard stream's number
}

/// Opens for writing, readable too where the file lets us.
int OpenEitherWay(const std::string& aNativePath, int aFlags, mode_t aCreateMode = 0666) {
    const int handle = OpenRetryingInterrupts(aNativePath, O_RDWR | aFlags, aCreateMode);
    if (handle < 0 && errno == EACCES) {
        return OpenRetryingInterrupts(aNativePath, O_WRONLY | aFlags, aCreateMode); // not readable
    }
    return handle;
}

/// Creates the file with exactly aPermissions, or opens the one that is there, untouched.
/// Only a file made by this very call has its bits set: O_EXCL tells which it was. The
/// umask can only take bits away from those that open gives, so the file is never more
/// open than asked, not even before fchmod adds back what the umask took.
int OpenWithPermissions(const std::string& aNativePath, int aFlags, std::uint32_t aPermissions) {
    const auto mode = static_cast<mode_t>(aPermissions);
    for (int attempt = 0; attempt < 3; ++attempt) {
        int handle = OpenEitherWay(aNativePath, aFlags | O_CREAT | O_EXCL, mode);
        if (handle >= 0) {
            ::fchmod(handle, mode); // a file system without modes keeps what it has
            return handle;
        }
        if (errno != EEXIST) {
            return handle;
        }
        handle = OpenEitherWay(aNativePath, aFlags);
        if (handle >= 0 || errno != ENOENT) {
            return handle;
        }
    }
    // Deleted again and again between the two calls: the umask decides rather than the row
    // failing; it can only make the file less open than asked.
    return OpenEitherWay(aNativePath, aFlags | O_CREAT, mode);
}

int OpenFile(const std::string& aFileName, TFileMode aMode, TPermissions aPermissions) {
    const std::string path = NativePath(aFileName);
    // A link at the name is not followed, so rows never land outside the folder and a
    // dangling link creates nothing; O_NONBLOCK keeps a FIFO from holding the open until a
    // reader comes. Nothing is truncated: a file that another writer created meanwhile
    // keeps its rows.
    const int common = O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    int handle;
    if (aMode != TFileMode::CreateReadWrite) {
        handle = OpenEitherWay(path, common);
    } else if (aPermissions) {
        handle = OpenWithPermissions(path, common, *aPermissions);
    } else {
        handle = OpenEitherWay(path, common | O_CREAT);
    }
    if (handle < 0) {
        const int error = errno;
        RaiseOpenError(path, aMode, error, SysErrorMessage(error));
    }
    struct stat info;
    if (::fstat(handle, &info) != 0) {
        const int error = errno;
        ::close(handle);
        RaiseOpenError(path, aMode, error, SysErrorMessage(error));
    }
    if (!S_ISREG(info.st_mode)) {
        const int error = S_ISDIR(info.st_mode) ? EISDIR : ENXIO;
        ::close(handle);
        RaiseOpenError(path, aMode, error, "Not a regular file");
    }
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
        ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    }
    return handle;
}

} // namespace

TFileStream::TFileStream(std::string aFileName, TFileMode aMode, TPermissions aPermissions)
    : fFileName(std::move(aFileName)), fHandle(OpenFile(fFileName, aMode, aPermissions)) {}

TFileStream::~TFileStream() {
    ::close(fHandle);
}

std::int64_t TFileStream::Size() const {
    // Writes append, so the position is of no use to us; the end is the file's real length,
    // whoever wrote it.
    const off_t end = ::lseek(fHandle, 0, SEEK_END);
    if (end < 0) {
        const int error = errno;
        throw EInOutError("Cannot query file \"" + fFileName + "\": " + SysErrorMessage(error),
                          error);
    }
    return static_cast<std::int64_t>(end);
}

// A single fstat fills all fields, so length, identity and link count come from one query.
TFileStatus TFileStream::Status() const {
    struct stat info;
    if (::fstat(fHandle, &info) != 0) {
        const int error = errno;
        throw EInOutError("Cannot query file \"" + fFileName + "\": " + SysErrorMessage(error),
                          error);
    }
    TFileStatus status;
    status.Size = static_cast<std::int64_t>(info.st_size);
    status.Device = static_cast<std::uint64_t>(info.st_dev);
    status.Inode = static_cast<std::uint64_t>(info.st_ino);
    status.Removed = info.st_nlink == 0;
    return status;
}

void TFileStream::Write(const void* aData, std::size_t aCount) {
    std::size_t written = 0;
    Write(aData, aCount, written);
}

// Loops until the system has taken everything. If it takes 60 of 100 bytes and then reports a full
// disk, aWritten is 60 when the exception leaves, so the caller knows what is already in the file.
// After a partial write another handle's bytes may land before the rest. A count of zero makes no
// system call.
void TFileStream::Write(const void* aData, std::size_t aCount, std::size_t& aWritten) {
    aWritten = 0;
    const char* data = static_cast<const char*>(aData);
    while (aCount > 0) {
        const ssize_t written = ::write(fHandle, data, aCount);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write that takes nothing at all would take nothing the next time either.
            const int error = written < 0 ? errno : ENOSPC;
            throw EInOutError(
                "Cannot write to file \"" + fFileName + "\": " + SysErrorMessage(error), error);
        }
        data += written;
        aCount -= static_cast<std::size_t>(written);
        aWritten += static_cast<std::size_t>(written);
    }
}

std::string TFileStream::ReadLastBytes(std::size_t aCount) const {
    const std::int64_t size = Size();
    // The length is taken once and the offsets derive from it: for a file of 10 bytes and aCount
    // 4, reading starts at offset 6, and after a read of 1 byte it goes on at 7.
    const auto count =
        static_cast<std::size_t>(std::min<std::int64_t>(size, static_cast<std::int64_t>(aCount)));
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fHandle, bytes.data() + done, count - done,
                                    static_cast<off_t>(size - static_cast<std::int64_t>(count) +
                                                       static_cast<std::int64_t>(done)));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return {}; // not readable through this handle, or shortened meanwhile
        }
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool TFileStream::IsAt(std::string_view aPath) const {
    struct stat named;
    struct stat open;
    // Inode numbers are unique only within one device, so both are compared. The order of the
    // conditions matters: each structure is read only after its call has filled it.
    return ::lstat(NativePath(aPath).c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           ::fstat(fHandle, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

bool TFileStream::IsRemoved() const noexcept {
    struct statx info;
    // An empty path with AT_EMPTY_PATH makes statx examine the descriptor itself. The mask tells
    // whether the link count was really delivered; if not, fstat answers instead.
    if (::statx(fHandle, "", AT_EMPTY_PATH, STATX_NLINK, &info) == 0 &&
        (info.stx_mask & STATX_NLINK) != 0) {
        return info.stx_nlink == 0;
    }
    struct stat fallback;
    return ::fstat(fHandle, &fallback) == 0 && fallback.st_nlink == 0;
}

std::int64_t TFileStream::LastWriteNs() const noexcept {
    struct stat info;
    if (::fstat(fHandle, &info) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * cNsPerSecond +
           static_cast<std::int64_t>(info.st_mtim.tv_nsec);
}

void TFileStream::SetLastWriteNs(std::int64_t aNs) noexcept {
    // LastWriteNs returns 0 for an unknown time; setting that back would date the file to 1970.
    if (aNs <= 0) {
        return;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // the last read stays as it is
    // Splits the count for the system: 1,500,000,000 ns becomes 1 second and 500,000,000 ns.
    times[1].tv_sec = static_cast<time_t>(aNs / cNsPerSecond);
    times[1].tv_nsec = static_cast<long>(aNs % cNsPerSecond);
    ::futimens(fHandle, times);
}

TLockResult TFileStream::Lock(std::uint32_t aTimeoutMs) {
    constexpr std::uint32_t cPauseMs = 10;
    // Adds up the nominal pauses, not the time that really passed. With a timeout of 25 it tries
    // at 0, 10, 20 and 30, then reports Busy; a timeout of 0 means one try and no pause.
    for (std::uint32_t waited = 0;; waited += cPauseMs) {
        int result;
        do {
            result = ::flock(fHandle, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        if (result == 0) {
            return TLockResult::Locked;
        }
        // EWOULDBLOCK means that another handle holds the lock and waiting may help; any other
        // error ends the attempt at once.
        if (errno != EWOULDBLOCK) {
            return TLockResult::Unsupported;
        }
        if (waited >= aTimeoutMs) {
            return TLockResult::Busy;
        }
        Sleep(cPauseMs);
    }
}

void TFileStream::Unlock() noexcept {
    ::flock(fHandle, LOCK_UN);
}

} // namespace quillon::platform
