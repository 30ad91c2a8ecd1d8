/*
 * Implements the log row and the compact reference to its optional source location and fields. An
 * item is stamped when it is built, or takes the time and thread it is given; Clone carries all of
 * it over. The extras reference is one pointer-sized value that is null, a tagged pointer to a
 * caller's location, or a pointer to a counted block. Its copies share that block, and the last
 * one to go frees it.
 */
#include "quillon/core/Quillon.h"

#include "quillon/platform/Clock.h"
#include "quillon/platform/Process.h"

namespace quillon {

std::atomic<std::uint32_t> DefaultQuillonMainQueueSize{50000};
std::atomic<std::uint32_t> DefaultQuillonAppenderQueueSize{50000};

// ---------------------------------------------------------------------------------------------
// TLogItem

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag)
    : TLogItem(aType, std::move(aMessage), std::move(aTag), 0.0, platform::CurrentThreadId()) {
    // Runs after the delegated constructor has set the placeholder time 0.0; the one call supplies
    // the time stamp and fills in the offset and the nanoseconds with it.
    FTimeStamp = platform::StampNow(FUtcOffsetSeconds, FUnixNanos);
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

TLogItem::TLogItem(TLogType aType, std::string aMessage, std::string aTag, TDateTime aTimeStamp,
                   std::uint32_t aThreadID, std::int32_t aUtcOffsetSeconds,
                   std::int64_t aUnixNanos) noexcept
    : TLogItem(aType, std::move(aMessage), std::move(aTag), aTimeStamp, aThreadID,
               aUtcOffsetSeconds) {
    FUnixNanos = aUnixNanos;
}

std::unique_ptr<TLogItem> TLogItem::Clone() const {
    auto copy = std::make_unique<TLogItem>(FType, FMessage, FTag, FTimeStamp, FThreadID,
                                           FUtcOffsetSeconds, FUnixNanos);
    // No constructor takes the extras, so they are carried over separately.
    copy->FExtras = FExtras;
    return copy;
}

std::string_view TLogItem::LogTypeAsString() const {
    switch (FType) {
    case TLogType::Trace:
        return "TRACE";
    case TLogType::Debug:
        return "DEBUG";
    case TLogType::Info:
        return "INFO";
    case TLogType::Warning:
        return "WARNING";
    case TLogType::Error:
        return "ERROR";
    case TLogType::Critical:
        return "CRITICAL";
    case TLogType::Off:
        break;
    }
    // Reached for Off, and for a value outside the enumeration; neither names the level of a row.
    throw EQuillon("Invalid LogType");
}

// ---------------------------------------------------------------------------------------------
// TLogItemExtrasRef

struct TLogItemExtrasRef::TShared {
    // Copies the location, so the caller's need not outlive the block. HasSite keeps "no location"
    // apart from an empty one.
    TShared(const TSourceLocation* aSite, std::vector<TLogField> aFields)
        : Site(aSite != nullptr ? *aSite : TSourceLocation{}), HasSite(aSite != nullptr),
          Fields(std::move(aFields)) {}
    TSourceLocation Site;
    bool HasSite;
    std::vector<TLogField> Fields;
    // Starts at 1 for the reference that creates the block; mutable, because the block is reached
    // through const pointers.
    mutable std::atomic<std::uint32_t> Refs{1};
};

namespace {
bool IsSite(const char* aBits) noexcept {
    // The lowest bit marks a location: one at 0x1000 is stored as 0x1001. This needs both
    // pointed-to types to have even addresses; null counts as no location.
    return (reinterpret_cast<std::uintptr_t>(aBits) & 1U) != 0;
}
} // namespace

// Keeps only the address, so aSite has to outlive this reference and every copy of it.
TLogItemExtrasRef::TLogItemExtrasRef(const TSourceLocation& aSite) noexcept
    : FBits(reinterpret_cast<const char*>(&aSite) + 1) {}

TLogItemExtrasRef::TLogItemExtrasRef(const TSourceLocation* aSite, std::vector<TLogField> aFields)
    : FBits(reinterpret_cast<const char*>(
          std::make_unique<TShared>(aSite, std::move(aFields)).release())) {}

const TLogItemExtrasRef::TShared* TLogItemExtrasRef::Shared() const noexcept {
    return FBits != nullptr && !IsSite(FBits) ? reinterpret_cast<const TShared*>(FBits) : nullptr;
}

TLogItemExtrasRef::TLogItemExtrasRef(const TLogItemExtrasRef& aOther) noexcept
    : FBits(aOther.FBits) {
    if (const TShared* shared = Shared()) {
        // Relaxed is enough: aOther already holds the block, so it cannot vanish during the copy.
        shared->Refs.fetch_add(1, std::memory_order_relaxed);
    }
}

TLogItemExtrasRef& TLogItemExtrasRef::operator=(const TLogItemExtrasRef& aOther) noexcept {
    // The new block is counted before the old one is released, so assigning a reference to itself
    // is harmless. The old value goes with the local copy.
    TLogItemExtrasRef copy(aOther);
    std::swap(FBits, copy.FBits);
    return *this;
}

TLogItemExtrasRef& TLogItemExtrasRef::operator=(TLogItemExtrasRef&& aOther) noexcept {
    TLogItemExtrasRef taken(std::move(aOther));
    std::swap(FBits, taken.FBits);
    return *this;
}

TLogItemExtrasRef::~TLogItemExtrasRef() {
    const TShared* shared = Shared();
    // fetch_sub returns the count before the subtraction: of two holders the first sees 2 and
    // leaves, the second sees 1 and frees. The acquire-release order makes the other holders' use
    // of the block finish before that.
    if (shared != nullptr && shared->Refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::unique_ptr<const TShared> last(shared);
    }
}

const TSourceLocation* TLogItemExtrasRef::Source() const noexcept {
    if (IsSite(FBits)) {
        // Takes off the tag added by the constructor; the tagged value itself must not be
        // dereferenced.
        return reinterpret_cast<const TSourceLocation*>(FBits - 1);
    }
    const TShared* shared = Shared();
    return shared != nullptr && shared->HasSite ? &shared->Site : nullptr;
}

// The span points into the shared block and is valid only while some reference holds it. It is
// empty for null and for a bare location.
std::span<const TLogField> TLogItemExtrasRef::Fields() const noexcept {
    const TShared* shared = Shared();
    return shared != nullptr ? std::span<const TLogField>(shared->Fields)
                             : std::span<const TLogField>();
}

} // namespace quillon
