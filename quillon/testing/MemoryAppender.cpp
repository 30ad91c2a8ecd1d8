/*
 * Collects log items in a vector that writer threads append to and test threads read or wait on.
 * One mutex guards the vector, and readers get copies, so their results stay valid after later
 * writes or Clear.
 */
#include "quillon/testing/MemoryAppender.h"

namespace quillon::testing {

TMemoryAppender::TMemoryAppender() : TQuillonAppenderBase(std::string()) {}

void TMemoryAppender::WriteLog(const TLogItem& aLogItem) {
    {
        std::lock_guard<std::mutex> lock(FLock);
        FItems.push_back(aLogItem);
    }
    // Notified after the lock is released, so a woken waiter need not block on it at once.
    FArrived.notify_all();
}

std::vector<TLogItem> TMemoryAppender::Items() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FItems;
}

std::vector<std::string> TMemoryAppender::Messages() const {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<std::string> messages;
    messages.reserve(FItems.size());
    for (const TLogItem& item : FItems) {
        messages.push_back(item.LogMessage());
    }
    return messages;
}

std::size_t TMemoryAppender::Count() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FItems.size();
}

bool TMemoryAppender::WaitForCount(std::size_t aCount, std::chrono::milliseconds aTimeout) const {
    std::unique_lock<std::mutex> lock(FLock);
    // The condition is tested before waiting, so items that arrived earlier count and spurious
    // wake-ups do no harm.
    return FArrived.wait_for(lock, aTimeout, [&] { return FItems.size() >= aCount; });
}

void TMemoryAppender::Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.clear();
}

std::optional<std::string> FieldValue(const TLogItem& aLogItem, std::string_view aName) {
    // With duplicate names the first field wins.
    for (const TLogField& field : aLogItem.Fields()) {
        if (field.Name == aName) {
            return field.Value;
        }
    }
    return std::nullopt;
}

} // namespace quillon::testing
