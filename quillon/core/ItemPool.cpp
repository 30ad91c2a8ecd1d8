#include "quillon/core/internal/ItemPool.h"

#include <algorithm>
#include <iterator>

#include "quillon/platform/Prefetch.h"

namespace quillon {

// ---------------------------------------------------------------------------------------------
// TCallerSpares

void TCallerSpares::Give(std::vector<std::unique_ptr<TLogItem>>& aSpares) {
    if (aSpares.empty()) {
        return;
    }
    std::lock_guard<platform::TSpinMutex> lock(FLock);
    FSpares.reserve(TSpareRule::cMaxSpares); // once: no push_back below needs memory
    while (!aSpares.empty() && FSpares.size() < TSpareRule::cMaxSpares) {
        FSpares.push_back(std::move(aSpares.back()));
        aSpares.pop_back();
    }
    FCount.store(FSpares.size(), std::memory_order_relaxed);
}

void TCallerSpares::TakeLocked(std::vector<std::unique_ptr<TLogItem>>& aOut) noexcept {
    std::lock_guard<platform::TSpinMutex> lock(FLock);
    const std::size_t count = std::min({FSpares.size(), cHandful, aOut.capacity()});
    for (std::size_t i = 0; i < count; ++i) {
        // The items were last touched on the workers' side: fetched now, they are here by
        // the time the caller's next rows fill them.
        platform::PrefetchForWrite(FSpares.back().get());
        aOut.push_back(std::move(FSpares.back())); // within its capacity
        FSpares.pop_back();
    }
    FCount.store(FSpares.size(), std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------------------------
// TItemPool

void TItemPool::Refill() {
    if (FTaken.empty() && FSharedCount.load(std::memory_order_relaxed) > 0) {
        std::lock_guard<std::mutex> lock(FLock);
        FTaken.swap(FShared);
        FSharedCount.store(0, std::memory_order_relaxed);
    }
}

std::unique_ptr<TLogItem> TItemPool::Copy(const TLogItem& aLogItem) {
    Refill();
    while (!FTaken.empty()) {
        std::unique_ptr<TLogItem> spare = std::move(FTaken.back());
        FTaken.pop_back();
        if (spare && TSpareRule::Keeps(*spare)) {
            *spare = aLogItem; // the texts reuse the room they have
            return spare;
        }
    }
    return aLogItem.Clone();
}

void TItemPool::Recycle(std::unique_ptr<TLogItem> aLogItem) noexcept {
    if (!aLogItem) {
        return;
    }
    try {
        if (FGiven.capacity() < cBatch) {
            FGiven.reserve(cBatch);
        }
        FGiven.push_back(std::move(aLogItem)); // within its capacity
    } catch (...) {
        return; // no room to keep it: it goes back to the heap
    }
    if (FGiven.size() >= cBatch) {
        RecycleBatch(FGiven, FGiven.size());
        FGiven.clear();
    }
}

void TItemPool::RecycleBatch(std::vector<std::unique_ptr<TLogItem>>& aItems,
                             std::size_t aCount) noexcept {
    aCount = std::min(aCount, aItems.size());
    try {
        std::lock_guard<std::mutex> lock(FLock);
        // Grows only while the items in circulation grow; Trim takes the surplus away.
        FShared.insert(
            FShared.end(), std::make_move_iterator(aItems.begin()),
            std::make_move_iterator(aItems.begin() + static_cast<std::ptrdiff_t>(aCount)));
        FSharedCount.store(FShared.size(), std::memory_order_relaxed);
    } catch (...) {
        // No room for the list: these go back to the heap (a moved-from item is null).
    }
}

void TItemPool::TakeSpares(std::vector<std::unique_ptr<TLogItem>>& aOut, std::size_t aMax) {
    Refill();
    while (aMax > 0 && !FTaken.empty()) {
        std::unique_ptr<TLogItem> spare = std::move(FTaken.back());
        FTaken.pop_back();
        if (spare && TSpareRule::Keeps(*spare)) {
            aOut.push_back(std::move(spare));
            --aMax;
        }
    }
}

void TItemPool::Trim() noexcept {
    if (FTaken.size() + FSharedCount.load(std::memory_order_relaxed) <= cMaxSpares) {
        return;
    }
    std::vector<std::unique_ptr<TLogItem>> surplus;
    {
        std::lock_guard<std::mutex> lock(FLock);
        surplus.swap(FShared);
        FSharedCount.store(0, std::memory_order_relaxed);
    }
    try {
        FTaken.reserve(cMaxSpares);
        // The newest are kept up to cMaxSpares; the rest is freed here, outside the lock.
        while (FTaken.size() < cMaxSpares && !surplus.empty()) {
            if (surplus.back() && TSpareRule::Keeps(*surplus.back())) {
                FTaken.push_back(std::move(surplus.back())); // within the reserved room
            }
            surplus.pop_back();
        }
    } catch (...) {
        // no room for the list: the surplus goes back to the heap as a whole
    }
    if (FTaken.size() > cMaxSpares) {
        FTaken.resize(cMaxSpares);
    }
}

std::size_t TItemPool::SpareCount() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FShared.size() + FTaken.size() + FGiven.size();
}

} // namespace quillon
