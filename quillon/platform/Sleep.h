#pragma once

#include <cstdint>

namespace quillon::platform {

class TEvent;

/// A replacement for the real sleep, for tests: it receives every requested duration.
using TSleepProc = void (*)(std::uint32_t aMilliseconds);

/// Sleeps aMilliseconds; Sleep(0) yields the processor. Goes through the installed
/// replacement when there is one.
void Sleep(std::uint32_t aMilliseconds);

/// Sleeps aMilliseconds or until aWake is set, whichever comes first; returns true when
/// aWake is set. With a replacement installed, the replacement sleeps and aWake is only
/// looked at afterwards.
bool SleepUnlessSet(std::uint32_t aMilliseconds, TEvent& aWake);

/// Installs aProc as the sleep of the whole process (nullptr restores the real sleep) and
/// returns the previous replacement.
TSleepProc SetSleepProc(TSleepProc aProc) noexcept;

} // namespace quillon::platform
