#include "quillon/platform/Thread.h"

// Windows has no alternate signal stacks: a crash reaches the unhandled-exception filter on
// the thread's own stack, which the system keeps a guarantee of.

namespace quillon::platform {

TAltSignalStack::TAltSignalStack() noexcept = default;

TAltSignalStack::~TAltSignalStack() = default;

} // namespace quillon::platform
