#pragma once

#include <cstdint>

namespace quillon::platform {

class TEvent;

/// Sleeps aMilliseconds; Sleep(0) yields the processor. Goes through the installed time
/// source when there is one (see Clock.h).
void Sleep(std::uint32_t aMilliseconds);

/// Sleeps aMilliseconds or until aWake is set, whichever comes first; returns true when
/// aWake is set. With a time source installed, the source sleeps and aWake is only looked
/// at afterwards.
bool SleepUnlessSet(std::uint32_t aMilliseconds, TEvent& aWake);

} // namespace quillon::platform
