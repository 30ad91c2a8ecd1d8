#pragma once

// Every live writer of the process, so that the end of the process, by exit, quick_exit, a
// termination signal or a crash, can still write what they hold.

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillon/core/Quillon.h"
#include "quillon/core/internal/LossReport.h"
#include "quillon/platform/Signals.h"

namespace quillon {

class TFlushTicket;

/// How a writer was drained: by the end of the process (exit, quick_exit), after which its
/// rows are counted on standard error instead of written; or for a termination signal,
/// after which a logging thread waits for the signal to end the process.
enum class TDrainCause : std::uint8_t { Exit = 1, Signal = 2 };

/// The signals whose arrival writes a fatal row, in the order of TWriterRegistry's rows.
inline constexpr std::array<int, 5> cFatalSignals = {SIGSEGV, platform::cSignalBus, SIGFPE, SIGILL,
                                                     platform::cSignalAbort};

/// What the registry asks of a live writer at the end of the process (the writer class is
/// one), so that the registry needs to know no more of it.
class IDrainableWriter {
public:
    using TClock = std::chrono::steady_clock;

    /// Puts a flush marker on the main queue; EQuillon when that cannot be done by
    /// aDeadline or the writer was shut down.
    virtual std::shared_ptr<TFlushTicket> PostFlush(TClock::time_point aDeadline) = 0;
    /// Waits for a posted flush; false, with aProblem saying why, when it fails or
    /// aDeadline passes first.
    virtual bool AwaitFlush(const TFlushTicket& aTicket, TClock::time_point aDeadline,
                            std::chrono::milliseconds aTimeout, std::string& aProblem) const = 0;
    /// Begins the end of the process for this writer. Rows are still taken until the rows
    /// queued so far are written (or a stuck appender's stall time-out is over), unless this
    /// is one of the writer's own threads or no marker can be queued at once; then, and
    /// after FinishDrain, rows are refused.
    virtual void BeginDrain(TDrainCause aCause) noexcept = 0;
    /// Waits for the end that BeginDrain began.
    virtual void FinishDrain() noexcept = 0;
    /// Queues an item past the level filter, without waiting; false when refused.
    virtual bool PutRow(std::unique_ptr<TLogItem>& aItem) noexcept = 0;
    /// Hands a fatal row to the logger thread past the main queue; false, aItem kept, when
    /// that cannot be done now.
    virtual bool PutFirst(std::unique_ptr<TLogItem>& aItem) noexcept = 0;
    /// For a crash on thread aThread: when that is the writer's logger thread (a handler it
    /// called crashed), does the rest of its run with aItem, the fatal row, first, and
    /// returns true; otherwise false, aItem kept.
    virtual bool EndForCrashedLogger(std::unique_ptr<TLogItem>& aItem,
                                     std::uint32_t aThread) noexcept = 0;
    /// Whether rows may still be queued (PutRow refuses only for a full queue).
    virtual bool Accepting() const noexcept = 0;

protected:
    ~IDrainableWriter() = default;
};

class TWriterRegistry {
public:
    /// The one registry; never destroyed, so that writers released during static
    /// destruction still find it.
    static TWriterRegistry& Instance();

    /// Adds a running writer. The first one installs the atexit and at_quick_exit drains and
    /// the fork handler.
    void Join(const std::shared_ptr<IDrainableWriter>& aWriter);

    /// Releases every live writer as a release would (every running appender writes its
    /// queue, then is torn down), all side by side; the writers stay allocated and refuse
    /// further rows. Returns when every writer is drained, or once a stuck appender made no
    /// progress for the stall time-out. A drain that is under way on another thread is
    /// waited for.
    void DrainAll(TDrainCause aCause) noexcept;

    /// Waits until every running appender of every live writer has written what the writers
    /// held when the call began, or until aDeadline. False when some had not.
    bool FlushAll(std::chrono::steady_clock::time_point aDeadline) noexcept;

    /// Puts the row "Fatal signal N (NAME)" on every live writer, from items prepared when
    /// the writer joined, stamped aTimeStamp and aThreadID, then waits as FlushAll does.
    bool WriteFatalRows(int aSignal, TDateTime aTimeStamp, std::uint32_t aThreadID,
                        std::chrono::steady_clock::time_point aDeadline) noexcept;

    /// Called by a writer at the end of its release. Until then a drain waits for that
    /// release, since the writer is no longer among the live ones.
    void Left(const IDrainableWriter* aWriter) noexcept;

    /// A row logged after a drain (exit, quick_exit, a termination signal): reported through
    /// aChannel (TFaultKind::LateRow; one line on standard error without a handler or
    /// without aChannel). A thread other than the draining one and the writers' own then
    /// waits (at most cLateRowPause) for the end of the process, so that a thread logging
    /// in a loop adds one report a pause, not one a row.
    void LateRow(bool aWriterThread, TLossReport* aChannel = nullptr) noexcept;
    static constexpr std::chrono::milliseconds cLateRowPause{1000};
    /// A row logged in a child of a fork through a writer of the parent: counted; the first
    /// one says so on standard error, the child's exit gives the count.
    void InheritedRow() noexcept;
    /// Rows counted by LateRow and InheritedRow in this process; for tests.
    std::uint64_t LateRows() const noexcept { return FLateRows.load(); }

    /// Set while a termination signal is being handled: an exit in the meantime waits for
    /// the signal to end the process instead of ending it with another status.
    void SetSignalUnderway(bool aValue) noexcept {
        FSignalUnderway.store(aValue, std::memory_order_release);
    }

private:
    struct TEntry {
        std::weak_ptr<IDrainableWriter> Writer;
        const IDrainableWriter* Raw = nullptr;
        /// One ready row per entry of cFatalSignals, and its message.
        std::array<std::unique_ptr<TLogItem>, cFatalSignals.size()> FatalItems;
        std::array<std::string, cFatalSignals.size()> FatalMessages;
    };

    TWriterRegistry() = default;
    /// The fork handler: in the child, the writers of the parent are left as they are and
    /// the locks start afresh (a thread of the parent may have held them at the fork).
    static void OnForkChild() noexcept;
    std::vector<std::shared_ptr<IDrainableWriter>> LiveWriters();
    bool ReleasesUnderway();

    std::mutex FLock;
    std::vector<TEntry> FEntries; ///< under FLock
    std::mutex FDrainLock;        ///< one drain at a time
    std::atomic<bool> FSignalUnderway{false};
    std::uint32_t FPid = 0;
    /// The parent's entries in a child of a fork: kept, never touched.
    std::vector<TEntry> FInherited;
    std::atomic<std::uint32_t> FExitThread{0}; ///< the thread that ran the first drain
    std::atomic<std::uint64_t> FLateRows{0};
    std::atomic<std::uint64_t> FInheritedRows{0};
};

} // namespace quillon
