#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillon::platform {

/// Outcome of a wait.
enum TWaitResult : std::uint8_t {
    wrSignaled = 0,
    wrTimeout = 1,
    wrAbandoned = 2,
    wrError = 3,
    wrIOCompletion = 4,
};

/// A wait without a time limit.
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

/// A manual-reset event: once set it stays set, releasing every waiter, until reset.
/// Setting an event that nobody waits on costs no wake-up.
class TEvent {
public:
    explicit TEvent(bool aInitialState = false) noexcept : fSignaled(aInitialState) {}
    TEvent(const TEvent&) = delete;
    TEvent& operator=(const TEvent&) = delete;

    void SetEvent() noexcept;
    void ResetEvent() noexcept;
    bool IsSet() const noexcept { return fSignaled.load(std::memory_order_acquire); }

    /// Waits until the event is set or aTimeoutMs milliseconds have passed
    /// (INFINITE waits for ever). Returns wrSignaled or wrTimeout.
    TWaitResult WaitFor(std::uint32_t aTimeoutMs) noexcept;

    /// Watches the flag without sleeping for up to aLimit of real time; true once it is set.
    /// A waiter that expects the event soon spins first: a setter then finds nobody asleep
    /// and wakes nobody, and the waiter skips going to sleep and waking up. aLimit should
    /// be about what one sleep and wake-up cost, so that a spin in vain costs no more.
    bool SpinUntilSet(std::chrono::nanoseconds aLimit) const noexcept;

private:
    std::atomic<bool> fSignaled;
    std::atomic<int> fWaiters{0};
    std::mutex fMutex;
    std::condition_variable fCondition;
};

} // namespace quillon::platform
