#include "quillon/platform/Sleep.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "quillon/platform/Event.h"

namespace quillon::platform {

namespace {
std::atomic<TSleepProc> gSleepProc{nullptr};
} // namespace

void Sleep(std::uint32_t aMilliseconds) {
    if (TSleepProc proc = gSleepProc.load(std::memory_order_acquire)) {
        proc(aMilliseconds);
        return;
    }
    if (aMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
}

bool SleepUnlessSet(std::uint32_t aMilliseconds, TEvent& aWake) {
    if (TSleepProc proc = gSleepProc.load(std::memory_order_acquire)) {
        proc(aMilliseconds);
        return aWake.IsSet();
    }
    if (aMilliseconds == 0) {
        std::this_thread::yield();
        return aWake.IsSet();
    }
    return aWake.WaitFor(aMilliseconds) == wrSignaled;
}

TSleepProc SetSleepProc(TSleepProc aProc) noexcept {
    return gSleepProc.exchange(aProc, std::memory_order_acq_rel);
}

} // namespace quillon::platform
