/*
 * Parks threads on the atomic's own address.
 */
#include "quillon/platform/AtomicWait.h"

#include <windows.h>

namespace quillon::platform {

// WaitOnAddress compares raw bytes, so the atomic must be laid out as a bare int.
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

// Can return while the value is unchanged, so callers must test it again.
void WaitWhileEqual(std::atomic<int>& aValue, int aOld) noexcept {
    ::WaitOnAddress(&aValue, &aOld, sizeof aOld, INFINITE);
}

void WakeOne(std::atomic<int>& aValue) noexcept {
    ::WakeByAddressSingle(&aValue);
}

} // namespace quillon::platform
