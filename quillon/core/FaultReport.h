#pragma once

// The one channel through which a writer tells the program what went wrong: appender faults,
// rows that reached no appender, rows logged too late, settings it could not understand.
//
//   quillon::TWriterOptions options;
//   options.OnFault = [](const quillon::TFaultReport& aReport) { ... };
//
// Without a handler every report is one line on standard error, starting "quillon: ".

#include <cstdint>
#include <functional>
#include <string>

#include "quillon/export.h"

namespace quillon {

class ILogWriter;

/// What a TFaultReport is about. The first four are the appender states of
/// TAppenderFaultKind, with the same values.
enum class TFaultKind : std::uint8_t {
    /// An appender's Setup raised; it is called again every second (11 attempts).
    SetupFailed = 0,
    /// An appender is paused after a write, a restart or its last Setup attempt raised.
    Paused = 1,
    /// An appender rejected a row (ELogRowRejected) and goes on.
    RowRejected = 2,
    /// An appender writes again after SetupFailed or Paused; the text is empty.
    Resumed = 3,
    /// A fault an appender works around without losing a row (a rotation put off), from
    /// TQuillonAppenderBase::ReportFault.
    Notice = 4,
    /// Count rows did not reach the appender (no OnAppenderError took them); Text says why,
    /// for example "5 discarded at release". At most once a second per appender class.
    RowsLost = 5,
    /// A row was logged after the writer was drained for the end of the process (exit,
    /// quick_exit, a termination signal) and was not written.
    LateRow = 6,
    /// A setting (QUILLON_LEVEL) had entries that could not be understood; they are ignored.
    Setting = 7,
    /// A row's message could not be formatted; what the row carries instead says so.
    Format = 8,
};

/// One report of the fault channel.
struct TFaultReport {
    /// What the report is about.
    TFaultKind Kind = TFaultKind::Notice;
    /// The class name of the appender concerned ("TQuillonFileAppender"); the writer's class
    /// name for rows that reached no appender; empty when no appender is concerned.
    std::string Appender;
    /// The fault's own text: the exception's message, the reason for lost rows.
    std::string Text;
    /// The number of rows the report stands for (1 for a single fault).
    std::uint64_t Count = 1;
};

/// Receives every report of a writer (TWriterOptions::OnFault). Called on the writer's logger
/// thread; reports that come after the logger thread has ended (late rows, faults of an
/// appender left stuck at the end) are made on the thread that meets them. Calls never
/// overlap. A report made while the handler runs, on the same thread, goes to standard
/// error. An exception that escapes the handler sends that report to standard error.
using TFaultHandler = std::function<void(const TFaultReport& aReport)>;

/// Hands aReport to aWriter's fault channel, for code beside the writer (a front end that
/// meets a message it cannot format): to its OnFault handler on the logger thread, or as
/// one line on standard error ("quillon: <Appender>: <Text>", or "quillon: <Text>" without
/// an appender). Does nothing for a writer that this library did not build.
QUILLON_API void SubmitFault(ILogWriter& aWriter, const TFaultReport& aReport) noexcept;

} // namespace quillon
