/*
 * Both functions leave the wait to an installed time source and otherwise use real time, where
 * zero milliseconds only yields.
 */
#include "quillon/platform/Sleep.h"

#include <chrono>
#include <thread>

#include "quillon/platform/Clock.h"
#include "quillon/platform/Event.h"

namespace quillon::platform {

void Sleep(std::uint32_t aMilliseconds) {
    if (auto source = InstalledTimeSource()) {
        source->Sleep(aMilliseconds);
        return;
    }
    if (aMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds));
}

bool SleepUnlessSet(std::uint32_t aMilliseconds, TEvent& aWake) {
    if (auto source = InstalledTimeSource()) {
        source->Sleep(aMilliseconds);
        // Setting aWake during the source's sleep does not shorten it, but still makes the result
        // true.
        return aWake.IsSet();
    }
    if (aMilliseconds == 0) {
        std::this_thread::yield();
        return aWake.IsSet();
    }
    return aWake.WaitFor(aMilliseconds) == wrSignaled;
}

} // namespace quillon::platform
