#pragma once

// The library's own lines on standard error: what it has to say where no fault channel
// listens (a setting it cannot read, rows it lost, the end of the process).

#include <cstddef>
#include <string_view>

namespace quillon::platform {

/// Writes aText to standard error, retrying short writes; nothing when the stream is closed.
/// No allocation and no lock, so that the end of the process and signal handlers may call it.
void WriteStandardError(std::string_view aText) noexcept;

/// The longest line that WriteReportLine writes without an allocation.
inline constexpr std::size_t cShortReportLine = 480;

/// Writes "quillon: <aLine>" and a line break to standard error in one write, so that lines
/// of several threads and processes do not interleave. A line of up to cShortReportLine bytes
/// takes no allocation; a longer one that finds no memory is left out.
void WriteReportLine(std::string_view aLine) noexcept;

} // namespace quillon::platform
