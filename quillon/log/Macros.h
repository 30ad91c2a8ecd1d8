#pragma once

// Logging macros over quillon::Logger. Each one tests the level first (one relaxed atomic
// load) and evaluates its arguments only when the row will be written; the row carries the
// call's file, line and function.
//
//   QUILLON_INFO(log, "{} items in {}", n, cache.name());
//   QUILLON_WARN_EVERY_N(log, 100, "queue at {}%", fill);          // 1st, 101st, 201st, ...
//   QUILLON_ERROR_EVERY(log, std::chrono::seconds(1), "disk: {}", why); // at most once a second
//
// The format is a string literal, compiled by fmt (FMT_COMPILE): checked at compile time like
// the Logger methods' formats and formatted without parsing it at run time. A format known at
// run time only goes through the methods: log.info(fmt::runtime(text), ...).
//
// A rate-limited row that follows skipped ones ends in " [N skipped]". Limits count per call
// site, across threads, and only rows whose level passes.
//
// Define QUILLON_ACTIVE_LEVEL (QUILLON_LEVEL_TRACE ... QUILLON_LEVEL_OFF, or -1 ... 5) before
// including this header, or on the compiler's command line, to remove the levels below it from
// the program entirely: their macros expand to nothing and their arguments are not compiled in.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include "quillon/export.h"
#include "quillon/log/Logger.h"

/// QUILLON_ACTIVE_LEVEL that keeps every level.
#define QUILLON_LEVEL_TRACE (-1)
/// QUILLON_ACTIVE_LEVEL that removes Trace.
#define QUILLON_LEVEL_DEBUG 0
/// QUILLON_ACTIVE_LEVEL that removes Debug.
#define QUILLON_LEVEL_INFO 1
/// QUILLON_ACTIVE_LEVEL that removes Debug and Info.
#define QUILLON_LEVEL_WARNING 2
/// QUILLON_ACTIVE_LEVEL that keeps Error and Critical.
#define QUILLON_LEVEL_ERROR 3
/// QUILLON_ACTIVE_LEVEL that keeps Critical only.
#define QUILLON_LEVEL_CRITICAL 4
/// QUILLON_ACTIVE_LEVEL that removes every level.
#define QUILLON_LEVEL_OFF 5
/// Levels below this one are compiled out of the QUILLON_* macros (default: none).
#ifndef QUILLON_ACTIVE_LEVEL
#define QUILLON_ACTIVE_LEVEL QUILLON_LEVEL_TRACE
#endif

namespace quillon::detail {

/// The library's monotonic clock (replaceable by tests), in nanoseconds.
QUILLON_API std::int64_t MonotonicNanoseconds() noexcept;

/// The state of one QUILLON_*_EVERY_N call site.
class TEveryN {
public:
    /// Whether this call is one of every aN (the first one is); aSkipped gets how many were
    /// held back since the last one that passed.
    bool Pass(std::uint64_t aN, std::uint64_t& aSkipped) noexcept {
        const std::uint64_t n = aN == 0 ? 1 : aN;
        const std::uint64_t count = FCount.fetch_add(1, std::memory_order_relaxed);
        if (count % n != 0) {
            return false;
        }
        aSkipped = count == 0 ? 0 : n - 1;
        return true;
    }

private:
    std::atomic<std::uint64_t> FCount{0};
};

/// The state of one QUILLON_*_EVERY call site.
class TEvery {
public:
    /// Whether aPeriod has passed since the last call that passed (the first one does).
    bool Pass(std::chrono::nanoseconds aPeriod, std::uint64_t& aSkipped) noexcept {
        const std::int64_t now = MonotonicNanoseconds();
        std::int64_t next = FNext.load(std::memory_order_relaxed);
        if (now >= next &&
            FNext.compare_exchange_strong(next, now + aPeriod.count(), std::memory_order_relaxed)) {
            aSkipped = FSkipped.exchange(0, std::memory_order_relaxed);
            return true;
        }
        FSkipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }

private:
    std::atomic<std::int64_t> FNext{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::uint64_t> FSkipped{0};
};

} // namespace quillon::detail

/// The call site of a macro, as a constant of the program.
#define QUILLON_DETAIL_SITE                                                                        \
    static constexpr ::quillon::TSourceLocation quillon_site {                                     \
        __FILE__, static_cast<std::uint32_t>(__LINE__), __func__                                   \
    }

/// A row of the level, when the logger's test passes; the format is compiled by fmt.
#define QUILLON_DETAIL_LOG(logger, level, format, ...)                                             \
    do {                                                                                           \
        const ::quillon::Logger& quillon_logger = (logger);                                        \
        if (quillon_logger.should_log(level)) {                                                    \
            QUILLON_DETAIL_SITE;                                                                   \
            quillon_logger.log_compiled(level, quillon_site, 0,                                    \
                                        FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__);           \
        }                                                                                          \
    } while (false)

/// A row of the level, when the logger's test and then the call site's limit pass.
#define QUILLON_DETAIL_LOG_LIMITED(logger, level, limit, amount, format, ...)                      \
    do {                                                                                           \
        const ::quillon::Logger& quillon_logger = (logger);                                        \
        if (quillon_logger.should_log(level)) {                                                    \
            static ::quillon::detail::limit quillon_limit;                                         \
            std::uint64_t quillon_skipped = 0;                                                     \
            if (quillon_limit.Pass(amount, quillon_skipped)) {                                     \
                QUILLON_DETAIL_SITE;                                                               \
                quillon_logger.log_compiled(level, quillon_site, quillon_skipped,                  \
                                            FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__);       \
            }                                                                                      \
        }                                                                                          \
    } while (false)

/// A macro of a level removed by QUILLON_ACTIVE_LEVEL.
#define QUILLON_DETAIL_OFF(logger, ...) static_cast<void>(0)

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_TRACE
/// A Trace row (see QUILLON_DEBUG).
#define QUILLON_TRACE(logger, ...)                                                                 \
    QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Trace, __VA_ARGS__)
/// A Trace row on every n-th call of this site (see QUILLON_DEBUG_EVERY_N).
#define QUILLON_TRACE_EVERY_N(logger, n, ...)                                                      \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Trace, TEveryN, n, __VA_ARGS__)
/// A Trace row at most once per period from this site (see QUILLON_DEBUG_EVERY).
#define QUILLON_TRACE_EVERY(logger, period, ...)                                                   \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Trace, TEvery,                         \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_TRACE(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_TRACE_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_TRACE_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_DEBUG
/// QUILLON_DEBUG(logger, "format", args..., fields...): a Debug row.
#define QUILLON_DEBUG(logger, ...)                                                                 \
    QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Debug, __VA_ARGS__)
/// A Debug row on the 1st, (n+1)th, (2n+1)th... call of this site.
#define QUILLON_DEBUG_EVERY_N(logger, n, ...)                                                      \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Debug, TEveryN, n, __VA_ARGS__)
/// A Debug row at most once per period (a std::chrono duration) from this site.
#define QUILLON_DEBUG_EVERY(logger, period, ...)                                                   \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Debug, TEvery,                         \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_DEBUG(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_DEBUG_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_DEBUG_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_INFO
/// An Info row (see QUILLON_DEBUG).
#define QUILLON_INFO(logger, ...) QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Info, __VA_ARGS__)
/// An Info row on every n-th call of this site (see QUILLON_DEBUG_EVERY_N).
#define QUILLON_INFO_EVERY_N(logger, n, ...)                                                       \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Info, TEveryN, n, __VA_ARGS__)
/// An Info row at most once per period from this site (see QUILLON_DEBUG_EVERY).
#define QUILLON_INFO_EVERY(logger, period, ...)                                                    \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Info, TEvery,                          \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_INFO(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_INFO_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_INFO_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_WARNING
/// A Warning row (see QUILLON_DEBUG).
#define QUILLON_WARN(logger, ...)                                                                  \
    QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Warning, __VA_ARGS__)
/// A Warning row on every n-th call of this site (see QUILLON_DEBUG_EVERY_N).
#define QUILLON_WARN_EVERY_N(logger, n, ...)                                                       \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Warning, TEveryN, n, __VA_ARGS__)
/// A Warning row at most once per period from this site (see QUILLON_DEBUG_EVERY).
#define QUILLON_WARN_EVERY(logger, period, ...)                                                    \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Warning, TEvery,                       \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_WARN(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_WARN_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_WARN_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_ERROR
/// An Error row (see QUILLON_DEBUG).
#define QUILLON_ERROR(logger, ...)                                                                 \
    QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Error, __VA_ARGS__)
/// An Error row on every n-th call of this site (see QUILLON_DEBUG_EVERY_N).
#define QUILLON_ERROR_EVERY_N(logger, n, ...)                                                      \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Error, TEveryN, n, __VA_ARGS__)
/// An Error row at most once per period from this site (see QUILLON_DEBUG_EVERY).
#define QUILLON_ERROR_EVERY(logger, period, ...)                                                   \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Error, TEvery,                         \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_ERROR(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_ERROR_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_ERROR_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif

#if QUILLON_ACTIVE_LEVEL <= QUILLON_LEVEL_CRITICAL
/// A Critical row (see QUILLON_DEBUG).
#define QUILLON_CRITICAL(logger, ...)                                                              \
    QUILLON_DETAIL_LOG(logger, ::quillon::TLogType::Critical, __VA_ARGS__)
/// A Critical row on every n-th call of this site (see QUILLON_DEBUG_EVERY_N).
#define QUILLON_CRITICAL_EVERY_N(logger, n, ...)                                                   \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Critical, TEveryN, n, __VA_ARGS__)
/// A Critical row at most once per period from this site (see QUILLON_DEBUG_EVERY).
#define QUILLON_CRITICAL_EVERY(logger, period, ...)                                                \
    QUILLON_DETAIL_LOG_LIMITED(logger, ::quillon::TLogType::Critical, TEvery,                      \
                               std::chrono::nanoseconds(period), __VA_ARGS__)
#else
#define QUILLON_CRITICAL(logger, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_CRITICAL_EVERY_N(logger, n, ...) QUILLON_DETAIL_OFF(logger)
#define QUILLON_CRITICAL_EVERY(logger, period, ...) QUILLON_DETAIL_OFF(logger)
#endif
