#pragma once

// A mutex for critical sections of a few instructions.

#include <atomic>
#include <chrono>

#include "quillon/platform/AtomicWait.h"

namespace quillon::platform {

/// Tells the processor that this is a spin loop: it eases the loop's hold on the core.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield" ::: "memory");
#endif
}

/// Calls aDone, without sleeping, until it returns true or aLimit of real time has passed;
/// returns its last answer. For a thread that expects what it waits for within about the
/// time that a sleep and a wake-up would cost it.
template <class Done>
bool SpinUntil(Done&& aDone, std::chrono::nanoseconds aLimit) {
    // Real time on purpose: a replaced clock must not stretch a spin that only stands in
    // for a sleep and a wake-up.
    const auto until = std::chrono::steady_clock::now() + aLimit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (aDone()) {
                return true;
            }
            CpuRelax();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return aDone();
        }
    }
}

/// A mutex for critical sections of a few instructions that several threads share. A thread
/// that finds it held spins for a moment before it sleeps: the holder lets go within
/// nanoseconds, while a sleep and a wake-up cost microseconds on both sides. Not recursive;
/// Lockable, so std::lock_guard and std::unique_lock take it.
class TSpinMutex {
public:
    TSpinMutex() = default;
    TSpinMutex(const TSpinMutex&) = delete;
    TSpinMutex& operator=(const TSpinMutex&) = delete;

    void lock() noexcept {
        if (!try_lock()) {
            LockSlowly();
        }
    }
    bool try_lock() noexcept {
        int state = cFree;
        return fState.compare_exchange_strong(state, cHeld, std::memory_order_acquire,
                                              std::memory_order_relaxed);
    }
    void unlock() noexcept {
        if (fState.exchange(cFree, std::memory_order_release) == cSleepers) {
            WakeOne(fState);
        }
    }

private:
    void LockSlowly() noexcept {
        // Long enough that a thread rarely sleeps: once one sleeps, every unlock until it
        // has the lock costs a wake-up, a system call.
        if (SpinUntil(
                [this] { return fState.load(std::memory_order_relaxed) == cFree && try_lock(); },
                cSpin)) {
            return;
        }
        // Marked as having sleepers, so that the holder's unlock wakes one of them. A thread
        // that has slept takes the lock marked so as well: other sleepers may remain.
        while (fState.exchange(cSleepers, std::memory_order_acquire) != cFree) {
            WaitWhileEqual(fState, cSleepers);
        }
    }

    static constexpr int cFree = 0;
    static constexpr int cHeld = 1;
    static constexpr int cSleepers = 2; ///< held, and a thread may sleep on it
    static constexpr std::chrono::nanoseconds cSpin{20000};

    std::atomic<int> fState{cFree};
};

} // namespace quillon::platform
