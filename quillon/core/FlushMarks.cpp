/*
 * Tells a flush when the rows queued before it are written: an empty marker item goes through the
 * main queue, and its address leads to the ticket of that flush. Prepare registers the marker,
 * Claim hands its ticket out once, and Reach notes how far each appender has to get. State
 * compares those notes with the live counters, so it is meaningful only once the ticket is
 * reached.
 */
#include "quillon/core/internal/FlushMarks.h"

#include <algorithm>

namespace quillon {

void TFlushTicket::Reach(const std::vector<std::shared_ptr<TAppenderProgress>>& aAppenders) {
    FTargets.reserve(aAppenders.size());
    for (const auto& progress : aAppenders) {
        FTargets.push_back({progress, progress->Accepted.load(std::memory_order_acquire),
                            progress->Failures.load(std::memory_order_acquire)});
    }
    // Stored last with release order, so a thread that sees the ticket reached also sees the
    // complete targets.
    FReached.store(true, std::memory_order_release);
}

TFlushTicket::TState TFlushTicket::State(const TAppenderProgress*& aWho) const noexcept {
    TState state = TState::Written;
    aWho = nullptr;
    for (const auto& target : FTargets) {
        const TAppenderProgress& progress = *target.Progress;
        if (progress.Gone.load(std::memory_order_acquire)) {
            continue;
        }
        // A failure outranks waiting and returns at once; a waiting appender lets the loop go on,
        // in case a later one has failed. With a target of 120 rows, Done at 119 still waits.
        if (progress.Failures.load(std::memory_order_acquire) != target.Failures) {
            aWho = &progress;
            return TState::Failed;
        }
        if (state == TState::Written &&
            (progress.Done.load(std::memory_order_acquire) < target.Count ||
             progress.Paused.load(std::memory_order_acquire))) {
            aWho = &progress;
            state = TState::Waiting;
        }
    }
    return state;
}

std::unique_ptr<TLogItem> TFlushMarks::Prepare(const std::shared_ptr<TFlushTicket>& aTicket) {
    auto marker = std::make_unique<TLogItem>(TLogType::Debug, std::string(), std::string(), 0.0, 0);
    std::lock_guard<std::mutex> lock(FLock);
    // The address is the key, so the mark has to go before the item's memory is reused for another
    // row.
    FMarks.push_back({marker.get(), aTicket});
    FCount.store(FMarks.size(), std::memory_order_release);
    return marker;
}

void TFlushMarks::Cancel(const std::shared_ptr<TFlushTicket>& aTicket) noexcept {
    std::lock_guard<std::mutex> lock(FLock);
    std::erase_if(FMarks, [&](const TMark& mark) { return mark.Ticket == aTicket; });
    FCount.store(FMarks.size(), std::memory_order_release);
}

bool TFlushMarks::IsMarker(const TLogItem& aItem) {
    std::lock_guard<std::mutex> lock(FLock);
    return std::any_of(FMarks.begin(), FMarks.end(),
                       [&](const TMark& aMark) { return aMark.Marker == &aItem; });
}

std::shared_ptr<TFlushTicket> TFlushMarks::Claim(const TLogItem& aItem) {
    std::lock_guard<std::mutex> lock(FLock);
    auto found = std::find_if(FMarks.begin(), FMarks.end(),
                              [&](const TMark& mark) { return mark.Marker == &aItem; });
    if (found == FMarks.end()) {
        return nullptr;
    }
    std::shared_ptr<TFlushTicket> ticket = std::move(found->Ticket);
    FMarks.erase(found);
    FCount.store(FMarks.size(), std::memory_order_release);
    return ticket;
}

} // namespace quillon
