#include "quillon/platform/Thread.h"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <csignal>
#include <utility>

#include "quillon/platform/Sleep.h"

namespace quillon::platform {

TThread::~TThread() {
    // Terminate would reach the derived class's hook after that part is gone.
    fTerminated.store(true, std::memory_order_release);
    WaitFor();
}

void TThread::Start() {
    if (fStarted.exchange(true)) {
        return;
    }
    try {
        fThread = std::thread([this] { Run(); });
    } catch (...) {
        fStarted.store(false); // the system refused the thread: there is no run to wait for
        throw;
    }
}

void TThread::Start(std::shared_ptr<TThread> aSelf) {
    if (fStarted.exchange(true)) {
        return;
    }
    try {
        fThread = std::thread([this, self = std::move(aSelf)]() mutable {
            Run();
            // May destroy this object, on its own thread: ~TThread then detaches.
            self.reset();
        });
    } catch (...) {
        fStarted.store(false); // the system refused the thread: there is no run to wait for
        throw;
    }
}

void TThread::Run() noexcept {
    if (!fName.empty()) {
        ::pthread_setname_np(::pthread_self(), fName.substr(0, 15).c_str());
    }
    try {
        Execute();
    } catch (...) {
        fFatalException = std::current_exception();
    }
    fFinished.SetEvent();
}

void TThread::WaitFor() {
    if (fThread.joinable()) {
        if (fThread.get_id() == std::this_thread::get_id()) {
            fThread.detach();
        } else {
            fThread.join();
        }
    }
}

bool TThread::WaitFor(std::uint32_t aTimeoutMs) {
    if (!fStarted.load()) {
        return true;
    }
    if (!SleepUnlessSet(aTimeoutMs, fFinished)) {
        return false;
    }
    WaitFor();
    return true;
}

void TThread::TerminateAndWait() {
    Terminate();
    WaitFor();
}

TAltSignalStack::TAltSignalStack() noexcept {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    const std::size_t size = std::max<std::size_t>(SIGSTKSZ, std::size_t{64} * 1024);
    void* memory =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return; // the thread goes on without one, as it would have
    }
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(memory, size);
        return;
    }
    fMemory = memory;
    fSize = size;
}

TAltSignalStack::~TAltSignalStack() {
    if (fMemory == nullptr) {
        return;
    }
    // Only while the stack is still ours: a handler running on it, or a program that put
    // another one in place meanwhile, keeps what it has.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || current.ss_sp != fMemory ||
        (current.ss_flags & SS_ONSTACK) != 0) {
        return;
    }
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    if (::sigaltstack(&off, nullptr) == 0) {
        ::munmap(fMemory, fSize);
    }
}

void CreateAnonymousThread(std::function<void()> aProc) {
    std::thread([proc = std::move(aProc)]() noexcept {
        try {
            proc();
        } catch (...) {
            // An anonymous thread has nobody to report to: its run just ends.
        }
    }).detach();
}

} // namespace quillon::platform
