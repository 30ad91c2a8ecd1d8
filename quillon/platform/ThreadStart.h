#pragma once

// A prologue for every thread the process starts from now on (POSIX): the library wraps
// pthread_create, so that a program's thread that never calls into it still gets what a
// crash on it needs, an alternate signal stack above all.
//
// Where the wrapper is in force: the static library, where it is part of the program and
// so comes first for every caller, sanitizers included (their interceptors still run after
// it); the shared library when it comes before the C library in the lookup order (any
// program linked against it, as it then precedes libc among the needed libraries), but
// not under a sanitizer whose runtime is a library loaded first (GCC's), whose
// pthread_create is found before it. Threads started before SetThreadPrologue, or through
// clone or a pthread_create looked up by version, are left as they are.

namespace quillon::platform {

/// From now on every thread started through pthread_create runs aPrologue first, on
/// itself, before its start routine. Set once (later calls change nothing); never cleared.
/// aPrologue may not raise and should not block.
void SetThreadPrologue(void (*aPrologue)() noexcept) noexcept;

} // namespace quillon::platform
