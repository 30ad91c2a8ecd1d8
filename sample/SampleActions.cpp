/*
 * Writes fixed sets of log messages for six numbered actions and turns a text such as "1,5" into
 * the numbers that PressButton accepts. Each message passes through WithLog, which fetches the
 * writer anew and does nothing when there is none. Button 5 is the only action that leaves work
 * running after it returns. Its threads share one mutex-guarded count, raised before each thread
 * is created and lowered as it ends, and the wait at the bottom sleeps until that count is zero.
 */
#include "sample/SampleActions.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>

#include "quillon/platform/Process.h"
#include "quillon/platform/Thread.h"
#include "quillon/runtime/DateTime.h"
#include "quillon/runtime/Format.h"
#include "sample/QuillonConfig.h"

namespace quillon::sample {

namespace {

/// Runs aCall on the writer when there is one; reports whether there was.
template <class F>
bool WithLog(F aCall) {
    // The shared_ptr lives until aCall returns, so the writer can't be destroyed in the middle of
    // a call even if its other owners let go.
    if (std::shared_ptr<ILogWriter> log = Log()) {
        aCall(*log);
        return true;
    }
    return false;
}

// The count of running Button5 threads. Never destroyed: a thread may end while the
// process exits.
struct TThreadCount {
    std::mutex Mutex;
    std::condition_variable Ended;
    int Running = 0;
};

TThreadCount& Button5Threads() {
    // Initialisation of a function-local static is thread-safe, so threads that race to the first
    // call still share one count.
    static TThreadCount& count = *new TThreadCount;
    return count;
}

void ThreadStarting() {
    TThreadCount& count = Button5Threads();
    std::lock_guard<std::mutex> lock(count.Mutex);
    ++count.Running;
}

// Runs from a destructor, possibly during unwinding, so no exception may leave it.
void ThreadEnded() noexcept {
    TThreadCount& count = Button5Threads();
    std::lock_guard<std::mutex> lock(count.Mutex);
    --count.Running;
    count.Ended.notify_all();
}

/// Counts a thread as ended when its procedure is left, by return or by exception.
struct TThreadEndGuard {
    TThreadEndGuard() = default;
    TThreadEndGuard(const TThreadEndGuard&) = delete;
    TThreadEndGuard& operator=(const TThreadEndGuard&) = delete;
    ~TThreadEndGuard() { ThreadEnded(); }
};

void MultithreadLogging() {
    // Declared first so that a throw from any later line, the thread ID conversion included, still
    // lowers the count.
    TThreadEndGuard guard;
    const std::string lThreadID = platform::IntToStr(platform::CurrentThreadId());
    // The ID is captured once, but the time is read on each call, so the four messages of a pass
    // may carry different times.
    const auto message = [&lThreadID] {
        return "log message " + platform::TimeToStr(platform::Now()) + " ThreadID: " + lThreadID;
    };
    constexpr std::string_view cTag = "MULTITHREADING";
    for (int pass = 1; pass <= 200; ++pass) {
        // Once the writer is gone the rest of this thread's messages are lost.
        const bool logged = WithLog([&](ILogWriter& log) { log.Debug(message(), cTag); }) &&
                            WithLog([&](ILogWriter& log) { log.Info(message(), cTag); }) &&
                            WithLog([&](ILogWriter& log) { log.Warn(message(), cTag); }) &&
                            WithLog([&](ILogWriter& log) { log.Error(message(), cTag); });
        if (!logged) {
            return;
        }
    }
}

} // namespace

void Button1Click() {
    WithLog([](ILogWriter& log) { log.Debug("This is a debug message with TAG1", "TAG1"); });
    WithLog([](ILogWriter& log) { log.Debug("This is a debug message with TAG2", "TAG2"); });
}

void Button2Click() {
    WithLog([](ILogWriter& log) { log.Info("This is a info message with TAG1", "TAG1"); });
    WithLog([](ILogWriter& log) { log.Info("This is a info message with TAG2", "TAG2"); });
}

void Button3Click() {
    WithLog([](ILogWriter& log) { log.Warn("This is a warning message with TAG1", "TAG1"); });
    WithLog([](ILogWriter& log) { log.Warn("This is a warning message with TAG2", "TAG2"); });
}

void Button4Click() {
    WithLog([](ILogWriter& log) { log.Error("This is an error message with TAG1", "TAG1"); });
    WithLog([](ILogWriter& log) { log.Error("This is an error message with TAG2", "TAG2"); });
}

void Button5Click() {
    for (int i = 0; i < 4; ++i) {
        // Counted before the thread exists; if the thread counted itself, a wait right after the
        // click could see zero and return too early.
        ThreadStarting();
        try {
            platform::CreateAnonymousThread(&MultithreadLogging);
        } catch (...) {
            // No thread will run the guard for this count, so it is taken back here; otherwise the
            // wait would never end. Threads from earlier rounds keep running.
            ThreadEnded();
            throw;
        }
    }
}

void Button6Click() {
    for (int n = 1; n <= 2000; ++n) {
        WithLog([n](ILogWriter& log) {
            log.Debug("This is debug message Nr. " + platform::IntToStr(n), "");
        });
    }
}

void PressButton(int aButton) {
    switch (aButton) {
    case 1:
        return Button1Click();
    case 2:
        return Button2Click();
    case 3:
        return Button3Click();
    case 4:
        return Button4Click();
    case 5:
        return Button5Click();
    case 6:
        return Button6Click();
    default:
        throw std::out_of_range("There is no button " + std::to_string(aButton));
    }
}

int RunningButton5Threads() noexcept {
    TThreadCount& count = Button5Threads();
    std::lock_guard<std::mutex> lock(count.Mutex);
    return count.Running;
}

void WaitForButton5Threads() noexcept {
    TThreadCount& count = Button5Threads();
    std::unique_lock<std::mutex> lock(count.Mutex);
    // Waiting releases the mutex, which lets ending threads lower the count. Each end wakes the
    // waiter, but only zero lets it go on.
    count.Ended.wait(lock, [&count] { return count.Running == 0; });
}

std::optional<std::vector<int>> ParseButtonList(std::string_view aList) {
    std::vector<int> buttons;
    // Items are single digits 1 to 6, commas strictly between them.
    for (std::size_t i = 0; i < aList.size(); i += 2) {
        const char digit = aList[i];
        if (digit < '1' || digit > '6') {
            return std::nullopt;
        }
        buttons.push_back(digit - '0');
        // Steps of two put digits at even positions and commas at odd ones: "1,2" gives 1 and 2,
        // while "12" fails here on its second character.
        if (i + 1 < aList.size() && aList[i + 1] != ',') {
            return std::nullopt;
        }
    }
    // The loop accepts "1," because it never looks past the comma, so a trailing one is caught
    // here. The empty test comes first, as back() on an empty view is undefined.
    if (buttons.empty() || aList.back() == ',') {
        return std::nullopt;
    }
    return buttons;
}

} // namespace quillon::sample
