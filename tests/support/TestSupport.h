#pragma once

// Shared test helpers: a recording appender, a gate, polling; the time seam is in FakeTime.h.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/runtime/DateTime.h"
#include "support/FakeTime.h"

namespace quillon::test {

/// A gate that blocks callers of Pass until Open.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(fMutex);
        fOpen = true;
        fCondition.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(fMutex);
        ++fWaiting;
        fCondition.notify_all();
        fCondition.wait(lock, [this] { return fOpen; });
    }
    /// Waits until someone is blocked in Pass.
    void AwaitWaiter() {
        std::unique_lock<std::mutex> lock(fMutex);
        fCondition.wait(lock, [this] { return fWaiting > 0 || fOpen; });
    }

private:
    std::mutex fMutex;
    std::condition_variable fCondition;
    bool fOpen = false;
    int fWaiting = 0;
};

/// An appender that records what it is asked to do, with switchable failures.
class RecordingAppender : public ILogAppender {
public:
    struct Written {
        TLogType Type;
        std::string Message;
        std::string Tag;
        std::uint32_t ThreadID;
    };

    // Behaviour, set before the appender is handed to a worker.
    int SetupFailures = 0;        ///< number of Setup calls that raise (-1: all)
    std::vector<int> FailWriteAt; ///< 1-based WriteLog calls that raise
    int RestartAnswer = 0;        ///< 0: false, 1: true, -1: raise
    bool AgedErrors = false;      ///< last-error time reads as 10 s old (no 5 s wait)
    Gate* WriteGate = nullptr;    ///< WriteLog waits at this gate
    std::atomic<bool> ThrowFromLevel{false};

    void Setup() override {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fSetupCalls;
        if (SetupFailures < 0 || fSetupCalls <= SetupFailures) {
            throw std::runtime_error("setup failed");
        }
    }
    void WriteLog(const TLogItem& aLogItem) override {
        if (WriteGate) {
            WriteGate->Pass();
        }
        std::lock_guard<std::mutex> lock(fMutex);
        ++fWriteCalls;
        if (std::find(FailWriteAt.begin(), FailWriteAt.end(), fWriteCalls) != FailWriteAt.end()) {
            throw std::runtime_error("write failed");
        }
        fWritten.push_back(
            {aLogItem.LogType(), aLogItem.LogMessage(), aLogItem.LogTag(), aLogItem.ThreadID()});
        ++fChanges;
        fCondition.notify_all();
    }
    void TearDown() override {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fTearDownCalls;
        fWrittenAtTearDown = fWritten.size();
        ++fChanges;
        fCondition.notify_all();
    }
    void SetLogLevel(TLogType Value) override { fLevel.store(Value); }
    TLogType GetLogLevel() const override {
        if (ThrowFromLevel.load()) {
            throw std::runtime_error("level failed");
        }
        return fLevel.load();
    }
    void TryToRestart(bool& Restarted) override {
        std::lock_guard<std::mutex> lock(fMutex);
        ++fRestartCalls;
        fRestartSeenFalse = fRestartSeenFalse && !Restarted;
        if (RestartAnswer < 0) {
            throw std::runtime_error("restart failed");
        }
        Restarted = RestartAnswer == 1;
    }
    void SetLastErrorTimeStamp(TDateTime Value) override {
        std::lock_guard<std::mutex> lock(fMutex);
        fLastError = Value;
        fLastErrorHistory.push_back(Value);
    }
    TDateTime GetLastErrorTimeStamp() const override {
        std::lock_guard<std::mutex> lock(fMutex);
        if (AgedErrors && fLastError != 0) {
            return fLastError - 10.0 / 86400.0;
        }
        return fLastError;
    }

    template <class F>
    auto Locked(F f) const {
        std::lock_guard<std::mutex> lock(fMutex);
        return f();
    }

    // Observations.
    int SetupCalls() const {
        return Locked([&] { return fSetupCalls; });
    }
    int WriteCalls() const {
        return Locked([&] { return fWriteCalls; });
    }
    int TearDownCalls() const {
        return Locked([&] { return fTearDownCalls; });
    }
    int RestartCalls() const {
        return Locked([&] { return fRestartCalls; });
    }
    bool RestartAlwaysSawFalse() const {
        return Locked([&] { return fRestartSeenFalse; });
    }
    std::size_t WrittenAtTearDown() const {
        return Locked([&] { return fWrittenAtTearDown; });
    }
    std::vector<Written> WrittenItems() const {
        return Locked([&] { return fWritten; });
    }
    std::vector<std::string> Messages() const {
        std::vector<std::string> result;
        for (const auto& w : WrittenItems()) {
            result.push_back(w.Message);
        }
        return result;
    }
    std::vector<TDateTime> LastErrorHistory() const {
        return Locked([&] { return fLastErrorHistory; });
    }
    /// Waits (up to 20 s) until aPredicate holds for this appender.
    template <class P>
    bool WaitUntil(P aPredicate) const {
        // The predicate runs without the lock (it reads through the locked accessors), so a
        // change made meanwhile is told by the change count, not by a notification that
        // nobody was waiting for.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::unique_lock<std::mutex> lock(fMutex);
        for (;;) {
            const std::uint64_t seen = fChanges;
            lock.unlock();
            const bool done = aPredicate();
            lock.lock();
            if (done) {
                return true;
            }
            if (!fCondition.wait_until(lock, deadline, [&] { return fChanges != seen; })) {
                return false;
            }
        }
    }

private:
    mutable std::mutex fMutex;
    mutable std::condition_variable fCondition;
    std::uint64_t fChanges = 0; ///< writes and tear-downs, under fMutex
    std::atomic<TLogType> fLevel{TLogType::Debug};
    int fSetupCalls = 0;
    int fWriteCalls = 0;
    int fTearDownCalls = 0;
    int fRestartCalls = 0;
    bool fRestartSeenFalse = true;
    std::size_t fWrittenAtTearDown = 0;
    TDateTime fLastError = 0;
    std::vector<TDateTime> fLastErrorHistory;
    std::vector<Written> fWritten;
};

/// Polls aPredicate for up to 20 s; for states that no condition variable announces.
template <class P>
bool Eventually(P aPredicate) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!aPredicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace quillon::test
