#pragma once

#include <atomic>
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

private:
    std::atomic<bool> fSignaled;
    std::atomic<int> fWaiters{0};
    std::mutex fMutex;
    std::condition_variable fCondition;
};

} // namespace quillon::platform
