#pragma once

// Every thread that logs handles a crash on a stack of its own once the crash handlers are
// installed, so that a stack overflow on any of them still writes the fatal row and drains.

namespace quillon {

namespace detail {
/// Set on a thread once it has its alternate stack (or needs none).
extern constinit thread_local bool tCrashStackReady;
/// Gives the calling thread an alternate signal stack, freed when the thread ends, when the
/// crash handlers are installed; until then does nothing and the next row asks again.
void InstallCrashStack() noexcept;
} // namespace detail

/// Called with each row: one thread-local test once the thread is set.
inline void EnsureCrashStack() noexcept {
    if (!detail::tCrashStackReady) [[unlikely]] {
        detail::InstallCrashStack();
    }
}

} // namespace quillon
