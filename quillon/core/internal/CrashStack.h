#pragma once

// Every thread that logs handles a crash on a stack of its own once the crash handlers are
// installed, so that a stack overflow on any of them still writes the fatal row and drains.

#include <atomic>

namespace quillon {

namespace detail {
/// Set once the crash handlers are installed; never cleared.
extern std::atomic<bool> gCrashStacksWanted;
/// Set on a thread once it has its alternate stack (or needs none).
extern constinit thread_local bool tCrashStackReady;
/// Gives the calling thread an alternate signal stack, freed when the thread ends.
void InstallCrashStack() noexcept;
} // namespace detail

/// Called with each row: without the handlers one load of a flag that never changes, with
/// them one thread-local test more.
inline void EnsureCrashStack() noexcept {
    if (detail::gCrashStacksWanted.load(std::memory_order_relaxed) && !detail::tCrashStackReady)
        [[unlikely]] {
        detail::InstallCrashStack();
    }
}

} // namespace quillon
