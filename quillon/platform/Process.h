#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace quillon::platform {

/// Kernel identifier of the calling thread.
std::uint32_t CurrentThreadId() noexcept;
/// Identifier of this process.
std::uint32_t CurrentProcessId() noexcept;
namespace detail {
extern std::atomic<std::uint32_t> gForkGeneration; ///< see ForkGeneration
}

/// How many forks lie between this process and the one that called WatchForks first: 0
/// there, one more in each child of a fork. One relaxed load, for paths that run per row.
inline std::uint32_t ForkGeneration() noexcept {
    return detail::gForkGeneration.load(std::memory_order_relaxed);
}
/// From now on ForkGeneration counts forks, and aOnChild (when not null) runs in each child
/// right after the fork, on its only thread: it may only do what is safe there (no lock that
/// a thread of the parent may have held, no allocation). Only the first call counts.
void WatchForks(void (*aOnChild)() noexcept);
/// Full path of the running executable.
std::string ExecutablePath();
/// The process's current directory.
std::string CurrentDirectory();

} // namespace quillon::platform
