#include "quillon/platform/LocalTime.h"

namespace quillon::platform {

bool ToLocalTime(std::time_t aMoment, std::tm& aLocal, long& aUtcOffsetSeconds) noexcept {
    std::tm local{};
    if (::localtime_s(&local, &aMoment) != 0) {
        return false;
    }
    // The struct carries no offset here: the local fields read as UTC, minus the moment.
    std::tm asUtc = local;
    const std::time_t localAsUtc = ::_mkgmtime(&asUtc);
    if (localAsUtc == static_cast<std::time_t>(-1)) {
        return false;
    }
    aLocal = local;
    aUtcOffsetSeconds = static_cast<long>(localAsUtc - aMoment);
    return true;
}

} // namespace quillon::platform
