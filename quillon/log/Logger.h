#pragma once

// The {fmt} front end: a logger handle per module, bound to a writer and a tag.
//
//   std::shared_ptr<quillon::ILogWriter> writer = quillon::BuildLogWriter({appender});
//   quillon::Logger net = quillon::MakeLogger(writer, "NET");
//   net.info("listening on port {}", 8080);        // checked at compile time
//   QUILLON_DEBUG(net, "{} bytes from {}", n, peer); // + file, line, function; free when off
//
// A Logger is a small handle: copy it freely and share it between threads. Formats are
// checked at compile time (a wrong type, too few or too many arguments do not compile);
// fmt::runtime(text) takes a format known at run time only. No logging call raises: a row
// whose format does not fit its arguments is written with the error noted in it, and the
// fault is reported once. Custom types format through fmt::formatter<T>.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"
#include "quillon/log/Deferred.h"
#include "quillon/log/Field.h"

namespace quillon {

namespace detail {

/// Reached at compile time when a format's replacement fields and its arguments (fields
/// not counted) differ in number: the call does not compile.
void FormatArgumentCountDiffersFromFormatString(); // never defined

/// How many arguments aFormat uses, or -1 when it names any (fmt checks those itself).
constexpr int UsedArguments(std::string_view aFormat) {
    int automatic = 0;
    int manual = -1;
    std::size_t depth = 0;
    for (std::size_t i = 0; i < aFormat.size(); ++i) {
        const char c = aFormat[i];
        if (c == '{') {
            if (depth == 0 && i + 1 < aFormat.size() && aFormat[i + 1] == '{') {
                ++i; // an escaped brace
                continue;
            }
            ++depth;
            const char next = i + 1 < aFormat.size() ? aFormat[i + 1] : '}';
            if (next >= '0' && next <= '9') {
                int index = 0;
                std::size_t j = i + 1;
                for (; j < aFormat.size() && aFormat[j] >= '0' && aFormat[j] <= '9'; ++j) {
                    index = index * 10 + (aFormat[j] - '0');
                }
                manual = index > manual ? index : manual;
            } else if (next == '}' || next == ':') {
                ++automatic;
            } else {
                return -1; // a named argument
            }
        } else if (c == '}') {
            if (depth == 0) {
                ++i; // an escaped brace
            } else {
                --depth;
            }
        }
    }
    return automatic > manual + 1 ? automatic : manual + 1;
}

/// Keeps a function out of line, and for g++ out of its interprocedural constant propagation
/// too: with a call's constants seen through fmt's digit writers, g++ 12 warns of overflows
/// that cannot happen (-Wstringop-overflow), which -Werror builds would stop at.
#if defined(__GNUC__) && !defined(__clang__)
#define QUILLON_DETAIL_OUT_OF_LINE [[gnu::noipa]]
#else
#define QUILLON_DETAIL_OUT_OF_LINE [[gnu::noinline]]
#endif

/// Formats a compiled format into aText, through fmt's own context type (so that formatters
/// written for fmt::format_context apply).
template <typename S, typename... Args>
QUILLON_DETAIL_OUT_OF_LINE void FormatCompiled(fmt::memory_buffer& aText, const S& aFormat,
                                               const Args&... aArgs) {
    fmt::format_to(fmt::appender(aText), aFormat, aArgs...);
}

} // namespace detail

/// The format string of a logging call with arguments Args: checked against the arguments
/// at compile time by fmt (types, too few arguments) and by Quillon (too many; fields, which
/// come last, are not format arguments). fmt::runtime(text) skips the checks.
template <typename... Args>
class TBasicFormatString {
public:
    /// A literal format: checked here, at compile time.
    template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval TBasicFormatString(const S& aFormat) // NOLINT(google-explicit-constructor)
        : FFormat(aFormat), FLiteral(true) {
        static_assert(detail::FieldsTrail<Args...>(),
                      "quillon::Field arguments go after every format argument");
        constexpr int arguments = static_cast<int>(sizeof...(Args) - detail::cFieldCount<Args...>);
        const int used = detail::UsedArguments(std::string_view(aFormat));
        if (used >= 0 && used != arguments) {
            detail::FormatArgumentCountDiffersFromFormatString();
        }
    }
    /// A format known at run time only: fmt::runtime(text).
    TBasicFormatString(
        decltype(fmt::runtime(std::string_view())) aFormat) // NOLINT(google-explicit-constructor)
        : FFormat(aFormat) {}

    /// The format text.
    fmt::string_view get() const noexcept { return FFormat; }
    /// Whether the format is a constant of the program (not fmt::runtime): it outlives any
    /// row, so that the logger thread may format it later.
    bool literal() const noexcept { return FLiteral; }

private:
    fmt::format_string<Args...> FFormat;
    bool FLiteral = false;
};

/// The format string parameter of the logging calls (its type follows the arguments).
template <typename... Args>
using format_string = TBasicFormatString<std::type_identity_t<Args>...>;

/// What a logger does beyond writing rows.
struct TLoggerOptions {
    /// Keep the last Backtrace rows below the writer's level in a ring, and write them, in
    /// order and each marked "[backtrace] ", before the next Error row of this logger (or on
    /// dump_backtrace). 0: no ring. A logger with a ring formats every row it is given.
    std::size_t Backtrace = 0;
};

namespace detail {
struct TLoggerState; ///< what copies of a Logger share (Logger.cpp)
} // namespace detail

/// A handle that logs through one writer under one tag. Copies share everything (the ring of
/// a backtrace too) and may be used on any thread. A default-constructed logger writes
/// nothing.
class QUILLON_API Logger {
public:
    /// A logger that writes nothing (every level test fails).
    Logger() noexcept;

    /// Whether the logger writes somewhere: false for a default-constructed one (as
    /// quillon::get gives for a name it does not know).
    explicit operator bool() const noexcept { return FState != nullptr; }

    /// Whether a row of aLevel would be written: one relaxed atomic load. Counts the writer's
    /// level, the tag's level and the lowest level of the writer's appenders; a change to any
    /// of them, from any thread, is seen by the next call.
    bool should_log(TLogType aLevel) const noexcept {
        return aLevel >= FGate->load(std::memory_order_relaxed);
    }

    /// A Trace row: log(TLogType::Trace, ...).
    template <typename... Args>
    void trace(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Trace, aFormat, std::forward<Args>(aArgs)...);
    }
    /// A Debug row: log(TLogType::Debug, ...).
    template <typename... Args>
    void debug(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Debug, aFormat, std::forward<Args>(aArgs)...);
    }
    /// An Info row: log(TLogType::Info, ...).
    template <typename... Args>
    void info(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Info, aFormat, std::forward<Args>(aArgs)...);
    }
    /// A Warning row: log(TLogType::Warning, ...).
    template <typename... Args>
    void warn(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Warning, aFormat, std::forward<Args>(aArgs)...);
    }
    /// An Error row: log(TLogType::Error, ...); a logger with a backtrace ring writes the
    /// ring first.
    template <typename... Args>
    void error(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Error, aFormat, std::forward<Args>(aArgs)...);
    }
    /// A Critical row: log(TLogType::Critical, ...); writes the backtrace ring first, as
    /// error does.
    template <typename... Args>
    void critical(format_string<Args...> aFormat, Args&&... aArgs) const {
        log(TLogType::Critical, aFormat, std::forward<Args>(aArgs)...);
    }
    /// Logs one row of aLevel; nothing is formatted when should_log(aLevel) is false. Never
    /// raises: a run-time format that does not fit its arguments writes the format text with
    /// " [format error: reason]" after it, and a row that cannot be queued (a main queue
    /// full for longer than the writer waits, a writer released at exit) is reported instead;
    /// each such fault is reported once, through the writer's fault channel
    /// (TWriterOptions::OnFault, TFaultKind::Format for a format). A row for a thread ring
    /// that stays full past TWriterOptions::RoomWaitLimit is dropped and counted, as the Drop
    /// policy's rows are.
    template <typename... Args>
    void log(TLogType aLevel, format_string<Args...> aFormat, Args&&... aArgs) const {
        if (should_log(aLevel)) {
            if constexpr (detail::cInline<Args...>) {
                if (aFormat.literal()) {
                    const fmt::string_view text = aFormat.get();
                    const detail::TDeferredFormat format{text.data(), text.size()};
                    if (const detail::TRingHead* head = detail::PushInline<sizeof format>(
                            FRingKey, &detail::DecodeRuntime<std::remove_cvref_t<Args>...>, FTagKey,
                            aLevel, nullptr, &format, aArgs...)) [[likely]] {
                        AfterInline(*head, aLevel);
                        return;
                    }
                }
                // By value: the inline path above keeps its arguments in registers.
                return LogByValue<std::remove_cvref_t<Args>...>(aLevel, aFormat.get(),
                                                                aFormat.literal(), aArgs...);
            } else if constexpr (detail::cDeferrable<Args...>) {
                if (FSink != nullptr && aFormat.literal()) {
                    const fmt::string_view text = aFormat.get();
                    const detail::TDeferredFormat format{text.data(), text.size()};
                    if (detail::PushDeferred(*FSink, &detail::DecodeRuntime<Args...>, FTagKey,
                                             aLevel, nullptr, 0, &format, sizeof format,
                                             aArgs...)) {
                        FlushIfAsked(aLevel);
                        return;
                    }
                }
            }
            Emit(aLevel, nullptr, 0, aFormat.get(), aArgs...);
        }
    }

    /// The macros' call: the level test is done, aSite says where the row comes from, and
    /// aSkipped how many rows a rate limit held back before it (0: none).
    template <typename... Args>
    void log_at(TLogType aLevel, const TSourceLocation& aSite, std::uint64_t aSkipped,
                format_string<Args...> aFormat, Args&&... aArgs) const {
        Emit(aLevel, &aSite, aSkipped, aFormat.get(), aArgs...);
    }

    /// The macros' call with a literal format compiled by fmt (FMT_COMPILE): checked and
    /// rendered at compile time, formatted without parsing it again.
    template <typename S, typename... Args>
    void log_compiled(TLogType aLevel, const TSourceLocation& aSite, std::uint64_t aSkipped,
                      const S& aFormat, Args&&... aArgs) const {
        static_assert(detail::FieldsTrail<Args...>(),
                      "quillon::Field arguments go after every format argument");
        constexpr int arguments = static_cast<int>(sizeof...(Args) - detail::cFieldCount<Args...>);
        constexpr std::string_view literal(static_cast<fmt::string_view>(S()).data(),
                                           static_cast<fmt::string_view>(S()).size());
        constexpr int used = detail::UsedArguments(literal);
        static_assert(used < 0 || used == arguments,
                      "the format's replacement fields and its arguments differ in number");
        // The methods' own check too, so that a macro refuses whatever they refuse (named
        // fields without named arguments, say, which a compiled format leaves to run time).
        [[maybe_unused]] constexpr format_string<Args...> checked(literal);
        if constexpr (detail::cInline<Args...>) {
            if (aSkipped == 0) {
                if (const detail::TRingHead* head = detail::PushInline<0>(
                        FRingKey, &detail::DecodeCompiled<S, std::remove_cvref_t<Args>...>, FTagKey,
                        aLevel, &aSite, nullptr, aArgs...)) [[likely]] {
                    AfterInline(*head, aLevel);
                    return;
                }
            }
            // By value: the inline path above keeps its arguments in registers.
            return LogCompiledByValue<S, std::remove_cvref_t<Args>...>(aLevel, &aSite, aSkipped,
                                                                       aArgs...);
        } else if constexpr (detail::cDeferrable<Args...>) {
            if (FSink != nullptr &&
                detail::PushDeferred(*FSink, &detail::DecodeCompiled<S, Args...>, FTagKey, aLevel,
                                     &aSite, aSkipped, nullptr, 0, aArgs...)) {
                FlushIfAsked(aLevel);
                return;
            }
        }
        FormatCompiledRow(aLevel, aSite, aSkipped, aFormat, aArgs...);
    }

    /// Writes the rows held by the backtrace ring now, and empties it.
    void dump_backtrace() const noexcept;
    /// Waits, up to aTimeout, until every row logged so far through the writer is written
    /// (ILogWriter::Flush). Returns whether they were: false when a row was rejected or lost
    /// since the last flush, an appender is stuck or paused, the writer is released, or the
    /// time ran out. Never raises.
    bool flush(std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) const noexcept;
    /// Flushes (as flush() does) after every row of aLevel or above that this logger and its
    /// copies write. TLogType::Off, the default, never does.
    void flush_on(TLogType aLevel) const noexcept;
    /// This logger's own level: rows below it are dropped. It is the level of the logger's
    /// tag in its writer (ILogWriter::SetTagLogLevel), so loggers of one tag share it.
    void set_level(TLogType aLevel) const noexcept;
    /// The level given to set_level (by this logger or one of its tag), otherwise the
    /// writer's level.
    TLogType level() const noexcept;
    /// The tag of the rows.
    const std::string& tag() const noexcept;
    /// The writer (null for a default-constructed logger).
    const std::shared_ptr<ILogWriter>& writer() const noexcept;

private:
    /// log_compiled's row formatted on the caller (no rings, or arguments that cannot wait).
    template <typename S, typename... Args>
    QUILLON_DETAIL_OUT_OF_LINE void FormatCompiledRow(TLogType aLevel, const TSourceLocation& aSite,
                                                      std::uint64_t aSkipped, const S& aFormat,
                                                      Args&... aArgs) const noexcept {
        constexpr std::string_view literal(static_cast<fmt::string_view>(S()).data(),
                                           static_cast<fmt::string_view>(S()).size());
        fmt::memory_buffer text;
        try {
            detail::FormatCompiled(text, aFormat, aArgs...);
        } catch (...) {
            WriteFailed(aLevel, &aSite, aSkipped, fmt::string_view(literal.data(), literal.size()));
            return;
        }
        constexpr std::size_t fields = detail::cFieldCount<Args...>;
        if constexpr (fields == 0) {
            WriteText(aLevel, &aSite, aSkipped, std::string_view(text.data(), text.size()), nullptr,
                      0);
        } else {
            std::array<TLogField, fields> collected;
            std::size_t index = 0;
            (detail::CollectField(collected, index, aArgs), ...);
            WriteText(aLevel, &aSite, aSkipped, std::string_view(text.data(), text.size()),
                      collected.data(), fields);
        }
    }

    /// log's row of arguments taken by value, when the inline path did not take it.
    template <typename... Values>
    QUILLON_DETAIL_OUT_OF_LINE void LogByValue(TLogType aLevel, fmt::string_view aFormat,
                                               bool aLiteral, Values... aValues) const {
        if (FSink != nullptr && aLiteral) {
            const detail::TDeferredFormat format{aFormat.data(), aFormat.size()};
            if (detail::PushDeferred(*FSink, &detail::DecodeRuntime<Values...>, FTagKey, aLevel,
                                     nullptr, 0, &format, sizeof format, aValues...)) {
                FlushIfAsked(aLevel);
                return;
            }
        }
        Emit(aLevel, nullptr, 0, aFormat, aValues...);
    }

    /// log_compiled's row of arguments taken by value, when the inline path did not take it.
    template <typename S, typename... Values>
    QUILLON_DETAIL_OUT_OF_LINE void
    LogCompiledByValue(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                       Values... aValues) const {
        if (FSink != nullptr &&
            detail::PushDeferred(*FSink, &detail::DecodeCompiled<S, Values...>, FTagKey, aLevel,
                                 aSite, aSkipped, nullptr, 0, aValues...)) {
            FlushIfAsked(aLevel);
            return;
        }
        FormatCompiledRow(aLevel, *aSite, aSkipped, S(), aValues...);
    }

    /// After a row of the inline path: wakes a sleeping logger thread, and flushes when the
    /// row's level asks for it (both rare, so out of line).
    [[gnu::always_inline]] void AfterInline(const detail::TRingHead& aHead,
                                            TLogType aLevel) const noexcept {
        if (aHead.ConsumerSleeping->load(std::memory_order_relaxed) ||
            aLevel >= static_cast<TLogType>(FFlushOn->load(std::memory_order_relaxed)))
            [[unlikely]] {
            AfterInlineRare(aLevel);
        }
    }
    /// AfterInline's work.
    void AfterInlineRare(TLogType aLevel) const noexcept;

    friend QUILLON_API Logger MakeLogger(std::shared_ptr<ILogWriter> aWriter, std::string_view aTag,
                                         const TLoggerOptions& aOptions);

    template <typename... Args>
    void Emit(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
              fmt::string_view aFormat, Args&... aArgs) const {
        constexpr std::size_t fields = detail::cFieldCount<Args...>;
        if constexpr (fields == 0) {
            Write(aLevel, aSite, aSkipped, aFormat, fmt::make_format_args(aArgs...), nullptr, 0);
        } else {
            std::array<TLogField, fields> collected;
            std::size_t index = 0;
            (detail::CollectField(collected, index, aArgs), ...);
            Write(aLevel, aSite, aSkipped, aFormat, fmt::make_format_args(aArgs...),
                  collected.data(), fields);
        }
    }
    /// Formats one row, then WriteText; a format error writes the row with it noted.
    void Write(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
               fmt::string_view aFormat, fmt::format_args aArgs, TLogField* aFields,
               std::size_t aFieldCount) const noexcept;

    /// Queues one row of formatted text (or keeps it in the backtrace ring); the fields are
    /// moved from. A row that cannot be queued is reported.
    void WriteText(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                   std::string_view aText, TLogField* aFields,
                   std::size_t aFieldCount) const noexcept;

    /// WriteText's work, which raises.
    static void SubmitText(detail::TLoggerState& aState, TLogType aLevel,
                           const TSourceLocation* aSite, std::uint64_t aSkipped,
                           std::string_view aText, TLogField* aFields, std::size_t aFieldCount);

    /// The row of a compiled format whose formatting raised: the format text with the error
    /// noted (the current exception's).
    void WriteFailed(TLogType aLevel, const TSourceLocation* aSite, std::uint64_t aSkipped,
                     fmt::string_view aFormat) const noexcept;

    std::shared_ptr<detail::TLoggerState> FState;
    /// After a row handed to the rings: flush_on's flush, when the row's level asks for it.
    void FlushIfAsked(TLogType aLevel) const noexcept {
        if (aLevel >= static_cast<TLogType>(FFlushOn->load(std::memory_order_relaxed))) {
            static_cast<void>(flush());
        }
    }

    const std::atomic<TLogType>* FGate;         ///< the level test: a slot of the writer's
    const std::atomic<int>* FFlushOn = nullptr; ///< flush_on's level, with FSink
    IRowSink* FSink = nullptr;                  ///< the writer's rings, when it has them
    const void* FTagKey = nullptr;              ///< the tag as the rings' records name it
    std::uint64_t FRingKey = 0; ///< FSink's serial (0: none), the inline path's ring key
};

/// A logger for aTag's rows through aWriter. With a writer that BuildLogWriter built, rows
/// carry their source location and fields and the level test is the writer's own; another
/// ILogWriter implementation receives the message through ILogWriter::Log, without extras,
/// and the test passes every level.
QUILLON_API Logger MakeLogger(std::shared_ptr<ILogWriter> aWriter, std::string_view aTag,
                              const TLoggerOptions& aOptions = {});

} // namespace quillon
