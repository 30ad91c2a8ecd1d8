/*
 * Hands waiting and waking to std::atomic itself; relaxed order makes waking synchronise no other
 * memory.
 */
#include "quillon/platform/AtomicWait.h"

namespace quillon::platform {

void WaitWhileEqual(std::atomic<int>& aValue, int aOld) noexcept {
    aValue.wait(aOld, std::memory_order_relaxed);
}

void WakeOne(std::atomic<int>& aValue) noexcept {
    aValue.notify_one();
}

} // namespace quillon::platform
