#pragma once

// A prologue for every thread the process starts from now on (POSIX): the library wraps
// pthread_create, so that a program's thread that never calls into it still gets what a
// crash on it needs, an alternate signal stack above all.
//
// Where the wrapper is in force: with the static library, where it is part of the program
// (linked in with SetThreadPrologue's caller) and so comes first for every caller,
// sanitizers included (their interceptors still run after it); with the shared library,
// which precedes the C library among the program's needed libraries, except under a
// sanitizer whose runtime is a shared library loaded first (GCC's), whose pthread_create is
// then found first. A fully static executable has no next definition to forward to.
// Threads started before SetThreadPrologue, or through clone, are left as they are.

namespace quillon::platform {

/// From now on every thread started through pthread_create runs aPrologue first, on
/// itself, before its start routine. Set once (later calls change nothing); never cleared.
/// aPrologue may not raise and should not block.
void SetThreadPrologue(void (*aPrologue)() noexcept) noexcept;

} // namespace quillon::platform
