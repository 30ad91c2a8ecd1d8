#pragma once

// Rows laid out by a pattern of spdlog's flags, for appenders that render through OnLogRow:
//
//   appender->OnLogRow = quillon::PatternRow("%Y-%m-%d %H:%M:%S.%f [%^%l%$] %n: %v");
//   // 2027-01-05 14:07:09.045123 [info] NET: connected
//
// The pattern is compiled once, when PatternRow is called; rows are rendered on the
// appender's worker thread. A callback renders on one thread at a time: each appender holds
// its own copy (copies share the compiled pattern, not the time since the previous row).
// Flags:
//
//   %v message         %n tag             %t thread id       %P process id
//   %l level (trace, debug, info, warning, error, critical)  %L its first letter, upper case
//   %Y year            %C two-digit year  %m month 01-12     %d day 01-31
//   %H hour 00-23      %I hour 01-12      %M minute          %S second
//   %e milliseconds    %f microseconds    %F nanoseconds     %p AM or PM
//   %z UTC offset +01:00                  %E seconds since 1970-01-01 UTC
//   %a %A weekday (Thu, Thursday)         %b %h %B month (Aug, August)
//   %c Thu Aug 23 15:35:46 2014           %D %x 08/23/14     %r 03:35:46 PM
//   %R 15:35           %T %X 15:35:46     %+ [%Y-%m-%d %H:%M:%S.%e] [%n] [%^%l%$] %v
//   %@ file:line       %s file name       %g file path       %# line   %! function
//   %& the row's fields, name=value separated by blanks
//   %o %i %u %O time since the previous row of this output, in ms, us, ns, s
//   %^ %$ the start and the end of the colour range (the console colours only that part)
//   %% a percent sign
//
// A flag may carry a width in characters (1..64): %8l pads on the left, %-8l on the right,
// %=8l on both sides; %8!l (and %-8!l, %=8!l) also cuts longer text to that width. Micro-
// and nanoseconds are the clock's where the writer stamped the row; for rows given a stamp
// of their own they are the milliseconds followed by zeros. The source flags (%@ %s %g %#
// %!) write nothing for a row without a source location.

#include <cstdint>
#include <string_view>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

/// What happens to line breaks and other control characters in the values that a row shows
/// (message, tag, fields, source): the pattern's own text is written as given.
enum class TLineBreaks : std::uint8_t {
    /// Every row is one line: LF, CR and TAB are written as `\n`, `\r` and `\t`, ESC and the other
    /// control characters as `\x1b`-style escapes (C1 controls and U+2028/U+2029 as `\uHHHH`),
    /// broken UTF-8 as U+FFFD. Backslashes and printable text are kept, so a value that
    /// holds a backslash and an n reads like an escaped line break: where that matters,
    /// use JSON rows.
    Escape,
    /// Line breaks (LF, CR LF, a lone CR) are kept as LF, and every continuation line starts
    /// with cContinuationMark; the other control characters are escaped as with Escape.
    KeepMarked,
    /// Values are written as given. The console still escapes them (as KeepMarked).
    Keep,
};

/// What every continuation line of a KeepMarked row starts with: a TAB. No row starts with
/// one unless its pattern does, since the values' own tabs are written as `\t`; stack traces
/// read as they usually do, indented.
inline constexpr std::string_view cContinuationMark = "\t";

/// How PatternRow renders.
struct QUILLON_API TPatternOptions {
    /// The date and time flags show UTC (and %z shows +00:00) instead of local time.
    bool Utc = false;
    /// Line breaks and control characters in values.
    TLineBreaks LineBreaks = TLineBreaks::Escape;
};

/// A row callback for OnLogRow that renders aPattern (see the flags above). Raises
/// platform::EArgumentException, naming the fault and its position, for a pattern that
/// cannot be compiled: an unknown flag, a lone % at the end, a width outside 1..64 or on a
/// flag that takes none, %$ without %^, a second %^, %^ without %$, broken UTF-8.
QUILLON_API TOnAppenderLogRow PatternRow(std::string_view aPattern,
                                         const TPatternOptions& aOptions = {});

/// Whether a row callback is one that PatternRow returned (or a copy of one).
QUILLON_API bool IsPatternRow(const TOnAppenderLogRow& aOnLogRow) noexcept;

} // namespace quillon
