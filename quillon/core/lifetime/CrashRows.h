#pragma once

// What a crash does on every system: the crashing thread notes the crash and waits, while
// the handlers' own thread (woken by the system's handler) puts the fatal row on every live
// writer and waits for it to be written. The handlers of each system only catch the crash
// and wake that thread.

#include <chrono>
#include <cstdint>

namespace quillon::detail {

/// How long a crashing thread waits for the rows; set before the handlers are installed.
void SetFatalWait(std::chrono::milliseconds aWait) noexcept;
std::chrono::milliseconds FatalWait() noexcept;

/// From a crash handler, on the crashing thread: notes the crash (aSignal one of
/// cFatalSignals, its moment in seconds and nanoseconds since 1970, the thread). True for
/// the first crash of the process, which must then wake the handlers' thread; a later one
/// changes nothing. Takes no lock and does not allocate.
bool NoteCrash(int aSignal, std::int64_t aSeconds, std::int32_t aNanoseconds,
               std::uint32_t aThread) noexcept;

/// On the crashing thread: waits until the fatal rows are written, or the fatal wait is over.
void AwaitCrashRows() noexcept;

/// On the handlers' thread: writes the rows of a crash that was noted and not yet written,
/// then lets the crashing threads go on. False when there was none.
bool WriteNotedCrashRows() noexcept;

} // namespace quillon::detail
