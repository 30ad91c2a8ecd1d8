#include "quillon/core/internal/CrashStack.h"

// The Windows side of the process's end. InstallTerminationHandlers (console control events
// through SetConsoleCtrlHandler, crashes through an unhandled-exception filter) is not there
// yet; until it is, no crash handler asks for a stack of its own, and none is needed: the
// filter runs on the thread's stack.

namespace quillon::detail {

std::atomic<bool> gCrashStacksWanted{false};
constinit thread_local bool tCrashStackReady = false;

void InstallCrashStack() noexcept {
    tCrashStackReady = true;
}

} // namespace quillon::detail
