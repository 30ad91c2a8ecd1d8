/*
 * Hands the first crash of the process from the crashing thread to the handlers' thread through
 * atomics alone, so the signal handler needs no lock. gCrash is both the claim and the signal
 * number, with 0 meaning no crash; gCrashDone releases the waiting threads. Neither is ever reset,
 * so one crash is written per process.
 */
#include "quillon/core/lifetime/CrashRows.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>

#include "quillon/core/lifetime/WriterRegistry.h"
#include "quillon/platform/LocalTime.h"
#include "quillon/runtime/DateTime.h"

namespace quillon::detail {

namespace {

std::atomic<long long> gFatalWaitMs{2000};
std::atomic<int> gCrash{0}; ///< the first crash's signal
std::atomic<bool> gCrashDone{false};
std::atomic<std::int64_t> gCrashSeconds{0};
std::atomic<std::int32_t> gCrashNanoseconds{0};
std::atomic<std::uint32_t> gCrashThread{0};

// Uses the crash's own moment, cut to whole milliseconds (987'654'321 ns gives 987), or the
// current time if the local conversion fails.
TDateTime CrashTimeStamp() {
    const auto seconds = static_cast<std::time_t>(gCrashSeconds.load());
    std::tm local{};
    long offset = 0;
    if (!platform::ToLocalTime(seconds, local, offset)) {
        return platform::Now();
    }
    return platform::EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                    local.tm_hour, local.tm_min, local.tm_sec,
                                    static_cast<int>(gCrashNanoseconds.load() / 1'000'000));
}

} // namespace

void SetFatalWait(std::chrono::milliseconds aWait) noexcept {
    // A negative wait becomes 0, with which AwaitCrashRows returns without sleeping.
    gFatalWaitMs.store(std::max<long long>(0, aWait.count()));
}

std::chrono::milliseconds FatalWait() noexcept {
    return std::chrono::milliseconds(gFatalWaitMs.load());
}

bool NoteCrash(int aSignal, std::int64_t aSeconds, std::int32_t aNanoseconds,
               std::uint32_t aThread) noexcept {
    int none = 0;
    if (!gCrash.compare_exchange_strong(none, aSignal)) {
        return false;
    }
    gCrashSeconds.store(aSeconds);
    gCrashNanoseconds.store(aNanoseconds);
    gCrashThread.store(aThread);
    return true;
}

void AwaitCrashRows() noexcept {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto until = std::chrono::steady_clock::now() + FatalWait();
    while (!gCrashDone.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WriteNotedCrashRows() noexcept {
    const int crash = gCrash.load();
    // False lets DrainThread go on to a pending termination signal.
    if (crash == 0 || gCrashDone.load()) {
        return false;
    }
    try {
        TWriterRegistry::Instance().WriteFatalRows(crash, CrashTimeStamp(), gCrashThread.load(),
                                                   std::chrono::steady_clock::now() + FatalWait());
    } catch (...) {
        // The crashing threads go on to their end all the same.
    }
    // Reached after an exception too; otherwise the crashing threads would sit out their whole
    // wait.
    gCrashDone.store(true, std::memory_order_release);
    return true;
}

} // namespace quillon::detail
