#pragma once

// The library's own descriptors (sockets, files, pipes) stay clear of 0, 1 and 2: in a
// program started with a standard stream closed, a descriptor opened there would take the
// stream's number, and the program's printf (or the console appender) would write into it.

namespace quillon::platform {

/// aFd when it is 3 or above; otherwise a duplicate of it at 3 or above, close-on-exec, and
/// aFd closed. -1 when aFd is -1, or when no duplicate can be made (errno tells why; aFd is
/// closed then too).
int AboveStandardStreams(int aFd) noexcept;

/// Once per process: each standard stream (0, 1, 2) that is closed gets /dev/null, so that
/// no descriptor opened later, by the library or the program, takes its number even for the
/// moment before AboveStandardStreams moves it. Called before the library opens anything.
void ReserveStandardStreams() noexcept;

/// Whether aFd (0 to 2) still holds the /dev/null that ReserveStandardStreams put there: to
/// the console appender that stream stays closed. False once the program put something else
/// on that number.
bool IsStandardStreamPlaceholder(int aFd) noexcept;

} // namespace quillon::platform
