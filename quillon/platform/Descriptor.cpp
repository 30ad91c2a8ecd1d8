/*
 * Renumbers a descriptor that landed on a standard stream's number.
 */
#include "quillon/platform/Descriptor.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace quillon::platform {

int AboveStandardStreams(int aFd) noexcept {
    if (aFd < 0 || aFd > 2) {
        return aFd;
    }
    const int moved = ::fcntl(aFd, F_DUPFD_CLOEXEC, 3);
    // The close below may overwrite the errno that a failed fcntl leaves for the caller.
    const int error = errno;
    ::close(aFd);
    errno = error;
    return moved;
}

} // namespace quillon::platform
