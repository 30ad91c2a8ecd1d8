/*
 * Splits a moment into local calendar fields and a UTC offset; on failure both outputs stay
 * untouched.
 */
#include "quillon/platform/LocalTime.h"

namespace quillon::platform {

bool ToLocalTime(std::time_t aMoment, std::tm& aLocal, long& aUtcOffsetSeconds) noexcept {
    std::tm local{};
    if (::localtime_r(&aMoment, &local) == nullptr) {
        return false;
    }
    aLocal = local;
    aUtcOffsetSeconds = local.tm_gmtoff;
    return true;
}

} // namespace quillon::platform
