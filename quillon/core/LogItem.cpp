#include "quillon/core/Quillon.h"

#include "quillon/platform/Process.h"

namespace quillon {

std::atomic<std::uint32_t> DefaultQuillonMainQueueSize{50000};
std::atomic<std::uint32_t> DefaultQuillonAppenderQueueSize{50000};

// ---------------------------------------------------------------------------------------------
// TLogItem

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag)
    : TLogItem(aType, std::move(aMessage), std::move(aTag), 0.0, platform::CurrentThreadId()) {
    FTimeStamp = platform::Now(FUtcOffsetSeconds);
}

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
                   std::uint32_t aThreadID) noexcept
    : FType(aType), FMessage(std::move(aMessage)), FTag(std::move(aTag)), FTimeStamp(aTimeStamp),
      FThreadID(aThreadID) {}

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
                   std::uint32_t aThreadID, std::int32_t aUtcOffsetSeconds) noexcept
    : TLogItem(aType, std::move(aMessage), std::move(aTag), aTimeStamp, aThreadID) {
    FUtcOffsetSeconds = aUtcOffsetSeconds;
}

std::unique_ptr<TLogItem> TLogItem::Clone() const {
    return std::make_unique<TLogItem>(FType, FMessage, FTag, FTimeStamp, FThreadID,
                                      FUtcOffsetSeconds);
}

std::string_view TLogItem::LogTypeAsString() const {
    switch (FType) {
    case TLogType::Debug:
        return "DEBUG";
    case TLogType::Info:
        return "INFO";
    case TLogType::Warning:
        return "WARNING";
    case TLogType::Error:
        return "ERROR";
    }
    throw EQuillon("Invalid LogType");
}

} // namespace quillon
