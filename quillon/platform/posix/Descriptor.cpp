#include "quillon/platform/Descriptor.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace quillon::platform {

namespace {

/// Bit n set: standard stream n was closed and holds the placeholder.
std::atomic<unsigned> gPlaceholders{0};
/// The placeholder's identity, to tell it from whatever the program puts there later.
dev_t gNullDevice = 0;
ino_t gNullInode = 0;

} // namespace

int AboveStandardStreams(int aFd) noexcept {
    if (aFd < 0 || aFd > 2) {
        return aFd;
    }
    const int moved = ::fcntl(aFd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(aFd);
    errno = error;
    return moved;
}

void ReserveStandardStreams() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        const int savedErrno = errno;
        unsigned placeholders = 0;
        for (int fd = 0; fd <= 2; ++fd) {
            if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
                continue;
            }
            // The lowest free number is the closed stream's own (the lower ones are open).
            const int null = ::open("/dev/null", O_RDWR);
            if (null < 0) {
                break;
            }
            if (null != fd) {
                ::close(null); // the program opened something there meanwhile
                continue;
            }
            struct stat info {};
            if (::fstat(null, &info) == 0) {
                gNullDevice = info.st_dev;
                gNullInode = info.st_ino;
                placeholders |= 1U << fd;
            }
        }
        gPlaceholders.store(placeholders, std::memory_order_release);
        errno = savedErrno;
    });
}

bool IsStandardStreamPlaceholder(int aFd) noexcept {
    if (aFd < 0 || aFd > 2 || (gPlaceholders.load(std::memory_order_acquire) & (1U << aFd)) == 0) {
        return false;
    }
    struct stat info {};
    return ::fstat(aFd, &info) == 0 && info.st_dev == gNullDevice && info.st_ino == gNullInode;
}

} // namespace quillon::platform
