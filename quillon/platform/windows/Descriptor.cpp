#include "quillon/platform/Descriptor.h"

// The library's files and sockets are handles on Windows, never numbers of the C runtime's
// standard streams: nothing to move out of their way.

namespace quillon::platform {

int AboveStandardStreams(int aFd) noexcept {
    return aFd;
}

void ReserveStandardStreams() noexcept {}

bool IsStandardStreamPlaceholder(int /*aFd*/) noexcept {
    return false;
}

} // namespace quillon::platform
