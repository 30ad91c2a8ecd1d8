#pragma once

// Loggers in one line, as spdlog and Quill users know them:
//
//   auto log = quillon::file_logger("app", "logs/app.log");       // the file is logs/app.log
//   log.info("service {} started", "shop");
//
//   auto big = quillon::file_logger("big", {.Path = "logs/big.log",
//                                           .MaxBytes = 10 * 1024 * 1024, .Backups = 3});
//   quillon::info("through the default logger: {}", 42);           // the console
//
// Every logger made here writes through one writer of the process (built with
// TWriterOptions::FrontEnd() at the first call, level Info unless QUILLON_LEVEL says
// otherwise, released at the end of the process as every writer is). A logger's rows go to
// its own outputs only: two file loggers write two files. One output can serve several
// loggers. Each output has one worker thread; loggers add none.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/appenders/ConsoleAppender.h"
#include "quillon/core/FaultReport.h"
#include "quillon/core/Quillon.h"
#include "quillon/export.h"
#include "quillon/fileappender/FileAppenderSettings.h"
#include "quillon/log/Logger.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/StreamWriter.h"

namespace quillon {

/// How a file output writes its rows.
enum class TRowFormat : std::uint8_t {
    Text,      ///< a text line per row, rendered by the pattern
    JsonLines, ///< a JSON object per row (see JsonLinesRow)
};

/// The row pattern of file outputs when none is given, as spdlog's default:
/// "[2027-01-05 14:07:09.045] [app] [info] service shop started", then the row's fields
/// (" name=value", unless a pattern places them with %&). The flags are PatternRow's.
inline constexpr std::string_view DEFAULT_ROW_PATTERN = "[%Y-%m-%d %H:%M:%S.%e] [%n] [%l] %v";
/// The same for console outputs, the level coloured.
inline constexpr std::string_view DEFAULT_CONSOLE_PATTERN =
    "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v";

/// A file output, by name: fill in what differs from the defaults, which are what a Linux
/// program expects (UTF-8 without a BOM, LF, no marker lines, no rotation).
///
///   quillon::file_logger("app", {.Path = "logs/app.log", .MaxBytes = 1 << 20, .Backups = 5});
struct TFileLoggerOptions {
    /// The current file's name, exactly ("logs/app.log"). Backups are "logs/app.1.log"
    /// (newest) to "logs/app.N.log". Its folder is created when missing; a relative path is
    /// taken from the current directory.
    std::string Path{};
    /// Rotate once the file is longer than this many bytes after a row; 0: never by size.
    std::int64_t MaxBytes = 0;
    /// How many backups rotation keeps (1 and up); the oldest beyond them is deleted.
    int Backups = 5;
    /// Rotate also at the first row of each day (at DailyHour:DailyMinute) or hour.
    TRotationPeriod Rotation = TRotationPeriod::None;
    /// The local time at which a day of daily rotation begins.
    int DailyHour = 0;
    /// See DailyHour.
    int DailyMinute = 0;
    /// Delete backups last written more than this many days ago; 0 keeps them.
    int KeepDays = 0;
    /// Delete the oldest backups until the rest take at most this many MB; 0 keeps them.
    std::int64_t KeepMegaBytes = 0;
    /// Compress backups into .gz files, on a helper thread.
    bool Compress = false;
    /// Text lines or JSON Lines.
    TRowFormat Format = TRowFormat::Text;
    /// The row pattern of text rows (spdlog's flags, see PatternRow); empty:
    /// DEFAULT_ROW_PATTERN.
    std::string Pattern{};
    /// The pattern's date and time in UTC instead of local time.
    bool Utc = false;
    /// Line breaks and control characters in the rows' values: written visibly by default,
    /// so that every line is a row.
    TLineBreaks LineBreaks = TLineBreaks::Escape;
    /// Empty the file when the logger is made (spdlog's truncate); otherwise rows are
    /// appended to what it holds.
    bool Truncate = false;
    /// Write the "#[ROTATE LOG ...]" and "#[START LOG ...]" lines around each rotation.
    bool Markers = false;
    /// The files' encoding; nullptr: UTF-8 without a BOM. It must outlive the output (the
    /// shared instances of platform::TEncoding do).
    const platform::TEncoding* Encoding = nullptr;
    /// The line break after every row.
    platform::TLineEnd LineEnd = platform::TLineEnd::LF;
    /// This output's own level: rows below it are not written here (the loggers' levels
    /// apply first).
    TLogType Level = TLogType::Trace;
    /// The permission bits of the log files the output creates, whatever the umask (see
    /// TFileAppenderSettings::FileMode): the owner and the operators' group read them,
    /// nobody else. 0: the umask decides. Ignored on Windows.
    unsigned FileMode = 0640;
    /// The same for the logs folder and the folders above it that the output creates.
    unsigned FolderMode = 0750;
};

/// A console output, by name.
struct TConsoleLoggerOptions {
    /// Where rows go: standard output (false) or standard error (true).
    bool StdErr = false;
    /// Whether rows are coloured (by level; see TQuillonConsoleAppender).
    TConsoleColorMode Color = TConsoleColorMode::Auto;
    /// The row pattern (spdlog's flags, see PatternRow); empty: DEFAULT_CONSOLE_PATTERN.
    std::string Pattern{};
    /// The pattern's date and time in UTC instead of local time.
    bool Utc = false;
    /// Line breaks and control characters in the rows' values (the console escapes them
    /// whatever this says, see TLineBreaks).
    TLineBreaks LineBreaks = TLineBreaks::Escape;
    /// This output's own level.
    TLogType Level = TLogType::Trace;
};

/// A file output that loggers can share (see make_logger). Raises EArgumentException, with
/// the reason, for a path or a pattern that cannot work (empty, a folder, a forbidden
/// character, backups below 1, sizes below 0); nothing is opened yet.
QUILLON_API std::shared_ptr<ILogAppender> file_output(const TFileLoggerOptions& aOptions);
/// A console output that loggers can share (see make_logger).
QUILLON_API std::shared_ptr<ILogAppender>
console_output(const TConsoleLoggerOptions& aOptions = {});

/// A logger named aName over outputs of one's own (file_output, console_output, or any
/// appender such as TQuillonSyslogAppender), each added to the process's writer at its first
/// use. Raises EArgumentException when a logger of that name exists, or the name cannot be a
/// tag (empty is fine; '/', '\', "." and ".." are not).
QUILLON_API Logger make_logger(std::string_view aName,
                               const std::vector<std::shared_ptr<ILogAppender>>& aOutputs,
                               const TLoggerOptions& aOptions = {});
/// A logger that writes one file (see TFileLoggerOptions).
QUILLON_API Logger file_logger(std::string_view aName, const TFileLoggerOptions& aOptions);
/// A logger that appends to the file aPath (spdlog's basic_logger_mt); aTruncate empties it
/// first.
QUILLON_API Logger file_logger(std::string_view aName, std::string_view aPath,
                               bool aTruncate = false);
/// A logger whose file rotates past aMaxBytes into aBackups backups (spdlog's
/// rotating_logger_mt).
QUILLON_API Logger rotating_logger(std::string_view aName, std::string_view aPath,
                                   std::int64_t aMaxBytes, int aBackups);
/// A logger whose file rotates every day at aHour:aMinute local time (spdlog's
/// daily_logger_mt); the day's file is aPath, the days before it are its backups.
QUILLON_API Logger daily_logger(std::string_view aName, std::string_view aPath, int aHour = 0,
                                int aMinute = 0, int aBackups = 7);
/// A coloured logger on standard output.
QUILLON_API Logger stdout_color_logger(std::string_view aName);
/// A coloured logger on standard error.
QUILLON_API Logger stderr_color_logger(std::string_view aName);

/// The logger named aName, or a logger that writes nothing when there is none.
QUILLON_API Logger get(std::string_view aName);
/// The logger named aName; when there is none, one made over the default logger's outputs.
QUILLON_API Logger get_or_make(std::string_view aName);
/// Forgets the logger named aName: the rows it logged before are written first, then its
/// outputs take no more of its rows (its copies write nothing from then on), an output that
/// no logger uses any more is closed, and the name can be made again, over other outputs.
QUILLON_API void drop(std::string_view aName);

/// The logger of the free functions (quillon::info, ...): a coloured console logger on
/// standard output named "" until set_default_logger replaces it.
QUILLON_API Logger default_logger();
/// Makes aLogger the default logger.
QUILLON_API void set_default_logger(Logger aLogger);
/// Sends every fault, loss and late-row report of the process's writer (the loggers made
/// here, their outputs, format errors) to aHandler, from now on; an empty handler, the
/// default, writes each as one line on standard error, "quillon: " first. See TFaultReport.
QUILLON_API void set_fault_handler(TFaultHandler aHandler);
/// The level of the process's writer, below the loggers' own (Info unless QUILLON_LEVEL
/// says otherwise).
QUILLON_API void set_level(TLogType aLevel);
/// Flushes every logger made here (see Logger::flush); false when a row was not written.
QUILLON_API bool flush_all(std::chrono::milliseconds aTimeout = std::chrono::seconds(5)) noexcept;
/// The process's writer of the loggers made here (made at the first call).
QUILLON_API std::shared_ptr<ILogWriter> front_writer();

/// A Trace row through the default logger.
template <typename... Args>
void trace(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Trace, aFormat, std::forward<Args>(aArgs)...);
}
/// A Debug row through the default logger.
template <typename... Args>
void debug(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Debug, aFormat, std::forward<Args>(aArgs)...);
}
/// An Info row through the default logger.
template <typename... Args>
void info(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Info, aFormat, std::forward<Args>(aArgs)...);
}
/// A Warning row through the default logger.
template <typename... Args>
void warn(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Warning, aFormat, std::forward<Args>(aArgs)...);
}
/// An Error row through the default logger.
template <typename... Args>
void error(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Error, aFormat, std::forward<Args>(aArgs)...);
}
/// A Critical row through the default logger.
template <typename... Args>
void critical(format_string<Args...> aFormat, Args&&... aArgs) {
    default_logger().log(TLogType::Critical, aFormat, std::forward<Args>(aArgs)...);
}

} // namespace quillon
