#include "quillon/core/Termination.h"

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/CrashStack.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/core/lifetime/CrashRows.h"
#include "quillon/core/lifetime/WriterRegistry.h"
#include "quillon/core/lifetime/windows/ConsoleControl.h"

// After the library's headers, whose names some of its macros would replace.
#include <windows.h>

// The Windows side of the process's end. Console control events (Ctrl+C, Ctrl+Break, the
// console's close) come on a thread that the system starts for them, which drains and ends
// the process as the default handler would. Crashes come to the unhandled-exception filter
// on the crashing thread, and abort() through the C runtime's SIGABRT: both note the crash
// and wait while the handlers' own thread writes the fatal rows, then pass the crash on.

namespace quillon {

namespace {

/// The exit code of a process that an unhandled console control event ends.
constexpr DWORD cControlCExit = 0xC000013AUL; // STATUS_CONTROL_C_EXIT

using TCrtHandler = void (*)(int);

// Set before the handlers are installed and never changed after.
HANDLE gWake = nullptr; ///< an auto-reset event that wakes the handlers' thread
TWriterRegistry* gRegistry = nullptr;
LPTOP_LEVEL_EXCEPTION_FILTER gPreviousFilter = nullptr;
TCrtHandler gPreviousAbort = SIG_DFL;
/// The C runtime's signals that a fault raises, and the program's own handlers found there.
constexpr std::array<int, 3> cFaultSignals = {SIGSEGV, SIGILL, SIGFPE};
std::array<TCrtHandler, 3> gPreviousFault = {SIG_DFL, SIG_DFL, SIG_DFL};

std::atomic<bool> gInstalled{false};
std::atomic<DWORD> gDrainThread{0};
std::atomic<bool> gDraining{false}; ///< a control event is ending the process
std::mutex gInstallLock;

/// The row of an exception code: the signal that the same fault raises on Linux; what has
/// no such twin (a breakpoint, a heap found corrupt) is an abnormal end, as abort is.
int SignalOfException(DWORD aCode) noexcept {
    switch (aCode) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_STACK_OVERFLOW:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_GUARD_PAGE:
        return SIGSEGV;
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
        return platform::cSignalBus;
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
        return SIGFPE;
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        return SIGILL;
    default:
        return platform::cSignalAbort;
    }
}

/// On the crashing thread: notes the crash, wakes the handlers' thread and waits for the
/// rows. The handlers' thread cannot wait for itself.
void NoteCrashAndWait(int aSignal) noexcept {
    const DWORD thread = ::GetCurrentThreadId();
    if (thread == gDrainThread.load(std::memory_order_acquire)) {
        return;
    }
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    // 100 ns steps since 1601.
    const std::uint64_t steps =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32U) | now.dwLowDateTime;
    constexpr std::uint64_t cStepsTo1970 = 116444736000000000ULL;
    const std::uint64_t since1970 = steps > cStepsTo1970 ? steps - cStepsTo1970 : 0;
    if (detail::NoteCrash(aSignal, static_cast<std::int64_t>(since1970 / 10'000'000),
                          static_cast<std::int32_t>(since1970 % 10'000'000 * 100),
                          static_cast<std::uint32_t>(thread))) {
        ::SetEvent(gWake);
    }
    detail::AwaitCrashRows();
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* aInfo) {
    const DWORD code = aInfo != nullptr && aInfo->ExceptionRecord != nullptr
                           ? aInfo->ExceptionRecord->ExceptionCode
                           : 0;
    NoteCrashAndWait(SignalOfException(code));
    // The filter that was there before (the program's, or the C runtime's, which turns the
    // fault into its signals), then the system's end of a crash with its exception code.
    return gPreviousFilter != nullptr ? gPreviousFilter(aInfo) : EXCEPTION_CONTINUE_SEARCH;
}

/// Before a handler of the program's for SIGSEGV, SIGILL or SIGFPE: the C runtime's filter
/// of the program's frames calls these before any unhandled-exception filter.
void OnFaultSignal(int aSignal) {
    NoteCrashAndWait(aSignal);
    // The runtime has set the signal back to its default before calling this, as it would
    // have before calling the program's handler: a fault that comes again ends the process.
    for (std::size_t i = 0; i < cFaultSignals.size(); ++i) {
        if (cFaultSignals[i] == aSignal) {
            gPreviousFault[i](aSignal);
        }
    }
}

void OnAbortSignal(int aSignal) {
    NoteCrashAndWait(platform::cSignalAbort);
    // What was there before gets the signal: the program's own handler, or the default,
    // which ends the process with exit code 3 as abort does.
    std::signal(aSignal, gPreviousAbort);
    std::raise(aSignal);
}

/// True when the program handles the C runtime's signal of aEvent itself (signal(SIGINT)
/// for Ctrl+C, SIGBREAK for Ctrl+Break): the runtime's console handler then passes the
/// event to it. (SIG_GET would ask without changing anything, but Wine's runtime takes it
/// for a handler.)
bool ProgramHandles(DWORD aEvent) noexcept {
    const int signal = aEvent == CTRL_C_EVENT ? SIGINT : aEvent == CTRL_BREAK_EVENT ? SIGBREAK : 0;
    if (signal == 0) {
        return false;
    }
    const TCrtHandler current = std::signal(signal, SIG_DFL);
    std::signal(signal, current);
    return current != SIG_DFL && current != SIG_IGN && current != SIG_ERR;
}

BOOL WINAPI OnConsoleControl(DWORD aEvent) {
    if (aEvent != CTRL_C_EVENT && aEvent != CTRL_BREAK_EVENT && aEvent != CTRL_CLOSE_EVENT) {
        return FALSE;
    }
    TWriterRegistry& registry = *gRegistry;
    if (gDraining.load()) {
        return TRUE; // an event before it is ending the process
    }
    if (ProgramHandles(aEvent)) {
        // The program handles the event itself and may well go on: its writers must stay
        // usable, so what they hold is written without releasing them.
        registry.FlushAll(
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(TLoggerThread::TAppenderAdapter::StallTimeoutMs.load()));
        return FALSE;
    }
    bool none = false;
    if (!gDraining.compare_exchange_strong(none, true)) {
        return TRUE;
    }
    registry.SetSignalUnderway(true);
    registry.DrainAll(TDrainCause::Signal);
    // What the default handler does: the exit code of an unhandled Ctrl+C, for every event.
    // The signal stays underway, so that an exit on another thread meanwhile waits for this
    // end instead of giving the process another code (ExitProcess runs no atexit handler).
    ::ExitProcess(cControlCExit);
}

void DrainThread() noexcept {
    gDrainThread.store(::GetCurrentThreadId(), std::memory_order_release);
    for (;;) {
        if (::WaitForSingleObject(gWake, INFINITE) != WAIT_OBJECT_0) {
            return;
        }
        detail::WriteNotedCrashRows();
    }
}

} // namespace

void InstallTerminationHandlers(const TTerminationOptions& aOptions) {
    std::lock_guard<std::mutex> lock(gInstallLock);
    if (aOptions.CrashSignals) {
        detail::InstallCrashStack();
    }
    if (gInstalled.load()) {
        return;
    }
    gRegistry = &TWriterRegistry::Instance();
    gWake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (gWake == nullptr) {
        throw EQuillon("InstallTerminationHandlers: no event for the handlers' thread");
    }
    detail::SetFatalWait(aOptions.FatalSignalWait);
    try {
        std::thread(&DrainThread).detach();
    } catch (...) {
        ::CloseHandle(gWake);
        gWake = nullptr;
        throw EQuillon("InstallTerminationHandlers: the handlers' thread could not be started");
    }
    if (aOptions.TerminationSignals) {
        ::SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
    }
    if (aOptions.CrashSignals) {
        gPreviousFilter = ::SetUnhandledExceptionFilter(&OnUnhandledException);
        const TCrtHandler previous = std::signal(SIGABRT, &OnAbortSignal);
        if (previous == SIG_IGN || previous == SIG_ERR) {
            std::signal(SIGABRT, previous); // the program ignores it: it stays ignored
        } else {
            gPreviousAbort = previous;
        }
        for (std::size_t i = 0; i < cFaultSignals.size(); ++i) {
            // Only in front of a handler of the program's: without one, the fault reaches
            // the filter, and the process ends with its exception code.
            const TCrtHandler current = std::signal(cFaultSignals[i], SIG_DFL);
            if (current != SIG_DFL && current != SIG_IGN && current != SIG_ERR) {
                gPreviousFault[i] = current;
                std::signal(cFaultSignals[i], &OnFaultSignal);
            } else {
                std::signal(cFaultSignals[i], current);
            }
        }
        detail::gCrashStacksWanted.store(true, std::memory_order_release);
        detail::SlowDownRings(); // each logging thread takes its stack at its next row
    }
    gInstalled.store(true);
}

bool TerminationHandlersInstalled() noexcept {
    return gInstalled.load();
}

namespace detail {

std::atomic<bool> gCrashStacksWanted{false};
constinit thread_local bool tCrashStackReady = false;

void InstallCrashStack() noexcept {
    // A stack overflow leaves the filter only the guard page; this keeps room for it.
    ULONG reserve = 64 * 1024;
    ::SetThreadStackGuarantee(&reserve);
    tCrashStackReady = true;
}

void DeliverConsoleControl(unsigned long aEvent) {
    BOOL handled = FALSE;
    std::thread([&] { handled = OnConsoleControl(aEvent); }).join();
    if (handled != FALSE) {
        return;
    }
    // The next handlers: the C runtime's, which raises the program's signal, or the default.
    if (ProgramHandles(aEvent)) {
        std::raise(aEvent == CTRL_C_EVENT ? SIGINT : SIGBREAK);
        return;
    }
    ::ExitProcess(cControlCExit);
}

} // namespace detail

} // namespace quillon
