/*
 * Wraps a POSIX descriptor in an object that opens its file on construction and closes it at the
 * latest on destruction. Reading, writing, syncing and closing raise EInOutError with the path and
 * the system's message, while the queries and SetTimes report failure through their result. Times
 * travel as one count of nanoseconds since the epoch and are split into a timespec only for the
 * system call. Two free functions work on a path instead of an open file and never throw for a
 * failed call.
 */
#include "quillon/platform/File.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"

namespace quillon::platform {

namespace {

constexpr std::int64_t cNsPerSecond = 1'000'000'000;

[[noreturn]] void RaiseIo(const char* aWhat, const std::string& aPath, int aError) {
    throw EInOutError(std::string(aWhat) + " \"" + aPath + "\": " + SysErrorMessage(aError),
                      aError);
}

int Fd(std::intptr_t aHandle) noexcept {
    return static_cast<int>(aHandle);
}

std::int64_t Ns(const timespec& aTime) noexcept {
    return static_cast<std::int64_t>(aTime.tv_sec) * cNsPerSecond +
           static_cast<std::int64_t>(aTime.tv_nsec);
}

// Division truncates towards zero, so a time before the epoch leaves a negative remainder, which a
// timespec may not hold. For -1 ns the quotient is 0 and the remainder -1; borrowing a second
// gives -1 s and 999999999 ns.
timespec Timespec(std::int64_t aNs) noexcept {
    timespec time{};
    time.tv_sec = static_cast<time_t>(aNs / cNsPerSecond);
    time.tv_nsec = static_cast<long>(aNs % cNsPerSecond);
    if (time.tv_nsec < 0) {
        time.tv_sec -= 1;
        time.tv_nsec += cNsPerSecond;
    }
    return time;
}

int OpenFd(const std::string& aPath, TFileAccess aAccess, TPermissions aPermissions) {
    const int flags = aAccess == TFileAccess::Read ? O_RDONLY | O_CLOEXEC
                                                   : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    const auto mode = static_cast<mode_t>(aPermissions.value_or(0666));
    int fd;
    do {
        fd = ::open(NativePath(aPath).c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    // A failed open passes through with its errno intact, so the check below covers both that and
    // a failed move to a higher number.
    fd = AboveStandardStreams(fd); // never a closed standard stream's number
    if (fd < 0) {
        RaiseIo(aAccess == TFileAccess::Read ? "Cannot open file" : "Cannot create file", aPath,
                errno);
    }
    // Emptied or new, the file holds nothing yet: it takes the bits whatever the umask or
    // its earlier ones.
    if (aAccess == TFileAccess::Create && aPermissions) {
        ::fchmod(fd, mode);
    }
    return fd;
}

} // namespace

// OpenFd reads fPath, so fPath has to be declared before fHandle in the class.
TFile::TFile(std::string aPath, TFileAccess aAccess, TPermissions aPermissions)
    : fPath(std::move(aPath)), fHandle(OpenFd(fPath, aAccess, aPermissions)) {}

TFile::~TFile() {
    if (fHandle >= 0) {
        ::close(Fd(fHandle));
    }
}

// May return fewer bytes than asked for; 0 for a non-zero aCount means the end of the file.
std::size_t TFile::Read(void* aData, std::size_t aCount) {
    ssize_t got;
    do {
        got = ::read(Fd(fHandle), aData, aCount);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        RaiseIo("Cannot read file", fPath, errno);
    }
    return static_cast<std::size_t>(got);
}

void TFile::Write(const void* aData, std::size_t aCount) {
    const char* data = static_cast<const char*>(aData);
    while (aCount > 0) {
        const ssize_t written = ::write(Fd(fHandle), data, aCount);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            // A write of nothing leaves errno unset, and trying again could loop forever, so it
            // counts as a full disk.
            RaiseIo("Cannot write to file", fPath, written < 0 ? errno : ENOSPC);
        }
        data += written;
        aCount -= static_cast<std::size_t>(written);
    }
}

std::optional<TFileId> TFile::Id() const noexcept {
    struct stat info;
    if (::fstat(Fd(fHandle), &info) != 0) {
        return std::nullopt;
    }
    return TFileId{static_cast<std::uint64_t>(info.st_dev),
                   static_cast<std::uint64_t>(info.st_ino)};
}

TPermissions TFile::Permissions() const noexcept {
    struct stat info;
    if (::fstat(Fd(fHandle), &info) != 0) {
        return std::nullopt;
    }
    // Drops the file type and keeps the permission, set-id and sticky bits.
    return static_cast<std::uint32_t>(info.st_mode & 07777);
}

std::optional<TFileTimes> TFile::Times() const noexcept {
    struct stat info;
    if (::fstat(Fd(fHandle), &info) != 0) {
        return std::nullopt;
    }
    return TFileTimes{Ns(info.st_atim), Ns(info.st_mtim)};
}

bool TFile::SetTimes(const TFileTimes& aTimes) noexcept {
    const timespec times[2] = {Timespec(aTimes.AccessNs), Timespec(aTimes.WriteNs)};
    return ::futimens(Fd(fHandle), times) == 0;
}

void TFile::Sync() {
    if (::fsync(Fd(fHandle)) != 0) {
        RaiseIo("Cannot sync file", fPath, errno);
    }
}

void TFile::Close() {
    if (fHandle < 0) {
        return;
    }
    // The handle is given up before the result is known: Linux frees the number even when close
    // fails, and a second close could hit another file that has since got it.
    if (::close(Fd(std::exchange(fHandle, -1))) != 0) {
        RaiseIo("Cannot close file", fPath, errno);
    }
}

std::optional<TFileId> FileIdAt(std::string_view aPath) noexcept {
    try {
        struct stat info;
        // A link yields its own identity, not its target's, so it differs from the Id of a TFile
        // opened through that link.
        if (::lstat(NativePath(aPath).c_str(), &info) != 0) {
            return std::nullopt;
        }
        return TFileId{static_cast<std::uint64_t>(info.st_dev),
                       static_cast<std::uint64_t>(info.st_ino)};
    } catch (const std::exception&) { // no memory for the path
        return std::nullopt;
    }
}

// Flushes the folder's entries, such as a new or renamed name, as far as the system allows;
// failures go unreported.
void SyncFolder(std::string_view aFolder) noexcept {
    try {
        std::string folder = NativePath(aFolder);
        if (folder.empty()) {
            folder = ".";
        }
        const int fd =
            AboveStandardStreams(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    } catch (const std::exception&) { // no memory for the path
    }
}

} // namespace quillon::platform
