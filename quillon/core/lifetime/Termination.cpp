#include "quillon/core/Termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/CrashStack.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/core/lifetime/CrashRows.h"
#include "quillon/core/lifetime/WriterRegistry.h"
#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Thread.h"
#include "quillon/platform/ThreadStart.h"

namespace quillon {

namespace {

constexpr std::array<int, 4> cTerminationSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};

// Everything the handlers read is set before they are installed and never changes after;
// everything they write is a lock-free atomic.
struct sigaction gPrevious[NSIG];
int gWakeRead = -1;
int gWakeWrite = -1;
pid_t gPid = 0;
TWriterRegistry* gRegistry = nullptr;

std::atomic<bool> gInstalled{false};
std::atomic<int> gTermination{0}; ///< the termination signal being handled
std::atomic<pid_t> gDrainThread{0};
std::mutex gInstallLock;

pid_t CurrentTid() noexcept {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

void Wake(int aSignal) noexcept {
    const auto byte = static_cast<unsigned char>(aSignal);
    ssize_t written;
    do {
        written = ::write(gWakeWrite, &byte, 1);
    } while (written < 0 && errno == EINTR);
}

bool IsProgramHandler(const struct sigaction& aAction) noexcept {
    if ((aAction.sa_flags & SA_SIGINFO) != 0) {
        return aAction.sa_sigaction != nullptr;
    }
    return aAction.sa_handler != SIG_DFL && aAction.sa_handler != SIG_IGN;
}

void OnTerminationSignal(int aSignal) {
    const int savedErrno = errno;
    if (::getpid() != gPid) {
        // A forked child has no thread to drain for it: the signal does what it did before.
        ::sigaction(aSignal, &gPrevious[aSignal], nullptr);
        ::raise(aSignal);
    } else {
        int none = 0;
        if (gTermination.compare_exchange_strong(none, aSignal)) {
            gRegistry->SetSignalUnderway(true);
            Wake(aSignal);
        }
    }
    errno = savedErrno;
}

void OnCrashSignal(int aSignal, siginfo_t* aInfo, void* /*aContext*/) {
    const int savedErrno = errno;
    const pid_t tid = CurrentTid();
    // The drain thread cannot wait for itself, nor can a forked child's thread.
    if (::getpid() == gPid && tid != gDrainThread.load(std::memory_order_acquire)) {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        if (detail::NoteCrash(aSignal, now.tv_sec, static_cast<std::int32_t>(now.tv_nsec),
                              static_cast<std::uint32_t>(tid))) {
            Wake(aSignal);
        }
        detail::AwaitCrashRows();
    }
    ::sigaction(aSignal, &gPrevious[aSignal], nullptr);
    // A fault of an instruction comes again when the handler returns, now to the previous
    // disposition with its own details; a signal that was sent is sent again.
    if (aInfo == nullptr || aInfo->si_code <= 0) {
        ::raise(aSignal);
    }
    errno = savedErrno;
}

/// Lets aSignal reach this thread (which blocks every signal) and raises it.
void RaiseHere(int aSignal) {
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, aSignal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(aSignal);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
}

void HandleTermination(int aSignal) {
    TWriterRegistry& registry = *gRegistry;
    const struct sigaction previous = gPrevious[aSignal];
    if (IsProgramHandler(previous)) {
        // The program handles the signal itself and may well go on: its writers must stay
        // usable, so what they hold is written without releasing them.
        registry.FlushAll(
            std::chrono::steady_clock::now() +
            std::chrono::milliseconds(TLoggerThread::TAppenderAdapter::StallTimeoutMs.load()));
        registry.SetSignalUnderway(false);
        struct sigaction ours {};
        ::sigaction(aSignal, &previous, &ours);
        gTermination.store(0);
        RaiseHere(aSignal);
        ::sigaction(aSignal, &ours, nullptr);
        return;
    }
    registry.DrainAll(TDrainCause::Signal);
    ::sigaction(aSignal, &previous, nullptr);
    RaiseHere(aSignal); // ends the process
    registry.SetSignalUnderway(false);
    gTermination.store(0);
}

void DrainThread() noexcept {
    gDrainThread.store(CurrentTid(), std::memory_order_release);
    for (;;) {
        unsigned char byte = 0;
        const ssize_t got = ::read(gWakeRead, &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        if (detail::WriteNotedCrashRows()) {
            continue;
        }
        const int termination = gTermination.load();
        if (termination != 0) {
            try {
                HandleTermination(termination);
            } catch (...) {
                // Nothing of it raises; the thread serves the next signal all the same.
            }
        }
    }
}

/// The calling thread handles crashes on a stack of its own, so that a stack overflow can
/// still be reported; a thread that already has one keeps it.
void EnsureAlternateStack() noexcept {
    platform::TAltSignalStack stack;
    stack.Keep(); // the installing thread handles crashes until the process ends
}

void InstallHandler(int aSignal, void (*aHandler)(int)) noexcept {
    struct sigaction previous {};
    ::sigaction(aSignal, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
        return; // the program ignores it: it stays ignored
    }
    gPrevious[aSignal] = previous;
    struct sigaction action {};
    action.sa_handler = aHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(aSignal, &action, nullptr);
}

void InstallCrashHandler(int aSignal) noexcept {
    struct sigaction previous {};
    ::sigaction(aSignal, nullptr, &previous);
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) {
        return;
    }
    gPrevious[aSignal] = previous;
    struct sigaction action {};
    action.sa_sigaction = &OnCrashSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : cTerminationSignals) {
        sigaddset(&action.sa_mask, signal);
    }
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    ::sigaction(aSignal, &action, nullptr);
}

} // namespace

void InstallTerminationHandlers(const TTerminationOptions& aOptions) {
    std::lock_guard<std::mutex> lock(gInstallLock);
    if (aOptions.CrashSignals) {
        EnsureAlternateStack();
    }
    if (gInstalled.load()) {
        return;
    }
    gRegistry = &TWriterRegistry::Instance();
    platform::ReserveStandardStreams();
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw EQuillon("InstallTerminationHandlers: no pipe for the handlers' thread");
    }
    // Never a closed standard stream's number: the program's printf would wake the thread.
    fds[0] = platform::AboveStandardStreams(fds[0]);
    fds[1] = platform::AboveStandardStreams(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        ::close(std::max(fds[0], fds[1]));
        throw EQuillon("InstallTerminationHandlers: no pipe for the handlers' thread");
    }
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gWakeRead = fds[0];
    gWakeWrite = fds[1];
    gPid = ::getpid();
    detail::SetFatalWait(aOptions.FatalSignalWait);

    // The thread blocks every signal, so that none of the program's lands on it.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread(&DrainThread).detach();
    } catch (...) {
        ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ::close(fds[0]);
        ::close(fds[1]);
        throw EQuillon("InstallTerminationHandlers: the handlers' thread could not be started");
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (aOptions.TerminationSignals) {
        for (int signal : cTerminationSignals) {
            InstallHandler(signal, &OnTerminationSignal);
        }
    }
    if (aOptions.CrashSignals) {
        for (int signal : cFatalSignals) {
            InstallCrashHandler(signal);
        }
        detail::gCrashStacksWanted.store(true, std::memory_order_release);
        // Threads started from now on take theirs before they run; those running already,
        // at their next row.
        platform::SetThreadPrologue(&detail::InstallCrashStack);
        detail::SlowDownRings();
    }
    gInstalled.store(true);
}

namespace detail {

std::atomic<bool> gCrashStacksWanted{false};
constinit thread_local bool tCrashStackReady = false;

void InstallCrashStack() noexcept {
    // Made on the thread's first row after the handlers came, freed at the thread's end.
    thread_local const platform::TAltSignalStack stack;
    tCrashStackReady = true;
}

} // namespace detail

bool TerminationHandlersInstalled() noexcept {
    return gInstalled.load();
}

} // namespace quillon
