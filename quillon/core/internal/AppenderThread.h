#pragma once

// The worker of one appender, its queue, and the pool of spare copies between them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/ThreadSafeQueueU.h"
#include "quillon/platform/Thread.h"

namespace quillon {

/// The queue of item copies between the logger thread and one appender's worker.
class TAppenderQueue : public TThreadSafeQueue<TLogItem> {
public:
    /// How long the worker waits for an item at a time.
    static constexpr std::uint64_t cPopTimeoutMs = 10;

    using TThreadSafeQueue<TLogItem>::TThreadSafeQueue;
};

/// Spare item copies handed back by one appender's worker for the logger thread to fill
/// again, so that neither side goes through the allocator for every row (a copy freed on
/// another thread than the one that made it is the allocator's slow path). Both sides hand
/// items over in batches. One thread copies, one thread recycles.
class TItemPool {
public:
    static constexpr std::size_t cBatch = 32;
    static constexpr std::size_t cMaxSpares = 1024;
    /// A spare keeps the room its texts had; one that grew past this goes back to the heap.
    static constexpr std::size_t cMaxSpareText = 1024;

    /// A copy of aLogItem, in a spare when there is one.
    std::unique_ptr<TLogItem> Copy(const TLogItem& aLogItem);
    /// Takes an item that is no longer needed.
    void Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept;
    /// Spares held, handed over or not: for tests.
    std::size_t SpareCount() const;

private:
    mutable std::mutex FLock;
    std::vector<std::unique_ptr<TLogItem>> FShared;            ///< under FLock
    std::vector<std::unique_ptr<TLogItem>> FTaken;             ///< the copying thread's
    alignas(64) std::vector<std::unique_ptr<TLogItem>> FGiven; ///< the recycling thread's
};

/// The worker of one appender: Setup (up to 11 attempts, 1 s apart), then WriteLog for every
/// queued copy in order; after a failed write a pause, with TryToRestart offered every 5 s or
/// so; TearDown as its last act. On a terminate request a running appender first writes what
/// its queue holds; a failing one stops at once.
class TAppenderThread : public platform::TThread {
public:
    enum class TAppenderStatus : std::uint8_t {
        BeforeSetup = 0,
        Running = 1,
        WaitAfterFail = 2,
        ToRestart = 3,
        BeforeTearDown = 4,
    };

    /// Written items go back to aPool when there is one.
    TAppenderThread(std::shared_ptr<ILogAppender> aLogAppender,
                    std::shared_ptr<TAppenderQueue> aAppenderQueue,
                    std::shared_ptr<TItemPool> aPool = nullptr);
    ~TAppenderThread() override;

    bool Failing() const noexcept { return FFailing.load(std::memory_order_acquire); }
    /// The state of the worker loop, as last entered.
    TAppenderStatus Status() const noexcept { return FStatus.load(std::memory_order_acquire); }
    void SetFailing(bool Value) noexcept { FFailing.store(Value, std::memory_order_release); }
    /// Grows with every pass of the loop; lets an owner tell a slow worker from a stuck one.
    std::uint64_t Progress() const noexcept { return FProgress.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    std::shared_ptr<ILogAppender> FLogAppender;
    std::shared_ptr<TAppenderQueue> FAppenderQueue;
    std::shared_ptr<TItemPool> FPool;
    std::atomic<bool> FFailing{false};
    std::atomic<std::uint64_t> FProgress{0};
    std::atomic<TAppenderStatus> FStatus{TAppenderStatus::BeforeSetup};
};

} // namespace quillon
