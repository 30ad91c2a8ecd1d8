#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quillon/platform/Event.h"

namespace quillon::platform {

/// A thread whose body is the virtual Execute. It is created without running; the derived
/// class calls Start once it is fully constructed, and must call TerminateAndWait in its own
/// destructor, before its members go away. An exception escaping Execute ends that thread
/// only and is kept in FatalException.
class TThread {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;
    /// Requests termination and waits for the run to end.
    virtual ~TThread();

    /// The name the system shows for the thread (at most 15 characters are kept); set it
    /// before Start.
    void SetName(std::string aName) { fName = std::move(aName); }

    /// Begins the run. Has no effect when the run has already begun.
    void Start();
    /// Begins the run with the run itself holding aSelf (this object) until it ends, so that
    /// the owner may let go of a thread that is still running.
    void Start(std::shared_ptr<TThread> aSelf);
    /// Sets the terminate request that Execute polls, then lets the body know through
    /// TerminateRequested (a body that waits without a time limit wakes itself there).
    void Terminate() noexcept {
        fTerminated.store(true, std::memory_order_release);
        TerminateRequested();
    }
    bool Terminated() const noexcept { return fTerminated.load(std::memory_order_acquire); }
    /// Waits until the run has ended (returns at once when it never began).
    void WaitFor();
    /// Waits at most aTimeoutMs (through the replaceable sleep) for the end of the run; true
    /// when it has ended.
    bool WaitFor(std::uint32_t aTimeoutMs);
    /// Terminate, then WaitFor.
    void TerminateAndWait();
    std::exception_ptr FatalException() const noexcept { return fFatalException; }

protected:
    virtual void Execute() = 0;
    /// Called by Terminate, on the terminating thread. Not called from ~TThread, so a
    /// derived class whose body waits must terminate it in its own destructor.
    virtual void TerminateRequested() noexcept {}

private:
    void Run() noexcept;

    std::thread fThread;
    std::string fName;
    std::atomic<bool> fTerminated{false};
    std::atomic<bool> fStarted{false};
    TEvent fFinished;
    std::exception_ptr fFatalException;
};

/// An alternate signal stack for the calling thread while the object lives, so that a
/// handler can still run when the thread's own stack is used up. A thread that already has
/// one (its own, or a sanitizer's) keeps it and this object does nothing. Lives and dies on
/// the same thread.
class TAltSignalStack {
public:
    TAltSignalStack() noexcept;
    ~TAltSignalStack();
    TAltSignalStack(const TAltSignalStack&) = delete;
    TAltSignalStack& operator=(const TAltSignalStack&) = delete;

    /// Leaves the stack installed for the rest of the process: the destructor then does
    /// nothing (for a thread that must keep handling crashes until the very end).
    void Keep() noexcept { fMemory = nullptr; }

private:
    void* fMemory = nullptr;
    std::size_t fSize = 0;
};

/// Runs aProc once on a new thread that nobody joins; the thread frees itself at its end.
/// An exception escaping aProc ends that thread only.
void CreateAnonymousThread(std::function<void()> aProc);

} // namespace quillon::platform
