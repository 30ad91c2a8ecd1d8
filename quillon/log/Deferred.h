#pragma once

// Arguments handed to the logger thread unformatted. A row whose arguments are all of kinds
// that can be copied as bytes (numbers, enums, pointers, strings and string views, and the
// types marked with quillon::defer_format) is written into the calling thread's ring as the
// argument bytes and a function that formats them; the logger thread formats it. Any other
// row is formatted on the caller, as with a writer without rings. Both give the same text.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include <fmt/format.h>

#include "quillon/core/ThreadRing.h"

namespace quillon {

/// Says that T may be formatted on the logger thread from a copy: specialise it as
/// std::true_type for a copyable value type whose fmt::formatter reads nothing but the value
/// (no pointer to data that may change or go before the row is written).
template <class T>
struct defer_format : std::false_type {};

namespace detail {

/// How an argument travels: 0 not at all (the row is formatted on the caller), 1 as its
/// bytes, 2 a C string, 3 a string or string view, 4 a copy of a defer_format type.
template <class T>
constexpr int DeferKind() {
    using U = std::decay_t<T>;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
        return 2;
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        return 3;
    } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U> ||
                         std::is_same_v<U, const void*> || std::is_same_v<U, void*> ||
                         std::is_same_v<U, std::nullptr_t>) {
        return 1;
    } else if constexpr (defer_format<U>::value && std::is_copy_constructible_v<U> &&
                         alignof(U) <= 8) {
        return 4;
    } else {
        return 0;
    }
}

/// Whether every argument can be deferred.
template <class... Args>
inline constexpr bool cDeferrable = ((DeferKind<Args>() != 0) && ...);

/// What the logger thread formats in place of an argument.
template <class T>
using TDeferView = std::conditional_t<
    DeferKind<T>() == 2 || DeferKind<T>() == 3, std::string_view,
    std::conditional_t<DeferKind<T>() == 4, const std::decay_t<T>&, std::decay_t<T>>>;

constexpr std::size_t AlignUp(std::size_t aOffset, std::size_t aAlign) noexcept {
    return (aOffset + aAlign - 1) & ~(aAlign - 1);
}

/// The offset after aValue's bytes, from aOffset; aOk false for a value that cannot go (a
/// null C string, which fmt refuses on the caller).
template <class T>
std::size_t DeferAdvance(std::size_t aOffset, const T& aValue, bool& aOk) noexcept {
    using U = std::decay_t<T>;
    constexpr int kind = DeferKind<T>();
    if constexpr (kind == 1) {
        return aOffset + sizeof(U);
    } else if constexpr (kind == 2) {
        if constexpr (!std::is_array_v<std::remove_cvref_t<T>>) {
            if (aValue == nullptr) {
                aOk = false;
                return aOffset;
            }
        }
        return aOffset + sizeof(std::uint32_t) + std::strlen(aValue);
    } else if constexpr (kind == 3) {
        return aOffset + sizeof(std::uint32_t) + aValue.size();
    } else {
        return AlignUp(aOffset, alignof(U)) + sizeof(U);
    }
}

/// Writes aValue's bytes at aBase + aOffset; returns the offset after them.
template <class T>
std::size_t DeferPut(std::byte* aBase, std::size_t aOffset, const T& aValue) {
    using U = std::decay_t<T>;
    constexpr int kind = DeferKind<T>();
    if constexpr (kind == 1) {
        const U value = aValue;
        std::memcpy(aBase + aOffset, &value, sizeof(U));
        return aOffset + sizeof(U);
    } else if constexpr (kind == 2 || kind == 3) {
        const std::string_view text(aValue);
        const auto length = static_cast<std::uint32_t>(text.size());
        std::memcpy(aBase + aOffset, &length, sizeof length);
        if (!text.empty()) { // an empty view may hold no address at all
            std::memcpy(aBase + aOffset + sizeof length, text.data(), text.size());
        }
        return aOffset + sizeof length + text.size();
    } else {
        const std::size_t at = AlignUp(aOffset, alignof(U));
        ::new (static_cast<void*>(aBase + at)) U(aValue);
        return at + sizeof(U);
    }
}

/// Reads back what DeferPut wrote.
template <class T>
TDeferView<T> DeferGet(const std::byte* aBase, std::size_t& aOffset) noexcept {
    using U = std::decay_t<T>;
    constexpr int kind = DeferKind<T>();
    if constexpr (kind == 1) {
        U value;
        std::memcpy(&value, aBase + aOffset, sizeof(U));
        aOffset += sizeof(U);
        return value;
    } else if constexpr (kind == 2 || kind == 3) {
        std::uint32_t length = 0;
        std::memcpy(&length, aBase + aOffset, sizeof length);
        const std::string_view text(reinterpret_cast<const char*>(aBase + aOffset + sizeof length),
                                    length);
        aOffset += sizeof length + length;
        return text;
    } else {
        const std::size_t at = AlignUp(aOffset, alignof(U));
        aOffset = at + sizeof(U);
        return *std::launder(reinterpret_cast<const U*>(aBase + at));
    }
}

/// The arguments of one record as the logger thread reads them; destroys the copies of
/// defer_format types when done.
template <class... Args>
class TDeferredArgs {
public:
    /// Reads the arguments written at aBase.
    explicit TDeferredArgs(const std::byte* aBase) noexcept
        : FBase(aBase), FViews{DeferGet<Args>(aBase, FOffset)...} {}
    TDeferredArgs(const TDeferredArgs&) = delete;
    TDeferredArgs& operator=(const TDeferredArgs&) = delete;
    ~TDeferredArgs() {
        [[maybe_unused]] std::size_t offset = 0;
        (Drop<Args>(offset), ...);
    }
    /// What fmt formats, in the arguments' order.
    const std::tuple<TDeferView<Args>...>& Views() const noexcept { return FViews; }

private:
    template <class T>
    void Drop(std::size_t& aOffset) noexcept {
        using U = std::decay_t<T>;
        if constexpr (DeferKind<T>() == 4) {
            const std::size_t at = AlignUp(aOffset, alignof(U));
            aOffset = at + sizeof(U);
            std::launder(reinterpret_cast<const U*>(FBase + at))->~U();
        } else {
            static_cast<void>(DeferGet<T>(FBase, aOffset));
        }
    }

    const std::byte* FBase;
    std::size_t FOffset = 0;
    std::tuple<TDeferView<Args>...> FViews;
};

/// Whether fmt writes T through "{}" as plain decimal digits or as its bytes: integers
/// other than bool and the character types, strings and string views.
template <class T>
constexpr bool PlainArgument() {
    using U = std::decay_t<T>;
    if constexpr (DeferKind<T>() == 2 || DeferKind<T>() == 3) {
        return true;
    } else if constexpr (std::is_integral_v<U> && sizeof(U) <= 8) {
        return !std::is_same_v<U, bool> && !std::is_same_v<U, char> &&
               !std::is_same_v<U, signed char> && !std::is_same_v<U, unsigned char> &&
               !std::is_same_v<U, wchar_t> && !std::is_same_v<U, char8_t> &&
               !std::is_same_v<U, char16_t> && !std::is_same_v<U, char32_t>;
    } else {
        return false;
    }
}

/// The text of a compiled format S whose replacement fields are all "{}", cut at them: the
/// literal pieces one after the other (escaped braces undone) and where each ends.
template <class S, std::size_t N>
struct TPlainPieces {
    char Text[static_cast<fmt::string_view>(S()).size() + 1]{}; ///< the pieces
    std::size_t Ends[N + 1]{};                                  ///< the end of each piece
    bool Plain = false; ///< false: a field with anything inside it, or another count
};

/// Cuts S into TPlainPieces at compile time.
template <class S, std::size_t N>
constexpr TPlainPieces<S, N> PlainPieces() {
    TPlainPieces<S, N> out{};
    const auto format = static_cast<fmt::string_view>(S());
    std::size_t at = 0;
    std::size_t piece = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        const char next = i + 1 < format.size() ? format[i + 1] : '\0';
        if ((c == '{' || c == '}') && next == c) {
            out.Text[at++] = c; // an escaped brace
            ++i;
        } else if (c == '{' && next == '}' && piece < N) {
            out.Ends[piece++] = at;
            ++i;
        } else if (c == '{' || c == '}') {
            return out;
        } else {
            out.Text[at++] = c;
        }
    }
    if (piece == N) {
        out.Ends[N] = at;
        out.Plain = true;
    }
    return out;
}

/// The most characters aValue takes in a plain format.
template <class V>
std::size_t PlainBound(const V& aValue) noexcept {
    if constexpr (std::is_same_v<V, std::string_view>) {
        return aValue.size();
    } else {
        return 20; // the digits of any 64-bit integer, with a sign
    }
}

/// Writes a TPlainPieces format with aViews into aOut: what fmt writes for it, without
/// fmt's buffer between, into room sized once.
template <class S, std::size_t N, class... Views>
void PutPlain(const TPlainPieces<S, N>& aPieces, std::string& aOut, const Views&... aViews) {
    const std::size_t start = aOut.size();
    aOut.resize(start + aPieces.Ends[N] + (std::size_t{0} + ... + PlainBound(aViews)));
    char* at = aOut.data() + start;
    char* const last = aOut.data() + aOut.size();
    std::size_t from = 0;
    [[maybe_unused]] std::size_t index = 0;
    [[maybe_unused]] const auto put = [&](const auto& aValue) {
        std::memcpy(at, aPieces.Text + from, aPieces.Ends[index] - from);
        at += aPieces.Ends[index] - from;
        from = aPieces.Ends[index++];
        using V = std::decay_t<decltype(aValue)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
            if (!aValue.empty()) {
                std::memcpy(at, aValue.data(), aValue.size());
                at += aValue.size();
            }
        } else {
            at = std::to_chars(at, last, aValue).ptr;
        }
    };
    (put(aViews), ...);
    std::memcpy(at, aPieces.Text + from, aPieces.Ends[N] - from);
    at += aPieces.Ends[N] - from;
    aOut.resize(static_cast<std::size_t>(at - aOut.data()));
}

/// Formats a record of a compiled format S (the QUILLON_* macros).
template <class S, class... Args>
void DecodeCompiled(const std::byte* aArgs, std::string& aOut) {
    const TDeferredArgs<Args...> args(aArgs);
    if constexpr ((PlainArgument<Args>() && ...)) {
        static constexpr TPlainPieces<S, sizeof...(Args)> pieces =
            PlainPieces<S, sizeof...(Args)>();
        if constexpr (pieces.Plain) {
            std::apply([&](const auto&... aViews) { PutPlain(pieces, aOut, aViews...); },
                       args.Views());
            return;
        }
    }
    fmt::memory_buffer text;
    std::apply([&](const auto&... aViews) { fmt::format_to(fmt::appender(text), S(), aViews...); },
               args.Views());
    aOut.append(text.data(), text.size());
}

/// The format of a record of a Logger method: a literal, which lives as long as the program.
struct TDeferredFormat {
    const char* Data; ///< the format's first character
    std::size_t Size; ///< its length
};

/// Formats a record of a Logger method: the format, then the arguments.
template <class... Args>
void DecodeRuntime(const std::byte* aArgs, std::string& aOut) {
    TDeferredFormat format{};
    std::memcpy(&format, aArgs, sizeof format);
    const TDeferredArgs<Args...> args(aArgs + sizeof format);
    fmt::memory_buffer text;
    std::apply(
        [&](const auto&... aViews) {
            fmt::vformat_to(fmt::appender(text), fmt::string_view(format.Data, format.Size),
                            fmt::make_format_args(aViews...));
        },
        args.Views());
    aOut.append(text.data(), text.size());
}

/// Writes one deferred record into the calling thread's ring of aSink: aPrefix bytes of
/// aPrefixData, then the arguments. False when the row must be formatted on the caller
/// instead (no ring, too large, a value that cannot go); true once it is in the ring or
/// was dropped as the full-ring policy says.
template <class... Args>
bool PushDeferred(IRowSink& aSink, TRingDecode aDecode, const void* aTag, TLogType aLevel,
                  const TSourceLocation* aSite, std::uint64_t aSkipped, const void* aPrefixData,
                  std::size_t aPrefix, const Args&... aArgs) {
    bool ok = true;
    const std::size_t skipped = aSkipped > 0 ? sizeof(TRingSkipped) : 0;
    std::size_t bytes = skipped + aPrefix;
    ((bytes = DeferAdvance(bytes, aArgs, ok)), ...);
    if (!ok) {
        return false;
    }
    TThreadRing* ring = aSink.CurrentRing();
    if (ring == nullptr) [[unlikely]] {
        return false;
    }
    const std::uint32_t size = RingRound(sizeof(TRingRecord) + bytes);
    if (size > ring->MaxRecord()) [[unlikely]] {
        return false;
    }
    std::uint64_t end = 0;
    std::byte* room = ring->TryReserve(size, end);
    if (room == nullptr) [[unlikely]] {
        switch (aSink.RoomForWithoutRaising(*ring, size)) {
        case IRowSink::TRoom::Room:
            room = ring->TryReserve(size, end);
            break;
        case IRowSink::TRoom::Dropped:
            return true;
        case IRowSink::TRoom::Closed:
            return false;
        }
        if (room == nullptr) {
            return false;
        }
    }
    auto* record = ::new (static_cast<void*>(room)) TRingRecord;
    record->Size = size;
    record->Kind = TRingKind::Deferred;
    record->Level = aLevel;
    record->Flags = aSkipped > 0 ? cRingSkipped : 0;
    record->Stamp = RingStamp(ring->Counter());
    record->Decode = aDecode;
    record->Site = aSite;
    record->Tag = aTag;
    std::byte* payload = room + sizeof(TRingRecord);
    if (skipped > 0) {
        const TRingSkipped held{aSkipped};
        std::memcpy(payload, &held, sizeof held);
        payload += sizeof held;
    }
    if (aPrefix > 0) {
        std::memcpy(payload, aPrefixData, aPrefix);
    }
    [[maybe_unused]] std::size_t at = aPrefix;
    ((at = DeferPut(payload, at, aArgs)), ...);
    ring->Commit(end);
    aSink.AfterCommit();
    return true;
}

/// Whether a row of these arguments may take the inline path (PushInline): values of fixed
/// size only, so that the record's size is a constant that fits every ring.
template <class... Args>
inline constexpr bool
    cInline = ((DeferKind<Args>() == 1) && ...) &&
              RingRound(sizeof(TRingRecord) + sizeof(TDeferredFormat) +
                        (std::size_t{0} + ... + sizeof(std::decay_t<Args>))) <= cRingRecordAlways;

/// The common case of a deferred row, inlined into the call: the calling thread's ring of the
/// writer whose serial is aKey, stamped by the counter, with room before the end of its lap
/// and of the room last seen; a prefix of aPrefix (0 or sizeof(TDeferredFormat)) bytes, then
/// the arguments. Touches only the ring's caller line and the record. Returns the ring once
/// the record is committed, or nullptr when any of that does not hold: PushDeferred then does
/// it all.
template <std::size_t aPrefix, class... Args>
[[gnu::always_inline]] inline TRingHead*
PushInline(std::uint64_t aKey, TRingDecode aDecode, const void* aTag, TLogType aLevel,
           const TSourceLocation* aSite, const TDeferredFormat* aFormat,
           const Args&... aArgs) noexcept {
#if QUILLON_RING_COUNTER
    constexpr std::uint32_t size = RingRound(sizeof(TRingRecord) + aPrefix +
                                             (std::size_t{0} + ... + sizeof(std::decay_t<Args>)));
    TRingHead* head = tRingCache.Head;
    if (head->Key.load(std::memory_order_relaxed) != aKey) [[unlikely]] {
        return nullptr;
    }
    const std::uint64_t write = head->Write.load(std::memory_order_relaxed);
    const std::uint64_t end = write + size;
    if (end > head->Limit) [[unlikely]] {
        return nullptr;
    }
    std::byte* room = head->Bytes + (write & head->Mask);
    const std::uint64_t word = RingWord(size, TRingKind::Deferred, aLevel);
    const std::uint64_t stamp = RingCounter();
    std::memcpy(room, &word, sizeof word);
    std::memcpy(room + offsetof(TRingRecord, Stamp), &stamp, sizeof stamp);
    std::memcpy(room + offsetof(TRingRecord, Decode), &aDecode, sizeof aDecode);
    std::memcpy(room + offsetof(TRingRecord, Site), &aSite, sizeof aSite);
    std::memcpy(room + offsetof(TRingRecord, Tag), &aTag, sizeof aTag);
    std::byte* payload = room + sizeof(TRingRecord);
    if constexpr (aPrefix > 0) {
        std::memcpy(payload, aFormat, aPrefix);
    }
    [[maybe_unused]] std::size_t at = aPrefix;
    ((at = DeferPut(payload, at, aArgs)), ...);
    head->Write.store(end, std::memory_order_release);
    return head;
#else
    static_cast<void>(aKey);
    static_cast<void>(aDecode);
    static_cast<void>(aTag);
    static_cast<void>(aLevel);
    static_cast<void>(aSite);
    static_cast<void>(aFormat);
    (static_cast<void>(aArgs), ...);
    return nullptr;
#endif
}

} // namespace detail

} // namespace quillon
