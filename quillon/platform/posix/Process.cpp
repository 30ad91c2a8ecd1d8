/*
 * Answers questions about the running process (its ids, executable path and working directory) and
 * keeps the cached thread id right across a fork. The kernel is asked for a thread's id once;
 * after that it comes from a thread-local, which the fork handler clears in the child. That
 * clearing happens only once WatchForks has run, so it belongs before the first fork.
 */
#include "quillon/platform/Process.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace quillon::platform {

namespace {

/// The calling thread's kernel id once asked for; a child of a fork asks again.
thread_local std::uint32_t tThreadId = 0;
void (*gOnChild)() noexcept = nullptr;

void OnForkChild() noexcept {
    tThreadId = 0; // the forking thread is the child's only thread, with an id of its own
    detail::gForkGeneration.fetch_add(1, std::memory_order_relaxed);
    if (gOnChild != nullptr) {
        gOnChild();
    }
}

} // namespace

std::uint32_t CurrentThreadId() noexcept {
    if (tThreadId == 0) [[unlikely]] {
        tThreadId = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    }
    return tThreadId;
}

namespace detail {
std::atomic<std::uint32_t> gForkGeneration{0};
}

void WatchForks(void (*aOnChild)() noexcept) {
    static std::once_flag once;
    std::call_once(once, [aOnChild] {
        // Set before the handler is registered, so OnForkChild finds it in place. The first call
        // wins; a later one changes nothing, whatever it passes.
        gOnChild = aOnChild;
        ::pthread_atfork(nullptr, nullptr, &OnForkChild);
    });
}

std::uint32_t CurrentProcessId() noexcept {
    return static_cast<std::uint32_t>(::getpid());
}

std::string ExecutablePath() {
    std::vector<char> buffer(PATH_MAX);
    for (;;) {
        ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            return {};
        }
        // readlink cuts a long path silently, so a full buffer may hold a cut one: 4096 bytes in a
        // buffer of 4096 means another try with 8192.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string CurrentDirectory() {
    std::vector<char> buffer(PATH_MAX);
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) {
            return {};
        }
        buffer.resize(buffer.size() * 2);
    }
    return std::string(buffer.data());
}

} // namespace quillon::platform
