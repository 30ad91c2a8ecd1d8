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
//
// On Windows the termination signals are the console's control events: Ctrl+C, Ctrl+Break
// and the console's close (SetConsoleCtrlHandler). Every live writer is released, then the
// process ends as an unhandled event ends it (exit code STATUS_CONTROL_C_EXIT, 0xC000013A).
// A program that handles SIGINT or SIGBREAK through signal() gets the event after a flush;
// a console handler of its own registered after this call runs first, and one that returns
// TRUE keeps the process and its writers as they were. The crashes are the exceptions that
// reach the unhandled-exception filter (an access violation, a stack overflow, a division
// by zero, an illegal instruction: rows of SIGSEGV, SIGFPE, SIGILL; other codes SIGABRT's)
// and abort() (std::terminate's end) through SIGABRT: the same row and wait, then the
// filter or handler that was there before, and the process ends with its exception code
// (abort: exit code 3). A handler of the program's for SIGSEGV, SIGILL or SIGFPE, which
// the C runtime calls before any filter, runs after the rows too. A logging thread keeps
// room on its stack for the filter (SetThreadStackGuarantee) in place of an alternate stack.

#include <chrono>

#include "quillon/export.h"

namespace quillon {

/// Which signals InstallTerminationHandlers handles, and how long a crash waits.
struct TTerminationOptions {
    /// SIGTERM, SIGINT, SIGHUP, SIGQUIT (Windows: Ctrl+C, Ctrl+Break, the console's close)
    bool TerminationSignals = true;
    /// SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT (Windows: unhandled exceptions and abort)
    bool CrashSignals = true;
    /// How long a crashing thread waits for the rows to be written.
    std::chrono::milliseconds FatalSignalWait{2000};
};

/// Installs the handlers (once per process; later calls change nothing) and an alternate
/// signal stack for the calling thread when it has none. Raises EQuillon when the handlers'
/// thread or pipe (Windows: event) cannot be made.
QUILLON_API void InstallTerminationHandlers(const TTerminationOptions& aOptions = {});

/// True once InstallTerminationHandlers has succeeded.
QUILLON_API bool TerminationHandlersInstalled() noexcept;

} // namespace quillon
