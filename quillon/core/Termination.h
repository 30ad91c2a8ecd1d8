#pragma once

// Opt-in handlers that keep the rows of a process ended by a signal.
//
//   int main() {
//       quillon::InstallTerminationHandlers();
//       auto log = quillon::BuildLogWriter({appender});
//       ...
//   }
//
// SIGTERM, SIGINT, SIGHUP, SIGQUIT: every live writer is released as at exit (each running
// appender writes what is queued), then the signal ends the process as it would have: the
// disposition that was there before is restored and the signal raised again. Threads that
// log after the drain wait for that end. When the program had a handler of its own for the
// signal, the writers are flushed instead (they stay usable) and that handler then runs.
//
// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT: on an alternate signal stack, one Error row
// "Fatal signal N (NAME)" (tag "QUILLON") is put on every live writer (tried again while
// the main queue is full), what is queued is written for at most FatalSignalWait, then the
// previous disposition (the program's own handler, or the default with its core dump) gets
// the signal. Every thread that logs gets an alternate stack with its first row (freed at
// its end), so that a stack overflow on any of them is reported too.
//
// The handlers take no lock and do not allocate: they note the signal and wake a thread of
// their own, which does the work. Nothing is installed unless this is called; a signal that
// the program ignores stays ignored.

#include <chrono>

#include "quillon/export.h"

namespace quillon {

/// Which signals InstallTerminationHandlers handles, and how long a crash waits.
struct TTerminationOptions {
    bool TerminationSignals = true; ///< SIGTERM, SIGINT, SIGHUP, SIGQUIT
    bool CrashSignals = true;       ///< SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
    /// How long a crashing thread waits for the rows to be written.
    std::chrono::milliseconds FatalSignalWait{2000};
};

/// Installs the handlers (once per process; later calls change nothing) and an alternate
/// signal stack for the calling thread when it has none. Raises EQuillon when the handlers'
/// thread or pipe cannot be made.
QUILLON_API void InstallTerminationHandlers(const TTerminationOptions& aOptions = {});

/// True once InstallTerminationHandlers has succeeded.
QUILLON_API bool TerminationHandlersInstalled() noexcept;

} // namespace quillon
