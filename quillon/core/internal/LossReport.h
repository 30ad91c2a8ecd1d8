#pragma once

// The rows that did not reach an appender, on their way to being reported.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quillon/core/FaultReport.h"
#include "quillon/core/Quillon.h"
#include "quillon/platform/Clock.h"
#include "quillon/platform/StandardError.h"

namespace quillon {

/// One writer's account of lost rows and faults, and its fault channel. Workers and removing
/// threads post the rows they could not deliver; the logger thread takes them and hands each
/// to OnAppenderError. Rows that no handler can be told about are counted and reported, one
/// report per appender class, at most once a second. Outlives the logger thread when a worker stuck
/// in one call is left behind: from Close on, posted rows are counted at once.
class TLossReport {
public:
    struct TLoss {
        std::string ClassName;
        std::unique_ptr<TLogItem> Item;
        TLogErrorReason Reason;
    };

    /// A report for the fault channel, and the words of its standard error line after
    /// "quillon: " ("TQuillonSyslogAppender paused: ...; retrying every 5 s").
    struct TFault {
        TFaultReport Report;
        std::string Line;
    };

    /// Posted rows kept for the handler; past this they are only counted.
    static constexpr std::size_t cMaxPosted = 65536;
    /// Posted changes kept for the handler; past this they go to standard error.
    static constexpr std::size_t cMaxFaults = 1024;

    TLossReport() = default;
    TLossReport(const TLossReport&) = delete;
    TLossReport& operator=(const TLossReport&) = delete;
    /// Writes what is still counted.
    ~TLossReport();

    /// The program's handler of every report (TWriterOptions::OnFault); before any report.
    void SetHandler(TFaultHandler aHandler) { FHandler = std::move(aHandler); }
    bool HasHandler() const noexcept {
        return FHandler && !FHandlerOff.load(std::memory_order_acquire);
    }
    /// The writer is gone: what its workers report from now on goes to standard error (the
    /// handler may hold what the program freed with the writer).
    void HandlerGone() noexcept { FHandlerOff.store(true, std::memory_order_release); }
    /// Any thread, no lock of this object held: hands aFault to the handler, or writes its
    /// line on standard error when there is none, when it raises, or when the report comes
    /// from inside the handler. Calls of the handler never overlap.
    void Deliver(const TFault& aFault) noexcept;

    /// Any thread. aWake is called (under this object's lock) when a row is posted, so that
    /// the logger thread comes to take it; Close drops it.
    void SetWake(std::function<void()> aWake);
    /// Any thread: a row that did not reach the appender of class aClassName.
    void Post(const std::string& aClassName, std::unique_ptr<TLogItem> aItem,
              TLogErrorReason aReason);
    bool HasPosted() const noexcept { return FHasPosted.load(std::memory_order_acquire); }
    /// The logger thread: what was posted, oldest first.
    std::vector<TLoss> TakePosted();

    /// Any thread: a report for the logger thread to hand on (an appender's change of
    /// state goes to OnAppenderFault too). Once closed, or with too many waiting, it is
    /// delivered at once.
    void PostFault(TFault aFault) noexcept;
    /// The logger thread: the posted reports, oldest first.
    std::vector<TFault> TakeFaults();
    /// One line on standard error: "quillon: <aLine>" (platform::WriteReportLine).
    static void WriteLine(std::string_view aLine) noexcept { platform::WriteReportLine(aLine); }

    /// Counts aRows lost by an appender of class aClassName for the standard error line.
    void Count(const std::string& aClassName, TLogErrorReason aReason, std::uint64_t aRows = 1);
    /// Reports the counted rows (one RowsLost report per appender class) when a second has
    /// passed since the last report, or at once with aForce. Cheap when nothing is counted.
    void WriteDue(bool aForce = false);
    /// The logger thread has ended: from now on rows are counted as they are posted.
    /// Writes what is counted.
    void Close();

    /// Every row counted for standard error so far; for tests.
    std::uint64_t CountedTotal() const;

private:
    using TClock = platform::TMonotonicClock;
    static constexpr std::size_t cReasons = 5;
    struct TCounts {
        std::string ClassName;
        std::array<std::uint64_t, cReasons> Rows{};
    };

    /// Under FLock.
    void CountLocked(const std::string& aClassName, TLogErrorReason aReason, std::uint64_t aRows);
    /// Under FLock: the reports of what is counted, which is then cleared.
    std::vector<TFault> TakeCountsLocked();
    void DeliverAll(const std::vector<TFault>& aFaults) noexcept;

    TFaultHandler FHandler;  ///< set before the writer runs, never changed after
    std::mutex FHandlerLock; ///< one call of the handler at a time
    std::atomic<bool> FHandlerOff{false};
    mutable std::mutex FLock;
    std::function<void()> FWake;
    std::vector<TLoss> FPosted;
    std::vector<TFault> FFaults;
    std::vector<TCounts> FCounts; ///< rows not yet written, by class
    std::uint64_t FCountedTotal = 0;
    TClock::time_point FLastLine{};
    bool FClosed = false;
    std::atomic<bool> FHasPosted{false};
    std::atomic<bool> FHasCounted{false};
};

} // namespace quillon
