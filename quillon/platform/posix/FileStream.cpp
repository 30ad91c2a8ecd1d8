#include "quillon/platform/FileStream.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/PathRules.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"

namespace quillon::platform {

namespace {

constexpr std::int64_t cNsPerSecond = 1'000'000'000;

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
    return ::lstat(NativePath(aPath).c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           ::fstat(fHandle, &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

bool TFileStream::IsRemoved() const noexcept {
    struct statx info;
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
    if (aNs <= 0) {
        return;
    }
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // the last read stays as it is
    times[1].tv_sec = static_cast<time_t>(aNs / cNsPerSecond);
    times[1].tv_nsec = static_cast<long>(aNs % cNsPerSecond);
    ::futimens(fHandle, times);
}

namespace {

TLockResult TryFlock(int aHandle) noexcept {
    int result;
    do {
        result = ::flock(aHandle, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return TLockResult::Locked;
    }
    return errno == EWOULDBLOCK ? TLockResult::Busy : TLockResult::Unsupported;
}

/// Watches that timed out while their helper still blocks in flock; past a few of them (a
/// file that another program keeps locked), waits go back to attempts at intervals.
std::atomic<int> gAbandonedWatches{0};
constexpr int cMaxAbandonedWatches = 4;

struct TFreeWatch {
    std::mutex Mutex;
    std::condition_variable Freed;
    bool Done = false;
    bool Abandoned = false;
};

/// Waits until aDeadline for the lock of aHandle's file to be let go: a helper blocks in
/// flock on a description of its own (so that it never holds the stream's lock) and lets go
/// at once once it got it. A blocked flock is woken the moment the holder lets go, where
/// attempts at intervals find the lock free only by chance. False when it timed out, or
/// when no helper could watch.
bool AwaitFree(int aHandle, std::chrono::steady_clock::time_point aDeadline, bool& aWatched) {
    aWatched = false;
    if (gAbandonedWatches.load(std::memory_order_relaxed) >= cMaxAbandonedWatches) {
        return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(aHandle);
    const int own = AboveStandardStreams(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (own < 0) {
        return false;
    }
    auto watch = std::make_shared<TFreeWatch>();
    try {
        std::thread([watch, own] {
            int result;
            do {
                result = ::flock(own, LOCK_EX);
            } while (result != 0 && errno == EINTR);
            ::close(own); // lets go of it at once: the waiting stream takes it
            const std::lock_guard<std::mutex> lock(watch->Mutex);
            if (watch->Abandoned) {
                gAbandonedWatches.fetch_sub(1, std::memory_order_relaxed);
            }
            watch->Done = true;
            watch->Freed.notify_one();
        }).detach();
    } catch (const std::exception&) {
        ::close(own);
        return false;
    }
    aWatched = true;
    std::unique_lock<std::mutex> lock(watch->Mutex);
    if (watch->Freed.wait_until(lock, aDeadline, [&] { return watch->Done; })) {
        return true;
    }
    // The helper goes on until the holder lets go, then ends by itself.
    watch->Abandoned = true;
    gAbandonedWatches.fetch_add(1, std::memory_order_relaxed);
    return false;
}

} // namespace

TLockResult TFileStream::Lock(std::uint32_t aTimeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    for (;;) {
        const TLockResult result = TryFlock(fHandle);
        if (result != TLockResult::Busy || std::chrono::steady_clock::now() >= deadline) {
            return result;
        }
        bool watched = false;
        if (!AwaitFree(fHandle, deadline, watched) && watched) {
            return TLockResult::Busy; // the holder kept it past the deadline
        }
        if (!watched) {
            // No helper to watch (no /proc, no thread): attempts 10 ms apart.
            constexpr std::uint32_t cPauseMs = 10;
            Sleep(cPauseMs);
        }
        // Freed: another handle may have taken it first, then this one waits again.
    }
}

void TFileStream::Unlock() noexcept {
    ::flock(fHandle, LOCK_UN);
}

} // namespace quillon::platform
