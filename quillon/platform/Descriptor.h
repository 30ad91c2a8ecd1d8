#pragma once

// The library's own descriptors (sockets, files, pipes) stay clear of 0, 1 and 2: in a
// program started with a standard stream closed, a descriptor opened there would take the
// stream's number, and the program's printf (or the console appender) would write into it.

namespace quillon::platform {

/// aFd when it is 3 or above; otherwise a duplicate of it at 3 or above, close-on-exec, and
/// aFd closed. -1 when aFd is -1, or when no duplicate can be made (errno tells why; aFd is
/// closed then too).
int AboveStandardStreams(int aFd) noexcept;

} // namespace quillon::platform
