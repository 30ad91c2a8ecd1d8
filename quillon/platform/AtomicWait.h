#pragma once

// Sleeping on an atomic int until another thread changes it and wakes the sleeper: the
// futex on Linux (through std::atomic::wait), WaitOnAddress on Windows, where libstdc++'s
// own waiting (a pool of condition variables) can miss a wake-up.

#include <atomic>

namespace quillon::platform {

/// Sleeps while aValue holds aOld; may return early (callers check again).
void WaitWhileEqual(std::atomic<int>& aValue, int aOld) noexcept;
/// Wakes one thread sleeping in WaitWhileEqual on aValue.
void WakeOne(std::atomic<int>& aValue) noexcept;

} // namespace quillon::platform
