#include "quillon/platform/Path.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/PathRules.h"
#include "quillon/platform/Process.h"
#include "quillon/platform/Sleep.h"

namespace quillon::platform {

namespace {

bool EntryExists(const std::string& aNativePath) noexcept {
    struct stat info;
    return ::lstat(aNativePath.c_str(), &info) == 0;
}

/// The folder that a relative name without separators lives in is the current directory.
bool FolderOfExists(const std::string& aNativePath) {
    const std::string folder = ExtractFileDir(aNativePath);
    return folder.empty() || DirectoryExists(folder);
}

/// Raises the error class that matches the errno of a failed move or delete of aSource. A
/// missing source is EFileNotFoundException for a move, and for a delete an input/output
/// error like every other refusal of the file itself.
[[noreturn]] void RaiseFileError(int aErrorCode, const std::string& aWhat,
                                 const std::string& aSource, bool aMissingIsInOut = false) {
    const std::string message = aWhat + ": " + SysErrorMessage(aErrorCode);
    switch (aErrorCode) {
    case ENOENT:
        // Either the file itself or a folder on one of the paths is missing.
        if (!EntryExists(aSource) && FolderOfExists(aSource)) {
            if (aMissingIsInOut) {
                throw EInOutError(message, aErrorCode);
            }
            throw EFileNotFoundException(message);
        }
        throw EPathError(message);
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
        throw EPathError(message);
    default:
        throw EInOutError(message, aErrorCode);
    }
}

/// A move without replace for file systems that do not offer one: a second name, then the
/// old one removed.
int LinkAndUnlink(const std::string& aSource, const std::string& aDestination) {
    if (::link(aSource.c_str(), aDestination.c_str()) != 0) {
        return -1;
    }
    if (::unlink(aSource.c_str()) != 0) {
        const int error = errno;
        ::unlink(aDestination.c_str());
        errno = error;
        return -1;
    }
    return 0;
}

/// One attempt at a folder's lock, without waiting.
TLockResult TryLock(int aHandle, int aOperation) noexcept {
    int result;
    do {
        result = ::flock(aHandle, aOperation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return TLockResult::Locked;
    }
    return errno == EWOULDBLOCK ? TLockResult::Busy : TLockResult::Unsupported;
}

/// The last resort when no helper can wait: attempts 10 ms apart.
TLockResult PollForLock(int aHandle, int aOperation, std::uint32_t aTimeoutMs) noexcept {
    constexpr std::uint32_t cPauseMs = 10;
    for (std::uint32_t waited = 0;; waited += cPauseMs) {
        const TLockResult result = TryLock(aHandle, aOperation);
        if (result != TLockResult::Busy || waited >= aTimeoutMs) {
            return result;
        }
        Sleep(cPauseMs);
    }
}

/// Waits that timed out while their helper still blocks in flock. Each helper lets go of its
/// descriptor, and of the lock, once it gets it; past a few of them (a folder that another
/// program keeps locked), waits poll instead of gathering threads.
std::atomic<int> gAbandonedWaits{0};
constexpr int cMaxAbandonedWaits = 4;

struct TLockWait {
    std::mutex Mutex;
    std::condition_variable Finished;
    bool Done = false;
    bool Abandoned = false;
    TLockResult Result = TLockResult::Unsupported;
    int Handle = -1;
};

/// Waits for the lock in a blocking flock on a helper thread, up to aTimeoutMs. A blocked
/// flock is woken the moment the holder lets go, so writers that rotate one after another
/// take turns, where attempts at intervals would find the lock free only by chance. Nothing
/// when no helper can be started. On a time-out the helper keeps aHandle (set to -1).
std::optional<TLockResult> WaitInLine(int& aHandle, int aOperation, std::uint32_t aTimeoutMs) {
    if (gAbandonedWaits.load(std::memory_order_relaxed) >= cMaxAbandonedWaits) {
        return std::nullopt;
    }
    auto wait = std::make_shared<TLockWait>();
    wait->Handle = aHandle;
    try {
        std::thread([wait, aOperation] {
            int result;
            do {
                result = ::flock(wait->Handle, aOperation);
            } while (result != 0 && errno == EINTR);
            const std::lock_guard<std::mutex> lock(wait->Mutex);
            if (wait->Abandoned) {
                ::close(wait->Handle); // lets go of the lock nobody waits for any more
                gAbandonedWaits.fetch_sub(1, std::memory_order_relaxed);
                return;
            }
            wait->Result = result == 0 ? TLockResult::Locked : TLockResult::Unsupported;
            wait->Done = true;
            wait->Finished.notify_one();
        }).detach();
    } catch (const std::exception&) {
        return std::nullopt; // no thread to spare
    }
    std::unique_lock<std::mutex> lock(wait->Mutex);
    if (wait->Finished.wait_for(lock, std::chrono::milliseconds(aTimeoutMs),
                                [&] { return wait->Done; })) {
        return wait->Result;
    }
    wait->Abandoned = true;
    gAbandonedWaits.fetch_add(1, std::memory_order_relaxed);
    aHandle = -1;
    return TLockResult::Busy;
}

/// The lock of this file, beside a logs folder, orders the writers that wait for the folder's
/// lock. It is created when two writers first meet there, never before.
constexpr std::string_view cLockQueueName = ".quillon-lock-queue";

int OpenLockQueue(const std::string& aPath, bool aCreate) noexcept {
    int handle;
    do {
        handle = ::open(aPath.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK |
                            (aCreate ? O_CREAT : 0),
                        0666);
    } while (handle < 0 && errno == EINTR);
    struct stat info;
    if (handle >= 0 && (::fstat(handle, &info) != 0 || !S_ISREG(info.st_mode))) {
        ::close(handle);
        return -1;
    }
    return handle;
}

/// The lock of aHandle within aTimeoutMs: at once, else in line, else by attempts. aHandle
/// becomes -1 when a waiting helper keeps it.
TLockResult Wait(int& aHandle, int aOperation, std::uint32_t aTimeoutMs) {
    const TLockResult result = TryLock(aHandle, aOperation);
    if (result != TLockResult::Busy || aTimeoutMs == 0) {
        return result;
    }
    if (std::optional<TLockResult> waited = WaitInLine(aHandle, aOperation, aTimeoutMs)) {
        return *waited;
    }
    return PollForLock(aHandle, aOperation, aTimeoutMs);
}

} // namespace

char NativeSeparator() noexcept {
    return '/';
}

std::size_t DriveLength(std::string_view /*aPath*/) noexcept {
    return 0; // only a separator roots a name: "C:evil" is a file in the folder
}

std::string_view FolderLeavingChars() noexcept {
    return "/\\";
}

bool FileExists(std::string_view aPath) {
    struct stat info;
    return ::stat(NativePath(aPath).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

TPathKind PathKind(std::string_view aPath) {
    struct stat info;
    if (::lstat(NativePath(aPath).c_str(), &info) != 0) {
        return TPathKind::None;
    }
    return S_ISREG(info.st_mode) ? TPathKind::RegularFile : TPathKind::Other;
}

std::optional<TPathInfo> PathInfo(std::string_view aPath, bool aFollowLink) {
    const std::string native = NativePath(aPath);
    struct stat info;
    if ((aFollowLink ? ::stat(native.c_str(), &info) : ::lstat(native.c_str(), &info)) != 0) {
        return std::nullopt;
    }
    constexpr std::int64_t cNsPerSecond = 1'000'000'000;
    TPathInfo result;
    result.Kind = S_ISREG(info.st_mode) ? TPathKind::RegularFile : TPathKind::Other;
    result.Size = static_cast<std::int64_t>(info.st_size);
    result.ModifiedNs = static_cast<std::int64_t>(info.st_mtim.tv_sec) * cNsPerSecond +
                        static_cast<std::int64_t>(info.st_mtim.tv_nsec);
    return result;
}

bool DirectoryExists(std::string_view aPath) {
    struct stat info;
    return ::stat(NativePath(aPath).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool DirectoryIsWritable(std::string_view aPath) {
    std::string path = NativePath(aPath);
    if (path.empty()) {
        path = ".";
    }
    // An unnamed file that vanishes on close proves it without leaving anything behind.
    const int fd =
        AboveStandardStreams(::open(path.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
        return DirectoryExists(path) && ::access(path.c_str(), W_OK | X_OK) == 0;
    }
    return false;
}

namespace {

/// Gives the folder just made the bits that the umask took from it. Through a handle of the
/// folder itself, so that a link put in its place meanwhile changes nothing elsewhere.
void SetFolderPermissions(const std::string& aPath, std::uint32_t aPermissions) noexcept {
    const int fd = AboveStandardStreams(
        ::open(aPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd >= 0) {
        ::fchmod(fd, static_cast<mode_t>(aPermissions));
        ::close(fd);
    }
}

} // namespace

bool ForceDirectories(std::string_view aPath, TPermissions aPermissions) {
    std::string path = CheckedNativePath(aPath);
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    if (path.empty()) {
        return false;
    }
    if (DirectoryExists(path)) {
        return true;
    }
    const std::string parent = ExtractFileDir(path);
    if (!parent.empty() && parent != path) {
        ForceDirectories(parent, aPermissions);
    }
    if (::mkdir(path.c_str(), static_cast<mode_t>(aPermissions.value_or(0777))) == 0) {
        if (aPermissions) {
            SetFolderPermissions(path, *aPermissions);
        }
        return true;
    }
    const int error = errno;
    if (error == ENAMETOOLONG) {
        throw EPathError("Cannot create directory " + Quoted(path) + ": " + SysErrorMessage(error));
    }
    return error == EEXIST && DirectoryExists(path);
}

void MoveFile(std::string_view aSource, std::string_view aDestination) {
    const std::string source = CheckedNativePath(aSource);
    const std::string destination = CheckedNativePath(aDestination);
    int result =
        ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    if (result != 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        result = LinkAndUnlink(source, destination);
    }
    if (result != 0) {
        const int error = errno;
        RaiseFileError(error, "Cannot move " + Quoted(source) + " to " + Quoted(destination),
                       source);
    }
}

void DeleteFile(std::string_view aPath) {
    const std::string path = CheckedNativePath(aPath);
    if (::unlink(path.c_str()) != 0) {
        const int error = errno;
        RaiseFileError(error, "Cannot delete " + Quoted(path), path, true);
    }
}

TFolderLock::TFolderLock(std::string_view aFolder, TKind aKind, std::uint32_t aTimeoutMs) {
    std::string folder = NativePath(aFolder);
    if (folder.empty()) {
        folder = ".";
    }
    fHandle = AboveStandardStreams(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fHandle < 0) {
        return;
    }
    const int operation = aKind == TKind::Exclusive ? LOCK_EX : LOCK_SH;
    // Writers that have met in this folder take their turns through its queue file, all of
    // them, so that none can take the lock again past the one waiting for it.
    const std::string queuePath = folder + "/" + std::string(cLockQueueName);
    int queue = OpenLockQueue(queuePath, false);
    if (queue < 0) {
        fResult = TryLock(fHandle, operation);
        if (fResult != TLockResult::Busy || aTimeoutMs == 0) {
            return;
        }
        queue = OpenLockQueue(queuePath, true);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(aTimeoutMs);
    const auto left = [&]() -> std::uint32_t {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
        return ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
    };
    if (queue >= 0) {
        // The queue file's lock is held only while waiting for the folder's: whoever holds
        // it is next.
        const TLockResult turn = Wait(queue, LOCK_EX, aTimeoutMs);
        if (turn == TLockResult::Locked) {
            fResult = Wait(fHandle, operation, left());
        }
        if (queue >= 0) {
            ::close(queue);
        }
        if (turn == TLockResult::Busy) {
            fResult = TLockResult::Busy;
        }
        if (turn == TLockResult::Locked || turn == TLockResult::Busy) {
            return;
        }
        // A queue that cannot be locked: the folder's lock alone.
    }
    fResult = Wait(fHandle, operation, left());
}

TFolderLock::~TFolderLock() {
    if (fHandle >= 0) {
        ::close(fHandle); // lets go of the lock
    }
}

std::string SysErrorMessage(int aErrorCode) {
    char buffer[256];
    return ::strerror_r(aErrorCode, buffer, sizeof buffer);
}

} // namespace quillon::platform
