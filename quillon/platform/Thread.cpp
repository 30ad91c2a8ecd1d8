#include "quillon/platform/Thread.h"

#include <pthread.h>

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
