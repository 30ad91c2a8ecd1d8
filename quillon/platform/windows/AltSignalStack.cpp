#include "quillon/platform/Thread.h"

// Windows has no alternate signal stacks: a crash reaches the unhandled-exception filter on
// the thread's own stack, which the system keeps a guarantee of.

namespace quillon::platform {

TAltSignalStack::TAltSignalStack() noexcept = default;

TAltSignalStack::~TAltSignalStack() {
    // Nothing was set up: the fields of the POSIX side stay empty here.
    static_cast<void>(fMemory);
    static_cast<void>(fSize);
}

} // namespace quillon::platform
