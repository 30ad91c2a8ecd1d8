#include "quillon/platform/Event.h"

#include <chrono>

namespace quillon::platform {

void TEvent::SetEvent() noexcept {
    if (fSignaled.exchange(true, std::memory_order_seq_cst)) {
        return;
    }
    // A waiter registers itself under the mutex before it looks at the flag, so either it
    // sees the flag or it is already waiting when we notify.
    if (fWaiters.load(std::memory_order_seq_cst) > 0) {
        { std::lock_guard<std::mutex> lock(fMutex); }
        fCondition.notify_all();
    }
}

void TEvent::ResetEvent() noexcept {
    fSignaled.store(false, std::memory_order_seq_cst);
}

TWaitResult TEvent::WaitFor(std::uint32_t aTimeoutMs) noexcept {
    if (fSignaled.load(std::memory_order_acquire)) {
        return wrSignaled;
    }
    if (aTimeoutMs == 0) {
        return wrTimeout;
    }
    std::unique_lock<std::mutex> lock(fMutex);
    fWaiters.fetch_add(1, std::memory_order_seq_cst);
    auto signaled = [this] { return fSignaled.load(std::memory_order_seq_cst); };
    bool result;
    if (aTimeoutMs == INFINITE) {
        fCondition.wait(lock, signaled);
        result = true;
    } else {
        result = fCondition.wait_for(lock, std::chrono::milliseconds(aTimeoutMs), signaled);
    }
    fWaiters.fetch_sub(1, std::memory_order_seq_cst);
    return result ? wrSignaled : wrTimeout;
}

} // namespace quillon::platform
