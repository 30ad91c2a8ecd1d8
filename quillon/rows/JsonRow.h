#pragma once

// JSON Lines rows: every item becomes one JSON object on one line, for log shippers and
// tools that read structured logs.
//
//   appender->OnLogRow = quillon::JsonLinesRow();
//   // {"ts":"2024-03-05T14:07:09.045+01:00","level":"INFO","tid":123,"tag":"MAIN","msg":"..."}
//
// Pair it with a file appender whose lines end in LF (TFileAppenderSettings::LineEnd).

#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/core/Quillon.h"
#include "quillon/export.h"

namespace quillon {

/// Appends aText to aJson as a JSON string with its quotes: quotation marks, backslashes
/// and control characters escaped, every invalid UTF-8 sequence replaced by U+FFFD.
QUILLON_API void AppendJsonString(std::string& aJson, std::string_view aText);

/// The local time as ISO 8601 with milliseconds and the offset from UTC that the local time
/// zone had at that moment: 2024-03-05T14:07:09.045+01:00.
QUILLON_API std::string IsoTimeStamp(TDateTime aTimeStamp);

/// One item as a JSON object with the members ts, level, tid, tag and msg, in this order,
/// into aRow (replacing what it held). The row holds no line break: one inside the message
/// is written as \n.
QUILLON_API void FormatJsonRow(const TLogItem& aLogItem, std::string& aRow);

/// A row callback for OnLogRow that renders FormatJsonRow.
QUILLON_API TOnAppenderLogRow JsonLinesRow();

/// Whether a row callback is one that JsonLinesRow returned (or a copy of one).
QUILLON_API bool IsJsonLinesRow(const TOnAppenderLogRow& aOnLogRow) noexcept;

/// A file appender's marker line as a JSON object, for files of JSON rows:
/// {"marker":"START LOG","time":"2024-03-05T14:07:09.045+01:00"}, aKind being "START LOG"
/// or "ROTATE LOG" and the time as IsoTimeStamp writes it.
QUILLON_API std::string JsonMarkerLine(std::string_view aKind, TDateTime aTime);
/// The same with the offset from UTC that aTime was made with (seconds east of UTC, as
/// platform::Now gives it), which tells the two moments of the hour that repeats when summer
/// time ends apart.
QUILLON_API std::string JsonMarkerLine(std::string_view aKind, TDateTime aTime,
                                       std::int32_t aUtcOffsetSeconds);

} // namespace quillon
