#pragma once

// What the end of a process looks like on each system: the crash signals that get a fatal
// row, and the handlers that run at quick_exit.

#include <csignal>

namespace quillon::platform {

#ifdef SIGBUS
inline constexpr int cSignalBus = SIGBUS;
#else
/// Windows has no bus error; its crash filter reports a failed read of a mapped file (the
/// in-page error, what a bus error is on Linux) under Linux's number.
inline constexpr int cSignalBus = 7;
#endif

#ifdef _WIN32
/// The C runtime of Windows numbers SIGABRT 22 (6 there is an old alias); the fatal row of
/// an abort gives Linux's 6, so that the row reads the same on both systems.
inline constexpr int cSignalAbort = 6;
#else
inline constexpr int cSignalAbort = SIGABRT;
#endif

/// std::at_quick_exit where the C runtime has quick_exit; nothing where it has none (the
/// MSVCRT of MinGW-w64), as no program there can call it.
void AtQuickExit(void (*aHandler)()) noexcept;

} // namespace quillon::platform
