#pragma once

// The test seam for time. Every test that shortens the design's pauses or time-outs goes
// through these two objects; neither keeps state outside itself.
//
// FakeTime replaces the process's time (quillon/platform/Clock.h) for its lifetime and puts
// back what was installed before:
// - every sleep (platform::Sleep, SleepUnlessSet) is recorded and only yields, or, after
//   RunSleepsAtFraction(n), lasts 1/n of the requested time;
// - with Clock::Fake, platform::Now() and platform::MonotonicNow() read a fake clock that
//   starts at the real time, advances by every requested sleep (of any thread) and by
//   Advance(), and stands still otherwise. With Clock::Real (the default) both clocks stay
//   real, so only the pauses are shortened;
// - OnSleep and OnFirstPause run an action inside a pause: a fault injected at an exact
//   point of the code under test.
//
// ProcessSettings saves the process-wide settings that tests change (the queue sizes, the
// stall and stuck time-outs, the installed time source) and restores them to what they were.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LoggerThread.h"
#include "quillon/platform/Clock.h"

namespace quillon::test {

class FakeTime {
public:
    enum class Clock { Real, Fake };

    explicit FakeTime(Clock aClock = Clock::Real)
        : fState(std::make_shared<TState>(aClock)), fPrevious(platform::SetTimeSource(fState)) {}
    ~FakeTime() {
        platform::SetTimeSource(std::move(fPrevious));
        // A thread that still holds the source (one left behind in a call) may sleep on it
        // later; it must not run this test's actions any more.
        std::lock_guard<std::mutex> lock(fState->Mutex);
        fState->Hook = nullptr;
        fState->FirstPause = {};
    }
    FakeTime(const FakeTime&) = delete;
    FakeTime& operator=(const FakeTime&) = delete;

    /// From now on every sleep lasts aDivisor times less than requested (sleeps shorter
    /// than aDivisor milliseconds only yield); 0, the default, only yields.
    void RunSleepsAtFraction(std::uint32_t aDivisor) {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        fState->Divisor = aDivisor;
    }
    /// Runs aAction(milliseconds) inside every sleep from now on, outside the fake's lock.
    void OnSleep(std::function<void(std::uint32_t)> aAction) {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        fState->Hook = std::move(aAction);
    }
    /// Matches a pause of any length in OnFirstPause.
    static constexpr std::uint32_t AnyPause = 0xFFFFFFFFu;
    /// Runs aAction once, inside the first sleep of aMilliseconds (or of any length)
    /// requested from now on.
    void OnFirstPause(std::uint32_t aMilliseconds, std::function<void()> aAction) {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        fState->FirstPause = {aMilliseconds, std::move(aAction)};
    }
    /// Moves the fake clock forward (Clock::Fake).
    void Advance(std::chrono::milliseconds aBy) {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        fState->Offset += aBy;
    }

    /// Every requested duration, in the order requested.
    std::vector<std::uint32_t> Taken() const {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        return fState->Durations;
    }
    std::size_t Count(std::uint32_t aMilliseconds) const {
        const auto all = Taken();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), aMilliseconds));
    }
    /// How far the fake clock has moved since the start (sleeps plus Advance).
    std::chrono::milliseconds Elapsed() const {
        std::lock_guard<std::mutex> lock(fState->Mutex);
        return fState->Offset;
    }

private:
    struct TFirstPause {
        std::uint32_t Milliseconds = 0;
        std::function<void()> Action;
    };
    struct TState : platform::ITimeSource {
        explicit TState(Clock aClock)
            : FakeClock(aClock == Clock::Fake), StartWall(platform::RealNow()),
              StartMonotonic(platform::TMonotonicClock::now()) {}

        void Sleep(std::uint32_t aMilliseconds) override {
            std::function<void(std::uint32_t)> hook;
            std::function<void()> first;
            std::uint32_t divisor = 0;
            {
                std::lock_guard<std::mutex> lock(Mutex);
                Durations.push_back(aMilliseconds);
                Offset += std::chrono::milliseconds(aMilliseconds);
                hook = Hook;
                if (FirstPause.Action && (FirstPause.Milliseconds == aMilliseconds ||
                                          FirstPause.Milliseconds == AnyPause)) {
                    first = std::move(FirstPause.Action);
                    FirstPause.Action = nullptr;
                }
                divisor = Divisor;
            }
            if (first) {
                first();
            }
            if (hook) {
                hook(aMilliseconds);
            }
            if (divisor != 0 && aMilliseconds >= divisor) {
                std::this_thread::sleep_for(std::chrono::milliseconds(aMilliseconds / divisor));
            } else {
                std::this_thread::yield();
            }
        }
        platform::TDateTime Now() override {
            if (!FakeClock) {
                return platform::RealNow();
            }
            std::lock_guard<std::mutex> lock(Mutex);
            return StartWall + static_cast<double>(Offset.count()) / 86'400'000.0;
        }
        platform::TMonotonicClock::time_point MonotonicNow() override {
            if (!FakeClock) {
                return platform::TMonotonicClock::now();
            }
            std::lock_guard<std::mutex> lock(Mutex);
            return StartMonotonic + Offset;
        }

        const bool FakeClock;
        const platform::TDateTime StartWall;
        const platform::TMonotonicClock::time_point StartMonotonic;
        std::mutex Mutex; // guards everything below
        std::vector<std::uint32_t> Durations;
        std::chrono::milliseconds Offset{0};
        std::uint32_t Divisor = 0;
        std::function<void(std::uint32_t)> Hook;
        TFirstPause FirstPause;
    };

    std::shared_ptr<TState> fState;
    std::shared_ptr<platform::ITimeSource> fPrevious;
};

/// Saves the process-wide settings that tests change and restores them, whatever the test
/// did, to the values they had when it was made.
class ProcessSettings {
public:
    ProcessSettings()
        : fMainQueueSize(DefaultQuillonMainQueueSize.load()),
          fAppenderQueueSize(DefaultQuillonAppenderQueueSize.load()),
          fStallTimeoutMs(TLoggerThread::TAppenderAdapter::StallTimeoutMs.load()),
          fStuckAfterMs(TLoggerThread::TAppenderAdapter::StuckAfterMs.load()),
          fTimeSource(platform::InstalledTimeSource()) {}
    ~ProcessSettings() {
        DefaultQuillonMainQueueSize = fMainQueueSize;
        DefaultQuillonAppenderQueueSize = fAppenderQueueSize;
        TLoggerThread::TAppenderAdapter::StallTimeoutMs = fStallTimeoutMs;
        TLoggerThread::TAppenderAdapter::StuckAfterMs = fStuckAfterMs;
        platform::SetTimeSource(std::move(fTimeSource));
    }
    ProcessSettings(const ProcessSettings&) = delete;
    ProcessSettings& operator=(const ProcessSettings&) = delete;

    ProcessSettings& MainQueueSize(std::uint32_t aSize) {
        DefaultQuillonMainQueueSize = aSize;
        return *this;
    }
    ProcessSettings& AppenderQueueSize(std::uint32_t aSize) {
        DefaultQuillonAppenderQueueSize = aSize;
        return *this;
    }
    ProcessSettings& StallTimeout(std::chrono::milliseconds aTimeout) {
        TLoggerThread::TAppenderAdapter::StallTimeoutMs =
            static_cast<std::uint32_t>(aTimeout.count());
        return *this;
    }

    /// How long a worker with a full queue may take nothing before its copies are refused.
    ProcessSettings& StuckAfter(std::chrono::milliseconds aTimeout) {
        TLoggerThread::TAppenderAdapter::StuckAfterMs =
            static_cast<std::uint32_t>(aTimeout.count());
        return *this;
    }

private:
    std::uint32_t fMainQueueSize;
    std::uint32_t fAppenderQueueSize;
    std::uint32_t fStallTimeoutMs;
    std::uint32_t fStuckAfterMs;
    std::shared_ptr<platform::ITimeSource> fTimeSource;
};

} // namespace quillon::test
