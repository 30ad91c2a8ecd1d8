/*
 * Carries lost rows and appender faults from the threads that notice them to the logger thread
 * that reports them. Post and PostFault queue under FLock and wake that thread, which empties the
 * lists with TakeFaults and TakePosted. A row that cannot be queued is tallied by class and
 * reason, while such a fault is delivered at once. WriteDue turns the tallies into one report per
 * class, spaced by the line interval unless forced, and Deliver picks the handler or standard
 * error. After Close nothing is queued any more.
 */
#include "quillon/core/internal/LossReport.h"

#include <algorithm>

#include "quillon/core/internal/Timing.h"

namespace quillon {

namespace {

// Indexed by the ordinal of TLogErrorReason, so the order must match the enum: RowRejected is 1
// and reads "rejected".
constexpr std::array<const char*, 5> cReasonNames = {"queue full", "rejected",
                                                     "discarded at release", "discarded at removal",
                                                     "dropped, main queue full"};

/// Set on a thread while it runs a fault handler: what it reports meanwhile goes to standard
/// error rather than into the handler again (or into its lock).
thread_local bool tInHandler = false;

} // namespace

void TLossReport::Deliver(const TFault& aFault) noexcept {
    if (FHandler && !tInHandler && !FHandlerOff.load(std::memory_order_acquire)) {
        try {
            // Handler calls run one at a time. This mutex is not recursive: a fault reported from
            // inside the handler would lock up here if the tInHandler test did not divert it.
            const std::lock_guard<std::mutex> lock(FHandlerLock);
            tInHandler = true;
            // Clears the flag when the handler throws, too; left set, it would keep this thread's
            // later faults from the handler.
            struct TLeave {
                TLeave() = default;
                TLeave(const TLeave&) = delete;
                TLeave& operator=(const TLeave&) = delete;
                ~TLeave() { tInHandler = false; }
            } leave;
            FHandler(aFault.Report);
            return;
        } catch (...) {
            // the report did not get through: it goes to standard error
        }
    }
    WriteLine(aFault.Line);
}

void TLossReport::DeliverAll(const std::vector<TFault>& aFaults) noexcept {
    for (const TFault& fault : aFaults) {
        Deliver(fault);
    }
}

TLossReport::~TLossReport() {
    try {
        WriteDue(true);
    } catch (...) {
        // no memory for the line: nothing more can be done
    }
}

void TLossReport::SetWake(std::function<void()> aWake) {
    std::lock_guard<std::mutex> lock(FLock);
    FWake = std::move(aWake);
}

// A row that cannot be kept (closed, no item, cMaxPosted reached, no memory) loses only its
// content: it still counts as one row.
void TLossReport::Post(const std::string& aClassName, std::unique_ptr<TLogItem> aItem,
                       TLogErrorReason aReason) {
    std::lock_guard<std::mutex> lock(FLock);
    if (FClosed || !aItem || FPosted.size() >= cMaxPosted) {
        CountLocked(aClassName, aReason, 1);
        return;
    }
    try {
        FPosted.push_back({aClassName, std::move(aItem), aReason});
    } catch (...) {
        CountLocked(aClassName, aReason, 1);
        return;
    }
    FHasPosted.store(true, std::memory_order_release);
    if (FWake) {
        // Runs under FLock, so the wake function must not call back into this object; in return,
        // none can still be running once Close has cleared it.
        FWake();
    }
}

std::vector<TLossReport::TLoss> TLossReport::TakePosted() {
    std::vector<TLoss> taken;
    std::lock_guard<std::mutex> lock(FLock);
    taken.swap(FPosted);
    // One flag serves both lists: it stays up while faults wait, or the logger thread would pass
    // them by.
    FHasPosted.store(!FFaults.empty(), std::memory_order_release);
    return taken;
}

void TLossReport::PostFault(TFault aFault) noexcept {
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!FClosed && FFaults.size() < cMaxFaults) {
            try {
                FFaults.push_back(std::move(aFault));
                FHasPosted.store(true, std::memory_order_release);
                if (FWake) {
                    FWake();
                }
                return;
            } catch (...) {
                // no room to keep it: delivered at once
            }
        }
    }
    // FLock is released by now, since a handler that causes another loss needs it.
    Deliver(aFault);
}

std::vector<TLossReport::TFault> TLossReport::TakeFaults() {
    std::vector<TFault> taken;
    std::lock_guard<std::mutex> lock(FLock);
    taken.swap(FFaults);
    FHasPosted.store(!FPosted.empty(), std::memory_order_release);
    return taken;
}

// After Close, rows counted within the interval wait for a later call that finds it elapsed, or
// for the destructor.
void TLossReport::Count(const std::string& aClassName, TLogErrorReason aReason,
                        std::uint64_t aRows) {
    std::vector<TFault> reports;
    {
        std::lock_guard<std::mutex> lock(FLock);
        CountLocked(aClassName, aReason, aRows);
        // After the logger thread has ended nobody else reports them.
        if (FClosed && platform::MonotonicNow() - FLastLine >= timing::cLossLineInterval) {
            reports = TakeCountsLocked();
        }
    }
    DeliverAll(reports);
}

void TLossReport::CountLocked(const std::string& aClassName, TLogErrorReason aReason,
                              std::uint64_t aRows) {
    // A reason beyond the last column goes into the last one, never outside Rows.
    const auto reason = std::min<std::size_t>(static_cast<std::size_t>(aReason), cReasons - 1);
    auto it = std::find_if(FCounts.begin(), FCounts.end(),
                           [&](const TCounts& c) { return c.ClassName == aClassName; });
    if (it == FCounts.end()) {
        try {
            FCounts.push_back({aClassName, {}});
        } catch (...) {
            return; // no memory to count it
        }
        // push_back may have moved the elements, so the iterator is taken anew.
        it = FCounts.end() - 1;
    }
    it->Rows[reason] += aRows;
    FCountedTotal += aRows;
    FHasCounted.store(true, std::memory_order_release);
}

// With 3 rows "queue full" and 1 "rejected" for class X, the line reads "4 rows did not reach X (3
// queue full, 1 rejected)". FCountedTotal is not reset here.
std::vector<TLossReport::TFault> TLossReport::TakeCountsLocked() {
    std::vector<TFault> reports;
    try {
        reports.reserve(FCounts.size());
        for (const TCounts& counts : FCounts) {
            std::uint64_t total = 0;
            std::string detail;
            for (std::size_t r = 0; r < cReasons; ++r) {
                if (counts.Rows[r] == 0) {
                    continue;
                }
                total += counts.Rows[r];
                detail += detail.empty() ? "" : ", ";
                detail += std::to_string(counts.Rows[r]) + " " + cReasonNames[r];
            }
            std::string line = std::to_string(total) + (total == 1 ? " row" : " rows") +
                               " did not reach " + counts.ClassName + " (" + detail + ")";
            reports.push_back({{TFaultKind::RowsLost, counts.ClassName, std::move(detail), total},
                               std::move(line)});
        }
    } catch (...) {
        // no memory for the reports: what was counted is lost with them
    }
    FCounts.clear();
    FHasCounted.store(false, std::memory_order_release);
    FLastLine = platform::MonotonicNow();
    return reports;
}

void TLossReport::WriteDue(bool aForce) {
    if (!FHasCounted.load(std::memory_order_acquire)) {
        return;
    }
    std::vector<TFault> reports;
    {
        std::lock_guard<std::mutex> lock(FLock);
        if (!aForce && platform::MonotonicNow() - FLastLine < timing::cLossLineInterval) {
            return;
        }
        reports = TakeCountsLocked();
    }
    DeliverAll(reports);
}

// May be called again: the lists are then empty and only newly counted rows are written.
// Undelivered rows become counts under their own reasons, and faults go out before them.
void TLossReport::Close() {
    std::vector<TLoss> left;
    std::vector<TFault> faults;
    {
        std::lock_guard<std::mutex> lock(FLock);
        FClosed = true;
        FWake = nullptr;
        left.swap(FPosted);
        faults.swap(FFaults);
        FHasPosted.store(false, std::memory_order_release);
        for (const TLoss& loss : left) {
            CountLocked(loss.ClassName, loss.Reason, 1);
        }
    }
    DeliverAll(faults);
    WriteDue(true);
}

std::uint64_t TLossReport::CountedTotal() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FCountedTotal;
}

} // namespace quillon
